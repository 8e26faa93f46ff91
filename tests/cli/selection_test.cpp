// recover's selections (--path, --id, --since/--until, --min-size/--max-size) and cat on
// the sample disk: exactly the chosen files come back, byte-identical.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "tests/cli/sample_fixture.h"

namespace {

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::put_in;
using vt_cli::run_cli;

// The volume folder of each volume of the sample, as scan and recover name it.
std::string volume_folder(const put_in& file) {
    return file.volume == "fat" ? "SAMPLEFAT" : "SAMPLEXFAT";
}

// recover gives what came back and expected what should have, both as maps with the same kind of
// key, so a test compares them with a single ==.
class CliSelection : public vt_cli::CliSample {
protected:
    // listed path below the run's root folders → sha256 of what came back.
    std::map<std::string, std::string> recover(const std::string& options, cli_result& result) {
        // Each call gets a folder of its own (selection-0, selection-1, …), or files of an earlier
        // selection would count as results of this one.
        static int run = 0;
        vt::fs::path out = work_->path() / ("selection-" + std::to_string(run++));
        // options goes in unquoted, so one string can hold several options.
        result = run_cli(*work_, "recover --progress none " + options + " --to " +
                                     shell_quote(out.string()) + " " + shell_quote(disk()));
        std::map<std::string, std::string> files;
        // A refused run may leave no folder, and directory_iterator would throw on that. The empty
        // map then means "nothing came back", and result still holds status and output.
        if (!vt::fs::is_directory(out))
            return files;
        // Keys start below the root folder of the run, as in SAMPLEFAT/Documents/notes.txt,
        // because expected knows nothing of that folder's name.
        for (const auto& root : vt::fs::directory_iterator(out))
            for (const auto& entry : vt::fs::recursive_directory_iterator(root.path())) {
                std::string name = entry.path().filename().string();
                // The run's own report is not a recovered file.
                if (entry.is_regular_file() && name != "report.json")
                    files[vt::fs::relative(entry.path(), root.path()).string()] =
                        vt::sha256_file(entry.path());
            }
        return files;
    }
    std::map<std::string, std::string> expected(const std::function<bool(const put_in&)>& keep) {
        std::map<std::string, std::string> files;
        // The key uses the listed name, the hash the original: a deleted Photos/garden.png on FAT
        // would be expected as SAMPLEFAT/Photos/#arden.png with the content of the undamaged file.
        for (const put_in& file : files_)
            if (keep(file))
                files[volume_folder(file) + "/" + vt_cli::listed_path(file)] =
                    vt::sha256_file(file.original);
        return files;
    }
    // The id of the file put in at path on volume, from the JSON document.
    long long id_of(const nlohmann::json& document, const std::string& path) {
        // path is the full one with the leading slash and the volume folder. A miss marks the test
        // as failed but doesn't stop it, and the caller goes on with -1.
        for (const auto& tree : document["trees"])
            for (const auto& node : tree["nodes"])
                if (node["path"] == path)
                    return node["id"].get<long long>();
        ADD_FAILURE() << "no node " << path;
        return -1;
    }
};

// The ids come from a scan of their own and are used in later runs, so this also relies on ids
// staying the same between runs on an unchanged disk.
TEST_F(CliSelection, RecoverTakesExactlyTheChosenFiles) {
    nlohmann::json document = scan_json("");
    const long long notes = id_of(document, "/SAMPLEFAT/Documents/notes.txt");
    const long long garden = id_of(document, "/SAMPLEXFAT/Photos/garden.png");
    // Each case pairs options with the same choice put in terms of the manifest. Sizes include
    // their limits, and K is decimal while KiB is binary: 10K is 10000 bytes, 1KiB is 1024.
    struct selection_case {
        std::string options;
        std::function<bool(const put_in&)> keep;
    } cases[] = {
        {"--path /SAMPLEFAT/Photos",
         [](const put_in& f) { return f.volume == "fat" && f.path.rfind("Photos/", 0) == 0; }},
        {"--path /SAMPLEFAT/Documents/notes.txt --path /SAMPLEXFAT/Photos/",
         [](const put_in& f) {
             // Repeated --path options add up, and a folder may be given with or without a slash
             // at its end.
             return (f.volume == "fat" && f.path == "Documents/notes.txt") ||
                    (f.volume == "exfat" && f.path.rfind("Photos/", 0) == 0);
         }},
        {"--id " + std::to_string(notes) + " --id " + std::to_string(garden),
         [](const put_in& f) {
             return (f.volume == "fat" && f.path == "Documents/notes.txt") ||
                    (f.volume == "exfat" && f.path == "Photos/garden.png");
         }},
        {"--min-size 10K --max-size 100K",
         [](const put_in& f) { return f.size >= 10000 && f.size <= 100000; }},
        {"--max-size 1KiB", [](const put_in& f) { return f.size <= 1024; }},
        {"--since 2000-01-01 --type pictures",
         [](const put_in& f) { return f.path.rfind("Photos/", 0) == 0; }},
        {"--path /SAMPLEXFAT --deleted-only",
         [](const put_in& f) { return f.volume == "exfat" && f.deleted; }},
    };
    for (const selection_case& c : cases) {
        SCOPED_TRACE(c.options);
        cli_result result;
        std::map<std::string, std::string> got = recover(c.options, result);
        EXPECT_EQ(result.status, 0) << result.err << result.out;
        std::map<std::string, std::string> want = expected(c.keep);
        // If no sample file fitted the case, two empty maps would be equal and prove nothing.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got, want);
    }
}

// A readable selection that matches nothing ends with status 0, an unreadable one with 1. An
// unknown id counts as an error, although an unknown path doesn't.
TEST_F(CliSelection, SelectionsThatTakeNothingOrCannotBeRead) {
    struct refusal_case {
        const char* options;
        int status;
        const char* says;
    } cases[] = {
        {"--until 2000-01-01", 0, "Nothing to recover"},
        {"--path /NOSUCHVOLUME", 0, "Nothing to recover"},
        {"--since yesterday", 1, "--since needs a date"},
        {"--min-size 10X", 1, "--min-size needs a size"},
        {"--id 999999999", 1, "no found file or folder has id 999999999"},
        {"--id -3", 1, "--id needs a node id"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.options);
        cli_result result;
        std::map<std::string, std::string> got = recover(c.options, result);
        EXPECT_EQ(result.status, c.status) << result.err << result.out;
        // Searches both streams, so the test doesn't fix which of them carries the message.
        EXPECT_NE((result.out + result.err).find(c.says), std::string::npos)
            << result.out << result.err;
        EXPECT_TRUE(got.empty());
    }
}

TEST_F(CliSelection, CatWritesOneFilesBytes) {
    nlohmann::json document = scan_json("");
    for (const put_in& file : files_) {
        // Deleted files are left out, which also lets the lookup below use file.path as it is:
        // only deleted FAT files are listed under a changed name.
        if (file.deleted)
            continue;
        SCOPED_TRACE(file.path);
        long long id = id_of(document, "/" + volume_folder(file) + "/" + file.path);
        cli_result cat = run_cli(*work_, "cat " + shell_quote(disk()) + " " + std::to_string(id));
        EXPECT_EQ(cat.status, 0) << cat.err;
        // The length is passed along with the data, so zero bytes in the output are hashed like
        // others.
        EXPECT_EQ(vt::sha256_bytes(cat.out.data(), cat.out.size()), vt::sha256_file(file.original));
    }
    const long long folder = id_of(document, "/SAMPLEFAT/Photos");
    // A real id that belongs to a folder, an id that doesn't exist and text that is no number: all
    // must fail without a byte on stdout, where a reader would take it for file content.
    for (const std::string& args :
         {std::to_string(folder), std::string("999999999"), std::string("x")}) {
        SCOPED_TRACE(args);
        cli_result cat = run_cli(*work_, "cat " + shell_quote(disk()) + " " + args);
        EXPECT_EQ(cat.status, 1) << cat.err;
        EXPECT_TRUE(cat.out.empty());
    }
}

}  // namespace
