/*
 * Checks the devices that serve sectors from a window on a parent device, from a regular image
 * file and from a loop block device. The window tests use a parent with computed bytes and a read
 * log, so they can tell which parent sectors a request reached as well as what came back. The file
 * and loop tests write known bytes first and compare what is read with them. Records passed to
 * set_user_data change a device's geometry, and after a failed call the reason is taken from
 * get_last_err(). Windows hold a plain pointer to their parent, so each test declares the parent
 * first and it is destroyed last.
 */
#include "StorageDevice/device_objects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "RecoveryController/cached_storage_device.h"
#include "Utility/read_meter.h"
#include "include/j8_log.h"
#include "tests/fixtures/failing_image.h"
#include "tests/fixtures/test_devices.h"
#include "tests/fixtures/test_support.h"

namespace {

// Deletes through the interface, so a device from any of the factories can be held the same way.
// unique_ptr does not call it for null, which a factory returns when it refuses.
struct device_deleter {
    void operator()(i_storage_device_object* device) const { delete device; }
};
using device_ptr = std::unique_ptr<i_storage_device_object, device_deleter>;

// A parent disk of computed 512-byte sectors that logs what reaches it.
struct test_disk : vt::pattern_device {
    explicit test_disk(long long sectors) : vt::pattern_device(sectors, 512) {
        set_type(DEVICE_DISK);
        attach_disk_record();
    }
    // The last read that reached the disk, {-1, -1} for none since clear_reads().
    std::pair<long long, long long> last_read() {
        auto log = reads();
        return log.empty() ? std::pair<long long, long long>{-1, -1} : log.back();
    }
};

// The record is handed on to create_partition_info_wapper and is not deleted in these tests. It
// holds only the parent's address, so the parent must outlive it.
_tagPARTITION_INFO* partition_record(i_storage_device_object* parent, long long start,
                                     long long count) {
    auto* info = new _tagPARTITION_INFO;
    info->bytes_per_sector = 512;
    info->start_sector = start;
    info->total_sectors = count;
    info->parent_disk = parent;
    return info;
}

// The window covers parent sectors 200 to 299. A request must start at 0 to 99 and ask for 1 to
// 100 sectors; one that starts inside but runs over the end still succeeds. For 95 and 10, five
// sectors come from parent sector 295 and the other five are zeroed.
TEST(partition_window, reads_cut_and_zero_fill) {
    test_disk disk(1000);
    device_ptr window(create_pt_device_object(&disk, 200, 100));
    ASSERT_TRUE(window->j8_open());
    EXPECT_EQ(window->get_type(), DEVICE_PARTITION);
    EXPECT_EQ(window->get_sector_size(), 512);

    struct {
        const char* name;
        long long first, count;
        bool ok;
        long long parent_first, parent_count;  // what reached the parent
    } cases[] = {
        {"inside the window", 0, 4, true, 200, 4},
        {"across the end: cut to 5, the rest zero", 95, 10, true, 295, 5},
        {"last sector", 99, 1, true, 299, 1},
        {"at the window's end", 100, 1, false, -1, -1},
        {"longer than the window", 0, 101, false, -1, -1},
        {"negative first sector", -1, 1, false, -1, -1},
        {"zero count", 0, 0, false, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the log before each case makes {-1, -1} mean that this request was refused
        // before it touched the parent.
        disk.clear_reads();
        // The buffer holds 110 sectors, more than the longest request of 101, so a request wrongly
        // let through would still fit. The 0xEE fill differs from zero, which shows that the
        // missing sectors were really cleared.
        std::vector<uint8_t> buffer(512 * 110, 0xEE);
        signed char ok = window->read_sector(buffer.data(), c.first, c.count);
        EXPECT_EQ(ok != 0, c.ok);
        EXPECT_EQ(disk.last_read(), std::make_pair(c.parent_first, c.parent_count));
        if (c.ok) {
            // A cut read counts as a full success, so it leaves no error code behind.
            EXPECT_EQ(window->get_last_err(), 0u);
            for (long long s = 0; s < c.count; ++s) {
                // Sectors below parent_count carry the parent's bytes and the rest must be zero.
                // In the cut case, sectors 0 to 4 are compared with the disk from byte 295 * 512 =
                // 151040 on, and sectors 5 to 9 with zero.
                const bool read = s < c.parent_count;
                const uint64_t offset = static_cast<uint64_t>(c.parent_first + s) * 512;
                EXPECT_EQ(buffer[s * 512], read ? vt::pattern_device::byte_at(offset) : 0)
                    << "sector " << s;
                EXPECT_EQ(buffer[s * 512 + 511],
                          read ? vt::pattern_device::byte_at(offset + 511) : 0)
                    << "sector " << s;
            }
            EXPECT_EQ(buffer[c.count * 512], 0xEE) << "wrote past the request";
        } else {
            EXPECT_EQ(result_module(window->get_last_err()), j8_module_storage);
            EXPECT_EQ(result_kind(window->get_last_err()), j8_kind_bad_argument);
        }
    }
    EXPECT_FALSE(window->read_sector(nullptr, 0, 1));
    EXPECT_EQ(result_kind(window->get_last_err()), j8_kind_bad_argument);
}

// Window sector 0 is parent sector 10, which the failing range covers. The whole code is compared,
// not just its kind as elsewhere, so the window must pass the parent's code on unchanged.
TEST(partition_window, parent_failure_carries_parent_code) {
    test_disk disk(1000);
    const j8_result code = make_result(0x33, 77, 9);
    vt::failing_range_device failing(disk, {{0, 1000}}, code);
    device_ptr window(create_pt_device_object(&failing, 10, 100));
    ASSERT_TRUE(window->j8_open());
    char buffer[512];
    EXPECT_FALSE(window->read_sector(buffer, 0, 1));
    EXPECT_EQ(window->get_last_err(), code);
}

// A window without a parent can be created; it is j8_open() that refuses it. The read of sector 0
// lies inside the ten-sector window, so only the missing parent can make it fail.
TEST(partition_window, needs_parent_record_and_parent) {
    device_ptr orphan(create_pt_device_object(nullptr, 0, 10));
    EXPECT_FALSE(orphan->j8_open());
    EXPECT_EQ(result_kind(orphan->get_last_err()), j8_kind_missing_object);
    char buffer[512];
    EXPECT_FALSE(orphan->read_sector(buffer, 0, 1));
    EXPECT_EQ(result_kind(orphan->get_last_err()), j8_kind_missing_object);
    EXPECT_FALSE(orphan->io_ctrl(1, nullptr));
    EXPECT_EQ(result_kind(orphan->get_last_err()), storage_kind_unsupported);
}

TEST(partition_window, record_sets_geometry_and_virtual_volume) {
    test_disk disk(1000);
    device_ptr partition(create_pt_device_object(&disk, 0, 0));
    // The partition was made with length 0, so the 50 sectors expected next can come only from
    // this record.
    partition->set_user_data(create_partition_info_wapper(partition_record(&disk, 300, 50)));
    EXPECT_EQ(partition->get_total_sectors(), 50);
    EXPECT_EQ(static_cast<i_partition_device_object*>(partition.get())->get_start_sector(), 0)
        << "the record sets the length, not the start";

    // A volume holder is not a partition record.
    partition->set_user_data(create_volume_info_wapper(new _tagVOLUME_INFORMATION));
    // A holder of the wrong kind gives no partition record and leaves a missing-object error, and
    // without that record no virtual volume can be made.
    EXPECT_EQ(device_partition_info(partition.get()), nullptr);
    EXPECT_EQ(result_kind(partition->get_last_err()), j8_kind_missing_object);
    EXPECT_EQ(create_virtual_vol_device_object(partition.get()), nullptr);

    partition->set_user_data(create_partition_info_wapper(partition_record(&disk, 300, 50)));
    device_ptr volume(create_virtual_vol_device_object(partition.get()));
    ASSERT_TRUE(volume);
    ASSERT_TRUE(volume->j8_open());
    EXPECT_EQ(volume->get_type(), DEVICE_VOLUME);
    EXPECT_EQ(volume->get_total_sectors(), 50);
    char buffer[512];
    disk.clear_reads();
    ASSERT_TRUE(volume->read_sector(buffer, 2, 1));
    // Volume sector 2 lands on parent sector 302: the volume starts at the record's 300, although
    // the partition object's own start is still 0.
    EXPECT_EQ(disk.last_read(), std::make_pair(302LL, 1LL));

    // This points at the record the partition holds, so each change below is seen by the next
    // create call.
    _tagPARTITION_INFO* info = device_partition_info(partition.get());
    info->info_kind = 1;
    EXPECT_EQ(create_virtual_vol_device_object(partition.get()), nullptr);
    // Put back to 0, so that the next refusal can come only from the missing parent disk.
    info->info_kind = 0;
    info->parent_disk = nullptr;
    EXPECT_EQ(create_virtual_vol_device_object(partition.get()), nullptr);
    EXPECT_EQ(create_virtual_vol_device_object(nullptr), nullptr);
}

// Gives each test an image file of 64 sectors of 512 bytes, 32768 bytes in all, and keeps the same
// bytes in memory to compare with.
class image_file : public ::testing::Test {
protected:
    void SetUp() override {
        bytes.resize(512 * 64);
        // i * 7 alone repeats in every sector, since 512 * 7 is a multiple of 256. Adding i / 512
        // shifts each sector by one, so sector 10 begins with byte 10 and a read from the wrong
        // sector shows.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 512);
        vt::write_file(path, bytes.data(), bytes.size());
    }
    vt::scratch_dir dir{"device"};
    // Built from dir, so it must stay declared after it.
    std::filesystem::path path = dir / "image.bin";
    std::vector<uint8_t> bytes;
};

// A regular file is read as 512-byte sectors, and its 32768 bytes give the count of 64.
TEST_F(image_file, opens_a_regular_file_and_reads_it) {
    device_ptr volume(create_vol_device_object(path.c_str()));
    ASSERT_TRUE(volume->j8_open());
    EXPECT_EQ(volume->get_type(), DEVICE_VOLUME);
    EXPECT_EQ(volume->get_sector_size(), 512);
    EXPECT_EQ(volume->get_total_sectors(), 64);
    std::vector<uint8_t> buffer(512 * 3);
    ASSERT_TRUE(volume->read_sector(buffer.data(), 10, 3));
    EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + 512 * 10, buffer.size()));

