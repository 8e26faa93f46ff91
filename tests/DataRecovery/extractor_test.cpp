/*
 * Checks how a file's data runs become device reads and how the result reaches the disk, using a
 * device whose bytes can be computed from their offset. A fake node carries the size and runs, a
 * fake searcher carries the partitions, and expected_bytes works out from the same runs what a
 * correct read returns. The first tests open file_data_object directly on device, node and
 * partition. The extractor tests go through data_recovery_wapper, where partitions have to be
 * loaded and a node set before data can be recovered, and then look at progress records, files on
 * disk and the stored result.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DataRecovery/data_recovery_wapper.h"
#include "DataRecovery/file_data_object.h"
#include "include/j8_log.h"
#include "include/j8_ptr.h"
#include "include/progress.h"
#include "tests/fixtures/test_devices.h"
#include "tests/fixtures/test_support.h"

namespace {

using vt::pattern_device;


class test_file final : public j8_file_node_wapper {
public:
    // Each run is {first cluster, cluster count}, in file order. The size is given separately, so
    // a test can make the runs longer or shorter than the file.
    test_file(long long size, std::vector<DataRun> runs, bool dir = false)
        : size_(size), dir_(dir) {
        i_data_run_container* list = CreateDataRunList();
        for (const DataRun& run : runs) list->add_data_run(&run);
        set_data_run_list(list);
    }
    const char* get_file_name() override { return "file.bin"; }
    long long get_file_size() override { return size_; }
    unsigned int get_file_attr() override { return 0; }
    _FILETIME get_created_time() override { return {}; }
    _FILETIME get_modified_time() override { return {}; }
    _FILETIME get_last_access_time() override { return {}; }
    signed char is_dir() override { return dir_; }
    signed char is_deleted() override { return 0; }
    i_file_object* clone() override { return nullptr; }
    void mark_as_deleted() override {}
    void get_file_name_before_dot() override {}

private:
    long long size_;
    bool dir_;
};

struct partition_spec {
    uint16_t index;
    uint32_t sectors_per_cluster;
    int64_t first_data_sector, start_sector, total_sectors;
    double rank;
};

class fake_searcher final : public i_fs_searcher {
public:
    explicit fake_searcher(std::vector<partition_spec> specs) : specs_(std::move(specs)) {}
    void add_dir_tree_builder(i_dir_tree_builder*) override {}
    // When the array is too small, the count comes back and nothing is written, so a caller can
    // ask for the size first and call again. Each entry is a new object to which this class keeps
    // no pointer; releasing it is up to the receiver.
    int get_searched_pt(searched_pt_info** out, int max) override {
        int n = static_cast<int>(specs_.size());
        if (max < n)
            return n;
        for (int i = 0; i < n; ++i) {
            auto* info = new searched_pt_info(512);
            const partition_spec& s = specs_[static_cast<size_t>(i)];
            info->index = s.index;
            info->sectors_per_cluster = s.sectors_per_cluster;
            info->first_data_sector = s.first_data_sector;
            info->start_sector = s.start_sector;
            info->total_sectors = s.total_sectors;
            info->rank = s.rank;
            out[i] = info;
        }
        return n;
    }

private:
    std::vector<partition_spec> specs_;
};

// Records every progress record; an optional hook runs on each.
class recording_progress final : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO* info) override {
        // The record is stored by value before the hook runs, so a hook that looks at records
        // already finds the current one at the end.
        records.push_back(*info);
        if (on_record)
            on_record(*info);
        return 0;
    }
    // The test is made before the decrement, so stop_after is the number of calls that answer yes:
    // with 1 the first call returns 1 and the second 0, with 0 the first call already returns 0.
    signed char continue_work() override { return stop_after-- > 0 ? 1 : 0; }
    signed char isOperationFinished() override { return 0; }
    void finishOperation(signed char) override {}

    std::vector<_PROGRESS_INFO> records;
    std::function<void(const _PROGRESS_INFO&)> on_record;
    long long stop_after = 1 << 30;
};

// Rebuilds the file from the device pattern, cluster by cluster in run order. With runs {0, 3} and
// {10, 2}, 4096-byte units and first data sector 2048, file byte 12288 is the first of the second
// run and comes from device byte 2048 * 512 + 10 * 4096 = 1089536.
std::vector<uint8_t> expected_bytes(const std::vector<DataRun>& runs, long long size,
                                    long long unit, long long first_data_sector) {
    std::vector<uint8_t> bytes;
    for (const DataRun& run : runs)
        for (long long i = 0; i < run.count * unit && static_cast<long long>(bytes.size()) < size;
             ++i)
            bytes.push_back(
                pattern_device::byte_at(first_data_sector * 512 + run.start * unit + i));
    // Runs that end before the file leave a tail of zeros, which is also what the extractor is
    // expected to write there.
    bytes.resize(static_cast<size_t>(size), 0);
    return bytes;
}

TEST(file_data_object, reads_through_runs_in_whole_sectors) {
    pattern_device device(100000);
    test_file node(5 * 4096, {{0, 3}, {10, 2}});
    searched_pt_info partition(512);
    partition.sectors_per_cluster = 8;
    partition.first_data_sector = 2048;
    file_data_object reader;
    ASSERT_TRUE(reader.j8_open(&device, &node, &partition));

    std::vector<char> out(6144);
    // Byte 12288 is exactly three clusters in, so the read starts at the second run. The 6144
    // bytes are 12 sectors, and one device read from sector 2128 must cover them.
    ASSERT_EQ(reader.read_data(12288, out.data(), 6144), 6144u);
    ASSERT_EQ(device.reads().size(), 1u);
    EXPECT_EQ(device.reads()[0], (std::pair<long long, long long>{2048 + 10 * 8, 12}));

    // Every position and length across run boundaries gives the bytes of the runs.
    std::vector<uint8_t> whole =
        expected_bytes({{0, 3}, {10, 2}}, node.get_file_size(), 4096, 2048);
    // The pairs cover the whole file, an unaligned start, the last byte of the first run together
    // with the first of the second, and a request for 10 bytes where just 1 is left.
    for (auto [position, length] :
         {std::pair<long long, unsigned>{0, 20480}, {100, 12000}, {12287, 2}, {20479, 10}}) {
        std::vector<char> part(length);
        unsigned got = reader.read_data(position, part.data(), length);
        ASSERT_EQ(got, std::min<long long>(length, 20480 - position)) << position;
        EXPECT_EQ(0, std::memcmp(part.data(), whole.data() + position, got)) << position;
    }
}

TEST(file_data_object, refuses_bad_positions_and_geometry) {
    char* captured = nullptr;
    size_t captured_size = 0;
    // The stream keeps captured and captured_size up to date only when it is flushed or closed,
    // which is why the log text is read after an fflush.
    FILE* sink = open_memstream(&captured, &captured_size);
    j8::set_log_stream(sink);

    pattern_device device(1000);
    test_file node(1000, {{0, 1}});
    searched_pt_info partition(512);
    partition.sectors_per_cluster = 2;
    file_data_object reader;
    ASSERT_TRUE(reader.j8_open(&device, &node, &partition));
    char out[16];
    // The file has 1000 bytes, so 999 is the last valid position and 1000 must already be refused.
    EXPECT_EQ(reader.read_data(1000, out, 16), 0u);
    std::fflush(sink);
    EXPECT_NE(std::string(captured, captured_size)
                  .find("read data, invalid pos, file size : 1000, start pos = 1000"),
              std::string::npos);

    // A run list shorter than the file delivers what the runs hold.
    EXPECT_EQ(reader.read_data(0, out, 16), 16u);

    searched_pt_info no_unit(512);
    file_data_object bad;
    EXPECT_FALSE(bad.j8_open(&device, &node, &no_unit));
    searched_pt_info huge(512);
    huge.sectors_per_cluster = 1u << 17;  // 64 MiB units
    EXPECT_FALSE(bad.j8_open(&device, &node, &huge));
    // The reader itself refuses a file without bytes. The extractor handles that case without a
    // reader.
    test_file empty(0, {});
    EXPECT_FALSE(bad.j8_open(&device, &empty, &partition));
    // The logger has to be pointed elsewhere before the sink is closed, or later messages would go
    // to a closed stream. The captured buffer belongs to the caller and is freed after the close.
    j8::set_log_stream(stdout);
    std::fclose(sink);
    std::free(captured);
}

TEST(file_data_object, units_larger_than_the_buffer_still_advance) {
    // 32 MiB units: each chunk is cut by the 4 MiB buffer, not by the unit.
    pattern_device device(200000);
    // One 32 MiB unit covers the whole file, so its 9 MiB + 5 bytes have to come from a single run
    // in several calls.
    test_file node(9 * 1024 * 1024 + 5, {{1, 1}});
    searched_pt_info partition(512);
    partition.sectors_per_cluster = 65536;
    file_data_object reader;
    ASSERT_TRUE(reader.j8_open(&device, &node, &partition));
    std::vector<char> out(static_cast<size_t>(node.get_file_size()));
    long long done = 0;
    while (done < node.get_file_size()) {
        unsigned got = reader.read_data(done, out.data() + done, 4194304);
        // A read that returned 0 would leave done unchanged and the loop would never end, so the
        // test stops there.
        ASSERT_GT(got, 0u);
        done += got;
    }
    std::vector<uint8_t> whole = expected_bytes({{1, 1}}, node.get_file_size(), 65536ll * 512, 0);
    EXPECT_EQ(0, std::memcmp(out.data(), whole.data(), whole.size()));
}

// Opens the node's reader in the extractor and drops the copy it hands back.
bool open_reader(data_recovery_wapper& e, i_file_object* node) {
    j8_ptr<IFileReader> copy(e.set_file_node(node));
    return copy != nullptr;
}

class extractor : public ::testing::Test {
protected:
    std::unique_ptr<data_recovery_wapper> make(std::vector<partition_spec> specs) {
        auto e = std::make_unique<data_recovery_wapper>();
        // The searcher lives only until make returns. The extractor therefore has to fetch the
        // partitions during intialize and must not keep the pointer.
        fake_searcher searcher(std::move(specs));
        EXPECT_EQ(e->intialize(&searcher, &device), 0u);
        return e;
    }
    pattern_device device{200000};
    vt::scratch_dir dir{"extract"};
};

TEST_F(extractor, copies_in_chunks_with_progress) {
    // The values follow partition_spec: index 0, 8 sectors per cluster, data from sector 100,
    // partition start 0, 200000 sectors, rank 0. Cluster 0 thus begins at device byte 51200.
    auto e = make({{0, 8, 100, 0, 200000, 0}});
    const long long size = 10 * 1024 * 1024;
    test_file node(size, {{0, 2560}});
    ASSERT_TRUE(open_reader(*e, &node));
    recording_progress progress;
    std::string path = (dir / "out.bin").string();
    ASSERT_EQ(e->recover_file_to(path.c_str(), &progress), 0u);
    // One record precedes those for the chunks. The 10 MiB are copied as 4 + 4 + 2 MiB, so the
    // three records after it stand at 4, 8 and 10 MiB.
    ASSERT_EQ(progress.records.size(), 4u);
    EXPECT_EQ(progress.records[1].current, 4u << 20);
    EXPECT_EQ(progress.records[2].current, 8u << 20);
    EXPECT_EQ(progress.records[3].current, 10u << 20);
    EXPECT_EQ(progress.records[3].total, 10u << 20);
    std::vector<uint8_t> written = vt::read_file(path);
    EXPECT_TRUE(written == expected_bytes({{0, 2560}}, size, 4096, 100));

    // Never over an existing file, never through a symbolic link.
    EXPECT_EQ(result_kind(e->recover_file_to(path.c_str(), &progress)), extract_kind_create_failed);
    std::filesystem::path target = dir / "elsewhere";
    // The link points to a name that does not exist. An open that followed it would create that
    // file, so the later check on target shows whether the link was followed.
    std::filesystem::create_symlink(target, dir / "link.bin");
    EXPECT_EQ(result_kind(e->recover_file_to((dir / "link.bin").c_str(), &progress)),
              extract_kind_create_failed);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(result_kind(e->recover_file_to(nullptr, &progress)), j8_kind_bad_argument);
}

// Unreadable sectors cost only themselves: a failed chunk is read again sector by sector,
// the sectors that still fail are zero-filled and listed, and the file counts as partial.
// Bytes past the end of the runs are listed too.
TEST_F(extractor, unreadable_sectors_are_narrowed_down_and_listed) {
    // The predicate bad receives device sectors, while unreadable holds {offset, length} in bytes
    // of the file. The two differ as soon as a run does not start at cluster 0.
    struct damage {
        const char* what;
        long long size;
        std::vector<DataRun> runs;
        std::function<bool(long long)> bad;
        std::vector<std::pair<unsigned long long, unsigned long long>> unreadable;
    };
    const long long mib = 1 << 20;
    // Neighbouring failures are expected as one range: sectors 9000 and 9001 give {9000 * 512,
    // 1024}. Runs of 2200 clusters end at byte 9011200, so the remaining 425984 bytes of the 9 MiB
    // are listed. In the last case cluster 1000 begins at sector 8000, and bad sector 8003 lies 3
    // sectors into the second run, at file offset 1 MiB + 1536.
    const std::vector<damage> cases = {
        {"clean", 10 * mib, {{0, 2560}}, nullptr, {}},
        {"one bad sector in 10 MiB", 10 * mib, {{0, 2560}},
         [](long long s) { return s == 5000; }, {{5000 * 512, 512}}},
        {"the file's last sector and two in a row", 10 * mib, {{0, 2560}},
         [](long long s) { return s == 20479 || s == 9000 || s == 9001; },
         {{9000 * 512, 1024}, {20479 * 512, 512}}},
        {"a whole chunk", 9 * mib, {{0, 2304}},
         [](long long s) { return s >= 8192 && s < 16384; }, {{4 * mib, 4 * mib}}},
        {"runs end before the file", 9 * mib, {{0, 2200}}, nullptr,
         {{9011200, 9 * mib - 9011200}}},
        {"a bad sector in the second run", 2 * mib, {{100, 256}, {1000, 256}},
         [](long long s) { return s == 1000 * 8 + 3; }, {{mib + 3 * 512, 512}}},
    };
    auto e = make({{0, 8, 0, 0, 200000, 0}});
    int n = 0;
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        // This replaces the predicate of the previous case; a null one makes every sector readable
        // again.
        device.fail_when(c.bad);
        test_file node(c.size, c.runs);
        ASSERT_TRUE(open_reader(*e, &node));
        // Every case gets its own name because the extractor refuses to write over an existing
        // file.
        std::string path = (dir / ("damaged" + std::to_string(n++) + ".bin")).string();
        // Damage does not change the return value: 0 also stands for a partial recovery, and only
        // the status and the range list tell the two apart.
        ASSERT_EQ(e->recover_file_to(path.c_str(), nullptr), 0u);
        const file_recovery_result* result = e->last_recovery_result();
        std::vector<std::pair<unsigned long long, unsigned long long>> listed;
        for (const file_byte_range& range : result->unreadable)
            listed.push_back({range.offset, range.length});
        EXPECT_EQ(listed, c.unreadable);
        EXPECT_EQ(result->status,
                  c.unreadable.empty() ? file_recovery_status::ok : file_recovery_status::partial);
        EXPECT_EQ(result->path, path);
        EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
        std::vector<uint8_t> written = vt::read_file(path);
        std::vector<uint8_t> expected = expected_bytes(c.runs, c.size, 4096, 0);
        expected.resize(static_cast<size_t>(c.size), 0);
        // The file keeps its full length, with zeros in place of what could not be read, so the
        // offsets of the intact bytes do not shift.
        for (const auto& [offset, length] : c.unreadable)
            std::fill(expected.begin() + static_cast<long long>(offset),
                      expected.begin() + static_cast<long long>(offset + length), 0);
        ASSERT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected);
        EXPECT_EQ(result->bytes_written, static_cast<unsigned long long>(c.size));
        // The hash is taken over the bytes as written, zero fill included.
        EXPECT_EQ(result->sha256, vt::sha256_bytes(written.data(), written.size()));
    }
}

// An empty file needs no reader; a size its volume cannot hold is a failure, not an
// empty success.
TEST_F(extractor, empty_files_and_impossible_sizes) {
    auto e = make({{0, 8, 0, 0, 1000, 0}});  // 512 000 bytes
    test_file empty(0, {});
    // No reader is opened for an empty file, yet the extractor remembers the node, since the
    // recovery that follows succeeds and creates a file of 0 bytes.
    EXPECT_FALSE(open_reader(*e, &empty));
    std::string path = (dir / "empty.txt").string();
    EXPECT_EQ(e->recover_file_to(path.c_str(), nullptr), 0u);
    EXPECT_EQ(e->last_recovery_result()->status, file_recovery_status::ok);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // The claimed 4294967295 bytes face a volume of 1000 * 512 = 512000. The refusal has to come
    // without leaving an output file or a partial one.
    test_file huge(0xFFFFFFFFll, {{0, 8}});
    EXPECT_FALSE(open_reader(*e, &huge));
    std::string big = (dir / "huge.bin").string();
    EXPECT_EQ(result_kind(e->recover_file_to(big.c_str(), nullptr)), extract_kind_impossible_size);
    EXPECT_EQ(e->last_recovery_result()->status, file_recovery_status::failed);
    EXPECT_EQ(e->last_recovery_result()->size, 0xFFFFFFFFu);
    EXPECT_NE(e->last_recovery_result()->message.find("larger than the volume"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(big));
    EXPECT_FALSE(std::filesystem::exists(big + ".partial"));
}

TEST_F(extractor, partition_choice) {
    // Ranks sort the list; an index match wins; else a partition that holds the node's
    // metadata sector and runs with a matching unit size; else the first one.
    auto e =
        make({{0, 8, 0, 0, 1000, 0.5}, {1, 4, 0, 5000, 1000, 0.9}, {2, 8, 0, 9000, 100000, 0.1}});
    // The 16384 bytes lie in 4 units, which implies 4096 bytes or 8 sectors per unit. This is what
    // partition sizes are matched against below.
    test_file node(4 * 4096, {{1, 4}});
    node.set_partition_index(2);
    EXPECT_EQ(e->get_partition_for_node(&node)->index, 2);
    node.set_partition_index(7);
    // No partition has index 7, so the metadata sector decides: 9500 lies in partition 2, which
    // starts at 9000 and has units of 8 sectors.
    node.set_metadata_sector_number(9500);
    EXPECT_EQ(e->get_partition_for_node(&node)->index, 2);
    node.set_metadata_sector_number(5500);  // inside partition 1, but its units are 4 sectors
    EXPECT_EQ(e->get_partition_for_node(&node)->index, 1) << "first after sorting by rank";
    node.set_metadata_sector_number(-1);
    EXPECT_EQ(e->get_partition_for_node(&node)->index, 1);

    EXPECT_TRUE(data_recovery_wapper::is_cluster_size_valid(8, &node));
    // Four units of 4 sectors hold just 8192 bytes and four of 3 sectors 6144, both less than the
    // file's 16384.
    EXPECT_FALSE(data_recovery_wapper::is_cluster_size_valid(4, &node));
    EXPECT_FALSE(data_recovery_wapper::is_cluster_size_valid(3, &node));

    test_file folder(0, {}, true);
    EXPECT_EQ(e->set_file_node(&folder), nullptr);
    data_recovery_wapper empty;
    fake_searcher none({});
    EXPECT_EQ(result_kind(empty.intialize(&none, &device)), extract_kind_no_partition);
    EXPECT_EQ(result_kind(empty.intialize(nullptr, &device)), j8_kind_bad_argument);
    // Without partitions no reader can be made, and the recovery after it reports the lack of a
    // reader.
    EXPECT_EQ(empty.set_file_node(&node), nullptr);
    std::string path = (dir / "none.bin").string();
    EXPECT_EQ(result_kind(empty.recover_file_to(path.c_str(), nullptr)), extract_kind_no_reader);
}

TEST_F(extractor, first_image_needs_room) {
    auto e = make({{0, 8, 0, 0, 200000, 0}});
    test_file node(1 << 20, {{0, 256}});
    ASSERT_TRUE(open_reader(*e, &node));
    std::vector<char> small(32768), big(65536);
    EXPECT_EQ(e->read_first_image(small.data(), 32768), 0u);
    EXPECT_EQ(e->read_first_image(nullptr, 65536), 0u);
    unsigned got = e->read_first_image(big.data(), 65536);
    // The pattern device holds no JPEG marker pair in order; whatever it finds must be a
    // well-formed slice beginning with FF D8 FF.
    if (got) {
        EXPECT_EQ(static_cast<uint8_t>(big[0]), 0xFF);
        EXPECT_EQ(static_cast<uint8_t>(big[1]), 0xD8);
    }
}

// A destination that runs out of room: a small tmpfs. The short write is reported with
// kind 0xD03 and, once room is made, the same stretch is written again.
TEST_F(extractor, full_destination_pauses_and_retries) {
    std::filesystem::path mount_point = dir / "small";
    std::filesystem::create_directories(mount_point);
    vt::require_loop_device_lock("mounting a tmpfs");
    // The 6 MiB volume is left with about 3 MiB once the filler is written. The first 4 MiB chunk
    // cannot fit, but the whole 5 MiB file does after the filler is removed.
    ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=6m"), 0)
        << "mounting a small tmpfs was refused (tests run as root): " << std::strerror(errno);
    // A failed ASSERT returns from the test early, so the unmount sits in a destructor. MNT_DETACH
    // detaches the mount even while a file on it is still open.
    struct unmount {
        std::string path;
        ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount_at_end{mount_point.string()};

    std::vector<char> filler(3 << 20, 'x');
    vt::write_file(mount_point / "filler", filler.data(), filler.size());

    auto e = make({{0, 8, 0, 0, 200000, 0}});
    const long long size = 5 * 1024 * 1024;
    test_file node(size, {{0, 1280}});
    ASSERT_TRUE(open_reader(*e, &node));
    recording_progress progress;
    int short_writes = 0;
    // The kind is in the low 32 bits of the code. The counter rises only for short writes, and the
    // comparison with 0 makes the first of them alone remove the filler; a second one would show
    // up in the count below.
    progress.on_record = [&](const _PROGRESS_INFO& info) {
        if ((info.code & 0xFFFFFFFFu) == extract_kind_short_write && short_writes++ == 0)
            std::filesystem::remove(mount_point / "filler");  // the user makes room
    };
    std::string path = (mount_point / "big.bin").string();
    ASSERT_EQ(e->recover_file_to(path.c_str(), &progress), 0u);
    EXPECT_EQ(short_writes, 1);
    EXPECT_EQ(result_module(progress.records.back().code), 0u);
    EXPECT_TRUE(vt::read_file(path) == expected_bytes({{0, 1280}}, size, 4096, 0));
}

TEST_F(extractor, stop_keeps_the_partial_file) {
    auto e = make({{0, 8, 0, 0, 200000, 0}});
    test_file node(10 << 20, {{0, 2560}});
    ASSERT_TRUE(open_reader(*e, &node));
    recording_progress progress;
    // One yes from continue_work lets a single 4 MiB chunk through before the stop.
    progress.stop_after = 1;
    std::string path = (dir / "partial.bin").string();
    // A stop also returns 0. It shows in the failed status and in the ".partial" name, which is
    // kept so that an incomplete file never appears under the final name.
    ASSERT_EQ(e->recover_file_to(path.c_str(), &progress), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path + ".partial"), 4u << 20);
    const file_recovery_result* result = e->last_recovery_result();
    EXPECT_EQ(result->status, file_recovery_status::failed);
    EXPECT_EQ(result->path, path + ".partial");
    EXPECT_EQ(result->bytes_written, 4u << 20);
    std::vector<uint8_t> kept = vt::read_file(path + ".partial");
    // The hash and the byte count describe the 4 MiB that were kept, not the 10 MiB of the source.
    EXPECT_EQ(result->sha256, vt::sha256_bytes(kept.data(), kept.size()));

    // Stopped before the first byte: nothing is left behind.
    progress.records.clear();
    progress.stop_after = 0;
    ASSERT_TRUE(open_reader(*e, &node));
    std::string none = (dir / "none.bin").string();
    ASSERT_EQ(e->recover_file_to(none.c_str(), &progress), 0u);
    EXPECT_FALSE(std::filesystem::exists(none));
    EXPECT_FALSE(std::filesystem::exists(none + ".partial"));
    EXPECT_EQ(e->last_recovery_result()->path, "");
}

}  // namespace
