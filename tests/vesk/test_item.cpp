/*
 * Pins the packed form and behaviour of the vesk metadata records with GoogleTest, then checks
 * item comparison and reading an item's content. Record tests mostly build a value, pack it to
 * msgpack, compare the hex with a stored answer and unpack it again, so a change in key order or
 * integer width shows up as a byte difference. Input written by hand with msgpack::Packer covers
 * older encodings and refused shapes. The ItemDiff tests feed pairs of small items from shared
 * builders through names() and json(), which turn the change list into comparable text. The last
 * test drives open_item with a chunk source held in memory.
 */
#include "vesk/item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "vesk/constants.h"

using namespace vesk;
using msgpack::Value;

using vesk::testsupport::hex;
using vesk::testsupport::unhex;

namespace {

// Known answers, computed once with a small independent encoder (sorted keys,
// smallest forms, text as str, bytes as bin).
const char* FILE_ITEM_HEX =
    "8ba66368756e6b739292c4201111111111111111111111111111111111111111111111111111111111111111cd100092c420222222"
    "2222222222222222222222222222222222222222222222222222222222ce00011170a3676964cd03e8a567726f7570a4726f6f74a468"
    "6c6964c4080001020304050607a46d6f6465cd81a4a56d74696d65ce0012d687a470617468ab666f6f2f6261722f62617aa473697a"
    "65ce00012170a3756964cd03e8a475736572a4726f6f74a678617474727382c406757365722e61c40131c406757365722e62c400";

// Covers the integer forms the first item lacks. The leading 8c is a map of 12 entries. 1 << 40
// takes the unsigned 64-bit form cf, its negative the signed form d3, while -1 and -5 fit in the
// single bytes ff and fb. A false deleted is still written, as c2, because the field is set.
const char* LINK_ITEM_HEX =
    "8ca56174696d65cf0000010000000000a9626972746874696d6500a56374696d65d3ffffff0000000000a764656c65746564c2a569"
    "6e6f6465cf7fffffffffffffffa46d6f6465cda1ffa56d74696d65ffa56e6c696e6b02a470617468a6636166e92f78a472646576fb"
    "a6736f75726365a174a6746172676574a42e2e2f74";

// Sets 11 fields, matching the leading 8b in FILE_ITEM_HEX. Changing a value here means
// recomputing that constant as well.
Item file_item() {
    Item it;
    it.path = "foo/bar/baz";
    it.mode = 0100644;
    it.mtime = 1234567;
    it.uid = 1000;
    it.gid = 1000;
    it.user = "root";
    it.group = "root";
    // The two sizes straddle the 16-bit limit: 4096 packs as cd1000 and 70000 needs the 32-bit
    // form ce00011170. Their sum is the 74096 stored in size below.
    it.chunks = std::vector<ChunkListEntry>{{std::string(32, '\x11'), 4096}, {std::string(32, '\x22'), 70000}};
    it.size = 74096;
    // Given in the order b, a on purpose: the expected bytes hold user.a first, so this shows that
    // packing sorts the inner map too. Names and values are bytes and come out in the bin family.
    it.xattrs = StableDict(StableDict::KeyKind::Bytes, {{"user.b", Value::bin("")}, {"user.a", Value::bin("1")}});
    // The explicit length is needed because the first byte is NUL; built from the plain literal,
    // the string would be empty.
    it.hlid = std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8);
    return it;
}

// Gathers edge values: a path with a raw 0xe9 byte, negative numbers, zero, false and INT64_MAX. A
// birthtime of 0 and a deleted of false must be kept as set values and not treated as absent.
Item link_item() {
    Item it;
    it.path = "caf\xe9/x";  // not valid UTF-8
    it.mode = 0120777;
    it.mtime = -1;
    it.atime = int64_t{1} << 40;
    it.ctime = -(int64_t{1} << 40);
    it.birthtime = 0;
    it.source = "t";
    it.target = "../t";
    it.deleted = false;
    it.nlink = 2;
    it.rdev = -5;
    it.inode = INT64_MAX;
    return it;
}

}  // namespace

// Runs both items through the typed path (packb, unpack) and the generic one (as_dict,
// from_value). Both must agree on bytes and on values, so a field added to one path but not to the
// other would be caught here if these items set it.
TEST(Item, KnownAnswerBytesAndByteIdenticalRoundTrip) {
    struct Case {
        Item item;
        const char* hex;
    } cases[] = {{file_item(), FILE_ITEM_HEX}, {link_item(), LINK_ITEM_HEX}};
    for (const auto& c : cases) {
        std::string packed = c.item.packb();
        EXPECT_EQ(hex(packed), c.hex);
        Item back = Item::unpack(packed);
        EXPECT_EQ(back, c.item);
        EXPECT_EQ(back.packb(), packed);
        // The generic map form packs to the same bytes.
        EXPECT_EQ(msgpack::packb(c.item.as_dict()), packed);
        EXPECT_EQ(Item::from_value(c.item.as_dict()), c.item);
    }
    // The non-UTF-8 byte has to come back unchanged, since replacing or rejecting it would lose
    // the file's real name.
    EXPECT_EQ(Item::unpack(unhex(LINK_ITEM_HEX)).path, std::string("caf\xe9/x"));
}

