// vorlune-cli on the sample disk: progress displays, a recovery into a full folder, and
// device nodes as sources (by node and by N:M), one of them mounted as the destination.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "cli/text_output.h"
#include "tests/cli/cli_test_support.h"
#include "tests/cli/sample_fixture.h"

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::CliSample;
using vt_cli::lines_of;
using vt_cli::name_of;
using vt_cli::put_in;
using vt_cli::run_cli;

// A 64 KB tmpfs is the destination, so the files of the sample can't all fit. The run has to carry
// on to a proper end: status 4, the summary on stdout and the failures on stderr.
TEST_F(CliSample, RecoveryIntoAFullFolderEndsWithStatusFour) {
    vt::fs::path small = work_->path() / "small";
    vt::fs::create_directories(small);
    VT_RUN_OK("mount -t tmpfs -o size=64k vorlune-test " + shell_quote(small.string()));
    cli_result result =
        run_cli(*work_, "recover --progress none --to " + shell_quote(small.string()) + " " +
                            shell_quote(disk()));
    // Everything the checks need is already in result, so the mount goes away before the first of
    // them.
    vt::run("umount " + shell_quote(small.string()));
    EXPECT_EQ(result.status, 4) << result.err << result.out;
    EXPECT_NE(result.out.find("could not be recovered"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("failed"), std::string::npos) << result.err;
}

TEST_F(CliSample, ProgressDisplays) {
    std::string source = shell_quote(disk());
    // Plain: lines for a log. Automatic in a pipe, and none: silence.
    cli_result plain = run_cli(*work_, "scan --progress plain " + source);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Progress goes to stderr, one entry per line, and stdout is left out of this check.
    std::vector<std::string> lines = lines_of(plain.err);
    // A line for every stage before the first progress line, one at the end.
    ASSERT_GE(lines.size(), 5u) << plain.err;
    EXPECT_EQ(lines[0], "vorlune-cli: opening " + disk() + " …");
    EXPECT_EQ(lines[1], "vorlune-cli: reading the partition table of " + disk() + " …");
    size_t first_progress = 2;
    while (first_progress < lines.size() &&
           lines[first_progress].rfind("vorlune-cli: quick scan of ", 0) == 0)
        ++first_progress;
    EXPECT_EQ(first_progress, 4u) << "one line per volume of the sample (FAT32, exFAT)\n"
                                  << plain.err;
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("vorlune-cli: quick scan of .* [0-9.]+ MB")))
        << lines[2];
    // Demands at least one progress line between the stages and the closing line: with
    // first_progress at 4 there must be six lines or more. Without it the loop below could run
    // zero times and pass.
    ASSERT_LT(first_progress + 1, lines.size());
    for (size_t i = first_progress; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(std::regex_search(
            lines[i], std::regex("^scan +[0-9]+%  [0-9.]+ (byte|[KMGT]B)/s  .* left, [0-9]+ "
                                 "files? found$")))
            << lines[i];
    // The line before the closing one is the last progress line, and it has to have reached 100%.
    EXPECT_NE(lines[lines.size() - 2].find("100%"), std::string::npos) << plain.err;
    // Eight characters of digits and colons are a time such as 00:00:01.
    EXPECT_TRUE(std::regex_match(lines.back(),
                                 std::regex("vorlune-cli: scan finished in [0-9:]{8}: [0-9]+ files? "
                                            "found, .* read \\(.*/s\\)")))
        << lines.back();
    // The last mode shows that --quiet wins over an explicit --progress plain. Only that mode must
    // leave stdout empty too, as the other two may still print the result of the scan.
    for (const char* mode : {"--progress auto", "--progress none", "--quiet --progress plain"}) {
        cli_result quiet = run_cli(*work_, std::string("scan ") + mode + " " + source);
        EXPECT_EQ(quiet.status, 0);
        EXPECT_EQ(quiet.err, "") << mode;
        if (std::string(mode).find("--quiet") != std::string::npos) {
            EXPECT_EQ(quiet.out, "") << "--quiet prints nothing but errors";
        }
    }
    // A terminal (script(1) gives the program a pseudo-terminal): the bar is redrawn in
    // place and cleared at the end.
    VT_REQUIRE_TOOL("script");
    // Two shells read this command, and each strips one layer of quotes: the one vt::run starts
    // and the one script starts for -c. source is already quoted for the inner shell, so the whole
    // command is quoted once more. With -e the status is that of vorlune-cli, not of script, and
    // /dev/null takes the typescript.
    vt::command_result bar =
        vt::run("script -qec " + shell_quote(shell_quote(vt_cli::cli_path()) + " scan " + source) +
                " /dev/null");
    EXPECT_EQ(bar.status, 0) << bar.output;
    EXPECT_NE(bar.output.find("\r["), std::string::npos) << bar.output;
    EXPECT_TRUE(std::regex_search(bar.output, std::regex("\\] scan +[0-9]+%"))) << bar.output;
    // Carriage return followed by "erase to the end of the line".
    EXPECT_NE(bar.output.find("\r\x1b[K"), std::string::npos);
}

