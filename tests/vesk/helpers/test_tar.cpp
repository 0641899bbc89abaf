// The tar reader and writer: members written and read back in both formats,
// the byte layout readers elsewhere rely on (checksums, blocking, pax record
// lengths, hdrcharset), the older header forms the reader accepts, and a
// table of hostile streams, each of which must end in an Error.
#include "vesk/helpers/tar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/outcome.h"
#include "vesk/helpers/errors.h"
#include "vesk/logsetup.h"

namespace vesk::tar {
namespace {

// Runs the whole writer protocol for each member: begin, content, end. The size in the member must
// equal the length of its content, or the writer throws. Pieces of 777 bytes do not line up with
// the blocks, so the writer has to carry its position across block edges.
std::string write_tar(TarFormat format, const std::vector<std::pair<TarMember, std::string>>& members) {
    std::string out;
    TarWriter w([&](std::string_view d) { out.append(d); }, format);
    for (const auto& [m, content] : members) {
        w.begin_member(m);
        // In small pieces, as the chunk pipeline hands them over.
        for (size_t pos = 0; pos < content.size(); pos += 777) w.write_data(std::string_view(content).substr(pos, 777));
        w.end_member();
    }
    // Closing comes before the return, so the string includes the end marker and the padding to a
    // full record.
    w.close();
    return out;
}

struct ReadMember {
    TarMember member;
    std::string content;
};

// Reads a whole stream through the reader's callback and collects each member with its content,
// drained before next() is called again. Errors of the reader pass through to the caller. The
// default piece of 1000 is no multiple of a block, so larger requests come back short and the
// reader must ask again.
std::vector<ReadMember> read_tar(const std::string& data, bool ignore_zeros = false, size_t piece = 1000,
                                 bool* missing_end = nullptr) {
    size_t pos = 0;
    TarReader r(
        [&](char* buf, size_t n) {
            // The smallest of the bytes asked for, the piece limit and what is left. At the end of
            // the data this is 0, which tells the reader that the input is over.
            size_t take = std::min({n, piece, data.size() - pos});
            std::memcpy(buf, data.data() + pos, take);
            pos += take;
            return take;
        },
        ignore_zeros);
    std::vector<ReadMember> out;
    while (auto m = r.next()) {
        ReadMember rm{*m, {}};
        char buf[300];
        while (size_t n = r.read_data(buf, sizeof buf)) rm.content.append(buf, n);
        out.push_back(std::move(rm));
    }
    // The flag is asked for only after next() has reported the end, when the reader knows how the
    // stream finished.
    if (missing_end) *missing_end = r.missing_end_marker();
    return out;
}

// A member with plausible owner and time, so that tests set only what they are about. A nonzero
// size obliges the caller to supply exactly that much content.
TarMember member(std::string name, char type = REGTYPE, int64_t size = 0) {
    TarMember m;
    m.name = std::move(name);
    m.type = type;
    m.size = size;
    m.mode = 0640;
    m.uid = 1000;
    m.gid = 100;
    m.uname = "user";
    m.gname = "users";
    m.mtime = 1700000000;
    return m;
}

// A raw ustar header with a valid checksum, for the reader's older forms.
std::string raw_header(const std::string& name, char type, int64_t size, std::string_view magic = "ustar\0" "00") {
    // Starting from zero bytes leaves the fields not set below empty, among them link name, prefix
    // and device numbers.
    std::string b(BLOCK_SIZE, '\0');
    // A name of 100 bytes fills the field with no NUL after it; a longer one is cut.
    std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(b.data() + 100, 8, "%07o", 0644);
    std::snprintf(b.data() + 108, 8, "%07o", 0);
    std::snprintf(b.data() + 116, 8, "%07o", 0);
    // Eleven octal digits and a NUL fill the 12 bytes, so a size of 5 becomes "00000000005". Sizes
    // from 8^11 on would lose their last digits.
    std::snprintf(b.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(b.data() + 136, 12, "%011o", 0);
    b[156] = type;
    std::memcpy(b.data() + 257, magic.data(), std::min<size_t>(magic.size(), 8));
    // The checksum is defined over the header with its own field filled with blanks, so this must
    // come after all other fields are set and before the sum.
    std::memset(b.data() + 148, ' ', 8);
    unsigned sum = 0;
    // Bytes count as unsigned: 0xff adds 255, where a signed char would subtract 1.
    for (unsigned char c : b) sum += c;
    // Writes six digits and a NUL and leaves the last blank of the field in place. The sum is at
    // most 512 times 255, which is 377000 in octal, so six digits suffice. Tests that alter a
    // header afterwards have to repeat this calculation.
    std::snprintf(b.data() + 148, 8, "%06o", sum);
    return b;
}

std::string padded(std::string content) {
    // The outer remainder matters for content that already fills its blocks: 5 bytes get 507
    // zeros, 512 bytes get none rather than a whole extra block.
    content.append((BLOCK_SIZE - content.size() % BLOCK_SIZE) % BLOCK_SIZE, '\0');
    return content;
}

// Two zero blocks mark the end of a tar stream.
const std::string END(2 * BLOCK_SIZE, '\0');

// The number in front counts the whole record: its own digits, the blank, key, equals sign, value
// and newline. For "a" and "b" that is 1 + 1 + 3 + 1 = 6.
TEST(TarPaxRecord, LengthCountsItsOwnDigits) {
    EXPECT_EQ(pax_record("a", "b"), "6 a=b\n");
    // Body of 9 bytes: one digit would make 10, which needs two.
    EXPECT_EQ(pax_record("ab", "cdef"), "11 ab=cdef\n");
    // The longest record with a two-digit length: 97 bytes besides the digits, and 97 + 2 = 99.
    EXPECT_EQ(pax_record("abc", std::string(91, 'x')).substr(0, 3), "99 ");
    EXPECT_EQ(pax_record("abc", std::string(91, 'x')).size(), 99u);
    // 98 bytes and two digits make 100, which has three: 101.
    EXPECT_EQ(pax_record("abc", std::string(92, 'x')).substr(0, 4), "101 ");
    EXPECT_EQ(pax_record("abc", std::string(92, 'x')).size(), 101u);
}

TEST(TarRoundTrip, MembersComeBackInBothFormats) {
    // The part after the slash has 120 bytes, more than the 100 of the name field, so splitting at
    // the slash into prefix and name cannot hold it and the writer needs an extended form.
    const std::string long_name = std::string(150, 'n') + "/" + std::string(120, 'm');
    // The bytes 0xe9 and 0xff are not valid UTF-8 here and must come back unchanged.
    const std::string non_utf8 = "dir/caf\xe9-\xff.txt";
    struct Case {
        TarMember m;
        std::string content;
    };
    std::vector<Case> cases;
    cases.push_back({member("plain.txt", REGTYPE, 5), "hello"});
    cases.push_back({member(std::string(100, 'x'), REGTYPE, 1), "1"});  // fills the name field exactly
    // The content takes five full blocks and 440 bytes of a sixth, so 72 bytes of padding have to
    // be written and skipped again.
    cases.push_back({member(long_name, REGTYPE, 3000), std::string(3000, 'z')});
    cases.push_back({member(non_utf8, REGTYPE, 0), ""});
    cases.push_back({member("d", DIRTYPE), ""});
    {
        TarMember l = member("link", SYMTYPE);
        // Twice the 100 bytes of the header's link field.
        l.linkname = std::string(200, 't');
        cases.push_back({l, ""});
    }
    {
        TarMember h = member("hard", LNKTYPE);
        h.linkname = long_name;
        cases.push_back({h, ""});
    }
    {
        TarMember dev = member("dev", CHRTYPE);
        dev.devmajor = 4;
        dev.devminor = 64;
        cases.push_back({dev, ""});
        // Beyond the 21 bits of the header's fields.
        TarMember wide = member("widedev", BLKTYPE);
        // Seven octal digits reach 2097151. Both numbers are beyond that but still fit the 32 bits
        // of the member's fields.
        wide.devmajor = 3000000;
        wide.devminor = 4000000000U;
        cases.push_back({wide, ""});
    }
    {
        TarMember big = member("bigids", REGTYPE, 0);
        big.uid = 4000000000LL;  // beyond 7 octal digits
        big.gid = 3000000000LL;
        // Longer than the 32 bytes of the header's user name field, which is where the two formats
        // differ below.
        big.uname = std::string(40, 'u');
        cases.push_back({big, ""});
    }
    for (TarFormat format : {TarFormat::Pax, TarFormat::Gnu}) {
        SCOPED_TRACE(format == TarFormat::Pax ? "pax" : "gnu");
        std::vector<std::pair<TarMember, std::string>> in;
        for (const auto& c : cases) in.emplace_back(c.m, c.content);
        const std::string tar = write_tar(format, in);
        // The writer pads its output to whole records, not just to whole blocks.
        EXPECT_EQ(tar.size() % RECORD_SIZE, 0u);
        auto back = read_tar(tar);
        // Has to stop the test on a mismatch, since the loop indexes both lists with the same i.
        ASSERT_EQ(back.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].m.name.substr(0, 40));
            const TarMember& a = cases[i].m;
            const TarMember& b = back[i].member;
            EXPECT_EQ(b.name, a.name);
            EXPECT_EQ(b.linkname, a.linkname);
            EXPECT_EQ(b.type, a.type);
            EXPECT_EQ(b.mode, a.mode);
            EXPECT_EQ(b.uid, a.uid);
            EXPECT_EQ(b.gid, a.gid);
            // GNU headers hold 32 bytes of a user name, pax records all.
            EXPECT_EQ(b.uname, format == TarFormat::Gnu ? a.uname.substr(0, 32) : a.uname);
            EXPECT_EQ(b.mtime, a.mtime);
            EXPECT_EQ(b.devmajor, a.devmajor);
            EXPECT_EQ(b.devminor, a.devminor);
            EXPECT_EQ(back[i].content, cases[i].content);
            if (format == TarFormat::Gnu) {
                // GNU format carries long names and large numbers without pax records, so none may
                // turn up on reading.
                EXPECT_TRUE(b.pax.empty());
            }
        }
    }
}

// The name is not UTF-8, so the writer must announce binary records, and it must do so before the
// records concerned.
TEST(TarWriter, PaxRecordsOfTheCallerAndHdrcharsetFirst) {
    TarMember m = member("caf\xe9", REGTYPE, 0);
    m.pax.emplace_back("mtime", "1700000000.5");
    m.pax.emplace_back("SCHILY.xattr.user.a", "\xff\xfe");
    const std::string tar = write_tar(TarFormat::Pax, {{m, ""}});
    // The extended header's content starts with the charset record.
    EXPECT_EQ(tar[156], 'x');
    // The extended header takes the first block, so its records start at the second. The record's
    // length is 17 for key, equals sign and value, 2 for blank and newline, and 2 for the digits.
    EXPECT_EQ(tar.substr(BLOCK_SIZE, 21), "21 hdrcharset=BINARY\n");
    auto back = read_tar(tar);
    ASSERT_EQ(back.size(), 1u);
    // A key that is absent gives a null pointer, so this check has to come before the dereference.
    ASSERT_NE(back[0].member.pax_value("SCHILY.xattr.user.a"), nullptr);
    EXPECT_EQ(*back[0].member.pax_value("SCHILY.xattr.user.a"), "\xff\xfe");
    // The record keeps the fraction of a second as text, which the whole seconds set in the member
    // do not have.
    EXPECT_EQ(*back[0].member.pax_value("mtime"), "1700000000.5");
    EXPECT_EQ(back[0].member.name, "caf\xe9");
}

TEST(TarWriter, ContentMustMatchTheSize) {
    std::string out;
    TarWriter w([&](std::string_view d) { out.append(d); }, TarFormat::Pax);
    w.begin_member(member("f", REGTYPE, 3));
    // A write that is refused counts for nothing: if any of these four bytes had been taken, the
    // two that follow would not fit into the size of 3.
    EXPECT_THROW(w.write_data("abcd"), ProgrammingError);
    w.write_data("ab");
    // One byte is still owed, so the member cannot be ended, and after that no other member can be
    // begun.
    EXPECT_THROW(w.end_member(), ProgrammingError);
    EXPECT_THROW(w.begin_member(member("g")), ProgrammingError);
}

TEST(TarWriter, ChecksumIsSixOctalDigitsNulSpace) {
    const std::string tar = write_tar(TarFormat::Gnu, {{member("a"), ""}});
    // The short name needs no extended header, so the first block is the member's own and the
    // offsets apply directly.
    EXPECT_EQ(tar[148 + 6], '\0');
    EXPECT_EQ(tar[148 + 7], ' ');
    // The length is given because the string contains a NUL, where a plain literal would end.
    EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8));
}

