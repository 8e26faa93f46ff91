// vorlune-cli recover as root against a user who owns the destination and tries to turn
// the run against someone else, and against destinations that lie on what is scanned.
// Images are made here with mkfs.fat, mtools, sfdisk, mkfs.ext4 and mkfs.exfat; mounts
// with mount, exfat-fuse and fusefat; the other user is "nobody", entered with setpriv.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "cli_test_support.h"

namespace fs = std::filesystem;
using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

namespace {

// Regular files below folder but the run's reports, links not followed; owners seen on
// the way.
size_t files_below(const fs::path& folder, std::set<uid_t>* owners = nullptr) {
    size_t count = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat info {};
        std::string name = it->path().filename().string();
        if (name == "report.json" || name == "report.csv")
            continue;
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            ++count;
            if (owners)
                owners->insert(info.st_uid);
        }
    }
    return count;
}

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

unsigned long long reported_unwritable(const std::string& err) {
    std::smatch match;
    if (std::regex_search(err, match, std::regex("([0-9]+) files? could not be written")))
        return std::stoull(match[1].str());
    return 0;
}

// A second user for the attacker.
const passwd* other_user() {
    return ::getpwnam("nobody");
}

// The other user replaces every folder below the run's root folder by a link to the
// victim folder (moving the folder aside) as soon as it appears, until the stop file
// appears; prints how many swaps it made. (A link planted for the root folder itself is
// passed over: tests/UI/recovery_path_test.cpp.)
const char* swapper_script = R"(
import os, sys
dest, victim, stop, ready = sys.argv[1:5]
swaps = 0
open(ready, "w").close()
while not os.path.exists(stop):
    for top, folders, files in os.walk(dest):
        for name in folders:
            path = os.path.join(top, name)
            if os.path.islink(path) or name.endswith(".moved") or top == dest:
                continue
            try:
                os.rename(path, path + ".moved")
                os.symlink(victim, path)
                swaps += 1
            except OSError:
                pass
print(swaps)
)";

TEST(CliSafety, SwappingTheRunsFoldersForLinksWritesNothingOutsideTheDestination) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("mcopy");
    VT_REQUIRE_TOOL("setpriv");
    ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "the test needs /usr/bin/python3";
    const passwd* user = other_user();
    ASSERT_NE(user, nullptr) << "the test needs the user 'nobody'";
    vt::scratch_dir work("cli-swap");
    fs::permissions(work.path(), fs::perms(0755));

    // 320 files in 32 folders at three levels.
    fs::path input = work / "input", image = work / "card.img";
    const int total_files = 320;
    for (int i = 0; i < total_files; ++i) {
        fs::path folder = input / ("top" + std::to_string(i % 4)) / ("mid" + std::to_string(i % 8)) /
                          ("low" + std::to_string(i % 32));
        fs::create_directories(folder);
        std::string text(65536 + i, static_cast<char>('a' + i % 26));
        // Two file types: the run writes one type after the other, so it comes back to
        // every folder after the attacker has had it.
        vt::write_file(folder / ("file" + std::to_string(i) + ((i / 32) % 2 ? ".txt" : ".jpg")),
                       text.data(), text.size());
    }
    VT_RUN_OK("mkfs.fat -F 16 -C " + shell_quote(image.string()) + " 65536 >/dev/null");
    VT_RUN_OK("cd " + shell_quote(input.string()) + " && mcopy -s -i " +
              shell_quote(image.string()) + " top0 top1 top2 top3 ::/");

    fs::path destination = work / "dest", victim = work / "victim", stop = work / "stop",
             ready = work / "signals" / "ready";
    fs::create_directories(destination);
    fs::create_directories(victim);
    fs::permissions(victim, fs::perms(0755));
    fs::create_directories(ready.parent_path());
    ASSERT_EQ(::chown(destination.c_str(), user->pw_uid, user->pw_gid), 0);
    ASSERT_EQ(::chown(ready.parent_path().c_str(), user->pw_uid, user->pw_gid), 0);
    std::ofstream(work / "swapper.py") << swapper_script;

    vt::command_result swapper;
    std::thread attacker([&] {
        swapper = vt::run("setpriv --reuid=" + std::to_string(user->pw_uid) +
                          " --regid=" + std::to_string(user->pw_gid) + " --clear-groups /usr/bin/python3 " +
                          shell_quote((work / "swapper.py").string()) + " " +
                          shell_quote(destination.string()) + " " + shell_quote(victim.string()) +
                          " " + shell_quote(stop.string()) + " " + shell_quote(ready.string()));
    });
    for (int wait = 0; wait < 200 && !fs::exists(ready); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Run through pkexec's hand-over, so the user owns every folder of the layout and can
    // swap the inner ones too.
    std::string base = (work / "recover").string();
    vt::command_result ran = vt::run(
        "PKEXEC_UID=" + std::to_string(user->pw_uid) + " " + shell_quote(vt_cli::cli_path()) +
        " recover --progress none --to " + shell_quote(destination.string()) + " " +
        shell_quote(image.string()) + " >" + shell_quote(base + ".out") + " 2>" +
        shell_quote(base + ".err"));
    std::ofstream(stop.string()) << "";
    attacker.join();
    std::vector<uint8_t> err_bytes = vt::read_file(base + ".err");
    std::string err(err_bytes.begin(), err_bytes.end());

    EXPECT_EQ(swapper.status, 0) << swapper.output;
    EXPECT_GT(std::atoi(swapper.output.c_str()), 0) << "the attacker never swapped a folder";
    EXPECT_TRUE(entries_of(victim).empty()) << "something was written into the victim folder";
    std::set<uid_t> owners;
    size_t written = files_below(destination, &owners);
    unsigned long long unwritable = reported_unwritable(err);
    EXPECT_EQ(written + unwritable, static_cast<size_t>(total_files)) << err;
    // The attack met the run: files were refused, or landed in folders moved aside while
    // the run held them open.
    size_t in_moved = 0;
    for (const auto& entry : fs::recursive_directory_iterator(destination))
        if (entry.path().string().find(".moved/") != std::string::npos && entry.is_regular_file())
            ++in_moved;
    EXPECT_GT(unwritable + in_moved, 0u) << "the attack never met the run";
    std::vector<uint8_t> out_bytes = vt::read_file(base + ".out");
    EXPECT_EQ(ran.status, unwritable ? 4 : 0) << err << std::string(out_bytes.begin(), out_bytes.end());
    EXPECT_EQ(owners, std::set<uid_t>{user->pw_uid}) << "files are handed to PKEXEC_UID";
}

