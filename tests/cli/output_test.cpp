// The printers of vorlune-cli on hand-made trees: sizes, the tree and summary, the JSON
// document (read back with a JSON parser) and the progress texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>

#include "cli/cli_options.h"
#include "cli/found_tree.h"
#include "cli/json_report.h"
#include "cli/progress_display.h"
#include "cli/text_output.h"
#include "include/file_filter.h"
#include "include/filetime.h"
#include "tests/cli/cli_test_support.h"

using vt_cli::test_node;

TEST(CliOutput, CapacityTextUsesTheDesktopUnits) {
    struct {
        unsigned long long bytes;
        const char* text;
    } cases[] = {
        {0, "0 byte"},           {999, "999 byte"},          {1000, "1.00 KB"},
        {183412, "183.41 KB"},   {999999, "1000.00 KB"},     {1000000, "1.00 MB"},
        {2500000000, "2.50 GB"}, {1500000000000, "1.50 TB"},
    };
    for (auto& c : cases) EXPECT_EQ(capacity_text(c.bytes), c.text) << c.bytes;
}

TEST(CliOutput, ProgressTexts) {
    EXPECT_EQ(format_time_left(-1), "-:-:-");
    EXPECT_EQ(format_time_left(0), "00:00:00");
    EXPECT_EQ(format_time_left(3725), "01:02:05");
    EXPECT_EQ(format_time_left(363599), "100:59:59");
    EXPECT_EQ(format_time_left(363600), "-:-:-");
    EXPECT_EQ(format_progress_bar(0.5, 10), "[#####-----]");
    EXPECT_EQ(format_progress_bar(2.0, 4), "[####]");
    EXPECT_EQ(format_progress_bar(-1, 4), "[----]");

    progress_sample sample;
    sample.fraction = 0.25;
    sample.bytes_done = 2000000;
    sample.detail = "3 files found";
    // 25 % after 2 s: 1 MB/s, 6 s left.
    EXPECT_EQ(format_progress_text("scan", sample, 2.0),
              "scan  25%  1.00 MB/s  00:00:06 left, 3 files found");
    sample.fraction = 0.005;  // below 1 % there is no estimate
    EXPECT_NE(format_progress_text("scan", sample, 2.0).find("-:-:- left"), std::string::npos);
}

TEST(CliOutput, NamesFromTheDiskCannotDriveTheTerminal) {
    struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"a\x1b]0;owned\x07.txt", "a?]0;owned?.txt"},        // C0: OSC title, BEL
        {"line\nbreak\x7f", "line?break?"},                  // LF, DEL
        {"csi\xc2\x9b" "2J.txt", "csi?2J.txt"},               // U+009B CSI
        {"nel\xc2\x85osc\xc2\x9d.txt", "nel?osc?.txt"},      // U+0085, U+009D
        {"\xe2\x80\xae" "gpj.exe", "?gpj.exe"},              // U+202E override
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "????"},  // U+202A-U+202D
        {"\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9", "?x?y?z?"},  // isolates
        {"\x9b" "2J\xff.txt", "?2J?.txt"},                     // bytes that are no UTF-8
        {"\xc0\x9b.txt", "??.txt"},                            // overlong form of ESC
        {"photo été.jpg", "photo été.jpg"},
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"\xf0\x9f\x93\xb7.jpg", "\xf0\x9f\x93\xb7.jpg"},  // U+1F4F7
    };
    for (const auto& c : cases) EXPECT_EQ(printable_text(c.name), c.shown) << c.name;
}

TEST(CliOutput, TypeWordsMapToTheFilterClasses) {
    const char* words[] = {"email", "pictures", "audio", "video", "archives", "documents", "other"};
    unsigned int bit = 1;
    for (const char* word : words) {
        EXPECT_EQ(filter_class_of_name(word), bit) << word;
        EXPECT_STREQ(filter_class_name(bit), word);
        bit <<= 1;
    }
    EXPECT_EQ(filter_class_of_name("Pictures"), 2u) << "--type takes any case";
    EXPECT_EQ(filter_class_of_name("DOCUMENTS"), 32u);
    EXPECT_EQ(filter_class_of_name("picture"), 0u);
    EXPECT_EQ(filter_class_of_name(""), 0u);
}

