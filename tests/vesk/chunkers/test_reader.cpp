/*
 * Drives FileReader over real files and in-memory streams and compares the pieces it returns with
 * expected lists. Most tests go through read_all, which calls read() until a chunk of size zero
 * and copies each chunk into a ReadPiece that can be compared and printed. One test instead uses
 * the lower level directly, asking for a hole first and then either skipping it or reading data.
 * The remaining tests cover errors, a missing input and the all-zero check.
 */
#include "vesk/chunkers/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "vesk/helpers/errors.h"

using namespace vesk;
using namespace vesk::chunkers;
using vesk::testsupport::TempFile;

namespace {

// Size is kept apart from data because holes and zero runs carry no bytes: H(6) has empty data and
// size 6. The defaulted comparison covers all three fields, so a hole and a zero run of equal
// length still differ by allocation.
struct ReadPiece {
    int allocation;
    std::string data;  // for data pieces
    size_t size;
    bool operator==(const ReadPiece&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ReadPiece& p) {
    return os << "{" << p.allocation << ", " << p.size << ", " << p.data.substr(0, 8) << "}";
}

// Ends only on a zero-size chunk. A hole has empty data but a nonzero size, so it does not stop
// the loop.
std::vector<ReadPiece> read_all(FileReader& r, size_t n) {
    std::vector<ReadPiece> out;
    for (;;) {
        Chunk c = r.read(n);
        if (c.size == 0) break;
        // Both other kinds, holes and allocated zeros, must come with a length alone.
        if (c.allocation == CH_DATA) EXPECT_EQ(c.data.size(), c.size);
        else EXPECT_TRUE(c.data.empty());
        out.push_back({c.allocation, std::string(c.data_view()), c.size});
    }
    return out;
}

ReadPiece D(std::string s) { return {CH_DATA, s, s.size()}; }
ReadPiece H(size_t n) { return {CH_HOLE, "", n}; }
ReadPiece Z(size_t n) { return {CH_ALLOC, "", n}; }

}  // namespace

TEST(FileReader, MapsOverADescriptorAndAStream) {
    // 30 bytes: aaaaaaaaaa bbbbbbbbbb cccccccccc
    std::string content = std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c');
    struct Case {
        const char* name;
        // Each entry is start, length and whether the range holds data; false marks a hole.
        FileMap map;
        size_t n;
        std::vector<ReadPiece> expected;
    };
    // With n = 8, the range {0, 10} gives 8 and then 2 bytes, and the next range starts a fresh
    // piece at offset 10. In the hole case with n = 6, the ten hole bytes come as 6 and 4,
    // although the input has 'b' there.
    std::vector<Case> cases = {
        {"whole input in pieces of 8", {}, 8, {D("aaaaaaaa"), D("aabbbbbb"), D("bbbbcccc"), D("cccccc")}},
        {"a piece never crosses a range",
         {{0, 10, true}, {10, 20, true}},
         8,
         {D("aaaaaaaa"), D("aa"), D("bbbbbbbb"), D("bbcccccc"), D("cccc")}},
        {"bytes outside every range are skipped", {{0, 5, true}, {25, 5, true}}, 100, {D("aaaaa"), D("ccccc")}},
        {"holes are passed over, whatever they hold",
         {{0, 10, true}, {10, 10, false}, {20, 10, true}},
         6,
         {D("aaaaaa"), D("aaaa"), H(6), H(4), D("cccccc"), D("cccc")}},
        {"a range past the end yields what exists, later ranges are not visited",
         {{20, 1000, true}, {2000, 10, true}},
         100,
         {D("cccccccccc")}},
        {"empty ranges give nothing", {{0, 0, true}, {3, 2, true}}, 100, {D("aa")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FileMap> fmap;
        // An empty map in the table stands for no map at all, so the first case walks the whole
        // input.
        if (!c.map.empty()) fmap = c.map;
        TempFile f;
        f.write_at(0, content);
        FileReader by_fd(nullptr, f.fd(), 4, false, fmap);
        EXPECT_EQ(read_all(by_fd, c.n), c.expected);
        // The stream hands out at most 3 bytes per read, so a piece of 8 has to be put together
        // from several reads and still match the descriptor's result.
        MemoryInput mem(content, 3);
        FileReader by_stream(&mem, -1, 4, false, fmap);
        EXPECT_EQ(read_all(by_stream, c.n), c.expected);
    }
}

TEST(FileReader, HoleBeyondTheEndOfAFileEndsTheWalk) {
    TempFile f;
    f.write_at(0, "0123456789");
    // The hole claims 100 bytes from offset 4, but the file has 10, so only 6 are reported and the
    // range at 200 is not reached.
    FileReader r(nullptr, f.fd(), 1024, false, FileMap{{0, 4, true}, {4, 100, false}, {200, 5, true}});
    EXPECT_EQ(read_all(r, 64), (std::vector<ReadPiece>{D("0123"), H(6)}));
    // The end is lasting: further reads keep giving size zero.
    EXPECT_EQ(r.read(64).size, 0u);
    EXPECT_EQ(r.read(64).size, 0u);
}

TEST(FileReader, ShortReadsAreNotTheEnd) {
    std::string content(1000, 'x');
    MemoryInput mem(content, 7);  // at most 7 bytes per read
    FileReader r(&mem, -1, 1 << 20, false);
    // At 7 bytes a time this takes at least 143 reads; taking the first short one for the end
    // would return 7 bytes.
    Chunk c = r.read(1000);
    EXPECT_EQ(c.size, 1000u);
    EXPECT_EQ(c.data_view(), content);
    EXPECT_EQ(r.read(10).size, 0u);
}

TEST(FileReader, ZeroDataComesAsAllocatedZeros) {
    // Zero detection works on whole pieces. The first 8 bytes are all zero and come as CH_ALLOC;
    // the next 8 hold one 'x', so they stay data, with their seven zeros included.
    std::string content = std::string(8, '\0') + "x" + std::string(7, '\0');
    MemoryInput mem(content);
    FileReader r(&mem, -1, 1024, false);
    EXPECT_EQ(read_all(r, 8), (std::vector<ReadPiece>{Z(8), D(std::string("x") + std::string(7, '\0'))}));
}

TEST(FileReader, SparseFileHolesAreFoundAndNotRead) {
    ASSERT_TRUE(has_seek_hole());
    const uint64_t MiB = 1 << 20;
    TempFile f;
    f.write_at(0, std::string(4096, 'A'));
    f.write_at(8 * MiB, std::string(4096, 'B'));
    f.truncate(16 * MiB);  // a hole at the end as well
    FileReader r(nullptr, f.fd(), 1 << 20, /*sparse=*/true);
    // The requested size is larger than the file, so it is the borders between data and holes that
    // split the pieces.
    std::vector<ReadPiece> got = read_all(r, 64 * MiB);
    // The file system reports holes in its own granularity; what matters:
    // data where data is, holes elsewhere, nothing lost, holes not read.
    uint64_t total = 0, hole = 0;
    std::string data_seen;
    for (const auto& p : got) {
        total += p.size;
        if (p.allocation == CH_HOLE) hole += p.size;
        else if (p.allocation == CH_DATA) data_seen += p.data;
    }
    EXPECT_EQ(total, 16 * MiB);
    // Two blocks of 4 KiB are data; the 1 MiB left over is room for a file system that rounds data
    // ranges up.
    EXPECT_GE(hole, 15 * MiB);
    EXPECT_NE(data_seen.find(std::string(4096, 'A')), std::string::npos);
    EXPECT_NE(data_seen.find(std::string(4096, 'B')), std::string::npos);
    EXPECT_LE(r.bytes_read(), MiB);
}

TEST(FileReader, WithoutSparseEverythingIsRead) {
    TempFile f;
    f.write_at(1 << 20, "tail");
    FileReader r(nullptr, f.fd(), 65536, /*sparse=*/false);
    std::vector<ReadPiece> got = read_all(r, 1 << 19);
    ASSERT_EQ(got.size(), 3u);
    // The first MiB was never written, yet it comes as allocated zeros and not as a hole, in two
    // pieces of 512 KiB.
    EXPECT_EQ(got[0], Z(1 << 19));
    EXPECT_EQ(got[1], Z(1 << 19));
    EXPECT_EQ(got[2], D("tail"));
    EXPECT_EQ(r.bytes_read(), (1u << 20) + 4);
}

TEST(FileReader, LowLevelReadsIntoTheCallersBuffer) {
    TempFile f;
    f.write_at(0, "hello");
    f.write_at(3 << 20, "world");
    FileReader r(nullptr, f.fd(), 2, true);
    std::string out;
    uint64_t holes = 0;
    uint8_t buf[3];
    while (!r.at_end()) {
        // Holes are asked for before each read; zero means that data comes next.
        if (uint64_t h = r.hole_ahead()) {
            r.skip_hole(h);
            holes += h;
            continue;
        }
        size_t n = r.read_data(buf, sizeof buf);
        out.append(reinterpret_cast<char*>(buf), n);
    }
    // Data blocks are file-system blocks: the rest of each is zeros.
    EXPECT_EQ(out.substr(0, 5), "hello");
    // Each byte is accounted for once, as data or as hole: 3145728 + 5 in total.
    EXPECT_EQ(out.size() + holes, (3u << 20) + 5);
    EXPECT_EQ(out.substr(out.size() - 5), "world");
    // At the end no hole lies ahead, so skipping even one byte is a logic error.
    EXPECT_THROW(r.skip_hole(1), std::logic_error);
}

TEST(FileReader, ReadErrorsPropagate) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    // Reading the write end of a pipe fails with EBADF.
    FileReader r(nullptr, fds[1], 1024, false);
    // The failure must arrive as an exception; a chunk of size zero would look like a normal end
    // of input.
    EXPECT_THROW(r.read(10), OSError);
    ::close(fds[1]);
}

TEST(FileReader, NeedsAnInput) {
    EXPECT_THROW(FileReader(nullptr, -1, 1024, false), std::invalid_argument);
}

TEST(IsAllZero, Cases) {
    std::string z(100, '\0');
    EXPECT_TRUE(is_all_zero(nullptr, 0));
    EXPECT_TRUE(is_all_zero(reinterpret_cast<const uint8_t*>(z.data()), z.size()));
    // First, second, middle and last byte, so a check that passes over the head or the tail is
    // noticed.
    for (size_t pos : {0, 1, 50, 99}) {
        std::string s = z;
        s[pos] = 1;
        EXPECT_FALSE(is_all_zero(reinterpret_cast<const uint8_t*>(s.data()), s.size())) << pos;
    }
}