// Commands run first and checks come last: from losetup on, an ASSERT that returns early would
// leave the volume mounted or the loop device attached. The results are therefore collected in
// variables until the device is detached.
TEST_F(CliSample, DeviceSourcesAndTheScannedDeviceAsDestination) {
    // The exFAT volume of the sample as a block device of its own, the way a memory card
    // shows up, and mounted read-only through FUSE.
    const put_in* exfat_file = nullptr;
    for (const put_in& file : files_)
        if (file.volume == "exfat")
            exfat_file = &file;
    ASSERT_TRUE(exfat_file);
    vt::command_result table = vt::run("sfdisk --dump " + shell_quote(disk()));
    std::smatch second;
    // Picks the exFAT partition by its type and captures its start and size. The smatch points
    // into table.output, so table has to outlive it.
    ASSERT_TRUE(std::regex_search(table.output, second,
                                  std::regex("start= *([0-9]+), size= *([0-9]+), type=7")))
        << table.output;
    // sfdisk counts in sectors of 512 bytes, losetup in bytes: a start of 2048 becomes an offset
    // of 1048576.
    unsigned long long start = std::stoull(second[1]) * 512, size = std::stoull(second[2]) * 512;
    // The offset and the size limit cut the device down to exactly the volume, which is why its
    // capacity can be compared with size below. -f --show takes a free loop device and prints its
    // name.
    vt::command_result loop =
        vt::run("losetup -f --show -r -o " + std::to_string(start) + " --sizelimit " +
                std::to_string(size) + " " + shell_quote(disk()));
    ASSERT_EQ(loop.status, 0) << loop.output;
    // Drops the newline after the device name, which would otherwise end up in the commands below.
    std::string node = loop.output.substr(0, loop.output.find('\n'));
    vt::fs::path mount_point = work_->path() / "mounted";
    vt::fs::create_directories(mount_point);
    vt::command_result mounted = vt::run("mount.exfat-fuse -o ro " + shell_quote(node) + " " +
                                         shell_quote(mount_point.string()));
    cli_result refused, by_node, by_index, listed;
    // Without the mount, mount_point is a plain folder on another device and the refusal would not
    // be tested. refused then keeps its defaults, and the check on mounted.status further down
    // reports the failure.
    if (mounted.status == 0) {
        refused = run_cli(*work_, "recover --progress none --to " +
                                      shell_quote((mount_point / "out").string()) + " " +
                                      shell_quote(node));
        // Has to come before the devices listing, which is expected to say "not mounted", and
        // before the loop device is detached.
        vt::run("umount " + shell_quote(mount_point.string()));
    }
    by_node = run_cli(*work_, "scan --progress none --json - " + shell_quote(node));
    listed = run_cli(*work_, "devices --json");
    cli_result listed_text = run_cli(*work_, "devices");
    std::string index;
    if (listed.status == 0) {
        // The machine's list holds the loop device as a disk named after its file.
        nlohmann::json devices = nlohmann::json::parse(listed.out);
        // Name, capacity and a single volume together tell the loop device from the other disks of
        // the machine. index stays empty if none fits.
        for (const auto& device : devices["devices"])
            if (device["name"] == "sample.img" && device["capacity"] == size &&
                device["volumes"].size() == 1)
                index = device["volumes"][0]["source"];
        if (!index.empty())
            by_index = run_cli(*work_, "scan --progress none --json - " + index);
    }
    // The scan by index must be over by now, since it reads through this device.
    vt::run("losetup -d " + shell_quote(node));

    ASSERT_EQ(mounted.status, 0) << mounted.output;
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("--allow-same-device"), std::string::npos) << refused.err;
    EXPECT_FALSE(vt::fs::exists(mount_point / "out"));

    ASSERT_EQ(by_node.status, 0) << by_node.err;
    // Names of files and folders alike. As a set it ignores order and repeats.
    auto names = [](const std::string& text) {
        std::set<std::string> found;
        nlohmann::json document = nlohmann::json::parse(text);
        for (const auto& tree : document["trees"])
            for (const auto& entry : tree["nodes"]) found.insert(entry["name"].get<std::string>());
        return found;
    };
    // The two folders are nodes as well, so they belong to the expected names. Deleted exFAT files
    // are looked for under their full names, unlike those on FAT.
    std::set<std::string> expected = {"Photos", "Documents"};
    for (const put_in& file : files_)
        if (file.volume == "exfat")
            expected.insert(name_of(file.path));
    EXPECT_EQ(names(by_node.out), expected);
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_FALSE(index.empty()) << listed.out;
    // The dot doesn't match a newline, so index, file system, size and mount state must all stand
    // on one line.
    EXPECT_TRUE(std::regex_search(listed_text.out, std::regex("\\n  [0-9]+:0 +.* exFAT +[0-9.]+ MB  not mounted\\n")))
        << listed_text.out;
    ASSERT_EQ(by_index.status, 0) << by_index.err;
    EXPECT_EQ(names(by_index.out), expected);
}

