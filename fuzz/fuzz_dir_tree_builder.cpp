// The tree builder fed with node ids, parent ids and names as a damaged volume may give
// them: loops, duplicates, missing parents, trash and private-data names. Each 4 bytes
// are one node: flags (bit 0 folder, bit 1 deleted, bit 2 HFS+ tree, bit 3 flush after),
// id, parent id, name. Every shown node's tree is walked at the end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Utility/byte_cursor.h"
#include "include/dir_tree.h"
#include "include/file_filter.h"
#include "tests/fixtures/engine_fakes.h"

namespace {

const char* const k_names[] = {"a.txt", ".hidden", ".Trash", ".Trashes", "HFS+ Private Data",
                               "Users", "bob",     "x.jpg",  "DIR",      ". .dots",
                               "",      "song.mp3"};

class checking_sink : public i_dir_tree_object {
public:
    signed char show_nodes_2_ui(i_file_object** nodes, unsigned int count, signed char) override {
        shown.insert(shown.end(), nodes, nodes + count);
        return 1;
    }
    signed char show_fs_root_object(IFilesystemNode*) override { return 1; }
    std::vector<i_file_object*> shown;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setenv("HOME", "/Users/bob", 1);
    checking_sink sink;
    i_dir_tree_builder* builder = create_dir_tree_builder();
    builder->intialize("FUZZ", &sink, create_filter_object());
    builder->add_searcher_info(SEARCHER_FAT, 2);
    builder->add_searcher_info(SEARCHER_HFSPLUS, 1);
    byte_cursor cursor(data, size);
    while (cursor.remaining() >= 4) {
        const uint8_t flags = cursor.u8();
        const uint8_t id = cursor.u8();
        const uint8_t parent = cursor.u8();
        const uint8_t name = cursor.u8();
        const _tagSearcherType type = (flags & 4) ? SEARCHER_HFSPLUS : SEARCHER_FAT;
        auto* node = new vt::fake_node(k_names[name % (sizeof(k_names) / sizeof(k_names[0]))],
                                       flags & 1, id % 24, parent % 24);
        if (flags & 2)
            node->deleted();
        if (!builder->add_file_node(node, type))
            node->j8_release();
        if (flags & 8)
            builder->flush_dir_tree_build(type);
    }
    builder->flush_dir_tree_build(SEARCHER_FAT);
    builder->flush_dir_tree_build(SEARCHER_HFSPLUS);
    for (i_file_object* node : sink.shown)
        if (!GetFileSystemNode(node))
            abort();
    builder->j8_release();
    return 0;
}