namespace {

// RAW Partition (FAT/FAT32): DCIM/{IMG_0002.JPG, IMG_0001.JPG deleted}, Docs/ (hidden),
// notes.txt, Lost files/.
struct sample_tree {
    std::unique_ptr<basic_fs_node> root = std::make_unique<basic_fs_node>(
        "RAW Partition (FAT/FAT32)", "RAW Partition", SEARCHER_FAT, 2);
    test_node dcim{"DCIM", true, 0};
    test_node first{"IMG_0001.JPG", false, 183412, true, 133590312000000000ull};
    test_node second{"IMG_0002.JPG", false, 1000};
    test_node docs{"Docs", true, 0};
    test_node hidden{"secret.txt", false, 5};
    test_node notes{"notes.txt", false, 999};
    test_node lost{"Lost files", true, 0};

    sample_tree() {
        dcim.set_current_node_id(3);
        dcim.set_parent_node_id(2);
        first.set_current_node_id(12);
        first.set_parent_node_id(3);
        root->add_children(&lost);
        root->add_children(&notes);
        root->add_children(&docs);
        root->add_children(&dcim);
        dcim.add_children(&first);
        dcim.add_children(&second);
        docs.add_children(&hidden);
        hidden.set_node_shown(0);  // hides Docs with it
    }
};

}  // namespace

TEST(CliOutput, TreeListingIsSortedAndLeavesHiddenNodesOut) {
    sample_tree sample;
    listed_tree tree = list_found_tree(sample.root.get());
    std::vector<std::string> paths;
    for (const listed_node& entry : tree.nodes) paths.push_back(entry.path);
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "/RAW Partition/DCIM",
                         "/RAW Partition/DCIM/IMG_0001.JPG",
                         "/RAW Partition/DCIM/IMG_0002.JPG",
                         "/RAW Partition/Lost files",
                         "/RAW Partition/notes.txt",
                     }));
    EXPECT_EQ(tree.files, 3u);
    EXPECT_EQ(tree.bytes, 183412u + 1000u + 999u);

    std::ostringstream out;
    print_found_trees(out, {tree});
    EXPECT_EQ(tree.deleted_files, 1u);
    out << summary_line(tree.bytes, tree.files, tree.deleted_files) << "\n";
    // Sizes right-aligned with their unit, then the modification date, then the name.
    EXPECT_EQ(out.str(),
              "RAW Partition (FAT/FAT32)\n"
              "              -                 DCIM/\n"
              "   183.41 KB  2024-05-01 10:00    IMG_0001.JPG  [deleted]\n"
              "     1.00 KB  -                   IMG_0002.JPG\n"
              "              -                 Lost files/\n"
              "    999 byte  -                 notes.txt\n"
              "3 files, 185.41 KB: 2 live, 1 deleted\n");
    struct {
        unsigned long long bytes, files, deleted;
        const char* line;
    } summaries[] = {{151900000, 41, 14, "41 files, 151.90 MB: 27 live, 14 deleted"},
                     {5, 1, 0, "1 file, 5 byte: 1 live, 0 deleted"},
                     {0, 0, 0, "0 files, 0 byte: 0 live, 0 deleted"}};
    for (const auto& c : summaries)
        EXPECT_EQ(summary_line(c.bytes, c.files, c.deleted), c.line);
}

