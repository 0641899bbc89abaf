/*
 * Checks that version strings turn into integer vectors whose lexicographic order is the release
 * order, and that formatting gives the text back.
 */
#include "vesk/version.h"

#include <gtest/gtest.h>

using namespace vesk;

TEST(Version, ParseAndFormat) {
    EXPECT_EQ(parse_version("1.2.0rc33+gabc"), (std::vector<int>{1, 2, 0, -2, 33}));
    EXPECT_EQ(parse_version("2.0.0b20"), (std::vector<int>{2, 0, 0, -3, 20}));
    EXPECT_EQ(parse_version("1.0.7"), (std::vector<int>{1, 0, 7, -1}));
    EXPECT_THROW(parse_version("1.2"), std::invalid_argument);
    for (const char* t : {"1.2.3", "1.2.0a4", "1.2.0b8", "2.0.0rc1", "10.20.30"})
        EXPECT_EQ(format_version(parse_version(t)), t);
    // The fourth number decides here: -3 for b sorts below -2 for rc.
    EXPECT_LT(parse_version("2.0.0a3"), parse_version("2.0.0b8"));
    EXPECT_LT(parse_version("2.0.0b8"), parse_version("2.0.0rc1"));
    EXPECT_LT(parse_version("2.0.0rc1"), parse_version("2.0.0"));
}
