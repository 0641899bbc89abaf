// The fuzz targets of the older format on the checked-in fixtures: every good
// and damaged segment keeps the targets' promises (entries read back alike,
// recovery leaves a segment that reads cleanly), in every normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/targets.h"

namespace vesk::fuzz {
namespace {

namespace fs = std::filesystem;

TEST(SegmentLogFuzzTarget, EveryFixtureKeepsThePromises) {
    const fs::path dir = fs::path(VESK_TEST_DATA) / "legacy" / "segments";
    size_t fed = 0;
    for (const auto& file : fs::directory_iterator(dir)) {
        SCOPED_TRACE(file.path().string());
        std::ifstream in(file.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(fuzz_segment(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        ++fed;
    }
    EXPECT_GE(fed, 11u);
    const std::string roster = R"({"shared": [["h", 1, 0]], "exclusive": []})";
    EXPECT_EQ(fuzz_fs_roster(reinterpret_cast<const uint8_t*>(roster.data()), roster.size()), 0);
}

TEST(LegacyFilesFuzzTarget, PristineAndDamagedFilesKeepThePromise) {
    std::vector<std::string> inputs = legacy_files_seeds();
    for (std::string s : legacy_files_seeds()) {
        inputs.push_back(s.substr(0, s.size() / 2));
        s[s.size() / 2] ^= 0x20;
        inputs.push_back(s);
    }
    for (char which : {'\0', '\1', '\2'}) inputs.push_back(std::string(1, which) + "\x81\xa7version\x01");
    for (const std::string& in : inputs)
        EXPECT_EQ(fuzz_legacy_files(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
}

}  // namespace
}  // namespace vesk::fuzz
