// Ctrl-C during a scan of a large image: the first SIGINT stops the scan through the
// coordinator, the listing of what was found so far is printed and the status is 130; a
// second SIGINT ends the program at once, also with 130.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "cli_test_support.h"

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

}  // namespace

TEST(CliStop, FirstCtrlCStopsTheScanAndPrintsWhatWasFound) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("mcopy");
    vt::scratch_dir work("cli-stop");
    vt::fs::path image = make_large_image(work);
    // The stop must reach the scan while it runs; on a loaded machine the scan can end
    // before the signal is handled, so that case is run again (a few times at most).
    bool interrupted = false;
    for (int attempt = 0; attempt < 4 && !interrupted; ++attempt) {
        background_cli cli(work, {"scan", "--progress", "plain", image.string()});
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
    unsigned long long present = 0;
    for (const auto& entry : vt::fs::recursive_directory_iterator(out))
        present += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(present, reported);
    EXPECT_GT(present, 0u);
    EXPECT_LT(present, 48000u);
    EXPECT_NE(cli.error_text().find("stopped by the user after"), std::string::npos)
        << cli.error_text();
}