TEST(TarReader, OlderHeaderForms) {
    // v7: no magic, type "\0"; "7" is a regular file; a regular member
    // named with a trailing "/" is a directory; old GNU sparse member with
    // one extension block of its map, followed by a normal member.
    std::string sparse = raw_header("sparse", 'S', 512, std::string_view("ustar  \0", 8));
    sparse[482] = 1;  // one more map block follows
    // Fix the checksum after the change.
    std::memset(sparse.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : sparse) sum += c;
    std::snprintf(sparse.data() + 148, 8, "%06o", sum);
    // Every member starts where the one before it ends, so a wrong step shows up later in the
    // stream. If the map block were taken for the sparse member's content, the block of "s" would
    // be read as a header and "after" would not be found.
    const std::string stream = raw_header("v7file", '\0', 3, std::string_view("\0\0\0\0\0\0\0\0", 8)) +
                               padded("abc") + raw_header("contig", '7', 0) + raw_header("olddir/", '\0', 0) +
                               sparse + std::string(BLOCK_SIZE, '\0') /* map block */ + padded(std::string(512, 's')) +
                               raw_header("after", '0', 2) + padded("ok") + END;
    auto back = read_tar(stream);
    ASSERT_EQ(back.size(), 5u);
    EXPECT_EQ(back[0].member.type, REGTYPE);
    EXPECT_EQ(back[0].content, "abc");
    EXPECT_EQ(back[1].member.type, REGTYPE);
    EXPECT_EQ(back[2].member.type, DIRTYPE);
    EXPECT_TRUE(back[3].member.sparse);
    EXPECT_EQ(back[4].member.name, "after");
    EXPECT_EQ(back[4].content, "ok");
}

