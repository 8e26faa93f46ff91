#pragma once
// Helpers of the command-line tests: running vorlune-cli with its two output streams kept
// apart, and hand-made found-file nodes for the printers.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "include/FileNode.h"
#include "tests/fixtures/test_support.h"

namespace vt_cli {

struct cli_result {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs "vorlune-cli ARGS" (ARGS already shell-quoted) with the streams in files of work.
cli_result run_cli(const vt::scratch_dir& work, const std::string& args);
std::string cli_path();
// Lines of a text without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// "scan --deep --progress none --json FILE SOURCE" (SOURCE unquoted): the run and the
// document it wrote (null when there is none or it does not parse).
struct deep_scan {
    cli_result run;
    nlohmann::json document;
};
deep_scan scan_deep(const vt::scratch_dir& work, const std::string& source);

// One file that "recover --deep" wrote: the folder of its found volume ("Disk (FAT32 at
// sector 2048)"), that volume's start sector taken from the folder name ("" where it names
// none), the file's path inside the folder, and its sha256.
struct recovered_file {
    std::string volume_folder;
    std::string start;
    std::string relative;
    std::string sha256;
};
struct deep_recovery {
    cli_result run;
    std::vector<recovered_file> files;
};
// Runs "recover --deep --progress none --to OUT SOURCE" (SOURCE unquoted) and lists every
// file written below OUT/<session>/<volume>/, report.json aside.
deep_recovery recover_deep(const vt::scratch_dir& work, const vt::fs::path& out,
                           const std::string& source);

// A found file or folder with fixed properties.
class test_node : public j8_file_node_wapper {
public:
    test_node(const std::string& name, bool dir, long long size, bool deleted = false,
              uint64_t modified = 0)
        : name_(name), dir_(dir), size_(size), deleted_(deleted), modified_(modified) {}
    const char* get_file_name() override { return name_.c_str(); }
    long long get_file_size() override { return size_; }
    unsigned int get_file_attr() override { return 0; }
    _FILETIME get_created_time() override { return j8::make_filetime(modified_); }
    _FILETIME get_modified_time() override { return j8::make_filetime(modified_); }
    _FILETIME get_last_access_time() override { return _FILETIME{}; }
    signed char is_dir() override { return dir_; }
    signed char is_deleted() override { return deleted_; }
    i_file_object* clone() override { return nullptr; }
    void mark_as_deleted() override { deleted_ = true; }
    void get_file_name_before_dot() override {}

private:
    std::string name_;
    bool dir_;
    long long size_;
    bool deleted_;
    uint64_t modified_;
};

}  // namespace vt_cli
