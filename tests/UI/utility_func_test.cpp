// Class names of the type view, both ways, with the built-in and an installed table.

#include <gtest/gtest.h>

#include <string>

#include "UI/CJ8UtilityFunc.h"

namespace {

std::string german(const char* key) {
    return std::string(key) == "pic" ? "Bilder" : std::string(key) == "other" ? "Andere" : "";
}

TEST(UtilityFunc, ClassNamesBothWays) {
    for (_FILTER_TYPE type : {FILTER_EMAIL, FILTER_PICTURE, FILTER_AUDIO, FILTER_VIDEO,
                              FILTER_ARCHIVE, FILTER_DOCUMENT}) {
        const std::string name = CJ8UtilityFunc::GetFilterDescription(type);
        EXPECT_FALSE(name.empty()) << type;
        EXPECT_EQ(CJ8UtilityFunc::GetFilterTypeViaDescription(name.c_str()), type) << name;
    }
    EXPECT_EQ(CJ8UtilityFunc::GetFilterDescription(FILTER_OTHER), "Other");
    EXPECT_EQ(CJ8UtilityFunc::GetFilterTypeViaDescription("Other"), FILTER_OTHER);
    EXPECT_EQ(CJ8UtilityFunc::GetFilterDescription(static_cast<_FILTER_TYPE>(3)), "");
    EXPECT_EQ(CJ8UtilityFunc::GetFilterTypeViaDescription(nullptr), FILTER_OTHER);
    EXPECT_EQ(CJ8UtilityFunc::GetFilterTypeViaDescription("pictures"), FILTER_OTHER);

    CJ8UtilityFunc::SetLocaliser(german);
    EXPECT_EQ(CJ8UtilityFunc::GetFilterDescription(FILTER_PICTURE), "Bilder");
    EXPECT_EQ(CJ8UtilityFunc::GetFilterTypeViaDescription("Bilder"), FILTER_PICTURE);
    // A table without a text for a key gives the empty text, which then names e-mail
    // first, as the lookup order says.
    EXPECT_EQ(CJ8UtilityFunc::GetFilterTypeViaDescription(""), FILTER_EMAIL);
    CJ8UtilityFunc::SetLocaliser(nullptr);
    EXPECT_EQ(CJ8UtilityFunc::GetFilterDescription(FILTER_PICTURE), "Pictures");
}

}  // namespace
