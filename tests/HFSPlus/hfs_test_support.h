/*
 * Gives tests a volume to walk and a way to look at the result. A volume comes from open_volume
 * for a plain image or open_dmg_volume for a DMG; traversing it with a collecting_builder leaves
 * the nodes in the builder, where they can be looked up by path and passed to read_content. The
 * structs keep devices alive for the volumes that use them, so they must outlive any reading.
 */
#pragma once
// Shared pieces of the HFS+ tests: a builder that keeps every node it is given, a volume
// opened on an image file, and the content of a found file read back.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "j8_ptr.h"
#include "HFSPlus/HFSPlusLib/hfs_file_node.h"
#include "HFSPlus/HFSPlusLib/hfs_volume.h"
#include "StorageDevice/device_objects.h"
#include "dir_tree.h"
#include "dmgReaderLib/image_device_enum.h"
#include "fixtures/test_support.h"

namespace hfs_test {

// Owns the nodes it accepts. Pointers taken from nodes or find are valid only as long as the
// builder.
class collecting_builder : public i_dir_tree_builder {
public:
    ~collecting_builder() override {
        for (auto* node : nodes) node->j8_release();
    }
    signed char intialize(const char*, i_dir_tree_object*, i_file_filter_object*) override {
        return 1;
    }
    signed char add_file_node(i_file_object* node, _tagSearcherType type) override {
        if (type != SEARCHER_HFSPLUS)
            return 0;
        // The cast relies on the type check above it; nodes from other searchers are answered with
        // 0 and not kept.
        nodes.push_back(static_cast<hfsfs_file_node*>(node));
        return 1;
    }
    signed char add_searcher_info(_tagSearcherType, long long) override { return 1; }
    void flush_dir_tree_build(_tagSearcherType) override {}
    // Does nothing because the builder is an ordinary object whose destructor cleans up.
    void j8_release() override {}

    // Path of a node from its parent ids ("a/b/c"), below the root folder (id 2).
    std::string path_of(const hfsfs_file_node* node) const {
        // The index is rebuilt on each call, so find does this once per node it tries. When two
        // nodes share an id, the later one is used.
        std::map<long long, const hfsfs_file_node*> by_id;
        for (auto* n : nodes) by_id[n->get_current_node_id()] = n;
        std::string path = const_cast<hfsfs_file_node*>(node)->get_file_name();
        long long parent = node->get_parent_node_id();
        // Climbs by parent id, putting each folder's name in front: a file "c" in folder "b" under
        // the root gives "b/c". The limit of 256 steps ends the climb when parent ids form a loop.
        for (int guard = 0; parent != 2 && guard < 256; ++guard) {
            auto it = by_id.find(parent);
            // A parent that was not collected gives a path starting with "?/", which marks the
            // node as detached from the root.
            if (it == by_id.end())
                return "?/" + path;
            path =
                std::string(const_cast<hfsfs_file_node*>(it->second)->get_file_name()) + "/" + path;
            parent = it->second->get_parent_node_id();
        }
        return path;
    }
    // Returns the first node with this path, or null. The builder still owns it.
    hfsfs_file_node* find(const std::string& path) const {
        for (auto* n : nodes)
            if (path_of(n) == path)
                return n;
        return nullptr;
    }

    std::vector<hfsfs_file_node*> nodes;
};

// A read-only device on an image file and the volume on it.
struct opened_volume {
    // Declared before the volume, which holds a plain pointer to it, so that the volume is
    // destroyed first.
    std::unique_ptr<i_storage_device_object> device;
    std::unique_ptr<hfsfs_vol_wapper> volume;
};

inline opened_volume open_volume(const std::string& path) {
    opened_volume v;
    v.device.reset(create_vol_device_object(path.c_str()));
    // If the device cannot be created or opened, volume stays null and callers must test for that.
    if (v.device && v.device->j8_open())
        v.volume = std::make_unique<hfsfs_vol_wapper>(v.device.get());
    return v;
}

// The bytes of a file: through the decmpfs reader when compressed, else its data runs.
inline std::vector<uint8_t> read_content(hfsfs_vol_wapper& volume, hfsfs_file_node& node) {
    std::vector<uint8_t> out;
    const uint64_t size = static_cast<uint64_t>(node.get_file_size());
    if (node.is_compressed()) {
        j8_ptr<IFileReader> reader(node.create_compressed_file_reader(nullptr));
        out.resize(size);
        const unsigned got = reader ? reader->read_data(0, reinterpret_cast<char*>(out.data()),
                                                        static_cast<unsigned>(size))
                                    : 0;
        // A missing reader counts as 0 bytes and a short read cuts the result, so a failure shows
        // up as a wrong length.
        out.resize(got);
        return out;
    }
    i_data_run_container* runs = node.get_data_run_list();
    if (!runs)
        return out;
    const uint64_t block = volume.block_size();
    for (DataRun* run = runs->get_first(); run && out.size() < size; run = runs->get_next()) {
        // Runs cover whole blocks, so the last one is cut to the file size. With 4096-byte blocks,
        // 5000 bytes in two one-block runs are taken as 4096 and 904.
        const uint64_t take =
            std::min<uint64_t>(static_cast<uint64_t>(run->count) * block, size - out.size());
        const size_t at = out.size();
        out.resize(at + take);
        if (volume.read_data(static_cast<uint64_t>(run->start) * block, out.data() + at, take) !=
            take)
            break;
    }
    return out;
}

// The HFS+ volume of a DMG image, read through the engine's image reader.
struct dmg_volume {
    // Released through uninit instead of delete. Being the first member, it is destroyed after the
    // disk that came from it.
    std::unique_ptr<i_device_enumerator2, void (*)(i_device_enumerator2*)> enumerator{
        nullptr, [](i_device_enumerator2* e) {
            if (e)
                e->uninit();
        }};
    std::unique_ptr<i_storage_device_object> disk;
    // Points at one of the enumerated volumes and is not released by this struct.
    i_storage_device_object* hfs = nullptr;
};

// Returns void because the ASSERT macros need it. A failure leaves out.hfs null, which the caller
// must check.
inline void open_dmg_volume(const std::string& path, dmg_volume& out) {
    std::string message;
    out.enumerator.reset(create_imagedisk_device_enumerator(path.c_str(), message));
    ASSERT_TRUE(out.enumerator) << message;
    ASSERT_EQ(out.enumerator->init(), 0u) << message;
    i_storage_device_object* disk = nullptr;
    int count = 1;
    ASSERT_EQ(out.enumerator->init_disk_list(&disk, count), 0u);
    out.disk.reset(disk);
    int volumes = 0;
    // The first call passes no list and only obtains the count; the second fills a list of that
    // size.
    ASSERT_EQ(out.enumerator->enum_vol_device_list(disk, nullptr, volumes), 0u);
    std::vector<i_storage_device_object*> list(static_cast<size_t>(volumes));
    ASSERT_EQ(out.enumerator->enum_vol_device_list(disk, list.data(), volumes), 0u);
    for (i_storage_device_object* volume : list) {
        // Four 512-byte sectors reach past the volume header, which starts at byte 1024. If
        // several volumes pass the check, the last one is kept.
        std::vector<uint8_t> head(2048);
        if (volume->j8_open() && volume->read_sector(head.data(), 0, 4) &&
            is_valid_vol_header(head.data() + 1024, 512))
            out.hfs = volume;
    }
    ASSERT_NE(out.hfs, nullptr) << "no HFS+ volume in " << path;
}

}  // namespace hfs_test