// Packs two items into one Packer and expects plain concatenation: no separator, no length prefix,
// and no clearing of what was there before.
TEST(Item, PackingAppendsToTheCallersBuffer) {
    msgpack::Packer p;
    file_item().pack(p);
    link_item().pack(p);
    EXPECT_EQ(hex(p.buffer()), std::string(FILE_ITEM_HEX) + LINK_ITEM_HEX);

    // A stream of items reads back one by one through the streaming unpacker.
    msgpack::Unpacker u;
    // next_raw yields the bytes of one complete object at a time, and the loop ends when it
    // returns nothing. Item::unpack refuses trailing bytes, so it relies on the unpacker cutting
    // the stream exactly at object borders.
    u.feed(p.buffer());
    std::vector<Item> items;
    while (auto raw = u.next_raw()) items.push_back(Item::unpack(*raw));
    // A fatal assertion, because the next line indexes items[1].
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1], link_item());
}

TEST(Item, OldFormsAreConvertedToTheFieldTypes) {
    // Written before the bin family existed: bytes fields and chunk ids in str,
    // text in bin, chunk entries as [id, size, csize] triples, an owner name of nil.
    msgpack::Packer p;
    // The count has to match the six key and value pairs that follow; the packer calls only
    // append, so the header must be right in advance.
    p.pack_map_header(6);
    p.pack_str("path").pack_bin("old/name");
    p.pack_str("hlid").pack_str("hardlinkid");
    // From the triple (id, 10, 7) the first two values are kept and the trailing 7 is dropped,
    // which leaves an entry of size 10.
    p.pack_str("chunks").pack_array_header(1).pack_array_header(3).pack_str(std::string(32, 'c')).pack_int(10).pack_int(7);
    p.pack_str("xattrs").pack_map_header(1).pack_str("user.x").pack_str("v");
    p.pack_str("user").pack_nil();
    // Here the key itself is in bin form, so field names must be recognised in either family.
    p.pack_bin("mtime").pack_int(5);
    Item it = Item::unpack(p.buffer());
    EXPECT_EQ(it.path, "old/name");
    EXPECT_EQ(it.hlid, "hardlinkid");
    ASSERT_TRUE(it.chunks);
    EXPECT_EQ((*it.chunks)[0], ChunkListEntry(std::string(32, 'c'), 10));
    EXPECT_EQ(*it.xattrs->find("user.x"), Value::bin("v"));
    // A stored nil reads as an absent field, not as an empty name.
    EXPECT_FALSE(it.user);
    EXPECT_EQ(it.mtime, 5);

    // Written again, everything is in its current form.
    Item again = Item::unpack(it.packb());
    EXPECT_EQ(again, it);
    EXPECT_TRUE(again.as_dict().find("hlid")->is_bin());
    EXPECT_TRUE(again.as_dict().find("path")->is_str());
}

// Checks the strict mode, the collecting mode and a list of malformed maps. The unknown key sits
// between two known ones so that the reader has to step over its value correctly to reach mtime.
TEST(Item, UnknownRepeatedAndMistypedKeysAreRefused) {
    msgpack::Packer unknown;
    unknown.pack_map_header(3);
    unknown.pack_str("path").pack_str("p");
    unknown.pack_str("colour").pack_str("red");
    unknown.pack_str("mtime").pack_int(1);
    EXPECT_THROW(Item::unpack(unknown.buffer()), msgpack::UnpackException);
    // The archive checker asks for the unknown keys instead.
    std::vector<std::string> reported;
    // With a list passed in, an unknown key is reported by name and reading goes on. The mtime of
    // 1 after it proves that the value "red" was skipped as a whole.
    Item it = Item::unpack(unknown.buffer(), &reported);
    EXPECT_EQ(reported, (std::vector<std::string>{"colour"}));
    EXPECT_EQ(it.path, "p");
    EXPECT_EQ(it.mtime, 1);

    // Builds one packed input from a lambda that fills a fresh Packer, then moves the finished
    // bytes out with take().
    auto map_of = [](auto fill) {
        msgpack::Packer p;
        fill(p);
        return p.take();
    };
    // In order: a repeated key, text for a number, a number above INT64_MAX, an integer for a
    // bool, an integer as key, a chunk id of 5 bytes, a negative chunk size, a repeated xattr
    // name, an array in place of the map, and a valid item followed by one extra nil byte.
    const std::string bad[] = {
        map_of([](auto& p) { p.pack_map_header(2).pack_str("path").pack_str("a").pack_str("path").pack_str("b"); }),
        map_of([](auto& p) { p.pack_map_header(1).pack_str("mode").pack_str("644"); }),
        map_of([](auto& p) { p.pack_map_header(1).pack_str("mtime").pack_uint(UINT64_MAX); }),
        map_of([](auto& p) { p.pack_map_header(1).pack_str("deleted").pack_int(1); }),
        map_of([](auto& p) { p.pack_map_header(1).pack_int(1).pack_int(1); }),
        map_of([](auto& p) {
            p.pack_map_header(1).pack_str("chunks").pack_array_header(1).pack_array_header(2).pack_bin("short").pack_int(1);
        }),
        map_of([](auto& p) {
            p.pack_map_header(1).pack_str("chunks").pack_array_header(1).pack_array_header(2).pack_bin(std::string(32, 'x')).pack_int(-1);
        }),
        map_of([](auto& p) {
            p.pack_map_header(1).pack_str("xattrs").pack_map_header(2).pack_bin("a").pack_bin("").pack_bin("a").pack_bin("");
        }),
        map_of([](auto& p) { p.pack_array_header(0); }),
        file_item().packb() + "\xc0",
    };
    // The hex of the input is added to the failure message, since the entries carry no names.
    for (const auto& b : bad) EXPECT_THROW(Item::unpack(b), msgpack::UnpackException) << hex(b);
}

