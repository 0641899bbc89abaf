/*
 * Checks files that are hashed while they are written or read. Writing gives a JSON record of
 * digests at close; reading with that record hashes the same bytes again, and close throws
 * FileIntegrityError if they differ. The hash also covers the file's name and its size, so a
 * renamed or shortened file fails too. Reading without a record, or with an unknown algorithm,
 * goes unchecked. The helpers write_checked and read_checked run one full pass each, and the tests
 * combine them with damaged data, bad records and early exits.
 */
#include "vesk/crypto/file_integrity.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/logger.h"

namespace fs = std::filesystem;
using namespace vesk;
using vesk::testsupport::LogCapture;
using vesk::testsupport::TempDir;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;

namespace {

// The low byte of i * 7 alone would repeat every 256 bytes. Adding i >> 8 shifts each such block
// by one, so neighbouring blocks differ and a misplaced one changes the data.
const std::string CONTENT = [] {
    std::string s;
    for (int i = 0; i < 200000; ++i) s.push_back(static_cast<char>(i * 7 + (i >> 8)));
    return s;
}();

std::string write_checked(const std::string& path, const std::string& data,
                          std::optional<std::string> filename = std::nullopt) {
    // The optional filename is the name that enters the hash in place of the path being written.
    IntegrityCheckedFile f(path, true, filename);
    // Uneven pieces, so buffering boundaries fall anywhere.
    for (size_t off = 0; off < data.size();) {
        // The pieces are 1, 2, 4, 8 and so on up to 65536 bytes, then 61071, and min cuts the last
        // one to the 7858 bytes that remain.
        size_t n = std::min<size_t>(data.size() - off, 1 + (off % 70001));
        f.write(std::string_view(data).substr(off, n));
        off += n;
    }
    // The record is taken after close, since closing hashes the final part with the total size.
    f.close();
    return *f.integrity_data();
}

// Reads everything in blocks and closes (the final check).
std::string read_checked(const std::string& path, const std::optional<std::string>& record,
                         std::optional<std::string> filename = std::nullopt) {
    IntegrityCheckedFile f(path, false, filename, record);
    std::string out, block;
    while (!(block = f.read(65536)).empty()) out += block;
    f.close();
    return out;
}

}  // namespace

TEST(FileIntegrity, RecordTextAndKnownDigest) {
    LogCapture logs;
    TempDir d;
    // The hash input is "%10d" of the name's length, the name, the bytes,
    // then the final part: "     final" length field, "final", the size.
    std::string record = write_checked(d / "data", "abc");
    XXH64FileHasher h;
    // Just the last path component is hashed, so the random directory does not matter: "data" has
    // 4 characters, written as nine spaces and a 4.
    h.update("         4data" "abc" "         5final" "3");
    EXPECT_EQ(record, "{\"algorithm\": \"XXH64\", \"digests\": {\"final\": \"" + h.hexdigest() + "\"}}");
    EXPECT_EQ(h.hexdigest().size(), 16u);
}

TEST(FileIntegrity, RoundTripVerifies) {
    LogCapture logs;
    TempDir d;
    // The empty file has a record as well, because its name and its size of 0 are still hashed.
    for (const std::string& data : {std::string(), std::string("x"), CONTENT}) {
        std::string record = write_checked(d / "f", data);
        EXPECT_EQ(read_file(d / "f"), data);
        EXPECT_EQ(read_checked(d / "f", record), data);
    }
    EXPECT_TRUE(logs.contains("Verified integrity of " + (d / "f")));
}

