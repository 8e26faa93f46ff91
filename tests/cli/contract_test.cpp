// vorlune-cli's contract on the sample disk: the JSON document against the
// manifest of what was put in, the tree and summary, the filters and the
// recovery layout and contents.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "cli/text_output.h"
#include "tests/cli/cli_test_support.h"
#include "tests/cli/sample_fixture.h"

using vt::shell_quote;
using vt_cli::class_of;
using vt_cli::cli_result;
using vt_cli::CliSample;
using vt_cli::lines_of;
using vt_cli::listed_name;
using vt_cli::listed_path;
using vt_cli::name_of;
using vt_cli::put_in;
using vt_cli::run_cli;

// Goes over the document twice. The first pass checks the form of each node and adds up its own
// file and byte totals; the second starts from the manifest in files_ and looks each entry up by
// its listed name, so a file missing from the listing is caught even when the totals agree with
// the nodes.
TEST_F(CliSample, JsonListsEveryFilePutInWithTheContractFields) {
    nlohmann::json document = scan_json("");
    // document is not const, so operator[] on an absent key yields null and the comparison fails
    // without ending the test.
    EXPECT_EQ(document["vorlune"], "1");
    EXPECT_EQ(document["source"], disk());
    EXPECT_EQ(document["mode"], "quick");
    std::set<std::string> searchers;
    unsigned long long files = 0, bytes = 0;
    // RFC 3339: UTC ("Z") or, for FAT's local times, the offset of the zone they were read in.
    const std::regex iso_time(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})");
    std::map<long long, std::string> ids;
    for (const auto& tree : document["trees"]) {
        ASSERT_TRUE(tree["root"].is_string());
        searchers.insert(tree["searcher"].get<std::string>());
        for (const auto& node : tree["nodes"]) {
            // These are assertions because node is const: operator[] on a key that a const object
            // lacks is undefined in nlohmann::json, and the checks below index every one of these
            // fields.
            for (const char* field : {"id", "parent", "path", "name", "dir", "deleted", "size",
                                      "class", "created", "modified", "accessed"})
                ASSERT_TRUE(node.contains(field)) << field << " in " << node.dump();
            EXPECT_TRUE(node["id"].is_number_integer());
            EXPECT_TRUE(node["parent"].is_number_integer());
            EXPECT_TRUE(node["dir"].is_boolean());
            EXPECT_TRUE(node["deleted"].is_boolean());
            // The parser stores non-negative integers as unsigned, so a negative or fractional
            // size fails here.
            EXPECT_TRUE(node["size"].is_number_unsigned() || node["size"] == 0);
            std::string path = node["path"], name = node["name"];
            EXPECT_EQ(path.front(), '/');
            EXPECT_EQ(name_of(path), name);
            for (const char* time : {"created", "modified", "accessed"})
                EXPECT_TRUE(node[time].is_null() ||
                            std::regex_match(node[time].get<std::string>(), iso_time))
                    << node[time];
            // Folders carry a null class and stay out of both totals, so a size on a folder would
            // not count towards document["bytes"].
            if (node["dir"].get<bool>()) {
                EXPECT_TRUE(node["class"].is_null());
            } else {
                ++files;
                bytes += node["size"].get<unsigned long long>();
                EXPECT_TRUE(node["class"].is_string());
            }
        }
    }
    // Comparing sets allows several trees from one searcher, but demands both searchers and no
    // third.
    EXPECT_EQ(searchers, (std::set<std::string>{"fat", "exfat"}));
    EXPECT_EQ(document["files"], files);
    EXPECT_EQ(document["bytes"], bytes);

    auto found = files_by_name(document);
    for (const put_in& file : files_) {
        SCOPED_TRACE(file.volume + " " + file.path);
        auto it = found.find(listed_name(file));
        // Must stop the test here, since the end iterator is dereferenced next.
        ASSERT_NE(it, found.end()) << "not listed";
        EXPECT_EQ(it->second.first, file.volume);
        const nlohmann::json& node = it->second.second;
        EXPECT_EQ(node["deleted"], file.deleted);
        EXPECT_EQ(node["size"], file.size);
        std::string path = node["path"];
        // Compares the tail of the path, as the part before it depends on the volume. For
        // "Photos/sunset.bmp" (17 characters) the last 18 must be "/Photos/sunset.bmp". The length
        // comes from file.path and the text from listed_path, so the two must be equally long. A
        // node path shorter than the tail wraps the unsigned start position and substr throws.
        EXPECT_EQ(path.substr(path.size() - file.path.size() - 1), "/" + listed_path(file));
        EXPECT_EQ(node["class"], class_of(file));
    }
}