// Damaged item bytes never crash the typed reader: a record or UnpackException.
TEST(Item, DamagedBytesOnlyEverFailWithUnpackException) {
    // The fixed seed makes the run repeatable: std::mt19937 yields the same sequence on each
    // platform, so a failing input comes back on the next run.
    std::mt19937 rng(1103);
    const std::string seeds[] = {unhex(FILE_ITEM_HEX), unhex(LINK_ITEM_HEX)};
    for (int i = 0; i < 20000; ++i) {
        std::string data = seeds[i % 2];
        // Overwrites one to three random bytes. About a third of the inputs are then also cut to a
        // random shorter length, possibly zero. data starts as a fresh copy of a non-empty seed,
        // so the modulo by its size never divides by zero.
        int edits = 1 + rng() % 3;
        for (int e = 0; e < edits; ++e) data[rng() % data.size()] = static_cast<char>(rng());
        if (rng() % 3 == 0) data.resize(rng() % data.size());
        // Collecting unknown keys lets an input with a damaged key name go on to the later fields
        // instead of stopping at that key.
        std::vector<std::string> unknown;
        try {
            Item it = Item::unpack(data, &unknown);
            // A damaged input may still parse; the resulting item must then compare equal after
            // being packed and read again. An exception of another type is not caught here and
            // fails the test.
            EXPECT_EQ(Item::unpack(it.packb()), it);
        } catch (const msgpack::UnpackException&) {
        }
    }
}

// Follows the order of precedence for the size: a stored size wins, otherwise the chunk sizes are
// summed, and passing true forces the sum even when a size is stored.
TEST(Item, SizeFromChunksAndDeletedPlaceholder) {
    Item it;
    EXPECT_EQ(it.get_size(), 0);
    it.chunks = std::vector<ChunkListEntry>{{std::string(32, 'a'), 3}, {std::string(32, 'b'), 4}};
    EXPECT_EQ(it.get_size(), 7);
    // get_size computed 3 + 4 = 7 but stored nothing. memorize_size further down is the call that
    // writes its result into the field, replacing 100 with 7.
    EXPECT_FALSE(it.size);
    it.size = 100;
    EXPECT_EQ(it.get_size(), 100);
    EXPECT_EQ(it.get_size(true), 7);
    EXPECT_EQ(it.memorize_size(true), 7);
    EXPECT_EQ(it.size, 7);
    // hostile sizes saturate instead of overflowing the sum
    it.chunks = std::vector<ChunkListEntry>{{std::string(32, 'a'), UINT64_MAX}, {std::string(32, 'b'), 1}};
    EXPECT_EQ(it.get_size(true), INT64_MAX);
    // The case before has a single size that is already out of range; here each size fits in
    // int64_t and it is the addition of 1 to INT64_MAX that would overflow.
    it.chunks = std::vector<ChunkListEntry>{{std::string(32, 'a'), uint64_t{INT64_MAX}}, {std::string(32, 'b'), 1}};
    EXPECT_EQ(it.get_size(true), INT64_MAX);

    // The placeholder carries just these two keys, which the ItemDiff tests rely on as the missing
    // side of a comparison.
    Item d = Item::create_deleted("gone/file");
    EXPECT_EQ(d.keys(), (std::vector<std::string_view>{"deleted", "path"}));
    EXPECT_EQ(d.deleted, true);
    EXPECT_EQ(d.path, "gone/file");
}

// Access by name applies the same type rules as unpacking. A known key with a wrong value throws
// UnpackException, while a name that is no item key throws std::invalid_argument, even from
// contains.
TEST(Item, AccessByKeyName) {
    Item it;
    EXPECT_FALSE(it.contains("path"));
    it.set("path", Value::str("x"));
    it.set("mode", Value(0644));
    it.set("hlid", Value::str("raw"));  // converted to bytes
    EXPECT_EQ(it.path, "x");
    EXPECT_EQ(it.get("hlid"), Value::bin("raw"));
    EXPECT_EQ(it.get("mode"), Value(0644));
    EXPECT_FALSE(it.get("uid"));
    EXPECT_THROW(it.set("mode", Value::str("x")), msgpack::UnpackException);
    EXPECT_THROW(it.set("colour", Value(1)), std::invalid_argument);
    EXPECT_THROW(it.contains("colour"), std::invalid_argument);
    it.erase("mode");
    EXPECT_FALSE(it.mode);

    Item other;
    other.uid = 5;
    other.path = "y";
    // update copies the fields set in other over those of it. path is replaced, uid is added, and
    // hlid stays because other leaves it unset.
    it.update(other);
    EXPECT_EQ(it.path, "y");
    EXPECT_EQ(it.uid, 5);
    EXPECT_EQ(it.hlid, "raw");
    for (auto k : ITEM_KEYS) EXPECT_TRUE(Item::is_valid_key(k)) << k;
    // deleted and nlink are accepted as keys although ITEM_KEYS does not list them; the 26 names
    // spelled out in the manifest's expected bytes lack both.
    EXPECT_TRUE(Item::is_valid_key("deleted"));
    EXPECT_TRUE(Item::is_valid_key("nlink"));
}

