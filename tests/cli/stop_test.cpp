// Ctrl-C during a scan of a large image: the first SIGINT stops the scan through the
// coordinator, the listing of what was found so far is printed and the status is 130; a
// second SIGINT ends the program at once, also with 130.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_test_support.h"
#include "tests/fixtures/failing_image.h"
#include "tests/fixtures/fat_fixtures.h"

using vt::shell_quote;

namespace {

// vorlune-cli started in the background with its streams in files.
class background_cli {
public:
    background_cli(const vt::scratch_dir& work, const std::vector<std::string>& args)
        : out_(work / "bg.out"), err_(work / "bg.err") {
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> argv;
            std::string program = vt_cli::cli_path();
            argv.push_back(program.data());
            std::vector<std::string> copies = args;
            for (std::string& arg : copies) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~background_cli() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits (up to 60 s) until standard error starts with text (at_start) or holds it.
    bool wait_for_error_text(const std::string& text, bool at_start = false) {
        for (int i = 0; i < 6000; ++i) {
            size_t at = error_text().find(text);
            if (at != std::string::npos && (!at_start || at == 0))
                return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void signal(int number) { ::kill(pid_, number); }
    int wait() {
        if (!reaped_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }
    bool exited() const { return reaped_; }
    // Waits (up to 30 s) until the program holds a regular file open below folder with at
    // least one byte written: a copy under way is written unnamed (or as NAME.partial where
    // the destination cannot hold unnamed files), so its descriptor is the sign that the
    // copy has started.
    bool wait_for_copy_under_way(const vt::fs::path& folder) {
        std::error_code error;
        const std::string prefix = vt::fs::weakly_canonical(folder, error).string() + "/";
        const vt::fs::path fds = "/proc/" + std::to_string(pid_) + "/fd";
        for (int i = 0; i < 3000; ++i) {
            for (const auto& fd : vt::fs::directory_iterator(fds, error)) {
                std::error_code gone;
                std::string target = vt::fs::read_symlink(fd.path(), gone).string();
                struct stat st {};
                if (!gone && target.rfind(prefix, 0) == 0 && ::stat(fd.path().c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode) && st.st_size > 0)
                    return true;
            }
            if (exited())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string output_text() const { return slurp(out_); }
    std::string error_text() const { return slurp(err_); }

private:
    static std::string slurp(const vt::fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    vt::fs::path out_, err_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// A FAT32 volume of 256 MiB with many folders of small files, so that its quick scan
// lasts long enough to be interrupted.
vt::fs::path make_large_image(const vt::scratch_dir& work) {
    vt::fs::path tree = work / "tree";
    for (int folder = 0; folder < 6000; ++folder) {
        vt::fs::path dir = tree / ("d" + std::to_string(folder));
        vt::fs::create_directories(dir);
        for (int file = 0; file < 8; ++file)
            vt::write_file(dir / ("f" + std::to_string(file) + ".txt"), "recover me", 10);
    }
    vt::fs::path image = work / "large.img";
    vt::command_result made =
        vt::run("truncate -s 256M " + shell_quote(image.string()) + " && mkfs.fat -F 32 " +
                shell_quote(image.string()) + " >/dev/null && mcopy -s -i " +
                shell_quote(image.string()) + " " + shell_quote(tree.string()) + " ::/");
    EXPECT_EQ(made.status, 0) << made.output;
    return image;
}

// A 48 MiB FAT16 volume holding big as /big.bin; where its bytes lie in the image (-1 when
// the volume could not be made).
long long make_big_file_volume(const vt::fs::path& image, const std::vector<uint8_t>& big) {
    vt::fat_image_options options;
    options.fat_bits = 16;
    options.size_kib = 49152;
    vt::command_result made = vt::make_fat_volume(image, options, {{"/big.bin", big}});
    EXPECT_EQ(made.status, 0) << made.output;
    return made.status == 0 ? vt::offset_of_bytes(image, big) : -1;
}

// The report of the first recovered volume below out; null when there is none.
nlohmann::json recovery_report(const vt::fs::path& out) {
    std::ifstream text(out / "recovered_fat_data_01" / "report.json");
    return text ? nlohmann::json::parse(text) : nlohmann::json();
}

}  // namespace

TEST(CliStop, FirstCtrlCStopsTheScanAndPrintsWhatWasFound) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("mcopy");
    VT_REQUIRE_TOOL("fusermount3");
    vt::scratch_dir work("cli-stop");
    vt::fs::path image = make_large_image(work);
    // The quick scan of this volume ends within a fraction of a second, before a stop sent
    // at its first progress line is handled; every read of the served image waits a little,
    // so that the scan runs long enough to be stopped part-way.
    vt::failing_plan slow;
    slow.slow = {{0, 1ll << 40}};
    slow.slow_ms = 2;
    vt::failing_image served(image, work.path(), slow);
    ASSERT_EQ(served.error(), "");
    // On a loaded machine the scan can still end before the signal is handled, so that case
    // is run again (a few times at most), each run with streams of its own.
    bool interrupted = false;
    for (int attempt = 0; attempt < 4 && !interrupted; ++attempt) {
        vt::scratch_dir run("cli-stop-run");
        background_cli cli(run, {"scan", "--progress", "plain", served.path().string()});
        // The first progress line comes as soon as the scan runs.
        ASSERT_TRUE(cli.wait_for_error_text("\nscan ")) << cli.error_text();
        cli.signal(SIGINT);
        EXPECT_EQ(cli.wait(), 130) << cli.error_text();
        EXPECT_NE(cli.error_text().find("stopped by the user"), std::string::npos)
            << cli.error_text();
        std::vector<std::string> lines = vt_cli::lines_of(cli.output_text());
        ASSERT_FALSE(lines.empty());
        ASSERT_TRUE(std::regex_match(lines.back(), std::regex("[0-9]+ files?, .*: [0-9]+ live, "
                                                                 "[0-9]+ deleted")))
            << lines.back();
        // Stopped part-way: fewer than the 48 000 files put in.
        interrupted = lines.back().rfind("48000 files,", 0) == std::string::npos;
    }
    EXPECT_TRUE(interrupted) << "the scan always ended before the stop reached it";
}

TEST(CliStop, SecondCtrlCEndsAtOnce) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("mcopy");
    vt::scratch_dir work("cli-stop-twice");
    vt::fs::path image = make_large_image(work);
    background_cli cli(work, {"scan", "--progress", "plain", image.string()});
    ASSERT_TRUE(cli.wait_for_error_text("\nscan ")) << cli.error_text();
    cli.signal(SIGINT);
    ASSERT_TRUE(cli.wait_for_error_text("Ctrl-C again")) << cli.error_text();
    cli.signal(SIGINT);
    EXPECT_EQ(cli.wait(), 130);
}

TEST(CliStop, CtrlCDuringRecoveryKeepsAndReportsWhatWasWritten) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("mcopy");
    vt::scratch_dir work("cli-stop-recover");
    vt::fs::path image = make_large_image(work);
    vt::fs::path out = work / "out";
    background_cli cli(work,
                       {"recover", "--progress", "plain", "--to", out.string(), image.string()});
    ASSERT_TRUE(cli.wait_for_error_text("\nrecover ")) << cli.error_text();
    cli.signal(SIGINT);
    EXPECT_EQ(cli.wait(), 130) << cli.error_text();
    std::smatch counts;
    std::string output = cli.output_text();
    ASSERT_TRUE(std::regex_search(output, counts, std::regex("Recovered ([0-9]+) files? ")))
        << output;
    unsigned long long reported = std::stoull(counts[1]);
    // Whole files under their names; a file cut by the stop only as NAME.partial; and the
    // report of the run.
    unsigned long long present = 0, reports = 0;
    for (const auto& entry : vt::fs::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file())
            continue;
        std::string name = entry.path().filename().string();
        if (name == "report.json")
            ++reports;
        else if (!name.ends_with(".partial"))
            ++present;
    }
    EXPECT_EQ(present, reported);
    EXPECT_EQ(reports, 1u);
    EXPECT_GT(present, 0u);
    EXPECT_LT(present, 48000u);
    EXPECT_NE(cli.error_text().find("stopped by the user after"), std::string::npos)
        << cli.error_text();
}

// Ctrl-C while a 10 MiB file is being copied (its data reads slowed down by the FUSE
// source): the cut file stays NAME.partial, never under its real name, is not counted as
// recovered, and the report says so.
TEST(CliStop, CtrlCMidFileLeavesThePartialName) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("mcopy");
    VT_REQUIRE_TOOL("fusermount3");
    vt::scratch_dir work("cli-stop-mid-file");
    vt::fs::path image = work / "vol.img";
    std::vector<uint8_t> big(10 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 7919) >> 3);
    const long long offset = make_big_file_volume(image, big);
    ASSERT_GE(offset, 0);
    vt::failing_plan plan;
    plan.slow = {{offset, static_cast<long long>(big.size())}};
    plan.slow_ms = 400;
    vt::failing_image served(image, work.path(), plan);
    ASSERT_EQ(served.error(), "");

    vt::fs::path out = work / "out";
    vt::fs::path copy = out / "recovered_fat_data_01" / "FAT16" / "big.bin";
    background_cli cli(work, {"recover", "--progress", "none", "--to", out.string(),
                              served.path().string()});
    vt::fs::path partial = copy.string() + ".partial";
    ASSERT_TRUE(cli.wait_for_copy_under_way(out)) << cli.error_text() << cli.output_text();
    cli.signal(SIGINT);
    EXPECT_EQ(cli.wait(), 130) << cli.error_text();
    EXPECT_FALSE(vt::fs::exists(copy));
    ASSERT_TRUE(vt::fs::exists(partial));
    unsigned long long kept = vt::fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + static_cast<long long>(kept),
                           vt::read_file(partial).begin()));
    EXPECT_NE(cli.output_text().find("Recovered 0 files"), std::string::npos) << cli.output_text();
    nlohmann::json report = recovery_report(out);
    ASSERT_FALSE(report.is_null());
    ASSERT_EQ(report["files"].size(), 1u);
    EXPECT_EQ(report["files"][0]["status"], "failed");
    EXPECT_EQ(report["files"][0]["recovered_path"], "FAT16/big.bin.partial");
    EXPECT_EQ(report["files"][0]["bytes_written"], kept);
}