TEST(TarReader, PrefixFieldJoinsTheName) {
    std::string h = raw_header("name", '0', 0);
    // The prefix field starts at byte 345. The rest of it stays zero, which ends the text, and the
    // reader puts the slash between prefix and name.
    std::memcpy(h.data() + 345, "some/prefix", 11);
    // The header has changed, so its checksum is calculated again; with the old one the reader
    // would refuse it.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    auto back = read_tar(h + END);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].member.name, "some/prefix/name");
}

TEST(TarReader, ConcatenatedStreamsNeedIgnoreZeros) {
    const std::string one = write_tar(TarFormat::Pax, {{member("a", REGTYPE, 1), "1"}});
    const std::string two = write_tar(TarFormat::Pax, {{member("b", REGTYPE, 1), "2"}});
    // By default the first end marker ends the reading, and the second stream is ignored without
    // an error.
    EXPECT_EQ(read_tar(one + two).size(), 1u);
    // With ignore_zeros the reader passes over the marker and the record padding and goes on with
    // the next header.
    auto both = read_tar(one + two, true);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].content, "2");
}

TEST(TarReader, EndWithoutMarkerIsReported) {
    bool missing = false;
    // The stream stops exactly after a padded member. That is no error, unlike a stop inside a
    // header or content; the member is returned and only the flag tells of it.
    auto back = read_tar(raw_header("a", '0', 2) + padded("xy"), false, 1000, &missing);
    EXPECT_EQ(back.size(), 1u);
    EXPECT_TRUE(missing);
    read_tar(raw_header("a", '0', 2) + padded("xy") + END, false, 1000, &missing);
    EXPECT_FALSE(missing);
}