// The length is checked in the constructor, so an id one byte short is refused before an entry
// exists.
TEST(Item, ChunkIdsAreThirtyTwoBytes) {
    EXPECT_THROW(ChunkListEntry(std::string(31, 'x'), 1), std::invalid_argument);
    ChunkListEntry e(std::string(32, 'x'), 1);
    EXPECT_EQ(e.id_bytes(), std::string(32, 'x'));
}

// ---------------------------------------------------------------- records

TEST(ArchiveItem, KnownAnswerWithUnknownKeysKeptAsTheyCame) {
    // The map has 16 entries, one more than the short map header can count, hence the three-byte
    // header de0010. The two unknown keys sort in among the 14 known ones, a_future first and
    // zzz_future last, so extras cannot simply be appended at the end.
    const std::string expected =
        "de0010a8615f66757475726592cb3ff8000000000000c40100ae6368756e6b65725f706172616d7395a762757a6861736813"
        "1715cd0fffac636f6d6d616e645f6c696e65b27665736b2063726561746520723a3a61202fa7636f6d6d656e74a0a3637764"
        "a12fa8686f73746e616d65a168a96974656d5f7074727391c420aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaa46e616d65a57765622d31a66e66696c657303a473697a65cd03e8a47461677392a162a161a474696d65"
        "d920323032342d30352d30315431323a33343a35362e3132333435362b30303a3030a874696d655f656e64d920323032342d"
        "30352d30315431323a33343a35362e3132333435362b30303a3030a8757365726e616d65a175a776657273696f6e02aa7a7a"
        "7a5f66757475726582a178c0a17901";
    ArchiveItem a = ArchiveItem::unpack(unhex(expected));
    EXPECT_EQ(a.version, 2);
    EXPECT_EQ(a.name, "web-1");
    EXPECT_EQ(a.tags, (std::vector<std::string>{"b", "a"}));  // kept as stored
    ASSERT_TRUE(a.item_ptrs);
    EXPECT_EQ(a.item_ptrs->at(0), std::string(32, '\xaa'));
    EXPECT_EQ(a.chunker_params, Value::array({Value::str("buzhash"), 19, 23, 21, 4095}));
    // Unknown keys of an archive land in extra and are written back, unlike in Item, where they
    // are refused or reported.
    EXPECT_EQ(a.extra.size(), 2u);
    EXPECT_TRUE(a.extra.contains("a_future"));
    EXPECT_EQ(hex(a.packb()), expected);

    // Built field by field, the same record packs to the same bytes.
    ArchiveItem b;
    b.version = 2;
    b.name = "web-1";
    b.hostname = "h";
    b.username = "u";
    b.time = b.time_end = "2024-05-01T12:34:56.123456+00:00";
    b.comment = "";
    b.tags = std::vector<std::string>{"b", "a"};
    b.item_ptrs = std::vector<std::string>{std::string(32, '\xaa')};
    b.command_line = "vesk create r::a /";
    b.cwd = "/";
    b.chunker_params = Value::array({Value::str("buzhash"), 19, 23, 21, 4095});
    b.size = 1000;
    b.nfiles = 3;
    // The extras are set in the reverse of their packed order. Equality with the unpacked record
    // and equal bytes show that insertion order has no effect.
    b.extra.set("zzz_future", Value::dict({{"x", Value()}, {"y", 1}}));
    b.extra.set("a_future", Value::array({1.5, Value::bin(std::string(1, '\0'))}));
    EXPECT_EQ(b, a);
    EXPECT_EQ(hex(b.packb()), expected);
}

TEST(ArchiveItem, MistypedKnownKeysAreRefused) {
    // Covers a text version, a bare string where a list of tags belongs, an integer among the item
    // pointers, and a value that is no map at all.
    for (const Value& bad : {Value::dict({{"version", Value::str("2")}}), Value::dict({{"tags", Value::str("a")}}),
                             Value::dict({{"item_ptrs", Value::array({1})}}), Value(1)})
        EXPECT_THROW(ArchiveItem::from_value(bad), msgpack::UnpackException);
}

TEST(ManifestItem, KnownAnswerKeepsUnknownConfig) {
    const std::string expected =
        "84a8617263686976657380a6636f6e66696782ad666561747572655f666c61677381a5777269746581a96d616e6461746f72"
        "7991a178a96974656d5f6b657973dc001aaa61636c5f616363657373ab61636c5f64656661756c74ac61636c5f657874656e"
        "646564a861636c5f6e667334a56174696d65a9626972746874696d65a8627364666c616773a66368756e6b73ae6368756e6b"
        "735f6865616c746879a56374696d65a3676964a567726f7570af686172646c696e6b5f6d6173746572a4686c6964a5696e6f"
        "6465a46d6f6465a56d74696d65a470617274a470617468a472646576a473697a65a6736f75726365a6746172676574a37569"
        "64a475736572a6786174747273a974696d657374616d70d920323032342d30352d30315431323a33343a35362e3132333435"
        "362b30303a3030a776657273696f6e02";
    ManifestItem m;
    m.version = 2;
    // An empty map is set explicitly, because the expected bytes contain archives with the empty
    // map 80 and not a missing key.
    m.archives = StableDict();
    m.timestamp = "2024-05-01T12:34:56.123456+00:00";
    m.config = StableDict();
    msgpack::Array keys;
    std::vector<std::string> sorted(ITEM_KEYS.begin(), ITEM_KEYS.end());
    // Packing sorts map keys but leaves arrays as they are, so the names must be sorted here to
    // match the expected list.
    std::sort(sorted.begin(), sorted.end());
    for (const auto& k : sorted) keys.push_back(Value::str(k));
    m.config->set("item_keys", Value(std::move(keys)));
    // Set after item_keys but packed before it, since config is a map and its keys are sorted on
    // writing.
    m.config->set("feature_flags", Value::dict({{"write", Value::dict({{"mandatory", Value::array({Value::str("x")})}})}}));
    std::string packed = m.packb();
    EXPECT_EQ(hex(packed), expected);
    ManifestItem back = ManifestItem::unpack(packed);
    EXPECT_EQ(back, m);
    EXPECT_EQ(back.packb(), packed);
    EXPECT_TRUE(back.config->contains("feature_flags"));
}