// A disk image with a FAT16, an ext4 and an exFAT partition (sfdisk), read whole through
// one loop device and partition by partition through loop devices at the partitions'
// offsets, whose file systems are mounted.
struct mounted_disk {
    fs::path image;
    std::string loop;  // /dev/loopN over the whole image
    std::vector<fs::path> mount_points;
    std::vector<std::string> extra_loops;

    ~mounted_disk() {
        for (auto it = mount_points.rbegin(); it != mount_points.rend(); ++it)
            vt::run("umount " + shell_quote(it->string()) + " 2>/dev/null || umount -l " +
                    shell_quote(it->string()));
        for (const std::string& node : extra_loops) vt::run("losetup -d " + node);
        if (!loop.empty())
            vt::run("losetup -d " + loop);
    }
    // A loop device over part of a file; empty when none could be attached.
    std::string attach(const fs::path& file, const std::string& range = "") {
        vt::command_result attached =
            vt::run("losetup -f --show " + range + " " + shell_quote(file.string()));
        if (attached.status != 0)
            return "";
        std::string node = attached.output.substr(0, attached.output.find('\n'));
        extra_loops.push_back(node);
        return node;
    }
};

TEST(CliSafety, DestinationsOnTheScannedSourceAreRefused) {
    for (const char* tool : {"sfdisk", "losetup", "mkfs.fat", "mkfs.ext4", "mkfs.exfat",
                             "mount.exfat-fuse", "fusefat", "mcopy"})
        VT_REQUIRE_TOOL(tool);
    vt::scratch_dir work("cli-same-device");
    mounted_disk disk;
    disk.image = work / "disk.img";
    VT_RUN_OK("truncate -s 80M " + shell_quote(disk.image.string()));
    VT_RUN_OK("printf 'label: dos\\nstart=2048,size=65536,type=6\\n"
              "start=67584,size=40960,type=83\\nstart=108544,size=40960,type=7\\n' | sfdisk -q " +
              shell_quote(disk.image.string()));
    disk.loop = disk.attach(disk.image);
    disk.extra_loops.pop_back();
    ASSERT_FALSE(disk.loop.empty());
    auto range = [](long long start, long long sectors) {
        return "-o " + std::to_string(start * 512) + " --sizelimit " + std::to_string(sectors * 512);
    };
    std::string p1 = disk.attach(disk.image, range(2048, 65536));
    std::string p2 = disk.attach(disk.image, range(67584, 40960));
    std::string p3 = disk.attach(disk.image, range(108544, 40960));
    ASSERT_FALSE(p1.empty() || p2.empty() || p3.empty());
    VT_RUN_OK("mkfs.fat -F 16 " + p1 + " >/dev/null");
    VT_RUN_OK("mkfs.ext4 -q -F " + p2);
    VT_RUN_OK("mkfs.exfat " + p3 + " >/dev/null");
    vt::write_file(work / "note.txt", "kept", 4);
    VT_RUN_OK("mcopy -i " + p1 + " " + shell_quote((work / "note.txt").string()) + " ::/note.txt");

    auto mount_point = [&](const std::string& name) {
        fs::path point = work / name;
        fs::create_directories(point);
        disk.mount_points.push_back(point);
        return point;
    };
    fs::path ext4 = mount_point("ext4");
    VT_RUN_OK("mount " + p2 + " " + shell_quote(ext4.string()));
    fs::path exfat = mount_point("exfat");
    VT_RUN_OK("mount.exfat-fuse " + p3 + " " + shell_quote(exfat.string()) + " 2>/dev/null");
    fs::path fat = mount_point("fusefat");
    VT_RUN_OK("fusefat -o rw+ " + p1 + " " + shell_quote(fat.string()) + " >/dev/null 2>&1");
    fs::create_directories(ext4 / "inner");
    fs::path bound = mount_point("bound");
    VT_RUN_OK("mount --bind " + shell_quote((ext4 / "inner").string()) + " " +
              shell_quote(bound.string()));
    fs::path ram = mount_point("tmpfs");
    VT_RUN_OK("mount -t tmpfs -o size=8m vorlune-test " + shell_quote(ram.string()));
    // Another disk altogether.
    fs::path other_image = work / "other.img";
    VT_RUN_OK("truncate -s 16M " + shell_quote(other_image.string()));
    VT_RUN_OK("mkfs.ext4 -q -F " + shell_quote(other_image.string()));
    std::string other = disk.attach(other_image);
    ASSERT_FALSE(other.empty());
    fs::path elsewhere = mount_point("other");
    VT_RUN_OK("mount " + other + " " + shell_quote(elsewhere.string()));
    // A FAT volume image read by fusefat straight from its file.
    fs::path volume_image = work / "volume.img";
    VT_RUN_OK("mkfs.fat -F 16 -C " + shell_quote(volume_image.string()) + " 20480 >/dev/null");
    VT_RUN_OK("mcopy -i " + shell_quote(volume_image.string()) + " " +
              shell_quote((work / "note.txt").string()) + " ::/note.txt");
    fs::path fused_file = mount_point("fused-file");
    VT_RUN_OK("fusefat -o rw+ " + shell_quote(volume_image.string()) + " " +
              shell_quote(fused_file.string()) + " >/dev/null 2>&1");

    struct {
        const char* what;
        std::string source;
        fs::path destination;
        bool refused;
        int allowed_status = 0;  // of the run with --allow-same-device
    } cases[] = {
        {"ext4 mount of a partition of the scanned loop device", disk.loop, ext4, true},
        {"exfat-fuse mount of a partition of the scanned loop device", disk.loop, exfat, true},
        {"fusefat mount of a partition of the scanned loop device", disk.loop, fat, true},
        // Let through, the quick scan finds no volume it reads.
        {"ext4 mount, the partition's own loop device scanned", p2, ext4, true, 3},
        {"bind mount of the ext4 mount", disk.loop, bound, true},
        {"ext4 mount of the loop device over the scanned image", disk.image.string(), ext4, true},
        {"exfat-fuse mount of the loop device over the scanned image", disk.image.string(), exfat,
         true},
        {"bind mount, the scanned image", disk.image.string(), bound, true},
        {"fusefat mount of the scanned image file", volume_image.string(), fused_file, true},
        {"tmpfs", disk.loop, ram, false},
        {"another loop device", disk.loop, elsewhere, false},
        {"another loop device, the scanned image", disk.image.string(), elsewhere, false},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path out = c.destination / ("out" + std::to_string(run++));
        cli_result result = run_cli(work, "recover --progress none --to " +
                                              shell_quote(out.string()) + " " +
                                              shell_quote(c.source));
        if (c.refused) {
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_NE(result.err.find("--allow-same-device"), std::string::npos) << result.err;
            EXPECT_FALSE(fs::exists(out)) << "nothing is made before the check";
            fs::path allowed = c.destination / ("allowed" + std::to_string(run++));
            cli_result through =
                run_cli(work, "recover --allow-same-device --progress none --to " +
                                  shell_quote(allowed.string()) + " " + shell_quote(c.source));
            EXPECT_EQ(through.status, c.allowed_status) << through.err << through.out;
            if (c.allowed_status == 0) {
                EXPECT_GE(files_below(allowed), 1u) << through.out;
            }
        } else {
            EXPECT_EQ(result.status, 0) << result.err << result.out;
            EXPECT_GE(files_below(out), 1u) << result.out;
        }
    }
}

