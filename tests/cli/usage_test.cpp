// The command line's contract that holds before any scan: every command and option is
// parsed, bad usage ends with status 1, and bad sources end with a clear one-line message
// and the contract's status, never a crash.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <random>

#include "cli_test_support.h"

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