TEST_F(CliSample, TreeAndSummaryLine) {
    // With --json FILE the tree still goes to standard output and the document to the file.
    vt::fs::path json_file = work_->path() / "result.json";
    cli_result result =
        run_cli(*work_, "scan --progress none --json " + shell_quote(json_file.string()) + " " +
                            shell_quote(disk()));
    ASSERT_EQ(result.status, 0) << result.err;
    nlohmann::json document = scan_json("");
    std::ifstream written(json_file);
    // The file is compared with a document from a separate scan_json call, so any field that
    // changed from one scan to the next would break this.
    EXPECT_EQ(nlohmann::json::parse(written), document);
    std::vector<std::string> lines = lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    unsigned long long deleted = 0;
    // Each term is a bool added as 0 or 1; deleted folders add nothing.
    for (const auto& tree : document["trees"])
        for (const auto& node : tree["nodes"])
            deleted += !node["dir"].get<bool>() && node["deleted"].get<bool>();
    // The expected line comes from the printer's own summary_line, so this pins the numbers and
    // the position at the very end, not the wording.
    EXPECT_EQ(lines.back(), summary_line(document["bytes"], document["files"], deleted));
    for (const auto& tree : document["trees"])
        EXPECT_NE(std::find(lines.begin(), lines.end(), tree["root"].get<std::string>()),
                  lines.end());
    // regex_match has to cover the whole line, so a pattern must account for the leading spaces
    // and anything after the name.
    auto listed = [&lines](const std::string& pattern) {
        std::regex line(pattern);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& text) { return std::regex_match(text, line); });
    };
    // A folder has 12 blanks in place of a size, and its 16-character date column may be blank
    // too.
    EXPECT_TRUE(listed(" {12}  [-0-9: ]{16}  Photos/")) << result.out;
    // Puts a backslash before each regex metacharacter; $& stands for the matched character, so
    // "sunset.bmp" becomes "sunset\.bmp" and its dot matches only a dot.
    auto escaped = [](const std::string& text) {
        return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    for (const put_in& file : files_) {
        // The size right-aligned in its column, a date, the name one level in.
        std::string size = capacity_text(file.size);
        // Padding is counted on the unescaped text, because escaping adds characters that are not
        // printed: a 7-character size gets 5 spaces. A size text longer than 12 characters would
        // wrap the subtraction and make the string constructor throw.
        std::string pattern = std::string(12 - size.size(), ' ') + escaped(size) +
                              "  [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}    " +
                              escaped(listed_name(file)) + (file.deleted ? "  \\[deleted\\]" : "");
        EXPECT_TRUE(listed(pattern)) << pattern << "\n" << result.out;
    }
}

TEST_F(CliSample, FiltersNarrowTheListing) {
    // Each case pairs the options with a predicate that picks the same files from the manifest.
    // The lambdas capture nothing, which lets them convert to plain function pointers. Between
    // them the cases cover a list of types, a type list that matches no file, matching that
    // ignores case (SUN finds sunset.bmp) and two filters that must both hold.
    struct {
        const char* options;
        bool (*keeps)(const put_in&);
    } cases[] = {
        {"--quick", [](const put_in&) { return true; }},
        {"--deleted-only", [](const put_in& f) { return f.deleted; }},
        {"--type pictures", [](const put_in& f) { return f.path.rfind("Photos/", 0) == 0; }},
        {"--type documents,email", [](const put_in& f) { return class_of(f) == "documents"; }},
        {"--type audio,video", [](const put_in&) { return false; }},
        {"--match SUN", [](const put_in& f) { return f.path == "Photos/sunset.bmp"; }},
        {"--match .PNG --deleted-only",
         [](const put_in& f) { return f.deleted && f.path.find(".png") != std::string::npos; }},
        {"--deleted-only --type documents",
         [](const put_in& f) { return f.deleted && class_of(f) == "documents"; }},
        {"--type other", [](const put_in& f) { return class_of(f) == "other"; }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.options);
        nlohmann::json document = scan_json(c.options);
        std::set<std::string> listed, expected;
        for (auto& [name, entry] : files_by_name(document)) listed.insert(name);
        for (const put_in& file : files_)
            if (c.keeps(file))
                expected.insert(listed_name(file));
        EXPECT_EQ(listed, expected);
        // The sets above would hide a file listed twice; this count does not.
        EXPECT_EQ(document["files"], expected.size());
    }
}

