/*
 * Exercises the segmented log of vesk::segmentlog from both sides: byte-exact fixture files are
 * read, iterated, recovered and compared with what the writer produces. Each test sets up a Repo,
 * a temporary directory with a LoggedIO over it, and either plants raw segment files through
 * put_segment or lets the log write its own. Segment contents are then flattened to text by dump
 * or segment_numbers, and failures to message text by error_of, so expectations are plain strings.
 * Offsets and lengths in those strings follow from the layout: 8 bytes of magic, then entries
 * whose header takes 49, 41 or 9 bytes depending on the tag.
 */
#include "vesk/segmentlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>

#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/helpers/clock.h"
#include "vesk/logsetup.h"
#include "vesk/repoobj.h"

using namespace vesk::segmentlog;
using vesk::FakeClock;
using vesk::ScopedClock;
using vesk::testsupport::LogCapture;
using vesk::testsupport::read_file;
using vesk::testsupport::TempDir;
using vesk::testsupport::write_file;
namespace fs = std::filesystem;

namespace {

const std::string FIXTURES = std::string(VESK_TEST_DATA) + "/legacy";

// Builds a 32-byte key of consecutive byte values, so key_range(0x41) runs from 0x41 to 0x60.
// Since the first byte is the argument itself, keys built from different arguments can be told
// apart by that byte, which is what dump prints: 1 for KEY_A, 65 for KEY_B.
std::string key_range(int first) {
    std::string k(32, '\0');
    for (int i = 0; i < 32; ++i) k[i] = static_cast<char>(first + i);
    return k;
}
const std::string KEY_A = key_range(0x01), KEY_B = key_range(0x41), KEY_C(32, '\x5a');
const std::string MANIFEST_ID(32, '\0');

// A value shaped as a stored object: header, metadata, data.
std::string stored_object(std::string_view meta, std::string_view data) {
    // The packed header takes 24 bytes: two 32-bit sizes and two 64-bit hashes, with the metadata
    // size first. Expectations such as "got 89 bytes" or a value length of 24 depend on this size.
    vesk::ObjHeader h{static_cast<uint32_t>(meta.size()), static_cast<uint32_t>(data.size()), vesk::xxh64(meta),
                      vesk::xxh64(data)};
    return h.packb() + std::string(meta) + std::string(data);
}
// This value is 99 bytes long: 24 of header, 16 of metadata and 59 of data. Changing either text
// shifts the offsets and lengths expected throughout the tests and breaks the match with the
// fixture files.
const std::string OBJECT_A =
    stored_object("meta of object a", "the data part of object a, which reading without data skips");
const std::string VALUE_B = stored_object("", "a value of key b without metadata");
// Just the 24-byte header with both sizes zero, which is different from an empty value: reading it
// without data succeeds, while an empty value has no header to read.
const std::string EMPTY_OBJECT = stored_object("", "");
const std::string MANIFEST_VALUE = stored_object("manifest meta", "the manifest");

// EXPECT is used because the fatal ASSERT macros need a function returning void. A missing file
// therefore marks the test as failed but still returns an empty string, and a later substr past
// its end throws.
std::string fixture(const std::string& name) {
    std::string bytes = read_file(FIXTURES + "/segments/" + name);
    EXPECT_FALSE(bytes.empty()) << "missing fixture " << name;
    return bytes;
}

// A repository directory with its "data" directory.
struct Repo {
    // Members are destroyed in reverse order of declaration, so io is destroyed before the
    // directory it works in. Keep dir declared first.
    TempDir dir{"segments"};
    explicit Repo(uint32_t per_dir = 1000, uint64_t limit = 1 << 20) : per_dir(per_dir) {
        vesk::setup_logging();
        fs::create_directories(dir / "data");
        io = std::make_unique<LoggedIO>(dir.path(), limit, per_dir);
    }
    uint32_t per_dir;
    std::unique_ptr<LoggedIO> io;
    std::string file(uint64_t segment) const { return io->segment_filename(segment); }
    // Writes the bytes straight to the path the log computes, bypassing the writer, so a test can
    // plant damaged or truncated segments and pick their numbers freely.
    void put_segment(uint64_t segment, std::string_view bytes) const { write_file(file(segment), bytes); }
};

// The entries of a segment as text, one per line: "TAG KEY-BYTE0 OFFSET LENGTH VALUE|-".
std::string dump(LoggedIO& io, uint64_t segment, bool read_data) {
    std::string out;
    auto entries = io.iter_objects(segment, read_data);
    while (auto e = entries.next()) {
        // A dash stands for a missing key, as with COMMIT, or for an entry without a value. LENGTH
        // comes from the entry while VALUE is the number of bytes really returned, so the two
        // differ when data is skipped: "3 1 8 99 40" is a 99-byte value of which the 24-byte
        // header and 16 bytes of metadata were returned.
        out += std::to_string(e->tag) + " " + (e->key.empty() ? "-" : std::to_string(uint8_t(e->key[0]))) + " " +
               std::to_string(e->offset) + " " + std::to_string(e->length) + " " +
               (e->value ? std::to_string(e->value->size()) : "-") + "\n";
    }
    return out;
}

// The text of an integrity error without the class's "Data integrity error: ".
template <class F>
std::string error_of(F&& f) {
    std::string text = vesk::testsupport::error_of(std::forward<F>(f));
    const std::string_view prefix = "Data integrity error: ";
    // Text without the prefix passes through unchanged, which keeps the "no error" that the helper
    // gives for a call that did not throw.
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// Walks the whole segment and discards the dump, so the result is the message of the first entry
// that fails, or "no error" when the end is reached.
std::string iterate_error(LoggedIO& io, uint64_t segment, bool read_data) {
    return error_of([&] { dump(io, segment, read_data); });
}

// Takes the iterator by value and drains it. Each number is followed by a space, the last one too,
// so expected strings end in a space unless they are empty.
std::string segment_numbers(SegmentFiles files) {
    std::string out;
    while (auto f = files.next()) out += std::to_string(f->first) + " ";
    return out;
}

}  // namespace

TEST(SegmentLogFormat, HeaderSizesCommitAndEntryHash) {
    EXPECT_EQ(header_size(TAG_PUT2), 49u);
    EXPECT_EQ(header_size(TAG_PUT), 41u);
    EXPECT_EQ(header_size(TAG_DELETE), 41u);
    EXPECT_EQ(header_size(TAG_COMMIT), 9u);
    for (int tag : {4, 15, 16, -1}) EXPECT_THROW(header_size(tag), vesk::ValueError) << tag;
    EXPECT_EQ(fixture("commit-only.seg"), std::string(MAGIC) + std::string(COMMIT_ENTRY));
    // The parts are hashed as one stream, so where the input is split, or an empty part among
    // them, makes no difference. With no parts at all the result is XXH64 of empty input with seed
    // 0.
    EXPECT_EQ(entry_hash({"ab", "", "c"}), vesk::xxh64("abc"));
    EXPECT_EQ(entry_hash({}), 0xEF46DB3751D8E999ULL);
}

TEST(SegmentLogFixtures, GeneratorReproducesTheCheckedInFiles) {
    TempDir out("fixtures");
    const std::string cmd = "python3 '" + FIXTURES + "/make_fixtures.py' '" + out.path() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    size_t compared = 0;
    // The two loops compare both directions: this one finds checked-in files that the generator no
    // longer writes or writes differently, the next one finds generated files that were not
    // checked in.
    for (const auto& e : fs::recursive_directory_iterator(FIXTURES)) {
        if (!e.is_regular_file() || e.path().filename() == "make_fixtures.py") continue;
        const std::string rel = fs::relative(e.path(), FIXTURES).string();
        SCOPED_TRACE(rel);
        EXPECT_EQ(read_file(out / rel), read_file(e.path().string()));
        ++compared;
    }
    for (const auto& e : fs::recursive_directory_iterator(out.path())) {
        if (e.is_regular_file()) {
            EXPECT_TRUE(fs::exists(FIXTURES + "/" + fs::relative(e.path(), out.path()).string()));
        }
    }
    // Guards against passing on an empty or misplaced fixture directory, where the loops would
    // have nothing to compare. The tests here use 11 segment files: four good and seven bad.
    EXPECT_GE(compared, 11u);
}

TEST(SegmentLogFixtures, GoodSegmentsReadBack) {
    // The offsets can be checked by adding entry sizes. In put2-delete.seg the first PUT2 spans 49
    // + 99 bytes from 8 to 156, the DELETE 41 bytes to 197, the next PUT2 49 + 24 bytes to 270,
    // where the COMMIT starts. Without data, a PUT2 still yields its object header and metadata,
    // but the older PUT yields no value.
    struct Case {
        const char* name;
        std::string with_data, without_data;
        bool committed;
    } cases[] = {
        {"commit-only.seg", "2 - 8 0 -\n", "2 - 8 0 -\n", true},
        {"put2-delete.seg", "3 1 8 99 99\n1 65 156 0 -\n3 90 197 24 24\n2 - 270 0 -\n",
         "3 1 8 99 40\n1 65 156 0 -\n3 90 197 24 24\n2 - 270 0 -\n", true},
        {"manifest.seg", "3 0 8 49 49\n1 1 106 0 -\n2 - 147 0 -\n", "3 0 8 49 37\n1 1 106 0 -\n2 - 147 0 -\n", true},
        {"legacy-put.seg", "0 1 8 31 31\n3 65 80 57 57\n2 - 186 0 -\n", "0 1 8 31 -\n3 65 80 57 24\n2 - 186 0 -\n",
         true},
    };
    Repo repo;
    // Each fixture gets the next segment number, and the single reads after the loop rely on that:
    // 1 is put2-delete.seg, 2 is manifest.seg and 3 is legacy-put.seg. Reordering the table means
    // renumbering those reads.
    uint64_t segment = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        repo.put_segment(segment, fixture(c.name));
        EXPECT_EQ(dump(*repo.io, segment, true), c.with_data);
        EXPECT_EQ(dump(*repo.io, segment, false), c.without_data);
        EXPECT_EQ(repo.io->is_committed_segment(segment), c.committed);
        ++segment;
    }
    // Single reads, with and without data.
    EXPECT_EQ(repo.io->read(1, 8, KEY_A), OBJECT_A);
    EXPECT_EQ(repo.io->read(1, 8, KEY_A, false), OBJECT_A.substr(0, 24 + 16));
    EXPECT_EQ(repo.io->read(2, 8, MANIFEST_ID), MANIFEST_VALUE);
    EXPECT_EQ(repo.io->read(3, 8, KEY_A), "a value of the older entry kind");
    EXPECT_EQ(repo.io->read(3, 8, KEY_A, false), std::nullopt);
    EXPECT_EQ(repo.io->read(3, 80, KEY_B), VALUE_B);
    EXPECT_EQ(error_of([&] { repo.io->read(1, 8, KEY_B); }),
              "Invalid segment entry header, is not for wanted id [segment 1, offset 8]");
    EXPECT_EQ(error_of([&] { repo.io->read(1, 156, KEY_B); }),
              "Invalid segment entry header, did not get acceptable tag [segment 1, offset 156]");
    EXPECT_EQ(repo.io->get_segments_transaction_id(), 3u);
}

