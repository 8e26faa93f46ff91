// The command line's contract that holds before any scan: every command and option is
// parsed, bad usage ends with status 1, and bad sources end with a clear one-line message
// and the contract's status, never a crash.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <random>
#include <regex>

#include "tests/cli/cli_test_support.h"

using vt::shell_quote;
using vt_cli::lines_of;
using vt_cli::run_cli;

TEST(CliUsage, HelpAndVersionSucceed) {
    vt::scratch_dir work("cli-help");
    struct {
        const char* args;
        const char* shows;
    } cases[] = {
        {"--help", "SUBCOMMAND"},
        {"--version", "vorlune-cli "},
        {"devices --help", "--json"},
        {"scan --help", "--progress"},
        {"recover --help", "--allow-same-device"},
    };
    for (auto& c : cases) {
        vt_cli::cli_result result = run_cli(work, c.args);
        EXPECT_EQ(result.status, 0) << c.args << "\n" << result.err;
        EXPECT_NE(result.out.find(c.shows), std::string::npos) << c.args << "\n" << result.out;
    }
    // Every option of the contract is known to its command.
    vt_cli::cli_result scan = run_cli(work, "scan --help");
    for (const char* option : {"--quick", "--deep", "--raw", "--deleted-only", "--type", "--match",
                               "--json", "--progress", "SOURCE"})
        EXPECT_NE(scan.out.find(option), std::string::npos) << option;
    vt_cli::cli_result recover = run_cli(work, "recover --help");
    for (const char* option : {"--quick", "--deep", "--raw", "--deleted-only", "--type", "--match",
                               "--to", "--allow-same-device", "--progress", "SOURCE"})
        EXPECT_NE(recover.out.find(option), std::string::npos) << option;
}

TEST(CliUsage, BadUsageEndsWithStatusOne) {
    vt::scratch_dir work("cli-usage");
    const char* cases[] = {
        "",                       // no command
        "frobnicate",             // unknown command
        "scan",                   // no SOURCE
        "scan --bogus card.img",  // unknown option
        "scan --type pictures,sounds card.img",
        "scan --type card.img",  // --type without classes takes SOURCE, then none left
        "scan --progress loud card.img",
        "scan --quick --deep card.img",
        "scan --quick --raw card.img",
        "scan --json",            // --json needs FILE or -
        "scan --match",           // --match needs TEXT
        "recover card.img",       // no --to
        "recover --to card.img",  // --to takes the only word
        "devices extra",
        "scan a.img b.img",
    };
    for (const char* args : cases) {
        vt_cli::cli_result result = run_cli(work, args);
        EXPECT_EQ(result.status, 1) << "args: " << args << "\n" << result.err;
        EXPECT_FALSE(result.err.empty()) << args;
    }
}

namespace {

void write_random(const vt::fs::path& file, size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    vt::write_file(file, bytes.data(), bytes.size());
}

}  // namespace

TEST(CliUsage, BadSourcesGiveOneLineAndTheContractStatus) {
    vt::scratch_dir work("cli-bad-source");
    vt::fs::path empty = work / "empty.img";
    vt::write_file(empty, "", 0);
    vt::fs::path random = work / "random.img";
    write_random(random, 4 << 20, 7);
    vt::fs::create_directories(work / "folder");

    // A DMG cut short: its trailer, which says where everything is, is gone; and one that
    // keeps its trailer but lost the data it points at.
    vt::fs::path dmg = vt::shared_testdata() / "dmg" / "node-udif-compression-zlib.dmg";
    ASSERT_TRUE(vt::fs::exists(dmg)) << "missing test image " << dmg;
    std::vector<uint8_t> whole = vt::read_file(dmg);
    ASSERT_GT(whole.size(), 2048u);
    vt::fs::path head = work / "head.dmg";
    vt::write_file(head, whole.data(), whole.size() / 2);
    std::vector<uint8_t> gutted(whole.begin(), whole.begin() + 1024);
    gutted.insert(gutted.end(), whole.end() - 512, whole.end());
    vt::fs::path trailer_only = work / "trailer-only.dmg";
    vt::write_file(trailer_only, gutted.data(), gutted.size());

    // A device node that no driver answers (major 240 is reserved for local use).
    vt::fs::path dead_node = work / "dead-node";
    ASSERT_EQ(::mknod(dead_node.c_str(), S_IFBLK | 0600, makedev(240, 77)), 0)
        << "mknod needs root (the tests run as root in CI)";

    struct {
        std::string source;
        std::vector<int> statuses;  // the acceptable exit statuses
        const char* says;           // a word the message must hold
    } cases[] = {
        {(work / "missing.img").string(), {2}, "No such file"},
        {(work / "folder").string(), {2}, "directory"},
        {dead_node.string(), {2}, "dead-node"},
        {empty.string(), {3}, "empty"},
        {random.string(), {3}, "random.img"},
        {head.string(), {2, 3}, "head.dmg"},
        {trailer_only.string(), {2, 3}, "trailer-only.dmg"},
        {"/dev/null", {2}, "/dev/null"},
    };
    for (auto& c : cases) {
        for (const char* command : {"scan --progress none", "scan --json -", "scan --deep"}) {
            vt_cli::cli_result result =
                run_cli(work, std::string(command) + " " + shell_quote(c.source));
            SCOPED_TRACE(std::string(command) + " " + c.source + "\nstderr: " + result.err);
            EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), result.status),
                      c.statuses.end())
                << "status " << result.status;
            std::vector<std::string> lines = lines_of(result.err);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("vorlune-cli: ", 0), 0u);
            EXPECT_NE(lines[0].find(c.says), std::string::npos);
            EXPECT_EQ(result.out, "");
        }
    }
    vt_cli::cli_result recover =
        run_cli(work, "recover --to " + shell_quote((work / "out").string()) + " " +
                          shell_quote((work / "missing.img").string()));
    EXPECT_EQ(recover.status, 2) << recover.err;
}