TEST_F(CliSample, AllowSameDeviceRecoversOntoTheScannedVolume) {
    // A copy of the sample, so that writing to it changes no other test's disk.
    vt::fs::path copy = work_->path() / "writable.img";
    vt::fs::copy_file(disk(), copy, vt::fs::copy_options::overwrite_existing);
    vt::command_result table = vt::run("sfdisk --dump " + shell_quote(copy.string()));
    std::smatch second;
    ASSERT_TRUE(std::regex_search(table.output, second,
                                  std::regex("start= *([0-9]+), size= *([0-9]+), type=7")));
    // Unlike in the test above there is no -r, and the mount below has no "-o ro": the recovery
    // has to be able to write through to the copy.
    vt::command_result loop = vt::run(
        "losetup -f --show -o " + std::to_string(std::stoull(second[1]) * 512) + " --sizelimit " +
        std::to_string(std::stoull(second[2]) * 512) + " " + shell_quote(copy.string()));
    ASSERT_EQ(loop.status, 0) << loop.output;
    std::string node = loop.output.substr(0, loop.output.find('\n'));
    vt::fs::path mount_point = work_->path() / "mounted-rw";
    vt::fs::create_directories(mount_point);
    vt::command_result mounted =
        vt::run("mount.exfat-fuse " + shell_quote(node) + " " + shell_quote(mount_point.string()));
    cli_result allowed;
    bool arrived = false;
    if (mounted.status == 0) {
        // Source and destination are the same volume, which is refused without
        // --allow-same-device.
        allowed = run_cli(
            *work_, "recover --allow-same-device --deleted-only --progress none --to " +
                        shell_quote((mount_point / "out").string()) + " " + shell_quote(node));
        // Looked up while the volume is still mounted; after umount the same path leads into the
        // empty folder beneath.
        arrived = vt::fs::exists(mount_point / "out" / "recovered_exfat_data_01");
        vt::run("umount " + shell_quote(mount_point.string()));
    }
    // Detached before the first ASSERT on the results, so that a failure leaves no loop device
    // behind.
    vt::run("losetup -d " + shell_quote(node));
    ASSERT_EQ(mounted.status, 0) << mounted.output;
    EXPECT_EQ(allowed.status, 0) << allowed.err << allowed.out;
    EXPECT_TRUE(arrived);
}