TEST(TarReader, HostileStreamsAreErrors) {
    // The intact stream from which several cases are derived by cutting it or changing single
    // bytes.
    const std::string good = raw_header("a", '0', 5) + padded("hello") + END;
    // Wraps records in an extended header followed by an ordinary member and the end marker, so
    // the records are the only thing wrong with the stream.
    auto pax_member = [](const std::string& records) {
        return raw_header("././@PaxHeader", 'x', static_cast<int64_t>(records.size())) + padded(records) +
               raw_header("a", '0', 0) + END;
    };
    std::string bad_sum = good;
    // The name byte grows by one while the stored checksum stays as it was.
    bad_sum[0] = 'b';
    std::string huge_base256 = raw_header("a", '0', 0);
    // A set high bit in the first byte marks the size as base-256 instead of octal. Eleven bytes
    // of 0xff then give 2^88 - 1, which no 64-bit size can hold.
    huge_base256[124] = static_cast<char>(0x80);
    std::memset(huge_base256.data() + 125, 0xff, 11);
    {
        // With a valid checksum the reader gets as far as the size field, which is what this case
        // is about. The octal case below does the same.
        std::memset(huge_base256.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : huge_base256) sum += c;
        std::snprintf(huge_base256.data() + 148, 8, "%06o", sum);
    }
    std::string bad_octal = raw_header("a", '0', 0);
    // The digit 9 does not exist in octal.
    bad_octal[124] = '9';
    {
        std::memset(bad_octal.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : bad_octal) sum += c;
        std::snprintf(bad_octal.data() + 148, 8, "%06o", sum);
    }
    struct Case {
        const char* what;
        std::string stream;
    };
    // Rows about a record's content state its true length, so the length is not what fails: "8
    // pathx" with its newline is 8 bytes and lacks only the equals sign. The two long names stay
    // under the limit one by one but together exceed it by 1024 bytes, so the limit has to cover
    // all that is gathered for one member. An extended header must also be followed by a member,
    // not by the end or by zeros.
    const std::vector<Case> cases = {
        {"header cut short", good.substr(0, 300)},
        {"content cut short", good.substr(0, BLOCK_SIZE + 3)},
        {"bad checksum", bad_sum},
        {"blank checksum", [&] {
             std::string s = good;
             std::memset(s.data() + 148, ' ', 8);
             return s;
         }()},
        {"oversized pax header", raw_header("././@PaxHeader", 'x', MAX_EXTENDED_HEADER + 1)},
        {"oversized long name", raw_header("././@LongLink", 'L', MAX_EXTENDED_HEADER + 1)},
        {"long names adding up", raw_header("././@LongLink", 'L', MAX_EXTENDED_HEADER / 2 + 512) +
                                     padded(std::string(MAX_EXTENDED_HEADER / 2 + 512, 'a')) +
                                     raw_header("././@LongLink", 'K', MAX_EXTENDED_HEADER / 2 + 512) +
                                     padded(std::string(MAX_EXTENDED_HEADER / 2 + 512, 'b'))},
        {"pax record length too long", pax_member("99 path=a\n")},
        {"pax record length too short", pax_member("3 a=b\n")},
        {"pax record without =", pax_member("8 pathx\n")},
        {"pax record without digits", pax_member("x path=a\n")},
        {"pax size not a number", pax_member("12 size=12a\n")},
        {"pax uid out of range", pax_member("19 uid=99999999999\n")},
        {"end after pax header", raw_header("././@PaxHeader", 'x', 6) + padded("6 a=b\n")},
        {"zeros after pax header", raw_header("././@PaxHeader", 'x', 6) + padded("6 a=b\n") + END},
        {"base-256 size too large", huge_base256 + END},
        {"malformed octal", bad_octal + END},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Another type of exception fails the test too, so a stray standard library error does not
        // pass for a refusal.
        EXPECT_THROW(read_tar(c.stream), Error);
    }
}