TEST(CliUsage, HelpCommandNamesUnknownCommandsAndListsExitStatuses) {
    vt::scratch_dir work("cli-help-command");
    struct {
        const char* args;
        int status;
        const char* out;  // in standard output; null: none expected
        const char* err;  // in standard error; null: nothing on standard error
    } cases[] = {
        {"help", 0, "Usage: vorlune-cli [OPTIONS] [SUBCOMMAND]", nullptr},
        {"help scan", 0, "Usage: vorlune-cli scan [OPTIONS] SOURCE", nullptr},
        {"help recover", 0, "--allow-same-device", nullptr},
        {"help devices", 0, "--json", nullptr},
        {"help frob", 1, nullptr, "unknown command 'frob'"},
        {"frob", 1, nullptr, "unknown command 'frob' (commands: devices, scan, recover, cat, image, help)"},
        {"", 1, nullptr, "a command is needed"},
        {"--help", 0, "130 stopped by the user", nullptr},
        {"scan --help", 0, "2 the source cannot be opened or read", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        vt_cli::cli_result result = run_cli(work, c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.out) {
            EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        }
        if (c.err) {
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.err, "");
        }
    }
    // Every option is shown once, with no list of choices repeated beside it.
    vt_cli::cli_result scan = run_cli(work, "help scan");
    for (const char* option : {"--quick", "--deep", "--raw", "--deleted-only", "--type", "--match",
                               "--progress", "--quiet", "--json"}) {
        int shown = 0;
        for (const std::string& line : lines_of(scan.out))
            shown += std::regex_search(line, std::regex(std::string("^ +(-[a-z],)?") + option +
                                                        "( |$)"));
        EXPECT_EQ(shown, 1) << option << "\n" << scan.out;
    }
    EXPECT_EQ(scan.out.find("{auto"), std::string::npos) << scan.out;
}

TEST(CliUsage, TypeClassesTakeAnyCase) {
    vt::scratch_dir work("cli-type-case");
    // A missing source fails after the options were accepted (2), a bad class before (1).
    EXPECT_EQ(run_cli(work, "scan --type Pictures,DOCUMENTS /nonexistent.img").status, 2);
    vt_cli::cli_result bad = run_cli(work, "scan --type Pics /nonexistent.img");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("unknown file class 'Pics'"), std::string::npos) << bad.err;
}