// A slow source (every read of it waits 300 ms in the FUSE server): the first line comes
// before the partition table is read, and a Ctrl-C while the source is being probed ends
// the program within a second, with 130, instead of after the probe.
TEST(CliStop, CtrlCWhileTheSourceIsProbedEndsWithinASecond) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("fusermount3");
    vt::scratch_dir work("cli-stop-probing");
    vt::fs::path image = work / "slow.img";
    VT_RUN_OK("mkfs.fat -F 16 -C " + shell_quote(image.string()) + " 16384 >/dev/null");
    vt::failing_plan plan;
    plan.slow = {{0, 16384LL * 1024}};
    plan.slow_ms = 300;
    vt::failing_image served(image, work.path(), plan);
    ASSERT_EQ(served.error(), "");

    background_cli cli(work, {"scan", "--progress", "plain", served.path().string()});
    ASSERT_TRUE(cli.wait_for_error_text("vorlune-cli: opening ", true)) << cli.error_text();
    ASSERT_TRUE(cli.wait_for_error_text("reading the partition table of")) << cli.error_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(cli.error_text().find("\nscan "), std::string::npos)
        << "the probe of a slow source was already over:\n" << cli.error_text();
    auto asked = std::chrono::steady_clock::now();
    cli.signal(SIGINT);
    EXPECT_EQ(cli.wait(), 130) << cli.error_text();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LT(seconds, 1.0);
    EXPECT_NE(cli.error_text().find("stopped by the user"), std::string::npos)
        << cli.error_text();
}

