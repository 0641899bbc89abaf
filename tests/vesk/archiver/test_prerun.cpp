/*
 * Runs the extension module check, then compares every listed component's reported version with
 * the expected one and pins the exact set of names, so a missing or additional component fails
 * too.
 */
#include "vesk/archiver/prerun.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace vesk;

TEST(Prerun, EveryComponentOfThisBuildReportsItsExpectedVersion) {
    EXPECT_NO_THROW(archiver::check_extension_modules());
    std::set<std::string> names;
    for (const auto& c : archiver::component_versions()) {
        names.insert(std::string(c.component));
        EXPECT_EQ(c.reported, c.expected) << c.component;
    }
    EXPECT_EQ(names, (std::set<std::string>{"hashindex", "chunkers", "compress", "crypto.low_level", "item",
                                            "platform", "platform.linux"}));
}
