// The launcher as users start it: a copy beside a stub Vorlune that records that it ran and
// under which uid, and (for unprivileged starts) a stub pkexec at the path the testable build
// looks for, which records its arguments and answers as polkit would.

#include "tests/fixtures/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_script(const fs::path& file, const std::string& body,
                  const char* interpreter = "/bin/sh") {
    std::ofstream(file) << "#!" << interpreter << "\n" << body;
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Waits (bounded) until the file exists.
bool wait_for(const fs::path& file, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(file))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fs::exists(file);
}

// Processes whose command line mentions `needle`.
int processes_mentioning(const std::string& needle) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = slurp(entry.path() / "cmdline");
        for (char& c : cmdline)
            if (c == '\0')
                c = ' ';
        if (cmdline.find(needle) != std::string::npos)
            ++count;
    }
    return count;
}

// Waits (bounded) until no process mentions `needle` any more: whatever the launcher
// handed on (pkexec, Vorlune) has ended.
bool wait_until_none_mention(const std::string& needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (processes_mentioning(needle) > 0) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct launch_result {
    int status = -1;
    std::string output;
};

// Runs the launcher copy, as root or as `nobody`, and returns its exit status and output.
launch_result run_launcher(const fs::path& launcher, bool as_root, const fs::path& out_file) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(fd, 1);
        dup2(fd, 2);
        if (!as_root && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        execl(launcher.c_str(), launcher.c_str(), static_cast<char*>(nullptr));
        _exit(98);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out_file)};
}

class launcher_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "the launcher tests run as root (they switch to nobody)";
        folder = work.path() / "Vorlune Recovery" / "bin dir";
        fs::create_directories(folder);
        for (fs::path p = folder; p != work.path().parent_path(); p = p.parent_path())
            chmod(p.c_str(), 0777);
        launcher = folder / "launcher";
        fs::copy_file(VORLUNE_TEST_LAUNCHER, launcher);
        chmod(launcher.c_str(), 0755);
        record = folder / "ran";
        // The stub stays a while, so that a left-over process would be seen.
        write_script(folder / "Vorlune",
                     "id -u > \"$(dirname \"$0\")/ran.tmp\"; echo \"$0\" >> \"$(dirname \"$0\")/ran.tmp\"\n"
                     "mv \"$(dirname \"$0\")/ran.tmp\" \"$(dirname \"$0\")/ran\"\nsleep 1\n");
        pkexec = VORLUNE_TEST_PKEXEC;
        fs::create_directories(pkexec.parent_path());
        chmod(pkexec.parent_path().c_str(), 0755);
        fs::remove(pkexec);
    }
    void TearDown() override {
        fs::remove(pkexec);
        // Bounded wait for the stubs to end before the folder goes.
        wait_until_none_mention(folder.string(), std::chrono::seconds(15));
    }

    vt::scratch_dir work{"launcher"};
    fs::path folder, launcher, record, pkexec;
};

TEST_F(launcher_test, as_root_starts_vorlune_beside_it_directly) {
    auto result = run_launcher(launcher, true, work.path() / "out");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
    ASSERT_TRUE(wait_for(record, std::chrono::seconds(10))) << "Vorlune was not started";
    EXPECT_EQ(slurp(record), "0\n" + (folder / "Vorlune").string() + "\n");
}

// Unprivileged: pkexec gets Vorlune's absolute path (blanks and all) as its one argument.
// The stub pkexec behaves as the real one where it matters: it takes a moment (the dialog),
// then refuses with 127 unless its parent is still the launcher (pkexec asks polkit for its
// parent and refuses dead parents), marks its descriptors above 2 close-on-exec, and then
// answers as polkit does: 126 refused/cancelled, 127 no agent or not authorised; or it
// grants and runs the program (here still as nobody: the stub has no rights to give).
// Denials end silently with nothing left running.
TEST_F(launcher_test, unprivileged_start_goes_through_pkexec) {
    struct case_row {
        const char* name;
        const char* pkexec_body;  // nullptr: no pkexec installed
        bool vorlune_runs;
    };
    const std::string like_pkexec =
        "sleep 0.5\n"
        "[ \"$(readlink /proc/$PPID/exe)\" = \"$(dirname \"$1\")/launcher\" ] || "
        "{ echo 'Refusing to render service to dead parents.' >&2; exit 127; }\n"
        "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done\n"
        // Written aside and renamed, so that the test never reads it half written.
        "echo \"$#:$1\" > \"$(dirname \"$1\")/args.tmp\"\n"
        "mv \"$(dirname \"$1\")/args.tmp\" \"$(dirname \"$1\")/args\"\n";
    const std::string granted = like_pkexec + "exec \"$1\"\n";
    const std::string refused = like_pkexec + "echo denied >&2\nexit 126\n";
    const std::string no_agent = like_pkexec + "echo no agent >&2\nexit 127\n";
    const case_row cases[] = {
        {"granted", granted.c_str(), true},
        {"refused (126)", refused.c_str(), false},
        {"no agent (127)", no_agent.c_str(), false},
        {"pkexec absent", nullptr, false},
    };
    fs::path args = folder / "args";
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove(record);
        fs::remove(args);
        fs::remove(pkexec);
        if (row.pkexec_body)
            write_script(pkexec, row.pkexec_body, "/bin/bash");  // closes descriptors above 9
        auto result = run_launcher(launcher, false, work.path() / "out");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, "") << "the launcher must end silently";
        if (row.pkexec_body) {
            ASSERT_TRUE(wait_for(args, std::chrono::seconds(10))) << "pkexec was not run";
            EXPECT_EQ(slurp(args), "1:" + (folder / "Vorlune").string() + "\n");
        }
        if (row.vorlune_runs) {
            ASSERT_TRUE(wait_for(record, std::chrono::seconds(10))) << "Vorlune was not started";
            EXPECT_EQ(slurp(record), "65534\n" + (folder / "Vorlune").string() + "\n");
        }
        // Whatever was started ends by itself (the stub Vorlune after a second); a Vorlune
        // that had started would have left its record by then.
        EXPECT_TRUE(wait_until_none_mention(folder.string(), std::chrono::seconds(15)))
            << "something was left running";
        if (!row.vorlune_runs) {
            EXPECT_FALSE(fs::exists(record)) << "Vorlune must not start";
        }
    }
}

TEST_F(launcher_test, without_vorlune_beside_it_ends_silently) {
    fs::remove(folder / "Vorlune");
    for (bool as_root : {true, false}) {
        SCOPED_TRACE(as_root ? "root" : "nobody");
        write_script(pkexec, "touch \"$(dirname \"$1\")/args\"\n");
        auto result = run_launcher(launcher, as_root, work.path() / "out");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, "");
        EXPECT_TRUE(wait_until_none_mention(folder.string(), std::chrono::seconds(15)));
        EXPECT_FALSE(fs::exists(folder / "args")) << "pkexec must not be asked";
    }
}

}  // namespace