TEST(FileIntegrity, DamageIsDetected) {
    LogCapture logs;
    TempDir d;
    std::string record = write_checked(d / "f", CONTENT);
    std::string flipped = CONTENT;
    // One bit changes and the size stays the same, so the digest of the content has to catch it.
    flipped[12345] ^= 0x01;
    struct Case {
        const char* what;
        std::string name;  // where the damaged copy is read from
        std::string content;
    };
    const std::vector<Case> cases = {
        {"one flipped byte", "f", flipped},
        {"one byte appended", "f", CONTENT + "z"},
        {"one byte cut", "f", CONTENT.substr(0, CONTENT.size() - 1)},
        {"another name", "g", CONTENT},
    };
    // The cases run in order and overwrite "f". The last one has the right bytes under "g", which
    // is as long as "f", so the name's letters must count and not just its length.
    for (const auto& c : cases) {
        write_file(d / c.name, c.content);
        EXPECT_TRUE(testsupport::throws<FileIntegrityError>(
            [&] { read_checked(d / c.name, record); },
            [&](const FileIntegrityError& e) {
                EXPECT_EQ(e.exit_mcode(), 91) << c.what;
                EXPECT_EQ(e.get_message(), "File failed integrity check: " + (d / c.name)) << c.what;
            })) << c.what << ": no integrity error";
    }
}

TEST(FileIntegrity, HashedUnderFinalName) {
    LogCapture logs;
    TempDir d;
    std::string direct = write_checked(d / "files.abc", CONTENT);
    // The temporary file is hashed under its later name. With its own name in the hash, the record
    // would no longer match after the rename.
    std::string via_tmp = write_checked(d / "files.abc.tmp-123", CONTENT, d / "files.abc");
    EXPECT_EQ(direct, via_tmp);
    // The rename replaces the file written directly, so the read below sees the bytes that went
    // through the temporary path.
    fs::rename(d / "files.abc.tmp-123", d / "files.abc");
    EXPECT_EQ(read_checked(d / "files.abc", via_tmp), CONTENT);
}

TEST(FileIntegrity, ReadingOnlyPartFails) {
    LogCapture logs;
    TempDir d;
    std::string record = write_checked(d / "f", CONTENT);
    IntegrityCheckedFile f(d / "f", false, std::nullopt, record);
    EXPECT_EQ(f.read(CONTENT.size() / 2).size(), CONTENT.size() / 2);
    // Close fails because 100000 of the 200000 bytes were read: a reader that stops early must not
    // take the file as verified.
    EXPECT_THROW(f.close(), FileIntegrityError);
}

TEST(FileIntegrity, BadRecordsFailBeforeReading) {
    TempDir d;
    write_file(d / "f", CONTENT);
    // The last record is valid JSON up to its end but nested 100000 deep; it must give the same
    // error as the others and not exhaust the stack.
    const std::vector<std::string> records = {
        "not json",
        "",
        "[1, 2]",
        "{\"digests\": {\"final\": \"00\"}}",
        "{\"algorithm\": 5, \"digests\": {\"final\": \"00\"}}",
        "{\"algorithm\": \"XXH64\"}",
        "{\"algorithm\": \"XXH64\", \"digests\": []}",
        "{\"algorithm\": \"XXH64\", \"digests\": {}}",
        "{\"algorithm\": \"XXH64\", \"digests\": {\"other\": \"00\"}}",
        "{\"algorithm\": \"XXH64\", \"digests\": {\"final\": 17}}",
        std::string(100000, '['),
    };
    for (const auto& r : records) {
        // A new capture for each record keeps the message of an earlier one from satisfying the
        // check below.
        LogCapture logs;
        EXPECT_THROW(IntegrityCheckedFile(d / "f", false, std::nullopt, r), FileIntegrityError) << r.substr(0, 60);
        EXPECT_TRUE(logs.contains("Could not parse integrity data for " + (d / "f") + ": ")) << r.substr(0, 60);
    }
    // Parsing comes first: a bad record fails even when the file is missing.
    EXPECT_THROW(IntegrityCheckedFile(d / "missing", false, std::nullopt, "{}"), FileIntegrityError);
}

