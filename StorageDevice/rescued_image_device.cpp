#include "StorageDevice/rescued_image_device.h"

#include <algorithm>
#include <climits>
#include <string>

#include "StorageDevice/rescue_map.h"
#include "read_failures.h"

namespace {

class rescued_image_device final : public i_storage_device_object {
public:
    rescued_image_device(std::unique_ptr<i_storage_device_object> image, image_byte_ranges missing)
        : image_(std::move(image)), missing_(std::move(missing)) {}

    signed char j8_open() override { return image_->j8_open(); }
    signed char j8_close() override { return image_->j8_close(); }
    signed char read_sector(void* buf, long long first_sector, long long count) override {
        const long long size = image_->get_sector_size();
        if (size > 0 && first_sector >= 0 && count > 0 && first_sector <= LLONG_MAX / size &&
            count <= LLONG_MAX / size - first_sector) {
            const unsigned long long begin = static_cast<unsigned long long>(first_sector * size);
            const unsigned long long end = begin + static_cast<unsigned long long>(count * size);
            auto range = std::lower_bound(
                missing_.begin(), missing_.end(), begin,
                [](const std::pair<unsigned long long, unsigned long long>& r,
                   unsigned long long at) { return r.first + r.second <= at; });
            if (range != missing_.end() && range->first < end) {
                const long long bad = static_cast<long long>(std::max(range->first, begin) /
                                                             static_cast<unsigned long long>(size));
                j8::note_read_failure(this, bad, first_sector + count - bad,
                                      "not copied from the disk (the image's map marks it unread)");
                return 0;
            }
        }
        return image_->read_sector(buf, first_sector, count);
    }
    int get_sector_size() override { return image_->get_sector_size(); }
    long long get_total_sectors() override { return image_->get_total_sectors(); }
    signed char io_ctrl(unsigned long long code, void* arg) override {
        if (code == storage_ctl_unread_sectors)
            return unread_sectors(static_cast<storage_unread_query*>(arg));
        return image_->io_ctrl(code, arg);
    }
    i_basic_info_wapper* get_user_data() override { return image_->get_user_data(); }
    void set_user_data(i_basic_info_wapper* record) override { image_->set_user_data(record); }
    int get_type() override { return image_->get_type(); }
    j8_result get_last_err() override { return image_->get_last_err(); }

private:
    signed char unread_sectors(storage_unread_query* query) {
        const long long size = image_->get_sector_size();
        if (!query || size <= 0 || query->first_sector < 0 || query->count <= 0 ||
            query->first_sector > LLONG_MAX / size ||
            query->count > LLONG_MAX / size - query->first_sector)
            return 0;
        const auto begin = static_cast<unsigned long long>(query->first_sector * size);
        const auto end = begin + static_cast<unsigned long long>(query->count * size);
        auto range = std::lower_bound(
            missing_.begin(), missing_.end(), begin,
            [](const std::pair<unsigned long long, unsigned long long>& r, unsigned long long at) {
                return r.first + r.second <= at;
            });
        for (; range != missing_.end() && range->first < end; ++range) {
            const unsigned long long from = std::max(range->first, begin);
            const unsigned long long to = std::min(range->first + range->second, end);
            query->add_bytes(from, to - from, size);
        }
        return 1;
    }

    std::unique_ptr<i_storage_device_object> image_;
    image_byte_ranges missing_;
};

}  // namespace

std::unique_ptr<i_storage_device_object> create_rescued_image_device(
    std::unique_ptr<i_storage_device_object> image, image_byte_ranges missing) {
    if (!image)
        return nullptr;
    return std::make_unique<rescued_image_device>(std::move(image), std::move(missing));
}

bool rescue_map_missing_ranges(const std::string& map_text, unsigned long long image_size,
                               image_byte_ranges& missing, std::string& error) {
    missing.clear();
    rescue_map map;
    if (!rescue_map::parse(map_text, map, error))
        return false;
    for (const rescue_area& area : map.areas()) {
        if (area.status == '+' || area.size <= 0)
            continue;
        const auto pos = static_cast<unsigned long long>(area.pos);
        const auto size = static_cast<unsigned long long>(area.size);
        if (!missing.empty() && missing.back().first + missing.back().second == pos)
            missing.back().second += size;
        else
            missing.emplace_back(pos, size);
    }
    // Bytes the map does not describe were never known to be copied.
    const auto extent = static_cast<unsigned long long>(map.extent());
    if (extent < image_size) {
        if (!missing.empty() && missing.back().first + missing.back().second == extent)
            missing.back().second += image_size - extent;
        else
            missing.emplace_back(extent, image_size - extent);
    }
    return true;
}