TEST(CliOutput, JsonDocumentHasTheContractFields) {
    sample_tree sample;
    listed_tree tree = list_found_tree(sample.root.get());
    nlohmann::json document = nlohmann::json::parse(
        result_document_text(make_result_document("card.img", "quick", {tree}, nullptr)));
    EXPECT_EQ(document["vorlune"], "1");
    EXPECT_EQ(document["source"], "card.img");
    EXPECT_EQ(document["mode"], "quick");
    EXPECT_EQ(document["files"], 3);
    EXPECT_EQ(document["bytes"], 185411);
    ASSERT_EQ(document["trees"].size(), 1u);
    const nlohmann::json& entry = document["trees"][0];
    EXPECT_EQ(entry["root"], "RAW Partition (FAT/FAT32)");
    EXPECT_EQ(entry["searcher"], "fat");
    ASSERT_EQ(entry["nodes"].size(), 5u);
    const nlohmann::json& file = entry["nodes"][1];
    EXPECT_EQ(file["id"], 12);
    EXPECT_EQ(file["parent"], 3);
    EXPECT_EQ(file["path"], "/RAW Partition/DCIM/IMG_0001.JPG");
    EXPECT_EQ(file["name"], "IMG_0001.JPG");
    EXPECT_EQ(file["dir"], false);
    EXPECT_EQ(file["deleted"], true);
    EXPECT_EQ(file["size"], 183412);
    EXPECT_TRUE(file["class"].is_null());  // no filter given
    EXPECT_EQ(file["created"], "2024-05-01T10:00:00Z");
    EXPECT_EQ(file["modified"], "2024-05-01T10:00:00Z");
    EXPECT_TRUE(file["accessed"].is_null());
    EXPECT_EQ(entry["nodes"][0]["dir"], true);
}

// The document is written piece by piece; each string must come out as the JSON library
// writes it (escapes, and its repair of bytes that are not UTF-8), so that the bytes stay
// those of a document built in memory.
TEST(CliOutput, StreamedStringsAreWrittenAsTheLibraryWritesThem) {
    const std::string cases[] = {
        "",
        "IMG_0001.JPG",
        "say \"hi\" \\ back",
        std::string("nul\0inside", 10),
        "tab\tnew\nline\x01\x1f\x7f",
        "caf\xC3\xA9 \xE2\x80\xAE \xF0\x9F\x98\x80",  // valid UTF-8
        "bad\xff\xfe.txt",
        "cut \xE2\x82",           // a sequence cut short at the end
        "\xC0\xAF overlong",
        "\xED\xA0\x80 surrogate",
        "\xE2\x28\xA1 broken middle",
        "\xF4\x90\x80\x80 above U+10FFFF",
    };
    std::vector<std::string> all(std::begin(cases), std::end(cases));
    // Each character that needs more than itself, at every place of a text that spans
    // three eight-byte words, and plain texts of every length up to them.
    for (char odd : {'"', '\\', '\x01', '\x1f', '\x7f', '\x80', '\xff', '\0'})
        for (size_t at = 0; at < 20; ++at) {
            std::string text = "abcdefghijklmnopqrst";
            text[at] = odd;
            all.push_back(text);
        }
    for (size_t length = 0; length <= 20; ++length)
        all.push_back(std::string("0123456789 ~!#$%&'()*+,-./:;<>?@[]^_`{|}").substr(0, length));
    for (const std::string& text : all) {
        std::string streamed;
        append_json_string(streamed, text);
        EXPECT_EQ(streamed, nlohmann::json(text).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace))
            << text;
    }
}

// Times are formatted without the C library between 1970 and 9999; they must read as
// gmtime and strftime write them, at the calendar's edges and anywhere between.
TEST(CliOutput, JsonTimesReadAsTheCLibraryWritesThem) {
    std::vector<long long> seconds{0,          59,         86399,      951782400,  951868799,
                                   4107542400, 4107628800, 1709164800, 2147483647, 253402300799,
                                   -1,         -86400 * 365LL * 70,     253402300800};
    for (long long at = 1; at < 253402300799; at = at * 3 + 12345) seconds.push_back(at);
    for (long long value : seconds) {
        time_t clock = static_cast<time_t>(value);
        struct tm fields {};
        ASSERT_TRUE(gmtime_r(&clock, &fields)) << value;
        char expected[40];
        std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &fields);
        EXPECT_EQ(json_time(j8::filetime_from_unix(value)), expected) << value;
    }
    EXPECT_TRUE(json_time(_FILETIME{}).is_null());
}

