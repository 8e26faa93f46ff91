// Found HFS+ files recovered through the engine's file-data extractor, against icat and
// against the bytes the fixture volume was written with: plain, fragmented, hard-linked
// and decmpfs-compressed files.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

#include "data_recovery.h"
#include "fs_searcher.h"
#include "tests/HFSPlus/hfs_fixture_volume.h"

namespace {

// Stands in for the HFS+ searcher: one partition, the whole volume, allocation blocks of
// the volume's block size from sector 0.
class one_partition_searcher : public i_fs_searcher {
public:
    one_partition_searcher(hfsfs_vol_wapper* volume, i_storage_device_object* device)
        : volume_(volume), device_(device) {}
    void add_dir_tree_builder(i_dir_tree_builder*) override {}
    int get_searched_pt(searched_pt_info** out, int max) override {
        if (max < 1)
            return 1;
        auto* info = new searched_pt_info(static_cast<unsigned>(device_->get_sector_size()));
        info->index = 0;
        info->kind = FS_HFSPLUS;
        info->sectors_per_cluster = volume_->block_size() / info->sector_size;
        info->first_data_sector = 0;
        info->start_sector = 0;
        info->total_sectors = device_->get_total_sectors();
        info->private_data = volume_;
        out[0] = info;
        return 1;
    }

private:
    hfsfs_vol_wapper* volume_;
    i_storage_device_object* device_;
};

// Recovers every file of the walk into dir; path → recovered bytes.
std::map<std::string, std::vector<uint8_t>> recover_all(hfsfs_vol_wapper& volume,
                                                        i_storage_device_object* device,
                                                        const vt::scratch_dir& dir,
                                                        const std::string& tag) {
    std::map<std::string, std::vector<uint8_t>> out;
    hfs_test::collecting_builder builder;
    volume.traverse(4, &builder, nullptr);
    one_partition_searcher searcher(&volume, device);
    std::unique_ptr<i_data_recovery_wapper, void (*)(i_data_recovery_wapper*)> extractor(
        get_data_recovery_object(), [](i_data_recovery_wapper* e) { e->j8_release(); });
    EXPECT_EQ(extractor->intialize(&searcher, device), 0u);
    int n = 0;
    for (hfsfs_file_node* node : builder.nodes) {
        if (node->is_dir())
            continue;
        node->update_node_info();
        const std::string path = builder.path_of(node);
        const auto target = dir / (tag + std::to_string(n++));
        IFileReader* reader = extractor->set_file_node(node);
        if (!reader) {
            out[path] = {};  // nothing to open (an empty file)
            continue;
        }
        reader->j8_release();
        EXPECT_EQ(extractor->recover_file_to(target.c_str(), nullptr), 0u) << path;
        out[path] = vt::read_file(target);
    }
    return out;
}

TEST(hfs_extraction, real_volumes_recover_what_icat_reads) {
    VT_REQUIRE_TOOL("icat");
    VT_REQUIRE_TOOL("7z");
    vt::scratch_dir dir("hfs_extract_real");
    // The fragmented file of the Linux-made volume and the hard link of the macOS-made one.
    const std::string linux_image = (dir / "linux.img").string();
    VT_RUN_OK(
        "xz -dc " +
        vt::shell_quote((vt::shared_testdata() / "hfsplus/linux-hfsplus-deleted.img.xz").string()) +
        " > " + vt::shell_quote(linux_image));
    hfs_test::opened_volume linux_volume = hfs_test::open_volume(linux_image);
    ASSERT_TRUE(linux_volume.volume);
    auto recovered = recover_all(*linux_volume.volume, linux_volume.device.get(), dir, "linux");
    const std::pair<const char*, const char*> linux_files[] = {
        {"d-fragmented.bin", "27"}, {"Dir/keep.bin", "21"}, {"hello.txt", "17"}};
    for (const auto& [path, inode] : linux_files) {
        ASSERT_TRUE(recovered.count(path)) << path;
        const auto icat = vt::run("icat " + vt::shell_quote(linux_image) + " " + inode);
        EXPECT_EQ(vt::sha256_bytes(recovered[path].data(), recovered[path].size()),
                  vt::sha256_bytes(icat.output.data(), icat.output.size()))
            << path;
    }

    for (const char* name : {"keramics-hfsplus_zlib.dmg", "keramics-hfsplus_lzfse.dmg"}) {
        SCOPED_TRACE(name);
        vt::scratch_dir dmg_dir(std::string("hfs_extract_") + name);
        const auto dmg = vt::shared_testdata() / "dmg" / name;
        VT_RUN_OK("cd " + vt::shell_quote(dmg_dir.path().string()) + " && 7z e -tdmg " +
                  vt::shell_quote(dmg.string()) + " > /dev/null");
        hfs_test::dmg_volume image;
        hfs_test::open_dmg_volume(dmg.string(), image);
        ASSERT_NE(image.hfs, nullptr);
        hfsfs_vol_wapper volume(image.hfs);
        ASSERT_EQ(volume.get_last_err(), 0u);
        recovered = recover_all(volume, image.hfs, dmg_dir, "dmg");
        const auto icat = vt::run("icat " + vt::shell_quote((dmg_dir / "4.hfs").string()) + " 21");
        ASSERT_EQ(icat.output.size(), 9u);
        for (const char* path : {"file_hardlink1", "testdir1/testfile1"}) {
            ASSERT_TRUE(recovered.count(path)) << path;
            EXPECT_EQ(std::string(recovered[path].begin(), recovered[path].end()), icat.output)
                << path;
        }
    }
}

TEST(hfs_extraction, fixture_files_recover_whole) {
    vt::scratch_dir dir("hfs_extract_fixture");
    const std::vector<uint8_t> text = hfs_test::pattern(3000, 9);
    uLongf size = compressBound(text.size());
    std::vector<uint8_t> packed(size);
    compress(packed.data(), &size, text.data(), text.size());
    packed.resize(size);
    std::vector<uint8_t> attr(16, 0);
    std::memcpy(attr.data(), "fpmc", 4);
    attr[4] = 3;
    attr[8] = static_cast<uint8_t>(text.size());
    attr[9] = static_cast<uint8_t>(text.size() >> 8);
    attr.insert(attr.end(), packed.begin(), packed.end());

    vt::hfs::image_writer w;
    vt::hfs::file_spec f;
    f.name = u"twelve.bin";
    f.data.bytes = hfs_test::pattern(12 * 4096 + 5, 10);
    f.data.fragments = 12;
    w.add_file(f);
    f = {};
    f.name = u"packed.txt";
    f.owner_flags = UF_COMPRESSED;
    f.inline_attributes = {{"com.apple.decmpfs", attr}};
    w.add_file(f);
    hfs_test::fixture_volume v(dir, "fixture.img", w.build());
    auto recovered = recover_all(v.volume(), v.opened.device.get(), dir, "fixture");
    EXPECT_EQ(recovered["twelve.bin"], hfs_test::pattern(12 * 4096 + 5, 10));
    EXPECT_EQ(recovered["packed.txt"], text);
}

}  // namespace