// These records are not sorted by key: version comes first in all three and the rest follows a set
// order. In the Argon2 form algorithm precedes salt, in the PBKDF2 form it follows salt and
// iterations, so no single field order would reproduce both answers.
TEST(KeyRecords, WriterOrderKnownAnswers) {
    Key k;
    k.version = 2;
    k.repository_id = std::string(32, '\x01');
    k.crypt_key = std::string(64, '\x02');
    k.id_key = std::string(32, '\x03');
    // Negative and too wide for 16 bits, so it takes the signed 32-bit form d2fffe1dc0.
    k.chunk_seed = -123456;
    const std::string key_hex =
        "85a776657273696f6e02ad7265706f7369746f72795f6964c420010101010101010101010101010101010101010101010101"
        "0101010101010101a963727970745f6b6579c440020202020202020202020202020202020202020202020202020202020202"
        "02020202020202020202020202020202020202020202020202020202020202020202a669645f6b6579c42003030303030303"
        "03030303030303030303030303030303030303030303030303aa6368756e6b5f73656564d2fffe1dc0";
    EXPECT_EQ(hex(k.packb()), key_hex);
    EXPECT_EQ(Key::unpack(unhex(key_hex)), k);

    EncryptedKey argon;
    argon.version = 1;
    argon.algorithm = "argon2 chacha20-poly1305";
    argon.salt = std::string(16, '\x04');
    argon.data = "ciphertext";
    argon.argon2_time_cost = 3;
    argon.argon2_memory_cost = 65536;
    argon.argon2_parallelism = 4;
    argon.argon2_type = "id";
    const std::string argon_hex =
        "88a776657273696f6e01a9616c676f726974686db86172676f6e322063686163686132302d706f6c7931333035a473616c74"
        "c41004040404040404040404040404040404a464617461c40a63697068657274657874b06172676f6e325f74696d655f636f"
        "737403b26172676f6e325f6d656d6f72795f636f7374ce00010000b26172676f6e325f706172616c6c656c69736d04ab6172"
        "676f6e325f74797065a26964";
    EXPECT_EQ(hex(argon.packb()), argon_hex);
    EXPECT_EQ(EncryptedKey::unpack(unhex(argon_hex)), argon);

    // Leaves the argon2 fields unset and uses iterations and hash instead; unset fields are
    // omitted, giving a map of 6 entries against 8 above.
    EncryptedKey pbkdf2;
    pbkdf2.version = 1;
    pbkdf2.salt = std::string(32, '\x05');
    pbkdf2.iterations = 100000;
    pbkdf2.algorithm = "sha256";
    pbkdf2.hash = std::string(32, '\x06');
    pbkdf2.data = "ct";
    const std::string pbkdf2_hex =
        "86a776657273696f6e01a473616c74c4200505050505050505050505050505050505050505050505050505050505050505aa"
        "697465726174696f6e73ce000186a0a9616c676f726974686da6736861323536a468617368c4200606060606060606060606"
        "060606060606060606060606060606060606060606a464617461c4026374";
    EXPECT_EQ(hex(pbkdf2.packb()), pbkdf2_hex);
    EXPECT_EQ(EncryptedKey::unpack(unhex(pbkdf2_hex)), pbkdf2);
}

TEST(KeyRecords, ArgonTypeAsBytesUnknownKeysAndSeedRange) {
    // argon2_type is text, but a value stored as bytes is accepted and converted.
    EncryptedKey e = EncryptedKey::from_value(Value::dict({{"argon2_type", Value::bin("i")}}));
    EXPECT_EQ(e.argon2_type, "i");
    // Entries are found by name: unknown ones are ignored, known ones keep
    // their types.
    EncryptedKey with_extra =
        EncryptedKey::from_value(Value::dict({{"pepper", Value::bin("x")}, {"version", Value(int64_t{1})}}));
    EXPECT_EQ(with_extra.version, 1);
    // The ignored entry leaves no trace: the record equals one built without it.
    EXPECT_EQ(with_extra, EncryptedKey::from_value(Value::dict({{"version", Value(int64_t{1})}})));
    Key inner_extra = Key::from_value(
        Value::dict({{"future", Value::dict({{"a", Value(int64_t{1})}})}, {"chunk_seed", Value(int64_t{-3})}}));
    EXPECT_EQ(inner_extra.chunk_seed, -3);
    EXPECT_FALSE(inner_extra.version);
    EXPECT_THROW(EncryptedKey::from_value(Value::dict({{"salt", Value(int64_t{5})}})), msgpack::UnpackException);
    EXPECT_THROW(Key::from_value(Value::dict({{"crypt_key", Value(int64_t{5})}})), msgpack::UnpackException);
    // chunk_seed must fit a signed 32-bit integer. 1 << 31 is 2147483648, one above the maximum,
    // and is refused; INT32_MIN on the next line is the lowest value still accepted.
    EXPECT_THROW(Key::from_value(Value::dict({{"chunk_seed", Value(int64_t{1} << 31)}})), msgpack::UnpackException);
    EXPECT_EQ(Key::from_value(Value::dict({{"chunk_seed", Value(static_cast<long long>(INT32_MIN))}})).chunk_seed, INT32_MIN);
}

