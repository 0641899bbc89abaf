// Every input the fuzzers once found a fault with, fed again to its target:
// tests/fuzz/regressions/<target>/<file>. A fixed decoder stays fixed in
// the normal build, where the target reports a fault by aborting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace vesk::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path REGRESSIONS = fs::path(VESK_FUZZ_REGRESSIONS);

TEST(FuzzRegressions, EverySavedInputPassesItsTarget) {
    if (!fs::exists(REGRESSIONS)) GTEST_SKIP() << "no saved inputs";
    for (const auto& dir : fs::directory_iterator(REGRESSIONS)) {
        if (!dir.is_directory()) continue;
        const std::string name = dir.path().filename().string();
        const FuzzTarget* target = find_fuzz_target(name);
        ASSERT_NE(target, nullptr) << "inputs saved for a target that does not exist: " << name;
        for (const auto& file : fs::directory_iterator(dir.path())) {
            if (!file.is_regular_file()) continue;
            SCOPED_TRACE(file.path().string());
            std::ifstream in(file.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), {}};
            EXPECT_EQ(target->fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        }
    }
}

}  // namespace
}  // namespace vesk::fuzz
