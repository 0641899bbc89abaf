/*
 * Pins down the text that Statistics produces, in the summary, on progress lines and as JSON,
 * together with the sums behind it. The first test fills one object through update() and its
 * public fields, prints it and adds it twice to a second object. The second calls progress_line
 * with a fixed time and a given target, so each expected line can be written out exactly.
 */
#include "vesk/archive_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "vesk/item.h"

namespace vesk {
namespace {

TEST(Statistics, TextFormAndAccumulation) {
    Statistics s;
    // The flag tells whether the chunk is new. Both calls count towards the original size, 1502000
    // bytes or 1.50 MB, and only the first towards the deduplicated size of 2000.
    s.update(2000, true);
    s.update(1500000, false);
    s.nfiles = 3;
    s.hashing_time = 1.5;
    s.chunking_time = 61;
    // "x" has no line of its own in the text below, and it must not be added to one of the others.
    s.files_stats = {{"A", 2}, {"M", 1}, {"x", 4}};
    s.rx_bytes = 10;
    s.tx_bytes = 20;
    EXPECT_EQ(s.str(),
              "Number of files: 3\n"
              "Original size: 1.50 MB\n"
              "Deduplicated size: 2.00 kB\n"
              "Time spent in hashing: 1.500 seconds\n"
              "Time spent in chunking: 1 minutes 1.000 seconds\n"
              "Added files: 2\n"
              "Unchanged files: 0\n"
              "Modified files: 1\n"
              "Error files: 0\n"
              "Files changed while reading: 0\n"
              "Bytes read from remote: 10\n"
              "Bytes sent to remote: 20\n");

    // Starts with one byte received, so the check below can tell "not added" from "overwritten".
    // The sum of 4000 bytes is shown in units of 1024: 4000 / 1024 is 3.91 KiB.
    Statistics total(false, /*iec=*/true);
    total.rx_bytes = 1;
    total += s;
    total += s;
    EXPECT_EQ(total.osize, 2 * 1502000u);
    EXPECT_EQ(total.usize, 4000u);
    EXPECT_EQ(total.nfiles, 6);
    EXPECT_EQ(total.chunking_time, 122);
    EXPECT_EQ(total.files_stats["A"], 4);
    EXPECT_EQ(total.rx_bytes, 1u);  // byte counters are not added
    EXPECT_EQ(total.usize_fmt(), "3.91 KiB");
}

TEST(Statistics, ProgressLines) {
    Statistics s;
    s.update(1000, true);
    s.nfiles = 2;
    Item item;
    item.path = "dir/file.txt";
    Item odd;
    // The byte 0xff cannot occur in UTF-8. The text shows a question mark for it, and JSON adds
    // the raw bytes in base64 so that the name is not lost.
    odd.path = std::string("bad\xff");
    Item long_path;
    long_path.path = "a/very/long/path/that/does/not/fit/the/terminal";
    using T = Statistics::ProgressTarget;
    struct Case {
        const char* what;
        bool json;
        const Item* item;
        bool final;
        T target;
        std::string want;
    };
    // The counters take 24 columns, so a terminal of 40 leaves 16 for the path: "dir/file.txt" is
    // padded with 4 spaces to cover an older line, and the long path is cut to 5 characters, three
    // dots and the last 8. At 15 columns the counters are dropped, and at 6 the path as well. The
    // final line overwrites all 10 columns with spaces.
    const Case cases[] = {
        {"plain", false, &item, false, T{false, 80}, "1.00 kB O 1.00 kB U 2 N dir/file.txt\n"},
        {"plain, undecodable", false, &odd, false, T{false, 80}, "1.00 kB O 1.00 kB U 2 N bad?\n"},
        {"plain final", false, &item, true, T{false, 80}, "\n"},
        {"terminal", false, &item, false, T{true, 40}, "1.00 kB O 1.00 kB U 2 N dir/file.txt    \r"},
        {"terminal, shortened path", false, &long_path, false, T{true, 40}, "1.00 kB O 1.00 kB U 2 N a/ver...terminal\r"},
        {"terminal 15 wide: path only", false, &long_path, false, T{true, 15}, "a/ve...terminal\r"},
        {"terminal too narrow", false, &item, false, T{true, 6}, "\r"},
        {"terminal final", false, &item, true, T{true, 10}, "          \r"},
        {"json", true, &item, false, T{},
         "{\"original_size\": 1000, \"nfiles\": 2, \"hashing_time\": 0.0, \"chunking_time\": 0.0, \"files_stats\": {}, "
         "\"path\": \"dir/file.txt\", \"time\": 1700000000.5, \"type\": \"archive_progress\", \"finished\": false}\n"},
        {"json, undecodable", true, &odd, false, T{},
         "{\"original_size\": 1000, \"nfiles\": 2, \"hashing_time\": 0.0, \"chunking_time\": 0.0, \"files_stats\": {}, "
         "\"path\": \"bad?\", \"path_b64\": \"YmFk/w==\", \"time\": 1700000000.5, \"type\": \"archive_progress\", "
         "\"finished\": false}\n"},
        {"json final", true, &item, true, T{},
         "{\"time\": 1700000000.5, \"type\": \"archive_progress\", \"finished\": true}\n"},
    };
    for (const auto& c : cases) {
        s.output_json = c.json;
        EXPECT_EQ(s.progress_line(c.item, c.final, c.target, 1700000000.5), c.want) << c.what;
    }
}

}  // namespace
}  // namespace vesk
