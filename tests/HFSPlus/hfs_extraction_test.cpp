// Found HFS+ files recovered through the engine's file-data extractor, against icat and
// against the bytes the fixture volume was written with: plain, fragmented, hard-linked
// and decmpfs-compressed files.

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "include/data_recovery.h"
#include "include/fs_searcher.h"
#include "include/j8_ptr.h"
#include "tests/HFSPlus/hfs_fixture_volume.h"

namespace {

// Stands in for the HFS+ searcher: one partition, the whole volume, allocation blocks of
// the volume's block size from sector 0.
class one_partition_searcher : public i_fs_searcher {
public:
    // Both pointers are borrowed: the volume and the device must outlive the searcher and whatever
    // uses the partition it reports.
    one_partition_searcher(hfsfs_vol_wapper* volume, i_storage_device_object* device)
        : volume_(volume), device_(device) {}
    void add_dir_tree_builder(i_dir_tree_builder*) override {}
    int get_searched_pt(searched_pt_info** out, int max) override {
        // With no room in the array the count is still returned and out stays untouched, so a
        // caller can ask for the number first.
        if (max < 1)
            return 1;
        // The searcher keeps no pointer to this object; the caller gets the only one through
        // out[0].
        auto* info = new searched_pt_info(static_cast<unsigned>(device_->get_sector_size()));
        info->index = 0;
        info->kind = FS_HFSPLUS;
        // For example, 4096-byte blocks on 512-byte sectors give 8 sectors per cluster.
        info->sectors_per_cluster = volume_->block_size() / info->sector_size;
        // HFS+ counts allocation blocks from the start of the volume, so block n begins at sector
        // n * sectors_per_cluster with nothing added.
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
    // 4 is the file id of the catalog, so this walk hands the builder the folders and files of the
    // volume.
    volume.traverse(4, &builder, nullptr);
    one_partition_searcher searcher(&volume, device);
    j8_ptr<i_data_recovery_wapper> extractor(get_data_recovery_object());
    EXPECT_EQ(extractor->intialize(&searcher, device), 0u);
    int n = 0;
    for (hfsfs_file_node* node : builder.nodes) {
        if (node->is_dir())
            continue;
        // Must come before the file is opened: a compressed file reports size 0 until this call
        // has read its attribute.
        node->update_node_info();
        const std::string path = builder.path_of(node);
        // Outputs are numbered, not named after the path, so slashes and odd characters in names
        // don't matter. The tag keeps the files of different volumes apart, as in linux0 and dmg0.
        const auto target = dir / (tag + std::to_string(n++));
        // Selects the file that recover_file_to() writes next, so the two calls must stay in this
        // order and on the same node.
        j8_ptr<IFileReader> reader(extractor->set_file_node(node));
        if (!reader) {
            out[path] = {};  // nothing to open (an empty file)
            continue;
        }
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
    // The image is stored compressed; it is unpacked into the scratch directory, where both the
    // library and icat can open it.
    VT_RUN_OK(
        "xz -dc " +
        vt::shell_quote((vt::shared_testdata() / "hfsplus/linux-hfsplus-deleted.img.xz").string()) +
        " > " + vt::shell_quote(linux_image));
    hfs_test::opened_volume linux_volume = hfs_test::open_volume(linux_image);
    ASSERT_TRUE(linux_volume.volume);
    auto recovered = recover_all(*linux_volume.volume, linux_volume.device.get(), dir, "linux");
    // Each path is paired with its catalog id, which is what icat takes as the inode number.
    const std::pair<const char*, const char*> linux_files[] = {
        {"d-fragmented.bin", "27"}, {"Dir/keep.bin", "21"}, {"hello.txt", "17"}};
    for (const auto& [path, inode] : linux_files) {
        // Checked before the lookup below, because operator[] would quietly add an empty entry for
        // a missing path.
        ASSERT_TRUE(recovered.count(path)) << path;
        const auto icat = vt::run("icat " + vt::shell_quote(linux_image) + " " + inode);
        // Hashes are compared so that a mismatch prints two short strings and not whole files.
        EXPECT_EQ(vt::sha256_bytes(recovered[path].data(), recovered[path].size()),
                  vt::sha256_bytes(icat.output.data(), icat.output.size()))
            << path;
    }

    for (const char* name : {"keramics-hfsplus_zlib.dmg", "keramics-hfsplus_lzfse.dmg"}) {
        SCOPED_TRACE(name);
        vt::scratch_dir dmg_dir(std::string("hfs_extract_") + name);
        const auto dmg = vt::shared_testdata() / "dmg" / name;
        // 7z extracts into the current directory, hence the cd first. One of the files it leaves
        // there is 4.hfs, which icat reads below.
        VT_RUN_OK("cd " + vt::shell_quote(dmg_dir.path().string()) + " && 7z e -tdmg " +
                  vt::shell_quote(dmg.string()) + " > /dev/null");
        // Declared before the volume that reads through image.hfs, so it is destroyed after it.
        hfs_test::dmg_volume image;
        hfs_test::open_dmg_volume(dmg.string(), image);
        ASSERT_NE(image.hfs, nullptr);
        hfsfs_vol_wapper volume(image.hfs);
        ASSERT_EQ(volume.get_last_err(), 0u);
        recovered = recover_all(volume, image.hfs, dmg_dir, "dmg");
        const auto icat = vt::run("icat " + vt::shell_quote((dmg_dir / "4.hfs").string()) + " 21");
        // The linked file is 9 bytes long. Checking this first keeps an icat error message or
        // empty output from serving as the reference.
        ASSERT_EQ(icat.output.size(), 9u);
        // Two names for one inode: both must give the content icat reads for inode 21.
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
    // compressBound() gives the worst-case size; compress() then sets size to the bytes really
    // written, and the buffer is cut to that.
    uLongf size = compressBound(text.size());
    std::vector<uint8_t> packed(size);
    compress(packed.data(), &size, text.data(), text.size());
    packed.resize(size);
    std::vector<uint8_t> attr(16, 0);
    std::memcpy(attr.data(), "fpmc", 4);
    // Type 3 is zlib data held in the attribute itself, right after the 16-byte header.
    attr[4] = 3;
    // 3000 is 0x0BB8, so bytes 8 and 9 become B8 and 0B. Two bytes are enough for any size below
    // 65536.
    attr[8] = static_cast<uint8_t>(text.size());
    attr[9] = static_cast<uint8_t>(text.size() >> 8);
    attr.insert(attr.end(), packed.begin(), packed.end());

    vt::hfs::image_writer w;
    vt::hfs::file_spec f;
    f.name = u"twelve.bin";
    // The 5 extra bytes make the file end inside a block, so a recovery that copies whole blocks
    // would come out too long.
    f.data.bytes = hfs_test::pattern(12 * 4096 + 5, 10);
    // A fork record holds eight extents, so twelve fragments need the extents overflow tree.
    f.data.fragments = 12;
    w.add_file(f);
    // Cleared so that the compressed file doesn't inherit the data bytes and the fragment count.
    f = {};
    f.name = u"packed.txt";
    f.owner_flags = UF_COMPRESSED;
    f.inline_attributes = {{"com.apple.decmpfs", attr}};
    w.add_file(f);
    hfs_test::fixture_volume v(dir, "fixture.img", w.build());
    auto recovered = recover_all(v.volume(), v.opened.device.get(), dir, "fixture");
    EXPECT_EQ(recovered["twelve.bin"], hfs_test::pattern(12 * 4096 + 5, 10));
    // The comparison is with the original text, so the extractor has to unpack the attribute and
    // not copy it.
    EXPECT_EQ(recovered["packed.txt"], text);
}


// An LZVN file whose second chunk is damaged: the extractor writes the first chunk as it
// was and lists the second as unreadable, never reporting the file as whole.
TEST(hfs_extraction, damaged_lzvn_chunk_is_listed_as_unreadable) {
    vt::scratch_dir dir("hfs_extract_lzvn");
    const auto data = vt::shared_testdata() / "decmpfs";
    std::vector<uint8_t> fork = vt::read_file(data / "lzvn.rsrc");
    const std::vector<uint8_t> expected = vt::read_file(data / "lzvn.expected");
    // This size means exactly two chunks, 65536 and 14464 bytes, which the offsets below rely on.
    ASSERT_EQ(expected.size(), 80000u) << "missing " << data;
    // The fork starts with a table of little-endian 32-bit chunk offsets; the second entry is
    // where chunk 1 begins.
    const uint32_t second = fork[4] | fork[5] << 8 | fork[6] << 16 | uint32_t{fork[7]} << 24;
    // Only the first byte of chunk 1 changes. The table and chunk 0 stay intact, so the file can
    // still be opened and partly read.
    fork[second] = 0x70;  // an undefined opcode
    std::vector<uint8_t> attr = {'f', 'p', 'm', 'c', 8, 0, 0, 0};
    // 80000 is 0x13880, stored as 80 38 01 and five zero bytes.
    for (int i = 0; i < 8; ++i) attr.push_back(static_cast<uint8_t>(expected.size() >> (8 * i)));

    vt::hfs::image_writer w;
    vt::hfs::file_spec f;
    f.name = u"words.txt";
    f.owner_flags = UF_COMPRESSED;
    f.inline_attributes = {{"com.apple.decmpfs", attr}};
    f.rsrc.bytes = fork;
    w.add_file(f);
    hfs_test::fixture_volume v(dir, "lzvn.img", w.build());
    hfs_test::collecting_builder builder;
    v.volume().traverse(4, &builder, nullptr);
    hfsfs_file_node* node = builder.find("words.txt");
    ASSERT_NE(node, nullptr);
    // Needed before the file is opened, as the size comes from the compression attribute.
    node->update_node_info();
    one_partition_searcher searcher(&v.volume(), v.opened.device.get());
    j8_ptr<i_data_recovery_wapper> extractor(get_data_recovery_object());
    ASSERT_EQ(extractor->intialize(&searcher, v.opened.device.get()), 0u);
    j8_ptr<IFileReader> reader(extractor->set_file_node(node));
    ASSERT_TRUE(reader);
    const auto target = dir / "words.out";
    // The capture starts after the reader was opened, so the message looked for below must come
    // from the recovery itself.
    testing::internal::CaptureStderr();
    // The return value is left aside here; the outcome is judged by the recovery result, the
    // message and the bytes written.
    extractor->recover_file_to(target.c_str(), nullptr);
    const std::string diagnostic = testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostic.find("decmpfs: bad chunk 1 (LZVN: undefined opcode)"), std::string::npos)
        << diagnostic;
    const file_recovery_result* result = extractor->last_recovery_result();
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result->status, file_recovery_status::ok);
    ASSERT_EQ(result->unreadable.size(), 1u);
    // Offsets and lengths count uncompressed bytes of the file, not positions in the resource
    // fork: chunk 1 covers 65536 up to 80000, which is 14464 bytes.
    EXPECT_EQ(result->unreadable[0].offset, 65536u);
    EXPECT_EQ(result->unreadable[0].length, 80000u - 65536u);
    // An incomplete recovery may leave its output under the target name or with .partial added,
    // and the test accepts both.
    const std::vector<uint8_t> written = vt::read_file(
        vt::fs::exists(target) ? target : vt::fs::path(target.string() + ".partial"));
    // Must hold before the comparison below, which reads 65536 bytes of the written file without a
    // bound of its own.
    ASSERT_GE(written.size(), 65536u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 65536, written.begin()));
}

}  // namespace
