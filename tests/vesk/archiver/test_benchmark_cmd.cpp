/*
 * Tests the two benchmark commands through the functions that build their command lines, rows and
 * output text, comparing results with literal strings. The crud tests run no step: they inspect
 * what crud_steps returns and, in one case, parse each command line again to see that it still
 * names the same repository. The cpu tests check headers and lines first, then run the whole cpu
 * benchmark on a tiny input and rebuild the expected padding from those formats. Environment
 * variables steer some of the tested code and belong to the whole process, so tests that set one
 * clear it before their first assertion.
 */
#include "vesk/archiver/benchmark_cmd.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <regex>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/common_options.h"
#include "vesk/helpers/location.h"

using namespace vesk;
using namespace vesk::archiver;

namespace {

// The nested command lines carry the location as the user typed it: the
// canonical form drops a port's colon and an s3 secret and endpoint scheme,
// and would name another repository, or none.
TEST(BenchmarkCrud, NestedCommandLinesKeepTheLocationAsGiven) {
    // A repository inherited from the shell is removed, so that the locations come from the
    // command lines alone.
    unsetenv("VESK_REPO");
    // The second location has a slash inside its secret and a scheme and port in its endpoint, so
    // cutting at the first slash or colon would garble it.
    const std::vector<std::string> locations{
        "ssh://u@h:2222/r",
        "s3:key:sec/ret@http://127.0.0.1:9000/bucket/repo",
        "/some/local/repo",
    };
    for (const auto& text : locations) {
        SCOPED_TRACE(text);
        Archiver outer;
        Args args = outer.parse_args({"--repo", text, "benchmark", "crud", "--remote-path", "/opt/vesk", "--rsh",
                                      "ssh -p 1", "/data"});
        CommonArgs common = CommonArgs::from(args);
        const Location& given = common.location;
        auto steps = crud_steps(given.raw, common.remote_path, common.rsh, "/data/vesk-test-data-x");
        ASSERT_EQ(steps.size(), 7u);
        std::string letters;
        for (const auto& step : steps) {
            // A step without a letter has 0 there and shows as a dot, which keeps each position in
            // the final string equal to the step's index.
            letters += step.letter ? step.letter : '.';
            ASSERT_GE(step.args.size(), 5u);
            EXPECT_EQ(step.args[0], "--repo=" + text);
            // Index 0 holds the joined --repo option and indexes 1 to 4 the two option pairs, so
            // the command word follows at 5. The rsh value must stay one element although it
            // contains spaces.
            EXPECT_EQ(std::vector<std::string>(step.args.begin() + 1, step.args.begin() + 5),
                      (std::vector<std::string>{"--remote-path", "/opt/vesk", "--rsh", "ssh -p 1"}));
            EXPECT_EQ(step.args[5], step.command);
            // parsed again, they name the very same repository
            Args nested = outer.parse_args(step.args);
            CommonArgs n = CommonArgs::from(nested);
            EXPECT_EQ(n.location.processed, given.processed);
            EXPECT_EQ(n.location.port, given.port);
            EXPECT_EQ(n.location.has_pass, given.has_pass);
            EXPECT_EQ(n.location.canonical_path(), given.canonical_path());
            EXPECT_EQ(n.remote_path, common.remote_path);
            EXPECT_EQ(n.rsh, common.rsh);
        }
        // Only four steps carry a letter: the first create, the third create, the extract and the
        // last delete. The second create and the two deletes in the middle are dots.
        EXPECT_EQ(letters, "C..U.RD");
    }
}

// The first archive stays until the extract has read it and goes last. The second and third are
// each deleted right after they are made, so an earlier step has always created what a later one
// names.
TEST(BenchmarkCrud, CommandLinesOfTheSevenSteps) {
    auto steps = crud_steps("/r", std::nullopt, std::nullopt, "/p/d");
    const std::vector<std::vector<std::string>> expected{
        {"--repo=/r", "create", "--compression=none", "--files-cache=disabled", "vesk-benchmark-crud1", "/p/d"},
        {"--repo=/r", "create", "--compression=none", "vesk-benchmark-crud2", "/p/d"},
        {"--repo=/r", "delete", "-a", "vesk-benchmark-crud2"},
        {"--repo=/r", "create", "--compression=none", "vesk-benchmark-crud3", "/p/d"},
        {"--repo=/r", "delete", "-a", "vesk-benchmark-crud3"},
        {"--repo=/r", "extract", "vesk-benchmark-crud1", "--dry-run"},
        {"--repo=/r", "delete", "-a", "vesk-benchmark-crud1"},
    };
    ASSERT_EQ(steps.size(), expected.size());
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].args, expected[i]) << i;
    // only --remote-path: no --rsh follows
    EXPECT_EQ(crud_steps("/r", "vesk2", std::nullopt, "/d")[0].args[1], "--remote-path");
    // One option pair instead of none moves the command from index 1 to index 3.
    EXPECT_EQ(crud_steps("/r", "vesk2", std::nullopt, "/d")[0].args[3], "create");
}