// Names mtools will not write (C0 controls) are put in with a placeholder letter and the
// UTF-16 code unit is changed in the image afterwards; a long name's checksum covers the
// short name only (Microsoft's FAT specification, "FAT Long Directory Entries"). written
// is the name's start, within the first five characters that one long entry holds.
void patch_long_name(const fs::path& image, const std::string& written, const std::u16string& wanted) {
    std::vector<uint8_t> bytes = vt::read_file(image);
    std::u16string from(written.begin(), written.end());
    ASSERT_EQ(from.size(), wanted.size());
    auto as_bytes = [](const std::u16string& text) {
        std::vector<uint8_t> out;
        for (char16_t unit : text) {
            out.push_back(static_cast<uint8_t>(unit & 0xFF));
            out.push_back(static_cast<uint8_t>(unit >> 8));
        }
        return out;
    };
    std::vector<uint8_t> needle = as_bytes(from), replacement = as_bytes(wanted);
    auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    ASSERT_NE(at, bytes.end()) << written;
    ASSERT_EQ(std::search(at + 1, bytes.end(), needle.begin(), needle.end()), bytes.end()) << written;
    std::copy(replacement.begin(), replacement.end(), at);
    vt::write_file(image, bytes.data(), bytes.size());
}

TEST(CliSafety, HostileNamesAreListedEscapedAndRecoveredPlain) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("mcopy");
    vt::scratch_dir work("cli-hostile-names");
    fs::path image = work / "names.img";
    VT_RUN_OK("mkfs.fat -F 16 -C " + shell_quote(image.string()) + " 20480 >/dev/null");
    vt::write_file(work / "x", "data", 4);
    struct {
        std::string written;     // the name mtools writes
        std::u16string patched;  // its first characters after patching ("": none)
        std::string listed;      // as the text listing shows it
        std::string recovered;   // the recovered file's name
    } cases[] = {
        {"escQ[31m.txt", u"esc\x1b", "esc?[31m.txt", "esc_[31m.txt"},
        {"belQ.txt", u"bel\x07", "bel?.txt", "bel_.txt"},
        {"nlQx.txt", u"nl\n", "nl?x.txt", "nl_x.txt"},
        {"delQ.txt", u"del\x7f", "del?.txt", "del_.txt"},
        {"csi\xc2\x9b" "2J.txt", u"", "csi?2J.txt", "csi_2J.txt"},
        {"rlo\xe2\x80\xae" "gpj.exe", u"", "rlo?gpj.exe", "rlo\xe2\x80\xae" "gpj.exe"},
        {"lri\xe2\x81\xa6" "x.txt", u"", "lri?x.txt", "lri\xe2\x81\xa6" "x.txt"},
        // A file of the folder's name (patched from "Clasq"): both are kept.
        {"Clasq", u"Clash", "Clash", "Clash_0001"},
    };
    VT_RUN_OK("mmd -i " + shell_quote(image.string()) + " ::/Clash");
    VT_RUN_OK("mcopy -i " + shell_quote(image.string()) + " " + shell_quote((work / "x").string()) +
              " ::/Clash/inner.txt");
    for (const auto& c : cases)
        VT_RUN_OK("mcopy -i " + shell_quote(image.string()) + " " +
                  shell_quote((work / "x").string()) + " " + shell_quote("::/" + c.written));
    for (const auto& c : cases) {
        if (!c.patched.empty()) {
            ASSERT_NO_FATAL_FAILURE(
                patch_long_name(image, c.written.substr(0, c.patched.size()), c.patched));
        }
    }

    cli_result listed = run_cli(work, "scan --progress none " + shell_quote(image.string()));
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> lines;
    for (const std::string& line : vt_cli::lines_of(listed.out)) {
        // The name column follows the size (12) and date (16) columns and their gaps.
        if (line.size() > 32)
            lines.insert(line.substr(32, line.find("  ", 32) - 32));
        for (unsigned char byte : line)
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "a control byte reached the listing";
    }
    for (const auto& c : cases) EXPECT_TRUE(lines.count(c.listed)) << c.listed << "\n" << listed.out;
    EXPECT_EQ(listed.out.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(listed.out.find("\xe2\x80\xae"), std::string::npos);

    fs::path destination = work / "dest";
    cli_result recovered = run_cli(work, "recover --progress none --to " +
                                             shell_quote(destination.string()) + " " +
                                             shell_quote(image.string()));
    ASSERT_EQ(recovered.status, 0) << recovered.err << recovered.out;
    fs::path volume = destination / "recovered_fat_data_01" / "FAT16";
    for (const auto& c : cases) EXPECT_TRUE(fs::is_regular_file(volume / c.recovered)) << c.recovered;
    EXPECT_TRUE(fs::is_regular_file(volume / "Clash" / "inner.txt"));
    // Nothing beside the layout: the volume folder holds exactly what was put in.
    std::set<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(destination))
        made.insert(fs::relative(entry.path(), destination).string());
    std::set<std::string> expected = {"recovered_fat_data_01", "recovered_fat_data_01/report.json",
                                      "recovered_fat_data_01/FAT16",
                                      "recovered_fat_data_01/FAT16/Clash",
                                      "recovered_fat_data_01/FAT16/Clash/inner.txt"};
    for (const auto& c : cases) expected.insert("recovered_fat_data_01/FAT16/" + c.recovered);
    EXPECT_EQ(made, expected);
    // The report keeps the names as the disk has them.
    std::vector<uint8_t> report = vt::read_file(destination / "recovered_fat_data_01" / "report.json");
    std::string text(report.begin(), report.end());
    EXPECT_NE(text.find("esc\\u001b[31m.txt"), std::string::npos) << text;
}

}  // namespace

