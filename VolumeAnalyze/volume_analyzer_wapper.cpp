/*
 * Probes a volume once with each factory of the detector table, in the constructor, and keeps the
 * resulting detectors; a later lookup only walks that list.
 */
#include <list>
#include <memory>

#include "VolumeAnalyze/volume_analyzer.h"
#include "j8_thread.h"

namespace {

class volume_analyzer_wapper final : public i_volume_analyzer_controller, none_copyable {
public:
    volume_analyzer_wapper(i_storage_device_object* device, unsigned long long start_sector) {
        regist_vol_analyzers(device, start_sector);
    }
    i_volume_analyzer* get_vol_analyzer() override {
        // On an HFS+ volume the FAT detector normally reports FS_UNKNOWN and is passed over.
        for (const auto& analyzer : analyzers_)
            if (analyzer->get_fs_type() != FS_UNKNOWN)
                return analyzer.get();
        return nullptr;
    }

private:
    void regist_vol_analyzers(i_storage_device_object* device, unsigned long long start_sector) {
        // A null from a factory is dropped here, so the lookup needs no null check.
        for (const volume_detector& detector : volume_detectors())
            if (i_volume_analyzer* analyzer = detector.create(device, start_sector))
                analyzers_.emplace_back(analyzer);
    }

    // Kept in table order, which decides the winner; deleting the controller frees the detectors
    // and leaves returned pointers dangling.
    std::list<std::unique_ptr<i_volume_analyzer>> analyzers_;
};

}  // namespace

i_volume_analyzer_controller* create_vol_analyzer_wapper(i_storage_device_object* device,
                                                         unsigned long long start_sector) {
    return new volume_analyzer_wapper(device, start_sector);
}