    // A read that runs past the end delivers some sectors but fails.
    EXPECT_FALSE(volume->read_sector(buffer.data(), 63, 2));
    // Sector 63 is the last one, so only half of this request exists. Unlike the partition window,
    // the file device does not zero the rest and succeed, but reports an I/O error.
    EXPECT_EQ(result_kind(volume->get_last_err()), storage_kind_io);
    // Requests that make no sense in themselves get a bad-argument code, which sets them apart
    // from the I/O error of a read that runs past the end.
    for (auto [first, count] : {std::pair<long long, long long>{-1, 1}, {0, 0}}) {
        EXPECT_FALSE(volume->read_sector(buffer.data(), first, count));
        EXPECT_EQ(result_kind(volume->get_last_err()), j8_kind_bad_argument);
    }
    EXPECT_FALSE(volume->read_sector(nullptr, 0, 1));
    EXPECT_EQ(result_kind(volume->get_last_err()), j8_kind_bad_argument);
    EXPECT_FALSE(volume->io_ctrl(0, nullptr));
    EXPECT_EQ(result_kind(volume->get_last_err()), storage_kind_unsupported);

    EXPECT_TRUE(volume->j8_close());
    EXPECT_FALSE(volume->j8_close()) << "closing a closed device";
}

// The record arrives after j8_open() and replaces the geometry found there. Eight sectors of 4096
// bytes cover the same 32768 bytes as 64 of 512, and sector 2 now starts at byte 8192.
TEST_F(image_file, record_overrides_geometry) {
    device_ptr disk(create_disk_device_object(path.c_str()));
    ASSERT_TRUE(disk->j8_open());
    auto* info = new _tagDiskInfomation;
    info->bytes_per_sector = 4096;
    info->total_sectors = 8;
    disk->set_user_data(CreateDiskDeviceData(info));
    EXPECT_EQ(disk->get_sector_size(), 4096);
    EXPECT_EQ(disk->get_total_sectors(), 8);
    std::vector<uint8_t> buffer(4096);
    ASSERT_TRUE(disk->read_sector(buffer.data(), 2, 1));
    EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + 8192, 4096));

    // A record of the wrong kind keeps the old geometry and reports a missing record.
    disk->set_user_data(create_volume_info_wapper(new _tagVOLUME_INFORMATION));
    EXPECT_EQ(disk->get_sector_size(), 4096);
    EXPECT_EQ(result_kind(disk->get_last_err()), j8_kind_missing_object);
}

