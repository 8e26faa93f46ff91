// The HFS+ quick scan over a journaled volume held in memory (512-byte sectors): open the
// volume and its journal, collect the records of the journal's transactions and hand the
// deleted and live nodes to a builder that reads their runs; then the input's first bytes
// as a journal header and block list.
#include <cstdint>
#include <span>

#include "HFSPlus/HFSPlusLib/hfs_file_node.h"
#include "HFSPlus/HFSPlusSearch/hfs_journal.h"
#include "HFSPlus/HFSPlusSearch/hfsfs_deleted_recovery_searcher.h"
#include "include/dir_tree.h"
#include "include/j8_log.h"
#include "tests/fixtures/test_devices.h"

namespace {

class reading_builder final : public i_dir_tree_builder {
public:
    signed char intialize(const char*, i_dir_tree_object*, i_file_filter_object*) override {
        return 1;
    }
    signed char add_file_node(i_file_object* node, _tagSearcherType) override {
        auto* file = static_cast<hfsfs_file_node*>(node);
        if (file->is_compressed())
            file->update_node_info();
        file->get_data_run_list();
        return 0;  // refused: the caller releases it
    }
    signed char add_searcher_info(_tagSearcherType, long long) override { return 1; }
    void flush_dir_tree_build(_tagSearcherType) override {}
    void j8_release() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    j8::set_log_stream(nullptr);
    vt::memory_disk device(data, size, 512, DEVICE_VOLUME);
    {
        reading_builder builder;
        hfsfs_deleted_recovery_searcher searcher;
        searcher.add_dir_tree_builder(&builder);
        searcher.search_deleted_files(&device, nullptr);
        searched_pt_info* info = nullptr;
        if (searcher.get_searched_pt(&info, 1) == 1)
            delete info;
    }
    const std::span<const uint8_t> bytes(data, size);
    JournalHeader header;
    parse_journal_header(bytes, header);
    JournalBlockListHeader list;
    if (parse_block_list_header(bytes, list)) {
        JournalBlockInfo block;
        for (size_t i = 0; i < list.num_blocks && parse_block_info(bytes, i, block); ++i) {
        }
    }
    return 0;
}
