// An HFS+ volume held in memory (512-byte sectors): open it, walk the catalog, and read
// every compressed file back through the decmpfs reader; then the input split in two as
// a decmpfs attribute and resource fork.
#include <cstdint>
#include <memory>
#include <vector>

#include "j8_ptr.h"
#include "HFSPlus/HFSPlusLib/hfs_file_node.h"
#include "HFSPlus/HFSPlusLib/hfs_volume.h"
#include "dir_tree.h"
#include "j8_log.h"
#include "tests/fixtures/test_devices.h"

namespace {

class reading_builder final : public i_dir_tree_builder {
public:
    signed char intialize(const char*, i_dir_tree_object*, i_file_filter_object*) override {
        return 1;
    }
    signed char add_file_node(i_file_object* node, _tagSearcherType) override {
        auto* file = static_cast<hfsfs_file_node*>(node);
        if (file->is_compressed() && budget_ > 0) {
            --budget_;
            file->update_node_info();
            j8_ptr<IFileReader> reader(file->create_compressed_file_reader(nullptr));
            std::vector<char> out(4096);
            if (reader)
                reader->read_data(0, out.data(), static_cast<unsigned>(out.size()));
        }
        file->get_data_run_list();
        return 0;  // refused: the walk releases it
    }
    signed char add_searcher_info(_tagSearcherType, long long) override { return 1; }
    void flush_dir_tree_build(_tagSearcherType) override {}
    void j8_release() override {}

private:
    int budget_ = 8;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    j8::set_log_stream(nullptr);
    vt::memory_disk device(data, size, 512, DEVICE_VOLUME);
    {
        hfsfs_vol_wapper volume(&device);
        if (!volume.get_last_err()) {
            reading_builder builder;
            volume.traverse(4, &builder, nullptr);
            volume.get_node_belonged_file(4096);
        }
    }
    if (size > 1) {
        const size_t split = 16 + data[0] % 64;
        if (split < size) {
            std::vector<uint8_t> out;
            decmpfs_decode({data + 1, split}, {data + 1 + split, size - 1 - split}, out);
        }
    }
    return 0;
}