// Holes of a sparse image file are found by SEEK_DATA, so that the deep scan need not read
// them: data in 0-64 KiB and in 1 MiB-1 MiB+4 KiB of a 3 MiB file, holes elsewhere.
TEST(raw_node, holes_of_a_sparse_image) {
    vt::scratch_dir dir("holes");
    const std::filesystem::path path = dir / "sparse.img";
    {
        std::vector<char> data(65536, 'x');
        vt::write_file(path, data.data(), data.size());
        // Growing the file writes no data, so everything after the first 64 KiB becomes a hole.
        std::filesystem::resize_file(path, 3 << 20);
        // Writes 4096 bytes at 256 * 4096 = 1 MiB, which are sectors 2048 to 2055. Without
        // notrunc, dd would cut the file there and the hole behind the data would be lost.
        VT_RUN_OK("dd if=/dev/urandom of=" + vt::shell_quote(path.string()) +
                  " bs=4096 seek=256 count=1 conv=notrunc status=none");
    }
    device_ptr image(create_disk_device_object(path.c_str()));
    ASSERT_TRUE(image->j8_open());
    auto* raw = dynamic_cast<raw_node_device_object*>(image.get());
    ASSERT_NE(raw, nullptr);
    // A range is a hole only if all of it is free of data and inside the file's 6144 sectors. 200
    // + 1849 = 2049 takes in data sector 2048, so it fails; 2056 + 4088 = 6144 ends exactly at the
    // end of the file, and one sector more is refused.
    struct {
        long long first, count;
        bool hole;
    } cases[] = {
        {0, 128, false},      // data
        {127, 2, false},      // the last data sector and the first of the hole
        {128, 1920, true},    // 64 KiB up to 1 MiB
        {200, 1849, false},   // runs into the data at 1 MiB
        {2056, 4088, true},   // after the data to the end
        {2056, 4089, false},  // one past the end
        {6143, 1, true},      // the last sector
        {-1, 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(raw->is_hole(c.first, c.count), c.hole) << c.first << "+" << c.count;
}

// The speed shown while reading counts each byte the source gave once: a concurrent read
// that fails part way counts nothing, and the read made again through read_sector counts
// what it got up to the bad sector.
TEST(raw_node, a_failed_concurrent_read_is_counted_once) {
    vt::scratch_dir dir("counted");
    const std::filesystem::path image = dir / "image.bin";
    std::vector<char> data(1 << 20, 'x');
    vt::write_file(image, data.data(), data.size());
    vt::failing_plan plan;
    // The bad 512 bytes start at 512 KiB, which is sector 1024, so the 1024 sectors before it can
    // be read.
    plan.failing = {{512 * 1024, 512}};
    vt::failing_image served(image, dir.path(), plan);
    ASSERT_EQ(served.error(), "");
    // Through a loop device, as a disk with a bad sector reads: a read that meets it returns
    // the sectors before it first.
    const std::string loop = served.attach_loop();
    ASSERT_NE(loop, "") << served.error();
    device_ptr device(create_disk_device_object(loop.c_str()));
    ASSERT_TRUE(device->j8_open());
    auto* raw = dynamic_cast<raw_node_device_object*>(device.get());
    ASSERT_NE(raw, nullptr);
    std::vector<char> buffer(data.size());

    // The counter covers all sources in the process, so the checks use its growth from here and
    // not its value.
    const unsigned long long before = j8::bytes_read_from_sources();
    EXPECT_TRUE(raw->read_concurrently(buffer.data(), 0, 512));
    EXPECT_EQ(j8::bytes_read_from_sources() - before, 512u * 512);
    // These 2048 sectors run over the bad one. The total must stay at the 512 sectors of the first
    // read, even though part of this range can be read.
    EXPECT_FALSE(raw->read_concurrently(buffer.data(), 0, 2048));
    EXPECT_EQ(j8::bytes_read_from_sources() - before, 512u * 512);
    // At most the bytes before the bad sector.
    EXPECT_FALSE(device->read_sector(buffer.data(), 0, 2048));
    // This is an upper bound, as the read may stop short of the bad sector: 262144 bytes from the
    // first read plus at most 524288 from this one.
    EXPECT_LE(j8::bytes_read_from_sources() - before, 512u * 512 + 1024 * 512);
}

TEST(raw_node, open_failures_and_long_paths) {
    char* captured = nullptr;
    size_t captured_size = 0;
    // The stream brings captured and captured_size up to date only on a flush or close, so each
    // check of the log flushes first.
    FILE* sink = open_memstream(&captured, &captured_size);
    j8::set_log_stream(sink);

    device_ptr missing(create_disk_device_object("/nonexistent/vorlune-device"));
    EXPECT_FALSE(missing->j8_open());
    EXPECT_EQ(result_module(missing->get_last_err()), j8_module_storage);
    EXPECT_EQ(result_kind(missing->get_last_err()), storage_kind_io);
    std::fflush(sink);
    EXPECT_EQ(captured_size, 0u) << "a missing node prints nothing";

    // Fails for another reason than a missing name, because /proc/self/mem is not a directory.
    // This failure has to be logged, while the one above must stay silent.
    device_ptr folder(create_disk_device_object("/proc/self/mem/x"));  // ENOTDIR
    EXPECT_FALSE(folder->j8_open());
    std::fflush(sink);
    EXPECT_NE(std::string(captured, captured_size).find("open failed:"), std::string::npos);

    // The log is turned back to stdout before the sink is closed, or later messages would go to a
    // closed stream. The captured text belongs to the caller and is freed last.
    j8::set_log_stream(stdout);
    std::fclose(sink);
    std::free(captured);

    EXPECT_FALSE(missing->j8_close()) << "closing a device that never opened";
    // A path of 127 characters is accepted and one of 128 refused. substr(1) drops one letter to
    // make room for the slash, which keeps the first path at 127. Nothing is opened, so the file
    // need not exist.
    std::string longest(127, 'a'), too_long(128, 'a');
    device_ptr fits(create_vol_device_object(("/" + longest.substr(1)).c_str()));
    EXPECT_TRUE(fits);
    EXPECT_EQ(create_vol_device_object(too_long.c_str()), nullptr);
    EXPECT_EQ(create_disk_device_object(nullptr), nullptr);
}

// Loop devices over an image file: the block-device path of the raw node, with the sector
// size from BLKSSZGET and the count from BLKGETSIZE64.
class loop_device : public ::testing::Test {
protected:
    // A failed ASSERT here returns from this helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void attach(const std::vector<std::string>& options) {
        std::string command = "losetup -f --show -r";
        for (const auto& option : options) command += " " + option;
        vt::command_result result = vt::run(command + " " + vt::shell_quote(path.string()));
        ASSERT_EQ(result.status, 0)
            << "losetup was refused (tests need root and loop devices): " << result.output;
        node = result.output.substr(0, result.output.find('\n'));
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test on the name that is later given to losetup -d.
        ASSERT_EQ(node.rfind("/dev/loop", 0), 0u) << result.output;
    }
    // Detaches the device when a test stopped early. A test that has already detached it clears
    // node first.
    void TearDown() override {
        if (!node.empty())
            vt::run("losetup -d " + node);
    }
    vt::scratch_dir dir{"loop"};
    std::filesystem::path path = dir / "disk.img";
    std::string node;
};

TEST_F(loop_device, reads_the_backing_file_with_its_sector_size) {
    VT_REQUIRE_TOOL("losetup");
    std::vector<uint8_t> bytes(1 << 20);
    std::iota(bytes.begin(), bytes.end(), 0);
    // The counting bytes alone would make all 4096-byte blocks equal. Writing the block number
    // into the first byte tells them apart, and the 256 blocks of 1 MiB just fit into one byte.
    for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<uint8_t>(i >> 12);
    vt::write_file(path, bytes.data(), bytes.size());

    struct {
        std::vector<std::string> options;
        int sector_size;
    } cases[] = {{{}, 512}, {{"-b", "4096"}, 4096}};
    // The same file is attached once for each sector size, so it must show 2048 sectors in the
    // first round and 256 in the second.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sector_size);
        ASSERT_NO_FATAL_FAILURE(attach(c.options));
        device_ptr disk(create_disk_device_object(node.c_str()));
        ASSERT_TRUE(disk->j8_open());
        EXPECT_EQ(disk->get_sector_size(), c.sector_size);
        EXPECT_EQ(disk->get_total_sectors(), static_cast<long long>(bytes.size()) / c.sector_size);
        std::vector<uint8_t> buffer(static_cast<size_t>(c.sector_size) * 5);
        ASSERT_TRUE(disk->read_sector(buffer.data(), 3, 5));
        EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + 3 * c.sector_size, buffer.size()));
        // Whole blocks into page-aligned buffers are read past the page cache (O_DIRECT),
        // from any sector; the same bytes as the buffered path.
        auto* raw = dynamic_cast<raw_node_device_object*>(disk.get());
        ASSERT_NE(raw, nullptr);
        EXPECT_TRUE(raw->reads_direct());
        block_buffer aligned = make_block_buffer(bytes.size());
        const long long sectors = static_cast<long long>(bytes.size()) / c.sector_size;
        // Each read goes from first to the end of the device. With 512-byte sectors, a start at
        // sector 1 is byte 512, which is not on a 4096-byte boundary.
        for (long long first : {0LL, 1LL, sectors / 2}) {
            SCOPED_TRACE(first);
            ASSERT_TRUE(disk->read_sector(aligned.get(), first, sectors - first));
            EXPECT_EQ(0, std::memcmp(aligned.get(), bytes.data() + first * c.sector_size,
                                     static_cast<size_t>(sectors - first) * c.sector_size));
        }
        // Asked again after the reads, because the bytes would be just as right had the device
        // gone over to buffered reading.
        EXPECT_TRUE(raw->reads_direct()) << "a direct read was refused";
        // The device object goes before its node is detached, as the next round attaches the same
        // file with another sector size.
        disk.reset();
        vt::run("losetup -d " + node);
        node.clear();
    }
}

}  // namespace