TEST(BenchmarkCrud, LineFormat) {
    struct Case {
        char letter;
        CrudRow row;
        double seconds;
        std::string line;
    };
    // The speed is count times size over seconds, in units of 1000000 bytes: 10 * 100000000 bytes
    // in 8 s give 125.00. One byte in 0.004 s is 250 bytes per second and rounds to 0.00. The ten
    // characters of 1000000.00 outgrow their column and push the rest one place to the right.
    const std::vector<Case> cases{
        {'C', {"Z-BIG", 10, 100000000, false}, 8.0, "C-Z-BIG         125.00 MB/s (10 * 100.00 MB all-zero files: 8.00s)"},
        {'U', {"R-SMALL", 10000, 10000, true}, 0.5, "U-R-SMALL       200.00 MB/s (10000 * 10.00 kB random files: 0.50s)"},
        {'R', {"R-TEST", 1, 1, true}, 0.004, "R-R-TEST          0.00 MB/s (1 * 1 B random files: 0.00s)"},
        {'D', {"R-MEDIUM", 1000, 1000000, true}, 0.001,
         "D-R-MEDIUM   1000000.00 MB/s (1000 * 1.00 MB random files: 0.00s)"},
        // a step too quick for the clock: no division by zero, no "inf"
        {'C', {"Z-TEST", 1, 1, false}, 0.0, "C-Z-TEST          0.00 MB/s (1 * 1 B all-zero files: 0.00s)"},
    };
    for (const auto& c : cases) EXPECT_EQ(crud_line(c.letter, c.row, c.seconds), c.line);
}

TEST(BenchmarkCrud, RowsAndTheirTestMode) {
    // An inherited test mode would replace the six full rows checked first.
    unsetenv("_VESK_BENCHMARK_CRUD_TEST");
    std::string names;
    int64_t largest = 0;
    for (const auto& r : crud_rows()) {
        names += std::string(r.name) + (r.random ? "(r) " : " ");
        // The product is the number of bytes a row handles, and no row may exceed 1000000000 of
        // them.
        largest = std::max(largest, r.count * r.size);
    }
    EXPECT_EQ(names, "Z-BIG R-BIG(r) Z-MEDIUM R-MEDIUM(r) Z-SMALL R-SMALL(r) ");
    EXPECT_EQ(largest, 1000000000);
    setenv("_VESK_BENCHMARK_CRUD_TEST", "", 1);  // present with any value, even empty
    auto test_rows = crud_rows();
    // Cleared before the assertions, because a failing ASSERT leaves the function at once and
    // later tests would see the test rows.
    unsetenv("_VESK_BENCHMARK_CRUD_TEST");
    ASSERT_EQ(test_rows.size(), 2u);
    EXPECT_EQ(test_rows[0].name, "Z-TEST");
    EXPECT_FALSE(test_rows[0].random);
    EXPECT_EQ(test_rows[1].name, "R-TEST");
    EXPECT_TRUE(test_rows[1].random);
    for (const auto& r : test_rows) EXPECT_EQ(r.count * r.size, 1);
}

}  // namespace