TEST(TarReader, DeviceNumbersAreReadForDeviceMembersOnly) {
    // A regular member with something in its device fields: written again,
    // it must read the same, so the numbers are not taken from it.
    std::string reg = raw_header("file", REGTYPE, 0);
    std::memcpy(reg.data() + 329, "0000001", 7);
    // No octal number: if the reader parsed this field for a regular file, it would throw instead
    // of returning the member.
    std::memcpy(reg.data() + 337, "garbage", 7);
    std::memset(reg.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : reg) sum += c;
    std::snprintf(reg.data() + 148, 8, "%06o", sum);
    auto back = read_tar(reg + END);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].member.devmajor, 0u);
    EXPECT_EQ(back[0].member.devminor, 0u);

    TarMember dev = member("dev", CHRTYPE);
    // Both numbers exceed the 2097151 that seven octal digits can hold, so they must be taken from
    // the records.
    dev.pax = {{"SCHILY.devmajor", "3000000"}, {"SCHILY.devminor", "70000000"}};
    back = read_tar(write_tar(TarFormat::Pax, {{dev, ""}}));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].member.devmajor, 3000000u);
    EXPECT_EQ(back[0].member.devminor, 70000000u);
}

TEST(TarReader, PaxOverridesHeaderFields) {
    // The header says size 0, so only the size record makes "abc" content; without it that block
    // would be read as the next header. The path likewise replaces "short", and the
    // GNU.sparse.major record is enough to mark the member as sparse.
    const std::string records = pax_record("path", "long/name") + pax_record("size", "3") +
                                pax_record("uid", "4000000000") + pax_record("GNU.sparse.major", "1");
    const std::string stream = raw_header("././@PaxHeader", 'x', static_cast<int64_t>(records.size())) +
                               padded(records) + raw_header("short", '0', 0) + padded("abc") + END;
    auto back = read_tar(stream);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].member.name, "long/name");
    EXPECT_EQ(back[0].content, "abc");
    EXPECT_EQ(back[0].member.uid, 4000000000LL);
    EXPECT_TRUE(back[0].member.sparse);
}