TEST(FileIntegrity, UnknownAlgorithmReadsUnchecked) {
    LogCapture logs;
    TempDir d;
    write_file(d / "f", CONTENT);
    IntegrityCheckedFile f(d / "f", false, std::nullopt,
                           "{\"algorithm\": \"MD17\", \"digests\": {\"final\": \"00\"}}");
    // Since the file counts as unchecked, closing after 10 bytes does not throw, unlike a partial
    // read with a known algorithm.
    EXPECT_FALSE(f.checked());
    EXPECT_EQ(f.read(10).size(), 10u);
    EXPECT_NO_THROW(f.close());
    EXPECT_TRUE(logs.contains("Cannot verify integrity of " + (d / "f") + ": Unknown algorithm 'MD17'"));
}

TEST(FileIntegrity, NoRecordNeverRaises) {
    LogCapture logs;
    TempDir d;
    write_file(d / "f", "whatever it holds");
    IntegrityCheckedFile f(d / "f", false);
    EXPECT_EQ(f.read(4), "what");  // stopping early is fine without a record
    EXPECT_NO_THROW(f.close());
}

TEST(FileIntegrity, Sha512RecordsAreRead) {
    LogCapture logs;
    TempDir d;
    write_file(d / "f", "abc");
    SHA512FileHasher h;
    // The record names the algorithm to read with; the layout of the hashed text is the same as
    // for XXH64.
    h.update("         1f" "abc" "         5final" "3");
    std::string record = "{\"algorithm\": \"SHA512\", \"digests\": {\"final\": \"" + h.hexdigest() + "\"}}";
    EXPECT_EQ(h.hexdigest().size(), 128u);
    EXPECT_EQ(read_checked(d / "f", record), "abc");
    write_file(d / "f", "abd");
    EXPECT_THROW(read_checked(d / "f", record), FileIntegrityError);
}

TEST(FileIntegrity, ErrorInsideScopeLeavesNoRecord) {
    LogCapture logs;
    TempDir d;
    std::optional<std::string> record;
    // The file is destroyed while the exception passes through. A destructor that threw at that
    // point would end the process through std::terminate, so the failed check has to stay silent
    // here.
    try {
        IntegrityCheckedFile f(d / "f", true);
        f.write("partial");
        throw std::runtime_error("caller failed");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "caller failed");  // not replaced by an integrity error
    }
    // A failing read inside a checked scope: the caller's error stands too.
    std::string good = write_checked(d / "g", CONTENT);
    try {
        IntegrityCheckedFile f(d / "g", false, std::nullopt, good);
        f.read(10);
        throw std::runtime_error("reader gave up");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "reader gave up");
    }
}

TEST(FileIntegrity, ExtraPartsAreCheckedInOrder) {
    LogCapture logs;
    TempDir d;
    std::string record;
    {
        IntegrityCheckedFile f(d / "f", true);
        f.write("header");
        // A part's digest covers the bytes handled so far, so the reader must call hash_part at
        // the same position, here after 6 bytes.
        f.hash_part("header");
        f.write("body");
        f.close();
        record = *f.integrity_data();
    }
    // The record lists the parts in the order they were hashed.
    EXPECT_LT(record.find("\"header\": "), record.find("\"final\": "));

    IntegrityCheckedFile f(d / "f", false, std::nullopt, record);
    EXPECT_EQ(f.read(6), "header");
    f.hash_part("header");
    EXPECT_EQ(f.read(), "body");
    EXPECT_NO_THROW(f.close());

    IntegrityCheckedFile g(d / "f", false, std::nullopt, record);
    EXPECT_EQ(g.read(5), "heade");
    // With 5 of the 6 header bytes read, the mismatch shows at the part itself, before the body is
    // read or the file closed.
    EXPECT_THROW(g.hash_part("header"), FileIntegrityError);
}

TEST(FileIntegrity, OpeningFailuresAreOSErrors) {
    TempDir d;
    // A file that cannot be opened is reported apart from a damaged one, so callers can tell the
    // two failures apart.
    EXPECT_THROW(IntegrityCheckedFile(d / "missing", false), OSError);
    EXPECT_THROW(IntegrityCheckedFile(d / "no/such/dir", true), OSError);
}