// Local times (FAT's) in zones with daylight saving, half- and quarter-hour offsets, at
// the instants around their transitions: the wall clock and offset the C library gives.
TEST(CliOutput, LocalJsonTimesCarryTheZonesOffsetAcrossItsTransitions) {
    const char* saved = std::getenv("TZ");
    const std::string old = saved ? saved : "";
    struct zone_case {
        const char* zone;
        long long around;  // a transition of the zone, UTC seconds
    } zones[] = {
        {"America/New_York", 1710054000},     // 2024-03-10 07:00Z, -05:00 → -04:00
        {"Europe/Berlin", 1729990800},        // 2024-10-27 01:00Z, +02:00 → +01:00
        {"Australia/Lord_Howe", 1712417400},  // 2024-04-06 15:30Z, +11:00 → +10:30
        {"Asia/Kathmandu", 504901800},        // 1986-01-01 00:00 local, +05:30 → +05:45
        {"UTC", 0},
    };
    for (const zone_case& z : zones) {
        SCOPED_TRACE(z.zone);
        ::setenv("TZ", z.zone, 1);
        ::tzset();
        std::vector<long long> seconds;
        for (long long d = -1900; d <= 1900; d += 1) seconds.push_back(z.around + d);
        for (long long d = -86400 * 400LL; d <= 86400 * 400LL; d += 86400 * 7 + 3601)
            seconds.push_back(z.around + d);
        for (long long value : seconds) {
            if (value < 0)
                continue;
            time_t clock = static_cast<time_t>(value);
            struct tm fields {};
            ASSERT_TRUE(localtime_r(&clock, &fields)) << value;
            char expected[48];
            std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &fields);
            std::string want = expected;
            long offset = fields.tm_gmtoff;
            if (offset == 0) {
                want += "Z";
            } else {
                char zone[48];  // room for any two longs, as the compiler counts
                long minutes = (offset < 0 ? -offset : offset) / 60;
                std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                              minutes / 60, minutes % 60);
                want += zone;
            }
            ASSERT_EQ(json_time(j8::filetime_from_unix(value), true), want) << value;
        }
    }
    if (saved)
        ::setenv("TZ", old.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// The streamed document against the library's own dump of it: the same bytes (members in
// byte order, two blanks per level, empty arrays as []).
TEST(CliOutput, StreamedDocumentHasTheLibrarysBytes) {
    sample_tree sample;
    basic_fs_node empty("E (FAT/FAT32)", "E", SEARCHER_FAT, 2);
    std::vector<listed_tree> trees{list_found_tree(sample.root.get()), list_found_tree(&empty)};
    nlohmann::json errors = nlohmann::json::array(
        {{{"volume", "V"}, {"sector", 7}, {"message", "cut \xE2\x82"}}});
    for (bool with_errors : {false, true}) {
        std::ostringstream streamed;
        write_result_document(streamed, "card.img", "quick", trees, nullptr,
                              with_errors ? errors : nlohmann::json());
        nlohmann::json parsed = nlohmann::json::parse(streamed.str());
        EXPECT_EQ(parsed.contains("errors"), with_errors);
        EXPECT_EQ(streamed.str(), result_document_text(parsed));
    }
    std::ostringstream none;
    write_result_document(none, "x.img", "quick", {}, nullptr);
    EXPECT_EQ(none.str(), "{\n  \"bytes\": 0,\n  \"files\": 0,\n  \"mode\": \"quick\",\n"
                          "  \"source\": \"x.img\",\n  \"trees\": [],\n  \"vorlune\": \"1\"\n}\n");
}

// Times in the streamed document read as json_time writes each one, however they repeat:
// one second met again, seconds 256 apart, ticks within one second, hundreds of different
// seconds, times before 1970 and after 9999, no time; in a UTC tree and in a local one (FAT's, in a zone with daylight
// saving).
TEST(CliOutput, StreamedTimesReadAsJsonTimeWritesThem) {
    const char* saved = std::getenv("TZ");
    const std::string old = saved ? saved : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    std::vector<uint64_t> ticks;
    const uint64_t base = j8::filetime_value(j8::filetime_from_unix(1138380912));
    for (uint64_t step : {0ull, 256ull, 512ull, 64ull, 1ull, 86400ull * 180})
        for (uint64_t fraction : {0ull, 1ull, 9999999ull})
            ticks.push_back(base + step * 10000000 + fraction);
    for (uint64_t k = 0; k < 200; ++k)  // more seconds than any cache of them could hold
        ticks.push_back(base + k * 3607 * 10000000);
    ticks.push_back(0);
    ticks.push_back(j8::filetime_value(j8::filetime_from_unix(-1)) + 1);  // before 1970
    ticks.push_back(j8::filetime_value(j8::filetime_from_unix(253402300800)));  // year 10000
    for (_tagSearcherType type : {SEARCHER_HFSPLUS, SEARCHER_FAT}) {
        SCOPED_TRACE(type);
        const bool local = type == SEARCHER_FAT;
        basic_fs_node root("R", "R", type, 2);
        std::vector<std::unique_ptr<test_node>> nodes;
        std::map<std::string, uint64_t> written;  // name -> ticks
        for (int round = 0; round < 3; ++round)
            for (size_t i = 0; i < ticks.size(); ++i) {
                const std::string name = "f" + std::to_string(round) + "_" + std::to_string(i);
                nodes.push_back(std::make_unique<test_node>(name, false, 1, false, ticks[i]));
                root.add_children(nodes.back().get());
                written[name] = ticks[i];
            }
        std::ostringstream streamed;
        write_result_document(streamed, "x.img", "quick", {list_found_tree(&root)}, nullptr);
        nlohmann::json document = nlohmann::json::parse(streamed.str());
        ASSERT_EQ(document["trees"][0]["nodes"].size(), written.size());
        for (const nlohmann::json& node : document["trees"][0]["nodes"]) {
            const _FILETIME time = j8::make_filetime(written.at(node["name"]));
            EXPECT_EQ(node["modified"], json_time(time, local)) << node["name"];
            EXPECT_EQ(node["created"], json_time(time, local)) << node["name"];
            EXPECT_TRUE(node["accessed"].is_null()) << node["name"];
        }
    }
    if (saved)
        ::setenv("TZ", old.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(CliOutput, JsonSurvivesNamesThatAreNotUtf8) {
    basic_fs_node root("R (FAT/FAT32)", "R", SEARCHER_FAT, 2);
    test_node bad{std::string("bad\xff\xfe.txt"), false, 1};
    root.add_children(&bad);
    listed_tree tree = list_found_tree(&root);
    nlohmann::json document = nlohmann::json::parse(
        result_document_text(make_result_document("x.img", "quick", {tree}, nullptr)));
    EXPECT_EQ(document["trees"][0]["nodes"][0]["name"], "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt");
}

// A node's parent in the JSON is the folder it is listed under: an orphan moved to
// "Lost files" keeps the id of the folder its entry named, which is not in the tree.
TEST(CliOutput, JsonParentIsTheFolderANodeIsListedUnder) {
    auto root = std::make_unique<basic_fs_node>("RAW Partition (FAT/FAT32)", "RAW Partition",
                                                SEARCHER_FAT, 2);
    test_node lost{"Lost files", true, 0};
    test_node orphan{"orphan.mp3", false, 10, true};
    test_node folder{"DCIM", true, 0};
    test_node inner{"a.jpg", false, 10};
    lost.set_current_node_id(50);
    lost.set_parent_node_id(2);
    orphan.set_current_node_id(40);
    orphan.set_parent_node_id(99);  // a folder that was not found
    folder.set_current_node_id(3);
    folder.set_parent_node_id(2);
    inner.set_current_node_id(12);
    inner.set_parent_node_id(3);
    root->add_children(&lost);
    root->add_children(&folder);
    lost.add_children(&orphan);
    folder.add_children(&inner);
    nlohmann::json document = nlohmann::json::parse(result_document_text(
        make_result_document("card.img", "quick", {list_found_tree(root.get())}, nullptr)));
    std::map<std::string, long long> parents;
    for (const nlohmann::json& node : document["trees"][0]["nodes"])
        parents[node["name"]] = node["parent"];
    EXPECT_EQ(parents, (std::map<std::string, long long>{
                           {"DCIM", 2}, {"a.jpg", 3}, {"Lost files", 2}, {"orphan.mp3", 50}}));
}

// Every member a node can have, in one document, against the library's dump of it: names
// that need escapes or repair among plain ones, a name far longer than the writer's buffer,
// each judgement of a deleted file, files marked partial (with their stretches) and
// unchecked, hidden files and folders, classes from the filter.
TEST(CliOutput, StreamedNodesWithEveryMemberHaveTheLibrarysBytes) {
    basic_fs_node root("R", "R", SEARCHER_HFSPLUS, 2);
    test_node folder{".cache", true, 0};
    root.add_children(&folder);
    // Plain names below folders (and a volume) whose names need escapes, beside plain ones.
    basic_fs_node odd_root("V", "vol\"x\xff", SEARCHER_FAT, 2);
    test_node odd{"odd\tfolder", true, 0}, plain_below{"below", true, 0},
        plain_after{"after", true, 0}, deep{"deep.txt", false, 3}, late{"late.txt", false, 4},
        top{"top.txt", false, 5};
    odd_root.add_children(&top);
    odd_root.add_children(&plain_after);
    odd_root.add_children(&odd);
    odd.add_children(&plain_below);
    plain_below.add_children(&deep);
    plain_after.add_children(&late);
    std::vector<std::unique_ptr<test_node>> nodes;
    const std::string names[] = {"plain.jpg",      "say \"hi\".txt", "tab\there.mp3",
                                 "bad\xff.doc",    "caf\xC3\xA9.png", ".hidden.zip",
                                 std::string(600000, 'n') + ".pdf", "last.eml"};
    const node_recoverability judged[] = {node_recoverability::unknown,
                                          node_recoverability::likely,
                                          node_recoverability::uncertain,
                                          node_recoverability::overwritten};
    for (size_t i = 0; i < std::size(names); ++i)
        for (size_t j = 0; j < std::size(judged); ++j) {
            nodes.push_back(std::make_unique<test_node>(names[i] + std::to_string(j), false,
                                                        static_cast<long long>(i * 1000 + j),
                                                        j != 0, 133590312000000000ull + i));
            nodes.back()->set_recoverability(judged[j]);
            nodes.back()->set_current_node_id(static_cast<int64_t>(100 + i * 10 + j));
            if (i % 2)
                folder.add_children(nodes.back().get());
            else
                root.add_children(nodes.back().get());
        }
    listed_tree tree = list_found_tree(&root);
    tree.unserved[nodes[1].get()] = {{0, 512}, {4096, 100}};
    tree.unserved[nodes[10].get()] = {{7, 1}};
    tree.unchecked.insert(nodes[2].get());
    tree.unchecked.insert(nodes[10].get());
    for (i_file_filter_object* filter : {static_cast<i_file_filter_object*>(nullptr),
                                         create_filter_object()}) {
        std::ostringstream streamed;
        write_result_document(streamed, "x.img", "quick", {tree, list_found_tree(&odd_root)},
                              filter);
        nlohmann::json parsed = nlohmann::json::parse(streamed.str());
        ASSERT_EQ(parsed["trees"][0]["nodes"].size(), nodes.size() + 1);
        ASSERT_EQ(parsed["trees"][1]["nodes"].size(), 6u);
        EXPECT_EQ(streamed.str(), result_document_text(parsed));
        std::map<std::string, int> members;
        for (const nlohmann::json& listed : parsed["trees"])
            for (const nlohmann::json& node : listed["nodes"])
                for (auto it = node.begin(); it != node.end(); ++it)
                    members[it.key()] += !it.value().is_null();
        EXPECT_EQ(members["recoverable"], 3 * static_cast<int>(std::size(names)));
        EXPECT_EQ(members["status"], 3);
        EXPECT_EQ(members["unreadable"], 2);
        EXPECT_EQ(members["class"], filter ? static_cast<int>(nodes.size()) + 3 : 0);
    }
}

// A file's class in the document is the filter's answer for that file, however names and
// their extensions repeat: case, no dot, a dot at the end, several dots, extensions of
// seven to nine bytes, more extensions than any table of them could hold; folders have
// none.
TEST(CliOutput, StreamedClassIsTheFiltersAnswerForEachFile) {
    i_file_filter_object* filter = create_filter_object();
    std::vector<std::string> names = {
        "a.jpg",    "b.JPG",     "c.Jpg",       "readme",      "empty.",      ".profile",
        "t.tar.gz", "s.numbers", "k.strings",   "u.abcdefgh",  "v.abcdefghi", "p.jpeg.txt",
        "h.h",      "m.m",       "x.mp3",       "y.MP4",       "z.emlx",      "w.zip",
        "q.c",      "dots..",    "a.b.c.d.pdf", "n.numbersx",  "o.stringsx",  "photo.jpeg"};
    for (int i = 0; i < 300; ++i) names.push_back("g." + std::to_string(i * 7919));
    const size_t distinct = names.size();
    basic_fs_node root("R", "R", SEARCHER_HFSPLUS, 2);
    std::vector<std::unique_ptr<test_node>> nodes;
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < distinct; ++i) {
            const bool dir = round == 2 && i % 3 == 0;
            nodes.push_back(std::make_unique<test_node>(
                std::to_string(round) + "_" + names[i], dir, 1));
            root.add_children(nodes.back().get());
        }
    std::map<std::string, std::string> wanted;  // name -> class, "" for null
    for (const auto& node : nodes)
        wanted[node->get_file_name()] =
            node->is_dir() ? "" : filter_class_name(filter->get_file_node_type(node.get()));
    std::ostringstream streamed;
    write_result_document(streamed, "x.img", "quick", {list_found_tree(&root)}, filter);
    nlohmann::json document = nlohmann::json::parse(streamed.str());
    ASSERT_EQ(document["trees"][0]["nodes"].size(), nodes.size());
    std::set<std::string> classes;
    for (const nlohmann::json& node : document["trees"][0]["nodes"]) {
        const std::string& want = wanted.at(node["name"]);
        if (want.empty()) {
            EXPECT_TRUE(node["class"].is_null()) << node["name"];
        } else {
            EXPECT_EQ(node["class"], want) << node["name"];
            classes.insert(want);
        }
    }
    EXPECT_EQ(classes.size(), 7u) << "every class met";
}

// The listing order: folders first, then names bytewise; children with equal keys in the
// order they are linked (newest first). Children linked in order, in reverse, with ties,
// mixed, and with hidden ones among them.
TEST(CliOutput, WalkListsChildrenInOrderHoweverTheyAreLinked) {
    struct child {
        const char* name;
        bool dir;
        bool shown;
    };
    const std::vector<std::vector<child>> cases = {
        {},
        {{"a", false, true}},
        {{"a", false, true}, {"b", false, true}, {"c", false, true}},
        {{"c", false, true}, {"b", false, true}, {"a", false, true}},
        {{"c", false, true}, {"b", false, true}, {"b", false, true}, {"a", false, true}},
        {{"a", false, true}, {"a", false, true}, {"a", false, true}},
        {{"b", false, true}, {"a", true, true}, {"c", true, true}},
        {{"z", true, true}, {"y", true, true}, {"b", false, true}, {"a", false, true}},
        {{"b", false, true}, {"a", false, true}, {"c", false, true}, {"a", false, true}},
        {{"c", false, true}, {"x", false, false}, {"b", false, true}, {"a", false, false}},
        {{"a", false, true}, {"B", false, true}, {"\xc3\xa9", false, true}, {"A", true, true}},
        {{"ab", false, true}, {"a", false, true}, {"abc", true, true}, {"ab", true, true}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        basic_fs_node root("R", "R", SEARCHER_FAT, 2);
        std::vector<std::unique_ptr<test_node>> nodes;
        // add_children links newest first: add in reverse so that the list reads as given.
        for (auto it = cases[c].rbegin(); it != cases[c].rend(); ++it) {
            nodes.push_back(std::make_unique<test_node>(it->name, it->dir, 1));
            nodes.back()->set_node_shown(it->shown ? 1 : 0);
            root.add_children(nodes.back().get());
        }
        std::vector<i_file_object*> linked, want, walked;
        for (i_file_object* node = root.get_first_children(); node; node = node->get_brother_node())
            if (node->is_node_can_be_shown())
                linked.push_back(node);
        std::vector<std::string> linked_names, given_names;
        for (i_file_object* node : linked) linked_names.push_back(node->get_file_name());
        for (const child& x : cases[c])
            if (x.shown)
                given_names.push_back(x.name);
        ASSERT_EQ(linked_names, given_names) << "the list reads as the case gives it";
        want = linked;
        std::stable_sort(want.begin(), want.end(), [](i_file_object* a, i_file_object* b) {
            if (a->is_dir() != b->is_dir())
                return a->is_dir() != 0;
            return std::string(a->get_file_name()) < std::string(b->get_file_name());
        });
        walk_found_tree(&root, [&](const walked_node& entry) { walked.push_back(entry.node); });
        EXPECT_EQ(walked, want);
    }
}

// The counts made without the list are those of the list: files, deleted ones, bytes, and
// of them those hidden or below a hidden folder; nodes that are not shown count nowhere.
TEST(CliOutput, CountsWithoutTheListAreTheListsCounts) {
    basic_fs_node root("R", "R", SEARCHER_FAT, 2);
    test_node hidden_folder{".cache", true, 0}, folder{"DCIM", true, 0}, inner{"inner", true, 0};
    test_node files[] = {{"a.jpg", false, 10},        {".b.jpg", false, 20, true},
                         {"c.jpg", false, 40, true},  {"d.jpg", false, 80},
                         {"e.jpg", false, 160, true}, {"f.jpg", false, 320},
                         {"g.jpg", false, -5},        {"h.jpg", false, 640}};
    root.add_children(&hidden_folder);
    root.add_children(&folder);
    folder.add_children(&inner);
    root.add_children(&files[0]);
    root.add_children(&files[1]);
    hidden_folder.add_children(&files[2]);
    hidden_folder.add_children(&files[3]);
    folder.add_children(&files[4]);
    inner.add_children(&files[5]);
    inner.add_children(&files[6]);
    inner.add_children(&files[7]);
    files[7].set_node_shown(0);
    for (int hide_inner = 0; hide_inner < 2; ++hide_inner) {
        inner.set_node_shown(hide_inner ? 0 : 1);
        const listed_tree listed = list_found_tree(&root);
        const listed_tree counted = count_found_tree(&root);
        EXPECT_EQ(counted.root, &root);
        EXPECT_TRUE(counted.nodes.empty());
        EXPECT_EQ(counted.files, hide_inner ? 5u : 7u);
        EXPECT_EQ(counted.files, listed.files);
        EXPECT_EQ(counted.deleted_files, listed.deleted_files);
        EXPECT_EQ(counted.bytes, listed.bytes);
        EXPECT_EQ(counted.hidden_files, 3u);
        EXPECT_EQ(counted.hidden_files, listed.hidden_files);
        EXPECT_EQ(counted.hidden_deleted_files, listed.hidden_deleted_files);
        EXPECT_EQ(counted.hidden_bytes, 140u);
        EXPECT_EQ(counted.hidden_bytes, listed.hidden_bytes);
    }
}