TEST_F(CliSample, RecoverBringsEveryFileBackAndASecondRunMakesNewRoots) {
    // The folder must hold no recovered_ roots beforehand, since the _01 and _02 names expected
    // below depend on it.
    vt::fs::path out = work_->path() / "recovered-all";
    cli_result first = run_cli(*work_, "recover --progress none --to " + shell_quote(out.string()) +
                                           " " + shell_quote(disk()));
    ASSERT_EQ(first.status, 0) << first.err << first.out;
    EXPECT_NE(first.out.find("Recovered " + std::to_string(files_.size()) + " files"),
              std::string::npos)
        << first.out;
    // recovered_<searcher>_01/<device name>/<folders>/<name>
    for (const put_in& file : files_) {
        SCOPED_TRACE(file.path);
        vt::fs::path root = out / ("recovered_" + file.volume + "_data_01");
        ASSERT_TRUE(vt::fs::is_directory(root));
        std::vector<vt::fs::path> devices;
        for (const auto& entry : vt::fs::directory_iterator(root))
            if (entry.is_directory())
                devices.push_back(entry.path());
        // The device folder's name is not fixed here, so it is taken as the only folder in the
        // root; report.json is skipped as a file. The assertion also guards devices[0].
        ASSERT_EQ(devices.size(), 1u);
        vt::fs::path copy = devices[0] / listed_path(file);
        ASSERT_TRUE(vt::fs::exists(copy));
        EXPECT_EQ(vt::sha256_file(copy), vt::sha256_file(file.original));
    }

    // Each root folder's report: one record per file, ok, its sha256 the copy's.
    unsigned long long reported = 0;
    for (const char* root : {"recovered_fat_data_01", "recovered_exfat_data_01"}) {
        std::ifstream text(out / root / "report.json");
        ASSERT_TRUE(text) << root;
        nlohmann::json report = nlohmann::json::parse(text);
        for (const nlohmann::json& record : report["files"]) {
            SCOPED_TRACE(record.dump());
            ++reported;
            EXPECT_EQ(record["status"], "ok");
            EXPECT_TRUE(record["unreadable"].empty());
            vt::fs::path copy = out / root / record["recovered_path"].get<std::string>();
            EXPECT_EQ(record["sha256"], vt::sha256_file(copy));
            // Both the size written and the size the source claimed must equal the copy's, so a
            // shortened copy cannot pass as ok.
            EXPECT_EQ(record["bytes_written"], vt::fs::file_size(copy));
            EXPECT_EQ(record["filesize"], vt::fs::file_size(copy));
            EXPECT_EQ(record["filename"].get<std::string>().front(), '/');
        }
        EXPECT_EQ(report["summary"]["ok"], report["files"].size());
    }
    // Summed over both reports, so a file left out of its report, or recorded twice, shows up
    // here.
    EXPECT_EQ(reported, files_.size());

    // Deleted files only, into the same folder: new root folders, every deleted
    // file (all were stored contiguously) byte-identical, nothing else.
    cli_result second = run_cli(*work_, "recover --deleted-only --progress none --to " +
                                            shell_quote(out.string()) + " " + shell_quote(disk()));
    ASSERT_EQ(second.status, 0) << second.err << second.out;
    std::set<std::string> recovered, expected;
    for (const char* root : {"recovered_fat_data_02", "recovered_exfat_data_02"}) {
        ASSERT_TRUE(vt::fs::is_directory(out / root)) << root;
        // Collects bare names at any depth, so a stray file in any folder of the new roots makes
        // the final set comparison fail.
        for (const auto& entry : vt::fs::recursive_directory_iterator(out / root))
            if (entry.is_regular_file() && entry.path().filename() != "report.json")
                recovered.insert(entry.path().filename().string());
    }
    for (const put_in& file : files_) {
        if (!file.deleted)
            continue;
        expected.insert(listed_name(file));
        vt::fs::path root = out / ("recovered_" + file.volume + "_data_02");
        // A starting value that the loop replaces with the path inside the device folder. If the
        // root has no folder at all, this path does not exist either and the assertion below
        // fails.
        vt::fs::path copy = root / vt::fs::path(file.path).begin()->string();
        for (const auto& entry : vt::fs::directory_iterator(root))
            if (entry.is_directory())
                copy = entry.path() / listed_path(file);
        ASSERT_TRUE(vt::fs::exists(copy)) << copy;
        EXPECT_EQ(vt::sha256_file(copy), vt::sha256_file(file.original)) << file.path;
    }
    EXPECT_EQ(recovered, expected);
    // The second run must have made one new FAT root, not two.
    EXPECT_FALSE(vt::fs::exists(out / "recovered_fat_data_03"));
}