// A copy takes its name only when it is complete: where the destination has unnamed files
// (the scratch folder's file system, tmpfs) it is made as one and linked into place; where
// it has none (fusefat) it is written as NAME.partial and renamed. Either way every file
// comes back whole under its own name and no NAME.partial is left.
TEST(CliSafety, CopiesAreNamedWhenCompleteWithAndWithoutUnnamedFiles) {
    for (const char* tool : {"mkfs.fat", "mcopy", "fusefat"})
        VT_REQUIRE_TOOL(tool);
    vt::scratch_dir work("cli-named-when-complete");
    const fs::path source = work / "source.img";
    VT_RUN_OK("mkfs.fat -F 16 -C " + shell_quote(source.string()) + " 20480 >/dev/null");
    std::map<std::string, std::string> originals;  // name -> sha256
    for (size_t size : {0, 1, 511, 512, 4097, 300000}) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + size);
        const std::string name = "f" + std::to_string(size) + ".bin";
        vt::write_file(work / name, bytes.data(), bytes.size());
        VT_RUN_OK("mcopy -i " + shell_quote(source.string()) + " " +
                  shell_quote((work / name).string()) + " ::/" + name);
        originals[name] = vt::sha256_file(work / name);
    }
    mounted_disk mounts;
    fs::path ram = work / "tmpfs";
    fs::create_directories(ram);
    VT_RUN_OK("mount -t tmpfs -o size=8m vorlune-test " + shell_quote(ram.string()));
    mounts.mount_points.push_back(ram);
    const fs::path fat_image = work / "destination.img";
    VT_RUN_OK("mkfs.fat -F 16 -C " + shell_quote(fat_image.string()) + " 20480 >/dev/null");
    fs::path fused = work / "fusefat";
    fs::create_directories(fused);
    VT_RUN_OK("fusefat -o rw+ " + shell_quote(fat_image.string()) + " " +
              shell_quote(fused.string()) + " >/dev/null 2>&1");
    mounts.mount_points.push_back(fused);

    const struct {
        const char* what;
        fs::path destination;
    } cases[] = {
        {"the scratch folder", work / "plain"},
        {"tmpfs", ram},
        {"fusefat, without unnamed files", fused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = c.destination / "out";
        cli_result result = run_cli(work, "recover --progress none --to " +
                                              shell_quote(out.string()) + " " +
                                              shell_quote(source.string()));
        ASSERT_EQ(result.status, 0) << result.err << result.out;
        std::map<std::string, std::string> got;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(".partial"), std::string::npos) << entry.path();
            if (entry.is_regular_file() && name != "report.json")
                got[name] = vt::sha256_file(entry.path());
        }
        EXPECT_EQ(got, originals);
    }
}