// ---------------------------------------------------------------- ItemDiff

namespace {

// Two calls with the same arguments give equal items, so a test changes one field and expects just
// that change. memorize_size runs after the chunks are set and stores their total in size.
Item regular(std::vector<ChunkListEntry> chunks, int64_t mode = 0100644) {
    Item it;
    it.path = "f";
    it.mode = mode;
    it.mtime = 1000;
    it.user = "alice";
    it.group = "staff";
    it.uid = 1000;
    it.gid = 50;
    it.chunks = std::move(chunks);
    it.memorize_size();
    return it;
}

// For entries without content: the type bits of mode select directory, link, device or fifo. uid,
// gid, chunks and size stay unset.
Item special(int64_t mode) {
    Item it;
    it.path = "f";
    it.mode = mode;
    it.mtime = 1000;
    it.user = "alice";
    it.group = "staff";
    return it;
}

// The id is the letter repeated 32 times, so the same letter means the same id and different
// letters mean different ids.
ChunkListEntry chunk(char c, uint64_t size) { return {std::string(32, c), size}; }

// A reader over fixed pieces of content.
ItemDiff::ChunkReader reader(std::vector<std::string> pieces) {
    // The pieces and the position sit behind a shared_ptr, so copies of the reader continue from
    // one common position. It also keeps the strings alive while a copy of the reader exists,
    // which the returned views depend on.
    auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(pieces), 0);
    return [state]() -> std::optional<std::string_view> {
        if (state->second >= state->first.size()) return std::nullopt;
        return std::string_view(state->first[state->second++]);
    };
}

// Fails the test when called, but without aborting it; returning nullopt then ends the content so
// that the comparison can finish.
ItemDiff::ChunkReader must_not_read() {
    return []() -> std::optional<std::string_view> {
        ADD_FAILURE() << "content read although chunk ids can be compared";
        return std::nullopt;
    };
}

// Flattens the change list into one line such as "mode:modified owner:modified", so a single
// comparison checks kinds, order and count.
std::string names(ItemDiff& d) {
    std::string out;
    for (const auto& c : d.changes()) out += (out.empty() ? "" : " ") + c.name + ":" + c.diff_type;
    return out;
}

// Keys are sorted so that the expected text does not depend on the order in which to_dict adds
// them.
std::string json(const DiffChange& c) {
    Json::DumpOptions o;
    o.sort_keys = true;
    return c.to_dict().dump(o);
}

}  // namespace

TEST(ItemDiff, ChangesByKindInTheirFixedOrder) {
    Item dir = special(040755);
    Item link = special(0120777);
    link.target = "a";
    Item link_b = link;
    link_b.target = "b";
    Item chr = special(020644);
    chr.rdev = 1;
    Item chr_b = chr;
    chr_b.rdev = 2;
    Item touched = regular({chunk('a', 10)});
    touched.mtime = 2000;
    Item chmod = regular({chunk('a', 10)}, 0100755);
    Item chown = regular({chunk('a', 10)});
    // Changing both user and group is reported as one owner change, not as two separate ones. The
    // chuser item below changes the user alone and gives user:modified.
    chown.user = "bob";
    chown.group = "wheel";
    Item chuser = regular({chunk('a', 10)});
    chuser.user = std::nullopt;
    chuser.uid = 1001;
    Item gone = Item::create_deleted("f");
    // In the last case both modes have permissions 0777 and the same mtime and names, so only the
    // type differs: no mode change appears, and type is listed between the lost content and the
    // new link. The kind prefix, such as chrdev, comes from the type bits of the mode.
    struct Case {
        Item a, b;
        std::string expected;
    } cases[] = {
        {regular({chunk('a', 10)}), regular({chunk('a', 10)}), ""},
        {gone, regular({chunk('a', 10)}), "content:added"},
        {regular({chunk('a', 10)}), gone, "content:removed"},
        {gone, dir, "directory:added directory"},
        {dir, gone, "directory:removed directory"},
        {link, link_b, "link:changed link"},
        {gone, link, "link:added link"},
        {chr, chr_b, "chrdev:changed chrdev"},
        {gone, special(060600), "blkdev:added blkdev"},
        {special(010644), gone, "fifo:removed fifo"},
        {regular({chunk('a', 10)}), touched, "mtime:modified"},
        {regular({chunk('a', 10)}), chmod, "mode:modified"},
        {regular({chunk('a', 10)}), chown, "owner:modified"},
        {regular({chunk('a', 10)}), chuser, "user:modified"},
        // A file that became a symbolic link: its content went, a link came.
        {regular({chunk('a', 10)}, 0100777), link, "content:removed type:modified link:added link"},
    };
    for (auto& c : cases) {
        // Chunk ids are declared comparable, so empty readers are enough here.
        ItemDiff d("f", c.a, c.b, {}, {}, true);
        EXPECT_EQ(names(d), c.expected);
        EXPECT_EQ(d.equal(), c.expected.empty()) << c.expected;
    }
}

