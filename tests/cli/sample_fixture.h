#pragma once
// The sample disk of the command-line tests, made once per test program by
// tests/cli/make_sample_disk.sh: an MBR disk with a FAT32 volume written by mtools and an
// exFAT volume written through exfat-fuse, some files deleted, and the manifest of what was
// put in.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/cli/cli_test_support.h"

namespace vt_cli {

struct put_in {
    std::string volume;  // "fat" or "exfat"
    bool deleted = false;
    std::string path;  // folder/name on the volume
    unsigned long long size = 0;
    vt::fs::path original;
};

inline std::string name_of(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

// The name the quick scan gives a file put in: a deleted FAT entry has lost the first
// byte of its name to the deletion mark, which the FAT quick scan shows as '#'.
inline std::string listed_name(const put_in& file) {
    std::string name = name_of(file.path);
    if (file.volume == "fat" && file.deleted && !name.empty())
        name[0] = '#';
    return name;
}
// The scan filter's class of a sample file ("csv" is in none of the filter's lists).
inline std::string class_of(const put_in& file) {
    std::string name = name_of(file.path);
    std::string extension = name.substr(name.find_last_of('.') + 1);
    if (extension == "png" || extension == "bmp")
        return "pictures";
    if (extension == "csv")
        return "other";
    return "documents";
}
// The same for the folder/name path.
inline std::string listed_path(const put_in& file) {
    return file.path.substr(0, file.path.size() - name_of(file.path).size()) + listed_name(file);
}

class CliSample : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work_ = new vt::scratch_dir("cli-sample");
        std::string script = std::string(VORLUNE_SOURCE_DIR) + "/tests/cli/make_sample_disk.sh";
        made_ = vt::run("bash " + vt::shell_quote(script) + " " +
                        vt::shell_quote(work_->path().string()));
        std::ifstream manifest(work_->path() / "manifest.tsv");
        for (std::string line; std::getline(manifest, line);) {
            std::istringstream fields(line);
            put_in file;
            std::string state, original;
            std::getline(fields, file.volume, '\t');
            std::getline(fields, state, '\t');
            std::getline(fields, file.path, '\t');
            fields >> file.size;
            fields.ignore(1);
            std::getline(fields, original);
            file.deleted = state == "deleted";
            file.original = work_->path() / "originals" / original;
            files_.push_back(file);
        }
    }
    static void TearDownTestSuite() {
        delete work_;
        work_ = nullptr;
        files_.clear();
    }
    void SetUp() override {
        for (const char* tool : {"mkfs.fat", "mcopy", "sfdisk", "mkfs.exfat", "mount.exfat-fuse",
                                 "losetup", "python3"})
            VT_REQUIRE_TOOL(tool);
        ASSERT_EQ(made_.status, 0) << "making the sample disk failed:\n" << made_.output;
        bool exfat = false;
        for (const put_in& file : files_) exfat = exfat || file.volume == "exfat";
        ASSERT_TRUE(exfat) << "the exFAT volume of the sample could not be filled (it needs "
                              "root, a loop device and /dev/fuse):\n"
                           << made_.output;
    }
    static std::string disk() { return (work_->path() / "sample.img").string(); }
    static nlohmann::json scan_json(const std::string& options) {
        vt_cli::cli_result result = vt_cli::run_cli(
            *work_, "scan --progress none --json - " + options + " " + vt::shell_quote(disk()));
        EXPECT_EQ(result.status, 0) << result.err;
        return nlohmann::json::parse(result.out);
    }
    // Name → node of every file of the document, with the searcher of its tree.
    static std::map<std::string, std::pair<std::string, nlohmann::json>> files_by_name(
        const nlohmann::json& document) {
        std::map<std::string, std::pair<std::string, nlohmann::json>> found;
        for (const auto& tree : document["trees"])
            for (const auto& node : tree["nodes"])
                if (!node["dir"].get<bool>())
                    found[node["name"].get<std::string>()] = {tree["searcher"], node};
        return found;
    }

    static inline vt::scratch_dir* work_ = nullptr;
    static inline vt::command_result made_;
    static inline std::vector<put_in> files_;
};

}  // namespace vt_cli