// Every numeric pax record at the edges of its field's range and of the
// 64-bit integers the text is read into: nothing wraps round into range, and
// what is refused is refused with the field's own words.
TEST(TarReader, PaxNumbersAtTheEdgesOfTheirRange) {
    // Names the record and where its number ends up. At most one of the two member pointers is
    // set, as the fields have different integer types. The type matters for device numbers, which
    // are taken for device members only.
    struct NumberField {
        const char* key;
        char type;
        std::string largest;  // the field's largest value
        int64_t TarMember::*field;  // nullptr: the member's size
        uint32_t TarMember::*device;
    };
    // The largest size is 512 below 2^63 - 1, so rounding it up to a whole block still fits a
    // signed 64-bit integer. The other fields end at 2^32 - 1.
    const std::vector<NumberField> fields = {
        {"size", REGTYPE, "9223372036854775295", nullptr, nullptr},
        {"uid", REGTYPE, "4294967295", &TarMember::uid, nullptr},
        {"gid", REGTYPE, "4294967295", &TarMember::gid, nullptr},
        {"SCHILY.devmajor", CHRTYPE, "4294967295", nullptr, &TarMember::devmajor},
        {"SCHILY.devminor", BLKTYPE, "4294967295", nullptr, &TarMember::devminor},
    };
    constexpr const char* RANGE = "out of range";
    constexpr const char* MALFORMED = "malformed";
    struct Value {
        const char* what;
        std::string text;
        std::string expected;  // the number read, or words of the error
    };
    for (const NumberField& f : fields) {
        SCOPED_TRACE(f.key);
        // Read as unsigned 64-bit, so adding one for the row just beyond the range cannot
        // overflow.
        const uint64_t largest = std::stoull(f.largest);
        // The form of the text is judged before its range: 25 digits followed by a letter are
        // malformed although the digits alone would be out of range. Likewise "-1" is a number out
        // of range, while "-" is no number. Leading zeros do not count towards the size of the
        // number.
        const std::vector<Value> values = {
            {"zero", "0", "0"},
            {"leading zeros", std::string(30, '0') + "42", "42"},
            {"the field's largest", f.largest, f.largest},
            {"one beyond it", std::to_string(largest + 1), RANGE},
            {"2^63 - 1", "9223372036854775807", RANGE},
            {"2^63", "9223372036854775808", RANGE},
            {"10^19 - 1", "9999999999999999999", RANGE},
            {"2^64 - 1", "18446744073709551615", RANGE},
            {"2^64", "18446744073709551616", RANGE},
            {"2^64 + 42, wrapping round to 42", "18446744073709551658", RANGE},
            {"many digits", std::string(40, '9'), RANGE},
            {"negative", "-1", RANGE},
            {"-2^63", "-9223372036854775808", RANGE},
            {"empty", "", MALFORMED},
            {"a sign alone", "-", MALFORMED},
            {"a plus sign", "+5", MALFORMED},
            {"a blank", "5 ", MALFORMED},
            {"a letter after many digits", std::string(25, '9') + "x", MALFORMED},
            {"hexadecimal", "0x10", MALFORMED},
        };
        for (const Value& v : values) {
            SCOPED_TRACE(v.what);
            const std::string records = pax_record(f.key, v.text);
            const std::string stream = raw_header("././@PaxHeader", 'x', static_cast<int64_t>(records.size())) +
                                       padded(records) + raw_header("m", f.type, 0) + END;
            size_t pos = 0;
            TarReader r([&](char* buf, size_t n) {
                size_t take = std::min(n, stream.size() - pos);
                std::memcpy(buf, stream.data() + pos, take);
                pos += take;
                return take;
            });
            std::string got;
            const std::string error = testsupport::coded_error_of([&] {
                // Only the header: a huge size is read before its content is missed.
                std::optional<TarMember> m = r.next();
                // Leaves only the lambda, not the test; "got" then stays empty and the comparison
                // below fails as well.
                ASSERT_TRUE(m);
                // Device numbers are widened from 32 unsigned bits to 64 signed ones, so
                // 4294967295 stays positive. With neither pointer set the size is meant.
                const int64_t n = f.field ? (*m).*f.field
                                  : f.device ? static_cast<int64_t>((*m).*f.device)
                                             : m->size;
                got = std::to_string(n);
            });
            if (v.expected == RANGE || v.expected == MALFORMED) {
                const std::string words =
                    v.expected == RANGE ? std::string("pax record ") + f.key + " out of range"
                                        : std::string("malformed pax record ") + f.key;
                // The leading 2 is the exit code. Checking for the key's own words ensures that
                // the refusal concerns this record and not some other part of the stream.
                EXPECT_TRUE(error.starts_with("2: Error: invalid tar stream: ") && error.find(words) != std::string::npos)
                    << error;
            } else {
                EXPECT_EQ(error, "no error");
                EXPECT_EQ(got, v.expected);
            }
        }
    }
}

TEST(TarFilter, BySuffix) {
    setup_provisional_logging();
    // Name, filter for writing and filter for reading. The reading command is the same program
    // with -d. Standard output as "-" and a bare "gz" without a dot carry no suffix and get no
    // filter.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> cases = {
        {"a.tar.gz", "gzip", "gzip -d"},   {"a.tgz", "gzip", "gzip -d"},     {"a.tar.bz2", "bzip2", "bzip2 -d"},
        {"a.tbz", "bzip2", "bzip2 -d"},    {"a.tar.xz", "xz", "xz -d"},      {"a.txz", "xz", "xz -d"},
        {"a.tar.lz4", "lz4", "lz4 -d"},    {"a.tar.zstd", "zstd", "zstd -d"}, {"a.tar.zst", "zstd", "zstd -d"},
        {"a.tar", std::nullopt, std::nullopt}, {"-", std::nullopt, std::nullopt}, {"gz", std::nullopt, std::nullopt},
    };
    for (const auto& [name, out, in] : cases) {
        EXPECT_EQ(get_tar_filter(name, false), out) << name;
        EXPECT_EQ(get_tar_filter(name, true), in) << name;
    }
}

}  // namespace
}  // namespace vesk::tar
