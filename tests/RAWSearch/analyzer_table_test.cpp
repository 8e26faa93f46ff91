// The analyzer table and the list built from it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <typeinfo>

#include "RAWSearch/analyzers/media_analyzers.h"
#include "RAWSearch/analyzers/picture_analyzers.h"
#include "RAWSearch/raw_file_types.h"

namespace {

std::string class_of(i_rawfile_analyzer* analyzer) {
    if (dynamic_cast<jpeg_analyzer*>(analyzer))
        return "jpeg_analyzer";
    if (dynamic_cast<png_analyzer*>(analyzer))
        return "png_analyzer";
    if (dynamic_cast<user_defined_analyzer*>(analyzer))
        return "user_defined_analyzer";
    return typeid(*analyzer).name();
}

TEST(RawAnalyzerTable, EveryEntryMakesAnAnalyzerOfItsTypeAndStatesItsLimit) {
    std::set<std::pair<RAW_FILE_TYPE, std::string>> rows;
    for (unsigned i = 0; i < raw_analyzer_table_size(); ++i) {
        const raw_analyzer_entry& entry = raw_analyzer_table()[i];
        SCOPED_TRACE(entry.analyzer_class);
        ASSERT_GE(entry.type, 1u);
        ASSERT_LE(entry.type, raw_builtin_type_count);
        EXPECT_TRUE(rows.insert({entry.type, entry.analyzer_class}).second)
            << "one row per type and class";
        EXPECT_STRNE(raw_extension_of(entry.type), "");
        ASSERT_NE(entry.length_limit, nullptr);
        EXPECT_STRNE(entry.length_limit, "");
        std::unique_ptr<i_rawfile_analyzer> analyzer(entry.create());
        ASSERT_NE(analyzer, nullptr);
        // The class name written in the table is the class made.
        EXPECT_NE(std::string(typeid(*analyzer).name()).find(entry.analyzer_class),
                  std::string::npos);
        // A zero sector is nobody's file.
        unsigned char zero[512] = {};
        file_info_object record;
        EXPECT_FALSE(analyzer->analyze_block(zero, record));
    }
}

TEST(RawAnalyzerTable, ExtensionTableHoldsTheTypesInOrder) {
    const struct {
        RAW_FILE_TYPE type;
        const char* extension;
    } cases[] = {{0, "raw"},   {9, "bmp"},  {18, "cur"},  {27, "fh11"}, {32, "ico"},
                 {33, "jpg"},  {47, "png"}, {60, "tif"},  {73, "nef"},  {74, ""},
                 {1999, ""},   {5000, ""}};
    for (const auto& c : cases) EXPECT_STREQ(raw_extension_of(c.type), c.extension) << c.type;
}

TEST(RawAnalyzerTable, ListsBuiltFromTypeVectors) {
    file_analyzer_manager& manager = file_analyzer_manager::get_instance();
    std::vector<RAW_FILE_TYPE> pair = {33, 47};
    manager.BuildRawFileAnalyserListByRawFileType(&pair);
    ASSERT_EQ(manager.GetAnalyserList().size(), 2u);
    EXPECT_EQ(class_of(manager.GetAnalyserList()[0]), "jpeg_analyzer");
    EXPECT_EQ(class_of(manager.GetAnalyserList()[1]), "png_analyzer");
    // Only jpeg_analyzer may take a sector starting FF.
    EXPECT_EQ(manager.analyzers_for(0xFF).size(), 1u);
    EXPECT_TRUE(manager.analyzers_for(0x00).empty());

    std::vector<RAW_FILE_TYPE> user = {500};
    manager.BuildRawFileAnalyserListByRawFileType(&user);
    ASSERT_EQ(manager.GetAnalyserList().size(), 1u);
    EXPECT_EQ(class_of(manager.GetAnalyserList()[0]), "user_defined_analyzer");

    // The scan's list: every built-in type but nef, so icon_analyzer (cur, ico) twice and
    // tif_analyzer once; the per-byte lists keep the first of each class.
    manager.BuildRawFileAnalyserListByRawFileType(nullptr);
    size_t icons = 0, tiffs = 0;
    for (i_rawfile_analyzer* a : manager.GetAnalyserList()) {
        icons += dynamic_cast<icon_analyzer*>(a) != nullptr;
        tiffs += dynamic_cast<tif_analyzer*>(a) != nullptr;
    }
    EXPECT_EQ(icons, 2u);
    EXPECT_EQ(tiffs, 1u);
    // In type order: file_3gp_analyzer, icon_analyzer, html_unicode_analyzer (UTF-16
    // big-endian), lzh_analyzer and tar_analyzer (a header size or a name may begin with
    // any byte), mov_analyzer, mp4_analyzer, ttf_analyzer.
    ASSERT_EQ(manager.analyzers_for(0x00).size(), 8u);
    EXPECT_TRUE(dynamic_cast<file_3gp_analyzer*>(manager.analyzers_for(0x00)[0]));
    EXPECT_TRUE(dynamic_cast<mov_analyzer*>(manager.analyzers_for(0x00)[4]));
    // chm_analyzer, crw_analyzer, lzh_analyzer, mp3_analyzer, tar_analyzer, tif_analyzer.
    EXPECT_EQ(manager.analyzers_for('I').size(), 6u);
    EXPECT_TRUE(dynamic_cast<crw_analyzer*>(manager.analyzers_for('I')[1]));
    EXPECT_TRUE(dynamic_cast<mp3_analyzer*>(manager.analyzers_for('I')[3]));
}

}  // namespace