// `cmake --install` puts the program, its manual page and its bash completion in place; the
// page renders and names every command, and the completion completes commands, options,
// classes and device nodes.
TEST(CliUsage, InstallPutsTheManualPageAndTheCompletionInPlace) {
    VT_REQUIRE_TOOL("cmake");
    VT_REQUIRE_TOOL("man");
    vt::scratch_dir work("cli-install");
    vt::fs::path prefix = work / "prefix";
    VT_RUN_OK("cmake --install " + shell_quote(VORLUNE_BINARY_DIR) + " --prefix " +
              shell_quote(prefix.string()) + " --component Unspecified");
    EXPECT_TRUE(vt::fs::exists(prefix / "bin" / "vorlune-cli"));
    vt::fs::path page = prefix / "share" / "man" / "man1" / "vorlune-cli.1";
    vt::fs::path completion = prefix / "share" / "bash-completion" / "completions" / "vorlune-cli";
    ASSERT_TRUE(vt::fs::exists(page));
    ASSERT_TRUE(vt::fs::exists(completion));

    vt::command_result rendered = vt::run("LC_ALL=C MANWIDTH=100 man -l " + shell_quote(page.string()));
    ASSERT_EQ(rendered.status, 0) << rendered.output;
    for (const char* text : {"vorlune-cli devices", "vorlune-cli scan", "vorlune-cli recover",
                             "vorlune-cli help", "serial:SERIAL", "EXIT STATUS", "--quiet",
                             "are positions in"})
        EXPECT_NE(rendered.output.find(text), std::string::npos) << text;
    // The page documents every option that the program's help shows.
    vt_cli::cli_result recover = run_cli(work, "help recover");
    vt_cli::cli_result scan = run_cli(work, "help scan");
    std::regex option("--[a-z-]+");
    for (const std::string& help : {scan.out, recover.out})
        for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
             it != std::sregex_iterator(); ++it)
            EXPECT_NE(rendered.output.find(it->str()), std::string::npos) << it->str();

    struct {
        const char* line;  // the words typed so far, the last one being completed
        const char* offers;
    } cases[] = {{"vorlune-cli sc", "scan"},
                 {"vorlune-cli help rec", "recover"},
                 {"vorlune-cli scan --del", "--deleted-only"},
                 {"vorlune-cli recover --allow", "--allow-same-device"},
                 {"vorlune-cli scan --type pictures,au", "pictures,audio"},
                 {"vorlune-cli scan --progress pl", "plain"},
                 {"vorlune-cli scan /dev/loop", "/dev/loop"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string script = "source " + shell_quote(completion.string()) +
                             "; COMP_WORDS=(" + c.line + "); COMP_CWORD=$((${#COMP_WORDS[@]}-1));"
                             " _vorlune_cli; printf '%s\\n' \"${COMPREPLY[@]}\"";
        vt::command_result offered = vt::run("bash -c " + shell_quote(script));
        EXPECT_NE(offered.output.find(c.offers), std::string::npos) << offered.output;
    }
}

// Outputs are checked before the source is touched: a --json path that cannot be written, a
// --to that is a file and a --to on a read-only file system are each refused with the
// reason, and strace shows that the source was never opened (a recovery may look at its
// type with stat, to tell whether the destination lies on it).
TEST(CliUsage, OutputsAreRefusedBeforeAnyReadOfTheSource) {
    VT_REQUIRE_TOOL("strace");
    vt::scratch_dir work("cli-outputs-first");
    vt::fs::path source = work / "card.img";
    VT_RUN_OK("truncate -s 4M " + shell_quote(source.string()));
    vt::fs::path file = work / "a-file";
    vt::write_file(file, "x", 1);
    vt::fs::path read_only = work / "read-only";
    vt::fs::create_directories(read_only);
    VT_RUN_OK("mount -t tmpfs -o ro,size=64k vorlune-ro " + shell_quote(read_only.string()));
    struct {
        std::string args;
        const char* says;
    } cases[] = {
        {"scan --json /nonexistent/x.json", "the folder /nonexistent does not exist"},
        {"scan --json " + shell_quote(work.path().string()), "it is a folder"},
        {"scan --json " + shell_quote((file / "x.json").string()), "is not a folder"},
        {"scan --json " + shell_quote((read_only / "x.json").string()), "Read-only file system"},
        {"recover --to " + shell_quote(file.string()), "it is a file, not a folder"},
        {"recover --to " + shell_quote((file / "below").string()), "is a file, not a folder"},
        {"recover --to " + shell_quote(read_only.string()), "Read-only file system"},
        {"recover --to " + shell_quote((read_only / "new").string()), "Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        vt::fs::path trace = work / "trace.log", err = work / "stderr.txt";
        vt::command_result traced = vt::run(
            // LeakSanitizer cannot run under ptrace and would say so on standard error.
            "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e "
            "trace=open,openat,openat2,open_tree,name_to_handle_at -o " +
            shell_quote(trace.string()) + " " + shell_quote(vt_cli::cli_path()) + " " + c.args +
            " " + shell_quote(source.string()) + " >/dev/null 2>" + shell_quote(err.string()));
        std::vector<uint8_t> err_bytes = vt::read_file(err);
        std::string message(err_bytes.begin(), err_bytes.end());
        EXPECT_EQ(traced.status, 1) << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_EQ(lines_of(message).size(), 1u) << message;
        std::vector<uint8_t> log = vt::read_file(trace);
        std::string calls(log.begin(), log.end());
        EXPECT_FALSE(calls.empty());
        EXPECT_EQ(calls.find(source.string()), std::string::npos)
            << "the source was looked at:\n" << calls;
    }
    vt::run("umount " + shell_quote(read_only.string()));
}