TEST(ItemDiff, ContentByChunkIdsCountsBytesAddedAndRemoved) {
    // Chunk a is on both sides and cancels out. b accounts for 200 bytes removed, and c counts
    // once per occurrence, 50 + 50 = 100 added. The readers fail the test if content is read
    // although the ids suffice.
    ItemDiff d("f", regular({chunk('a', 100), chunk('b', 200)}), regular({chunk('a', 100), chunk('c', 50), chunk('c', 50)}),
               must_not_read(), must_not_read(), true);
    ASSERT_NE(d.content(), nullptr);
    EXPECT_EQ(d.content()->added, 100);
    EXPECT_EQ(d.content()->removed, 200);
    EXPECT_EQ(json(*d.content()), R"({"added": 100, "removed": 200, "type": "modified"})");

    // The same chunks in another order: modified, but no byte added or removed.
    ItemDiff moved("f", regular({chunk('a', 1), chunk('b', 2)}), regular({chunk('b', 2), chunk('a', 1)}), {}, {}, true);
    // A content change must exist even though both counts are zero; testing the counts alone would
    // miss a reordered file.
    ASSERT_NE(moved.content(), nullptr);
    EXPECT_EQ(moved.content()->added, 0);
    EXPECT_EQ(moved.content()->removed, 0);

    // When one side is missing, the JSON carries the size of the other side instead of added and
    // removed counts.
    ItemDiff added("f", Item::create_deleted("f"), regular({chunk('a', 7)}), {}, {}, true);
    EXPECT_EQ(json(*added.content()), R"({"size": 7, "type": "added"})");
    ItemDiff removed("f", regular({chunk('a', 7)}), Item::create_deleted("f"), {}, {}, true);
    EXPECT_EQ(json(*removed.content()), R"({"size": 7, "type": "removed"})");
}

TEST(ItemDiff, ContentByReadingWhenIdsCannotBeCompared) {
    // Cut differently, same bytes: no content change.
    ItemDiff same("f", regular({chunk('a', 3), chunk('b', 3)}), regular({chunk('c', 2), chunk('d', 4)}),
                  reader({"abc", "def"}), reader({"ab", "cdef"}), false);
    // Both sides read "abcdef", split 3+3 and 2+4, so the comparison has to carry leftovers across
    // piece borders. Differing ids and chunk counts are no evidence of a change here.
    EXPECT_EQ(same.content(), nullptr);
    EXPECT_TRUE(same.equal());

    // Both sides are 6 bytes long and differ in the last byte, so neither the size nor a common
    // prefix can settle it.
    ItemDiff differs("f", regular({chunk('a', 3), chunk('b', 3)}), regular({chunk('c', 2), chunk('d', 4)}),
                     reader({"abc", "def"}), reader({"ab", "cdeX"}), false);
    ASSERT_NE(differs.content(), nullptr);
    EXPECT_EQ(differs.content()->diff_type, "modified");
    EXPECT_FALSE(differs.content()->added);  // no byte counts without chunk ids
    EXPECT_EQ(json(*differs.content()), R"({"type": "modified"})");
}

TEST(ItemDiff, MetadataDataAndJson) {
    Item a = regular({chunk('a', 1)}, 0100644);
    Item b = regular({chunk('a', 1)}, 0100755);
    b.user = "bob";
    b.group = "wheel";
    // One second later, since the difference checked below is in nanoseconds.
    b.mtime = a.mtime.value() + 1000000000;
    ItemDiff d("f", a, b, {}, {}, true);
    EXPECT_EQ(names(d), "mode:modified owner:modified mtime:modified");
    EXPECT_EQ(json(*d.mode()), R"({"new_mode": "-rwxr-xr-x", "old_mode": "-rw-r--r--", "type": "mode"})");
    EXPECT_EQ(json(*d.owner()),
              R"({"new_group": "wheel", "new_user": "bob", "old_group": "staff", "old_user": "alice", "type": "owner"})");
    // The fixed order puts mtime after mode and owner, which is why back() finds it.
    const auto& mt = d.changes().back();
    ASSERT_TRUE(std::holds_alternative<OutputTimestamp>(*mt.item2));
    EXPECT_EQ(std::get<OutputTimestamp>(*mt.item2).ts().ns() - std::get<OutputTimestamp>(*mt.item1).ts().ns(), 1000000000);
    // Only the content counts with content_only.
    EXPECT_FALSE(d.equal());
    // Mode, owner and mtime differ, but the chunks are the same, so the items count as equal by
    // content.
    EXPECT_TRUE(d.equal(true));
    // A caller may replace the changes.
    d.set_changes({});
    EXPECT_TRUE(d.equal());
    // The lookup by kind uses the current list, so it finds nothing once the list is replaced by
    // an empty one.
    EXPECT_EQ(d.mode(), nullptr);
}