TEST(SegmentLogFixtures, BadSegmentsFailWithTheirMessage) {
    // Damage inside a value shows up only when the data is read, since skipping it leaves the hash
    // unverified; damage to the header or key is caught either way. A value cut short fails in
    // both modes with different counts: reading wants all 99 bytes and finds 89, while skipping
    // has consumed 40 and wants 59 more but finds 49. The size 20971529 is a 49-byte PUT2 header
    // plus 20971480 bytes, one more than the largest value allowed.
    struct Case {
        const char* name;
        std::string with_data, without_data;
    } cases[] = {
        {"bad-value-byte.seg", "Segment entry hash mismatch [segment 0, offset 8]", "no error"},
        {"bad-key-byte.seg", "Segment entry header checksum mismatch [segment 0, offset 8]",
         "Segment entry header checksum mismatch [segment 0, offset 8]"},
        {"bad-cut-header.seg",
         "Invalid segment entry header [segment 0, offset 156]: short read, expected 9 bytes, got 5",
         "Invalid segment entry header [segment 0, offset 156]: short read, expected 9 bytes, got 5"},
        {"bad-cut-value.seg", "Segment entry data short read [segment 0, offset 8]: expected 99, got 89 bytes",
         "Segment entry data short seek [segment 0, offset 8]: expected 59, got 49 bytes"},
        {"bad-size-too-big.seg", "Invalid segment entry size 20971529 - too big [segment 0, offset 8]",
         "Invalid segment entry size 20971529 - too big [segment 0, offset 8]"},
        {"bad-tag-4.seg", "Invalid segment entry header, did not get a known tag [segment 0, offset 156]",
         "Invalid segment entry header, did not get a known tag [segment 0, offset 156]"},
        {"bad-middle-entry.seg", "Segment entry hash mismatch [segment 0, offset 156]", "no error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Repo for each case keeps segment files and cached read handles of one fixture from
        // reaching the next.
        Repo repo;
        repo.put_segment(0, fixture(c.name));
        EXPECT_EQ(iterate_error(*repo.io, 0, true), c.with_data);
        EXPECT_EQ(iterate_error(*repo.io, 0, false), c.without_data);
        // This must be false even for the fixtures that iterate without error when data is
        // skipped, so a damaged value is enough to make a segment uncommitted.
        EXPECT_FALSE(repo.io->is_committed_segment(0));
        // Compares two booleans: the read must report the oversized entry for that one fixture and
        // must not report it for the others. Some of the others read without error here, because
        // their damage lies behind the first entry.
        EXPECT_EQ(error_of([&] { repo.io->read(0, 8, KEY_A); }).find("Invalid segment entry size 20971529") == 0,
                  std::string(c.name) == "bad-size-too-big.seg");
    }
}

TEST(SegmentLogFixtures, RecoveryKeepsTheEntriesAroundTheDamage) {
    const std::string magic(MAGIC), commit(COMMIT_ENTRY);
    const std::string good = fixture("put2-delete.seg");
    // The expected entries are cut out of fixtures by offset: 148 bytes is a PUT2 with the 99-byte
    // OBJECT_A, 106 bytes a PUT2 with the 57-byte VALUE_B, and 41 bytes a DELETE.
    const std::string put_a = good.substr(8, 148);
    const std::string put_b = fixture("legacy-put.seg").substr(80, 106);
    const std::string del_c = fixture("bad-middle-entry.seg").substr(262, 41);
    // Recovery copies intact entries byte for byte and drops damaged ones, carrying on behind the
    // damage where it finds valid entries again. It adds no COMMIT of its own: bad-cut-header.seg
    // ends up as the magic and one PUT2. An undamaged segment comes out identical.
    struct Case {
        const char* name;
        std::string recovered;
    } cases[] = {
        {"bad-middle-entry.seg", magic + put_a + del_c + commit},
        {"bad-value-byte.seg", magic + put_b + commit},
        {"bad-key-byte.seg", magic + put_b + commit},
        {"bad-cut-header.seg", magic + put_a},
        {"bad-cut-value.seg", magic},
        {"bad-size-too-big.seg", magic},
        {"bad-tag-4.seg", magic + put_a + commit},
        {"put2-delete.seg", good},
        {"commit-only.seg", magic + commit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo;
        repo.put_segment(0, fixture(c.name));
        LogCapture logs;
        repo.io->recover_segment(0, repo.file(0));
        EXPECT_EQ(read_file(repo.file(0)), c.recovered);
        EXPECT_TRUE(logs.has_line("Attempting to recover " + repo.file(0))) << logs.all();
        EXPECT_EQ(iterate_error(*repo.io, 0, true), "no error");
        // Nothing but the segment is left in its directory.
        EXPECT_EQ(std::distance(fs::directory_iterator(repo.dir / "data/0"), fs::directory_iterator{}), 1);
    }
    // Files too short to hold an entry, and one of the magic alone, become the magic.
    for (std::string bytes : {std::string(), std::string("VESK"), magic, magic + "12345678"}) {
        Repo repo;
        repo.put_segment(0, bytes);
        repo.io->recover_segment(0, repo.file(0));
        EXPECT_EQ(read_file(repo.file(0)), magic);
    }
}

TEST(SegmentLogFixtures, WriterReproducesTheGoodSegments) {
    Repo repo;
    LoggedIO& io = *repo.io;
    EXPECT_EQ(io.write_commit(), 0u);
    // read_file goes to the file directly and not through the log, so the comparison also shows
    // that a commit leaves the complete segment on disk.
    EXPECT_EQ(read_file(repo.file(0)), fixture("commit-only.seg"));

    EXPECT_EQ(io.write_put(KEY_A, OBJECT_A), std::make_pair(uint64_t{1}, uint64_t{8}));
    // The second number returned for a delete is the length of the entry, 41, and not its offset,
    // which is 156 here. A put returns its offset.
    EXPECT_EQ(io.write_delete(KEY_B), std::make_pair(uint64_t{1}, uint64_t{41}));
    EXPECT_EQ(io.write_put(KEY_C, EMPTY_OBJECT), std::make_pair(uint64_t{1}, uint64_t{197}));
    EXPECT_EQ(io.write_commit(true), 1u);
    EXPECT_EQ(read_file(repo.file(1)), fixture("put2-delete.seg"));

    // The manifest id forces segment 2, although the commit before it was an intermediate one and
    // segment 1 is far below the size limit.
    EXPECT_EQ(io.write_put(MANIFEST_ID, MANIFEST_VALUE), std::make_pair(uint64_t{2}, uint64_t{8}));
    io.write_delete(KEY_A);
    EXPECT_EQ(io.write_commit(true), 2u);
    EXPECT_EQ(read_file(repo.file(2)), fixture("manifest.seg"));
    EXPECT_EQ(io.get_segments_transaction_id(), 2u);
}

// The edge cases of the segment format and writer, each with its own checks.
TEST(SegmentLogEdgeCases, Table) {
    struct Case {
        const char* name;
        std::function<void(Repo&)> run;
    };
    const std::string magic(MAGIC), commit(COMMIT_ENTRY);
    const Case cases[] = {
        {"magic only: no entries, not committed, recovered as itself",
         [&](Repo& r) {
             r.put_segment(0, magic);
             EXPECT_EQ(dump(*r.io, 0, true), "");
             EXPECT_FALSE(r.io->is_committed_segment(0));
             r.io->recover_segment(0, r.file(0));
             EXPECT_EQ(read_file(r.file(0)), magic);
         }},
        {"a wrong magic",
         [&](Repo& r) {
             r.put_segment(0, "VESK_SEX" + commit);
             EXPECT_EQ(iterate_error(*r.io, 0, true), "Invalid segment magic [segment 0, offset 0]");
         }},
        {"largest value written and read back, one byte more refused",
         [&](Repo& r) {
             // The 24-byte object header counts toward the limit, so the filler is 24 bytes
             // shorter to make the value exactly MAX_DATA_SIZE long. The value is also larger than
             // the Repo's segment limit of 1 << 20, which does not stop it from being the first
             // entry of a segment.
             const std::string big = stored_object("", std::string(vesk::MAX_DATA_SIZE - 24, 'v'));
             EXPECT_EQ(error_of([&] { r.io->write_put(KEY_A, big + "v"); }),
                       "More than allowed put data [20971480 > 20971479]");
             EXPECT_EQ(r.io->offset(), 0u);  // nothing written, no segment opened
             auto [seg, off] = r.io->write_put(KEY_A, big);
             EXPECT_EQ(r.io->read(seg, off, KEY_A), big);
             r.io->write_commit();
             // One entry is expected and no COMMIT, because the final commit went into a segment
             // of its own.
             EXPECT_EQ(dump(*r.io, 0, false), "3 1 8 20971479 24\n");
         }},
        {"manifest id always starts a new segment",
         [&](Repo& r) {
             r.io->write_put(KEY_A, "x");
             EXPECT_EQ(r.io->write_put(MANIFEST_ID, "m").first, 1u);
             // This put joins segment 1 behind the manifest. Had it opened a new segment, the
             // manifest delete would land in 3 and not in 2.
             r.io->write_put(KEY_B, "y");
             EXPECT_EQ(r.io->write_delete(MANIFEST_ID).first, 2u);
             EXPECT_EQ(r.io->segment(), 2u);
         }},
        {"PUT2 COMMIT PUT2 COMMIT is not committed; COMMIT COMMIT is",
         [&](Repo& r) {
             const std::string p = fixture("put2-delete.seg").substr(8, 148);
             // A COMMIT followed by anything other than another COMMIT disqualifies the segment,
             // even if it also ends in a COMMIT. This is why adding segment 3 with the same
             // pattern leaves the transaction id at 2.
             r.put_segment(0, magic + p + commit + p + commit);
             r.put_segment(1, magic + commit + commit);
             r.put_segment(2, magic + p + commit + commit);
             EXPECT_FALSE(r.io->is_committed_segment(0));
             EXPECT_TRUE(r.io->is_committed_segment(1));
             EXPECT_TRUE(r.io->is_committed_segment(2));
             EXPECT_EQ(r.io->get_segments_transaction_id(), 2u);
             r.put_segment(3, magic + p + commit + p + commit);
             EXPECT_EQ(r.io->get_segments_transaction_id(), 2u);
         }},
        {"segments_per_dir 1000: the first write of segment 2000 makes data/2",
         [&](Repo& r) {
             // Choosing a segment number creates nothing on disk; the directory, 2000 / 1000 = 2,
             // appears with the first write.
             r.io->set_segment(2000);
             EXPECT_FALSE(fs::exists(r.dir / "data/2"));
             r.io->write_put(KEY_A, "x");
             EXPECT_TRUE(fs::exists(r.dir / "data/2/2000"));
             // A directory removed under a later segment of its range is made again.
             r.io->write_commit();
             // Removes everything after segment 1999, which empties data/2 so that
             // clear_empty_dirs can delete it.
             r.io->cleanup(1999);
             r.io->clear_empty_dirs();
             EXPECT_FALSE(fs::exists(r.dir / "data/2"));
             r.io->set_segment(2005);
             r.io->write_commit();
             EXPECT_TRUE(fs::exists(r.dir / "data/2/2005"));
         }},
        {"entries shorter than their own header, and metadata beyond the entry",
         [&](Repo& r) {
             // A DELETE of size 20 and a PUT2 of size 45 with valid checksums.
             auto entry = [](uint32_t size, uint8_t tag, std::string_view body) {
                 std::string e(9, '\0');
                 for (int i = 0; i < 4; ++i) e[4 + i] = static_cast<char>(size >> (8 * i));
                 e[8] = static_cast<char>(tag);
                 e += body;
                 uLong c = crc32(0, reinterpret_cast<const Bytef*>(e.data() + 4), static_cast<uInt>(e.size() - 4));
                 for (int i = 0; i < 4; ++i) e[i] = static_cast<char>(c >> (8 * i));
                 return e;
             };
             r.put_segment(0, magic + entry(20, TAG_DELETE, std::string(11, 'k')) + commit);
             EXPECT_EQ(iterate_error(*r.io, 0, true), "Invalid segment entry size 20 - too small [segment 0, offset 8]");
             r.put_segment(1, magic + entry(45, TAG_PUT2, std::string(36, 'k')) + commit);
             EXPECT_EQ(iterate_error(*r.io, 1, false), "Invalid segment entry size 45 - too small [segment 1, offset 8]");
             // A stored object whose metadata length points past the entry.
             r.io->set_segment(2);
             std::string obj = EMPTY_OBJECT + "data";
             // Overwrites the lowest byte of the metadata size, making it claim 100 bytes where 28
             // - 24 = 4 remain in the value. The full read further down still succeeds because it
             // returns the value without interpreting the object header.
             obj[0] = 100;
             auto [seg, off] = r.io->write_put(KEY_A, obj);
             r.io->write_put(KEY_B, OBJECT_A);  // what would be read if the length were believed
             r.io->close_segment();
             EXPECT_EQ(error_of([&, seg = seg, off = off] { r.io->read(seg, off, KEY_A, false); }),
                       "Segment entry meta short read [segment 2, offset 8]: expected 100, got 4 bytes");
             EXPECT_EQ(r.io->read(seg, off, KEY_A), obj);
             // An empty value has no object header to return.
             auto [seg2, off2] = r.io->write_put(KEY_C, "");
             EXPECT_EQ(error_of([&, seg2 = seg2, off2 = off2] { r.io->read(seg2, off2, KEY_C, false); }),
                       "Segment entry meta length short read [segment 3, offset 8]: expected 24, got 0 bytes");
         }},
        {"writes over the limit start a new segment, or raise SegmentFull",
         [&](Repo& r) {
             // A second log over the same directory with a limit of 100 bytes. The first put ends
             // at 8 + 49 + 60 = 117 and is still accepted, since the limit does not refuse the
             // first entry of a segment.
             LoggedIO io(r.dir.path(), 100, 1000);
             EXPECT_EQ(io.write_put(KEY_A, std::string(60, 'a')).first, 0u);  // offset 117 now
             EXPECT_THROW(io.write_put(KEY_B, "b", true), SegmentFull);
             EXPECT_THROW(io.write_delete(KEY_B, true), SegmentFull);
             // A refused write leaves the log in the same segment; the plain put that follows is
             // the one that moves on to segment 1.
             EXPECT_EQ(io.segment(), 0u);
             EXPECT_EQ(io.write_put(KEY_B, "b").first, 1u);
             // An intermediate commit goes into the open segment, a final one alone.
             EXPECT_EQ(io.write_commit(true), 1u);
             EXPECT_EQ(io.write_commit(), 2u);
             EXPECT_EQ(read_file(io.segment_filename(2)), magic + commit);
             EXPECT_EQ(io.write_commit(true), 3u);  // opens a segment when none is open
             io.close();
             EXPECT_THROW(io.write_commit(), vesk::ProgrammingError);
         }},
        {"reads see what the open segment holds so far",
         [&](Repo& r) {
             auto [seg, off] = r.io->write_put(KEY_A, OBJECT_A);
             EXPECT_EQ(r.io->read(seg, off, KEY_A), OBJECT_A);
             r.io->write_delete(KEY_B);
             // The DELETE at 8 + 49 + 99 = 156 is visible although no commit has been written and
             // the segment is still open.
             EXPECT_EQ(dump(*r.io, seg, true), "3 1 8 99 99\n1 65 156 0 -\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo;
        c.run(repo);
    }
}

TEST(SegmentLogFiles, IterationCleanupAndDeletion) {
    // With 10 segments per directory, 0, 3 and 9 belong to data/0, 10 to data/1, 25 to data/2 and
    // 31 to data/3.
    Repo repo(10);
    LoggedIO& io = *repo.io;
    for (uint64_t s : {0, 3, 9, 10, 25, 31}) repo.put_segment(s, "VESK_SEG");
    write_file(repo.dir / "data/1/011", "VESK_SEG");          // leading zero: no segment
    write_file(repo.dir / "data/1/12.tmp", "VESK_SEG");       // not a number
    write_file(repo.dir / "data/1/14", "");                   // empty: absent
    write_file(repo.dir / "data/3/99999999999", "VESK_SEG");  // beyond 32 bits
    write_file(repo.dir / "data/x/7", "VESK_SEG");            // directory not a number
    fs::create_directories(repo.dir / "data/1/15");           // a directory, not a file
    EXPECT_EQ(segment_numbers(io.segment_iterator()), "0 3 9 10 25 31 ");
    EXPECT_EQ(io.count_segment_files(), 6u);
    EXPECT_EQ(segment_numbers(io.segment_iterator(std::nullopt, std::nullopt, true)), "31 25 10 9 3 0 ");
    // Both bounds are inclusive. In reverse the start is the higher number, so the same range is
    // asked for as 25, 3.
    EXPECT_EQ(segment_numbers(io.segment_iterator(3, 25)), "3 9 10 25 ");
    EXPECT_EQ(segment_numbers(io.segment_iterator(25, 3, true)), "25 10 9 3 ");
    EXPECT_EQ(io.get_latest_segment(), 31u);
    EXPECT_FALSE(io.segment_exists(14));
    EXPECT_TRUE(io.segment_exists(10));
    EXPECT_EQ(io.segment_size(10), 8u);
    // These segments hold the magic alone, so none counts as committed and there is no transaction
    // id.
    EXPECT_EQ(io.get_segments_transaction_id(), std::nullopt);

    repo.put_segment(9, "VESK_SEG" + std::string(COMMIT_ENTRY));
    EXPECT_EQ(io.get_segments_transaction_id(), 9u);
    LogCapture logs;
    // Deletes 10, 25 and 31; the ignored names planted above do not add to the count of 3. The
    // next segment to write becomes 10, right after the one that was kept.
    io.cleanup(9);
    EXPECT_TRUE(logs.has_line("Cleaned up 3 uncommitted segment files (== everything after segment 9).")) << logs.all();
    EXPECT_EQ(segment_numbers(io.segment_iterator()), "0 3 9 ");
    EXPECT_EQ(io.segment(), 10u);
    // The empty leftover of an interrupted deletion does not block the number.
    write_file(repo.file(10), "");
    io.write_commit();
    EXPECT_EQ(io.get_segments_transaction_id(), 10u);
    io.delete_segment(10);
    io.delete_segment(10);  // already gone: fine
    io.clear_empty_dirs();
    EXPECT_TRUE(fs::exists(repo.dir / "data/0"));
    EXPECT_FALSE(fs::exists(repo.dir / "data/2"));
    // Without a segment to keep, everything goes and numbering starts again at 0.
    io.cleanup(std::nullopt);
    EXPECT_EQ(segment_numbers(io.segment_iterator()), "");
    EXPECT_EQ(io.count_segment_files(), 0u);
    EXPECT_EQ(io.segment(), 0u);
    EXPECT_EQ(io.get_latest_segment(), std::nullopt);
    EXPECT_THROW(LoggedIO(repo.dir.path(), 100, 0), vesk::ValueError);
}

// A listing owns its keys: compaction writes copies while it walks one, and
// every write and read reuses the buffer an iteration's views point into.
TEST(SegmentLogListing, ListedEntriesOutliveTheLogsBufferAndVerifyValuesOnlyWhenAsked) {
    Repo repo;
    LoggedIO& io = *repo.io;
    const auto [seg, put_offset] = io.write_put(KEY_A, OBJECT_A);
    io.write_delete(KEY_B);
    io.write_commit(true);
    // Formats the full key, unlike dump, so a key overwritten in any byte changes the text.
    auto line = [](uint8_t tag, std::string_view key, uint64_t offset, uint64_t length) {
        return std::to_string(tag) + " " + std::string(key) + " " + std::to_string(offset) + " " +
               std::to_string(length) + "\n";
    };
    std::string expected;
    // Each entry is turned into text before the next call to next(), while its views are still
    // valid.
    for (auto it = io.iter_objects(seg, false); auto e = it.next();)
        expected += line(e->tag, e->key, e->offset, e->length);
    const std::vector<ListedEntry> listed = io.list_entries(seg, true);
    // Makes the log reuse its buffer many times over. If the list held views and not copies, the
    // keys compared below would have changed by then.
    for (int i = 0; i < 50; ++i) io.write_put(key_range(0x60 + i % 8), VALUE_B);
    io.write_commit();
    ASSERT_EQ(io.read(seg, put_offset, KEY_A), OBJECT_A);
    std::string text;
    for (const ListedEntry& e : listed) text += line(e.tag, e.key, e.offset, e.length);
    EXPECT_EQ(text, expected);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed.at(0).key, KEY_A);
    EXPECT_EQ(listed.at(1).key, KEY_B);

    // A damaged value: only a listing that reads the values notices it.
    std::string bytes = read_file(repo.file(seg));
    // Flips a bit in the last byte of the value, at 8 + 49 + 99 - 1 = 155, directly before the
    // DELETE at 156. Header and key stay intact, so listing without values still succeeds.
    bytes[put_offset + PUT2_HEADER_SIZE + OBJECT_A.size() - 1] ^= 1;
    write_file(repo.file(seg), bytes);
    // A new log opens the changed file itself and does not depend on read handles that io has
    // cached.
    LoggedIO fresh(repo.dir.path(), 1 << 20, 1000);
    EXPECT_EQ(fresh.list_entries(seg, false).size(), listed.size());
    EXPECT_THROW(fresh.list_entries(seg, true), vesk::IntegrityError);
}

TEST(SegmentLogFiles, ReadHandlesAreCachedBoundedAndSwept) {
    FakeClock clock(0, 1000.0);
    // Declared before the Repo, so the fake clock is in place when the log is created and,
    // destruction running in reverse, until after it is gone.
    ScopedClock use(clock);
    Repo repo;
    LoggedIO& io = *repo.io;
    const std::string seg = fixture("put2-delete.seg");
    for (uint64_t s = 0; s < 100; ++s) repo.put_segment(s, seg);
    // Iterating one segment survives its handle's eviction in between.
    auto entries = io.iter_objects(0);
    ASSERT_TRUE(entries.next());
    for (uint64_t s = 1; s < 100; ++s) EXPECT_EQ(io.read(s, 8, KEY_A), OBJECT_A);
    // Iteration and reads touched 100 segments, but at most 90 handles are kept open, so older
    // ones were closed along the way.
    EXPECT_EQ(io.open_read_handles(), 90u);
    size_t rest = 0;
    while (entries.next()) ++rest;
    // put2-delete.seg holds four entries and the first was consumed before the other segments were
    // read. Getting the other three shows that the iteration resumes at the right offset.
    EXPECT_EQ(rest, 3u);
    // Idle handles go at the next sweep after 240 s.
    clock.advance(100);
    io.read(1, 8, KEY_A);
    clock.advance(200);
    io.read(2, 8, KEY_A);
    // Those last used 300 s ago are gone; 1 (200 s ago) stays, 2 is new.
    EXPECT_EQ(io.open_read_handles(), 2u);
    io.close();
    EXPECT_EQ(io.open_read_handles(), 0u);
}