// The source vanishes, or shrinks to the middle of a 10 MiB file, while that file is being
// copied: the file is still written in full length, its unreadable tail zero-filled and
// reported as partial (up to its end), and the run ends with status 4.
TEST(CliStop, ASourceThatVanishesOrShrinksDuringTheRun) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("mcopy");
    VT_REQUIRE_TOOL("fusermount3");
    const long long size = 10 << 20;
    for (bool vanish : {true, false}) {
        SCOPED_TRACE(vanish ? "vanishes" : "shrinks");
        vt::scratch_dir work("cli-vanish");
        vt::fs::path image = work / "vol.img";
        std::vector<uint8_t> big(static_cast<size_t>(size));
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 131) >> 4);
        const long long offset = make_big_file_volume(image, big);
        ASSERT_GE(offset, 0);
        vt::failing_plan plan;
        plan.slow = {{offset, size}};
        plan.slow_ms = 30;
        vt::failing_image served(image, work.path(), plan);
        ASSERT_EQ(served.error(), "");

        vt::fs::path out = work / "out";
        vt::fs::path copy = out / "recovered_fat_data_01" / "FAT16" / "big.bin";
        background_cli cli(work, {"recover", "--progress", "none", "--to", out.string(),
                                  served.path().string()});
        ASSERT_TRUE(cli.wait_for_copy_under_way(out)) << cli.error_text() << cli.output_text();
        vt::failing_plan gone;
        if (vanish)
            gone.vanished = true;
        else
            gone.size = offset + 6 * (1 << 20);
        served.set(gone);
        EXPECT_EQ(cli.wait(), 4) << cli.error_text() << cli.output_text();
        EXPECT_NE(cli.output_text().find("partial: /FAT16/big.bin"), std::string::npos)
            << cli.output_text();
        ASSERT_TRUE(vt::fs::exists(copy));
        EXPECT_EQ(vt::fs::file_size(copy), static_cast<uintmax_t>(size));
        nlohmann::json report = recovery_report(out);
        ASSERT_FALSE(report.is_null());
        nlohmann::json record = report["files"][0];
        EXPECT_EQ(record["status"], "partial");
        ASSERT_FALSE(record["unreadable"].empty());
        const nlohmann::json& last = record["unreadable"].back();
        EXPECT_EQ(last["file_offset"].get<long long>() + last["len"].get<long long>(), size);
        if (!vanish) {  // what the shrunk source still holds was read
            EXPECT_GE(record["unreadable"][0]["file_offset"].get<long long>(), 6 << 20);
        }
        std::vector<uint8_t> written = vt::read_file(copy);
        EXPECT_EQ(record["sha256"], vt::sha256_bytes(written.data(), written.size()));
    }
}