// By default owners compare by name and differing ids are ignored; with numeric set it is the
// reverse, and the JSON then shows the ids as strings under the same user and group keys.
TEST(ItemDiff, OwnersCompareByNameUnlessNumericIds) {
    struct Case {
        const char* what;
        int64_t uid2, gid2;
        const char *user2, *group2;
        bool numeric;
        const char* expected;  // names(), then the JSON of the one change
    };
    const Case cases[] = {
        {"same names, other uid", 1001, 50, "alice", "staff", false, ""},
        {"same names, other uid, numeric", 1001, 50, "alice", "staff", true,
         R"(user:modified {"new_user": "1001", "old_user": "1000", "type": "user"})"},
        {"same names, other gid, numeric", 1000, 51, "alice", "staff", true,
         R"(group:modified {"new_group": "51", "old_group": "50", "type": "group"})"},
        {"other names, same ids, numeric", 1000, 50, "bob", "wheel", true, ""},
        {"other names, same ids", 1000, 50, "bob", "staff", false,
         R"(user:modified {"new_user": "bob", "old_user": "alice", "type": "user"})"},
        {"both ids, numeric", 7, 8, "alice", "staff", true,
         R"(owner:modified {"new_group": "8", "new_user": "7", "old_group": "50", "old_user": "1000", "type": "owner"})"},
    };
    for (const auto& c : cases) {
        Item a = regular({chunk('a', 1)});
        Item b = regular({chunk('a', 1)});
        b.uid = c.uid2;
        b.gid = c.gid2;
        b.user = c.user2;
        b.group = c.group2;
        ItemDiff d("f", a, b, {}, {}, true, c.numeric);
        std::string got = names(d);
        // An equal pair has no changes, and calling front() on an empty list would be undefined.
        if (!d.changes().empty()) {
            got.push_back(' ');
            got += json(d.changes().front());
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // Without names the ids stand in for them either way.
    Item a = regular({chunk('a', 1)}), b = regular({chunk('a', 1)});
    // With user unset on both sides, uid 1000 against 1001 decides even without numeric. The group
    // names are still equal, so user is the only change.
    a.user.reset();
    b.user.reset();
    b.uid = 1001;
    ItemDiff d("f", a, b, {}, {}, true);
    EXPECT_EQ(names(d), "user:modified");
}

TEST(ItemDiff, FilemodeText) {
    // The special bits share a column with the execute bit: 04755 shows s in the owner's place
    // because execute is set, 04644 shows S because it is not. The sticky bit does the same for
    // others with t and T, as in 041777 and 041776.
    struct Case {
        int64_t mode;
        const char* text;
    } cases[] = {
        {0100644, "-rw-r--r--"}, {040755, "drwxr-xr-x"}, {0120777, "lrwxrwxrwx"}, {0104755, "-rwsr-xr-x"},
        {0104644, "-rwSr--r--"}, {0102755, "-rwxr-sr-x"}, {041777, "drwxrwxrwt"},  {041776, "drwxrwxrwT"},
        {020620, "crw--w----"},  {060660, "brw-rw----"},  {010600, "prw-------"},  {0140755, "srwxr-xr-x"},
    };
    // std::oct makes a failure print the mode in octal, as it is written in the table.
    for (const auto& c : cases) EXPECT_EQ(filemode_text(c.mode), c.text) << std::oct << c.mode;
}

namespace {

// A chunk sequence over fixed texts.
class TextChunks : public ChunkIterator {
public:
    explicit TextChunks(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    // Hands out one text per call and nullopt at the end. The span points into chunks_, so it
    // stays valid only while this object lives.
    std::optional<std::span<const uint8_t>> next() override {
        if (i_ >= chunks_.size()) return std::nullopt;
        const std::string& c = chunks_[i_++];
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    }

private:
    std::vector<std::string> chunks_;
    size_t i_ = 0;
};

TEST(OpenItem, FetchesTheItemsChunksAsFileContent) {
    Item item;
    // The sizes 3 and 2 match the texts "Sig" and "na" served below.
    item.chunks = std::vector<ChunkListEntry>{ChunkListEntry(ChunkId{1}, 3), ChunkListEntry(ChunkId{2}, 2)};
    std::string asked_type;
    size_t asked = 0;
    // Records what open_item asks for and returns the fake sequence. The recorded values are
    // checked after the read, so the test does not depend on when the callback runs.
    auto f = open_item(item, [&](const std::vector<ChunkListEntry>& chunks, std::string_view ro_type) {
        asked_type = ro_type;
        asked = chunks.size();
        return std::make_unique<TextChunks>(std::vector<std::string>{"Sig", "na"});
    });
    // The request for 100 bytes spans both chunks and returns the 5 that exist, joined without a
    // gap.
    EXPECT_EQ(f.read(100), "Signa");
    EXPECT_EQ(asked_type, "F");
    EXPECT_EQ(asked, 2u);

    Item empty;  // no chunks at all: an empty file
    // An unset chunk list reaches the callback as an empty vector, and reading from the result
    // gives an empty string instead of an error.
    auto g = open_item(empty, [&](const std::vector<ChunkListEntry>& chunks, std::string_view) {
        EXPECT_TRUE(chunks.empty());
        return std::make_unique<TextChunks>(std::vector<std::string>{});
    });
    EXPECT_EQ(g.read(10), "");
}

}  // namespace