namespace {

// A header is the title, one space and as many equals signs as fill 64 characters; "msgpack" takes
// 7 + 1, which leaves 56.
TEST(BenchmarkCpu, HeadersAreSixtyFourCharacters) {
    for (std::string_view title : {"Chunkers", "Non-cryptographic checksums / hashes", "Cryptographic hashes / MACs",
                                   "Encryption", "KDFs (slow is GOOD, use argon2!)", "Compression", "msgpack"}) {
        std::string h = cpu_header(title);
        EXPECT_EQ(h.size(), 64u) << h;
        EXPECT_EQ(h.substr(0, title.size() + 2), std::string(title) + " =");
        // The search starts at the first equals sign, just after the space, so npos means that
        // nothing else follows up to the end.
        EXPECT_EQ(h.find_first_not_of('=', title.size() + 1), std::string::npos) << h;
    }
}

// The label is padded to 24 characters, or to the width passed last, and the size to 10, each
// followed by a space. "100k Items" fills its column exactly. Seconds are rounded to three
// decimals, so 0.0566 becomes 0.057.
TEST(BenchmarkCpu, LineFormat) {
    EXPECT_EQ(cpu_line("xxh64", "1GB", 0.0566), "xxh64                    1GB        0.057s");
    EXPECT_EQ(cpu_line("aes-256-ctr-hmac-sha256", "1GB", 12.3456), "aes-256-ctr-hmac-sha256  1GB        12.346s");
    EXPECT_EQ(cpu_line("zstd,22", "0.1GB", 1.5, 12), "zstd,22      0.1GB      1.500s");
    EXPECT_EQ(cpu_line("msgpack", "100k Items", 0.25, 12), "msgpack      100k Items 0.250s");
}

// With a small input and one repetition every row runs, in its section and
// order, with its fixed size text.
TEST(BenchmarkCpu, EveryRowRunsInOrder) {
    // Set for this one run and cleared right after it, ahead of any assertion that could leave the
    // test early.
    setenv("VESK_TESTONLY_WEAKEN_KDF", "1", 1);
    std::vector<std::string> lines;
    benchmark_cpu({.input_size = 65536, .repetitions = 1}, [&](const std::string& l) { lines.push_back(l); });
    unsetenv("VESK_TESTONLY_WEAKEN_KDF");

    // A pair with an empty size stands for a section header; the others are rows with their label
    // and size text.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Chunkers", ""},
        {"buzhash,19,23,21,4095", "1GB"}, {"buzhash64,19,23,21,4095", "1GB"}, {"fixed,1048576", "1GB"},
        {"Non-cryptographic checksums / hashes", ""},
        {"xxh64", "1GB"}, {"crc32 (zlib)", "1GB"},
        {"Cryptographic hashes / MACs", ""},
        {"hmac-sha256", "1GB"}, {"blake2b-256", "1GB"},
        {"Encryption", ""},
        {"aes-256-ctr-hmac-sha256", "1GB"}, {"aes-256-ctr-blake2b", "1GB"}, {"aes-256-ocb", "1GB"},
        {"chacha20-poly1305", "1GB"},
        {"KDFs (slow is GOOD, use argon2!)", ""},
        {"pbkdf2", "5"}, {"argon2", "5"},
        {"Compression", ""},
        {"lz4", "0.1GB"}, {"zstd,1", "0.1GB"}, {"zstd,3", "0.1GB"}, {"zstd,5", "0.1GB"}, {"zstd,10", "0.1GB"},
        {"zstd,16", "0.1GB"}, {"zstd,22", "0.1GB"}, {"zlib,0", "0.1GB"}, {"zlib,6", "0.1GB"}, {"zlib,9", "0.1GB"},
        {"lzma,0", "0.1GB"}, {"lzma,6", "0.1GB"}, {"lzma,9", "0.1GB"},
        {"msgpack", ""},
        {"msgpack", "100k Items"},
    };
    ASSERT_EQ(lines.size(), expected.size());
    bool narrow = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& [label, size] = expected[i];
        if (size.empty()) {
            EXPECT_EQ(lines[i], cpu_header(label));
            // The width chosen at a header holds for the rows below it until the next header.
            narrow = label == "Compression" || label == "msgpack";
            continue;
        }
        const int width = narrow ? 12 : 24;
        // The measured time differs from run to run, so only its shape is checked: digits, a
        // point, exactly three decimals and an s.
        const std::regex form(R"(\S.* +\S.* +[0-9]+\.[0-9]{3}s)");
        EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
        // A negative padding would turn into a huge unsigned count, hence the lower bound of 0.
        // With width 24, the 23 characters of "buzhash64,19,23,21,4095" get one space.
        std::string padded = label + std::string(std::max<int>(0, width - static_cast<int>(label.size())), ' ');
        EXPECT_TRUE(lines[i].starts_with(padded + " " + size + " ")) << lines[i];
    }
}

}  // namespace
