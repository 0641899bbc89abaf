/*
 * Checks the conversion of data in older formats to the current ones, from compressed chunks and
 * timestamps to archive metadata and items. Chunks and timestamps go through plain functions and
 * need no setup. Metadata and items go through an upgrader tied to a cache and a destination
 * archive, which the fixture builds on an in-memory repository. The upgrader remembers hard link
 * groups between calls, so the first member of a group must be upgraded before the others, and
 * new_archive must be called for each archive. Problems that do not stop the work show up in the
 * process-wide exit code.
 */
#include "vesk/upgrade.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/legacy_writer.h"
#include "support/memory_repository.h"
#include "support/scratch.h"
#include "vesk/cache.h"
#include "vesk/constants.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/hardlinks.h"
#include "vesk/logsetup.h"
#include "vesk/repoobj.h"

namespace vesk {
namespace {

using testsupport::LegacyChunkForm;
using testsupport::LegacyWriter;

// Repeats a pattern of 12 characters and shifts it by 0, 1 or 2 every 97 bytes, so the text
// compresses well without being a plain repetition. Byte 97, for example, is pattern[1] = 'b'
// shifted by 1, which gives 'c'.
std::string upgrade_content(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>("abcabcabdxyz"[i % 12] + (i / 97) % 3);
    return s;
}

// Every older compressed form becomes the form this version stores, and the
// object built from it gives back the content that was backed up.
TEST(UpgradeChunk, OlderFormsBecomeCurrentOnesWithTheSameContent) {
    const std::string content = upgrade_content(5000);
    const std::string lz4 = LegacyWriter::compressed_form(content, LegacyChunkForm::Lz4);
    const std::string zlib = LegacyWriter::compressed_form(content, LegacyChunkForm::Zlib);
    const std::string obf = LegacyWriter::compressed_form(content, LegacyChunkForm::ObfuscatedLz4);
    const std::string none = LegacyWriter::compressed_form(content, LegacyChunkForm::None);
    const size_t padding = obf.size() - 6 - lz4.size();
    ASSERT_GT(padding, 0u);
    struct Case {
        const char* what;
        // A reference to one of the strings above, which live as long as the table.
        const std::string& stored;
        int ctype;
        std::string data;
        // Set only when padding follows the payload: it gives the length of the real data, here
        // the lz4 form less its 2-byte header, while csize counts the padding too.
        std::optional<uint64_t> psize;
    } cases[] = {
        {"lz4 loses its header", lz4, compressor_id::LZ4, lz4.substr(2), std::nullopt},
        {"old zlib stays whole", zlib, compressor_id::ZLIB, zlib, std::nullopt},
        {"none loses its header", none, compressor_id::CNONE, none.substr(2), std::nullopt},
        {"obfuscated lz4 keeps its zero padding", obf, compressor_id::LZ4, lz4.substr(2) + std::string(padding, '\0'),
         lz4.size() - 2},
    };
    KeyBase key(key_kinds::PlaintextKey);
    key.init_ciphers();
    // The id is a hash of the uncompressed content, so it stays the same whatever form the chunk
    // is stored in.
    const std::string id = key.id_hash(content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string buf;
        UpgradedChunk u = UpgraderFrom12To20::convert_legacy_chunk(ObjectMeta{}, c.stored, buf);
        EXPECT_EQ(u.meta.ctype, c.ctype);
        EXPECT_EQ(u.meta.clevel, NO_LEVEL);
        EXPECT_EQ(std::string(u.data), c.data);
        EXPECT_EQ(u.meta.psize, c.psize);
        EXPECT_EQ(u.meta.csize, c.data.size());
        RepoObj ro(key);
        ObjectMeta meta = u.meta;
        // Wraps the converted bytes as they are, without compressing again. Parsing then has to
        // decompress them, which shows that type, sizes and data fit together, also when zeros
        // follow the payload.
        const std::string obj = ro.format_compressed(id, meta, u.data, ROBJ_FILE_STREAM, content.size(), *u.meta.ctype,
                                                     *u.meta.clevel);
        EXPECT_EQ(ro.parse(id, obj, ROBJ_FILE_STREAM).second, content);
    }
}

TEST(UpgradeChunk, MalformedOlderFormsAreIntegrityErrors) {
    // The length is given because the text contains zero bytes, which would otherwise end it. The
    // last four bytes are the inner length, 0x10 = 16, more than the 5 bytes of "short" that
    // follow in the case using it.
    const std::string obf_head("\x04\x6e\x00\x00\x00\x10", 6);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"one byte", std::string("\x01", 1)},
        {"obfuscated, cut in its length", std::string("\x04\x6e\x00\x00", 4)},
        {"obfuscated, inner length beyond the data", obf_head + "short"},
        {"obfuscated, nested", std::string("\x04\x6e\x00\x00\x00\x02\x04\x00", 8)},
        {"obfuscated, inner of one byte", std::string("\x04\x6e\x00\x00\x00\x01\x01", 7)},
    };
    for (const auto& [what, data] : cases) {
        std::string buf;
        EXPECT_THROW(UpgraderFrom12To20::convert_legacy_chunk(ObjectMeta{}, data, buf), IntegrityError) << what;
    }
}

TEST(UpgradeMetadata, TimesGetTheirOffsetOnce) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2020-01-02T03:04:05.000000", "2020-01-02T03:04:05.000000+00:00"},
        {"2020-01-02T03:04:05", "2020-01-02T03:04:05+00:00"},
        {"2020-01-02T03:04:05.000000+00:00", "2020-01-02T03:04:05.000000+00:00"},
        {"2020-01-02T03:04:05.000000-05:30", "2020-01-02T03:04:05.000000-05:30"},
        {"2020-01-02T03:04:05Z", "2020-01-02T03:04:05Z"},
    };
    // A text that already has an offset or a Z is left alone, so converting twice does no harm.
    // The hyphens of the date must not be taken for a negative offset.
    for (const auto& [in, want] : cases) EXPECT_EQ(with_utc_offset(in), want) << in;
}

// Items of the older format through a destination archive with a cache.
class UpgradeItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        setup_logging();
        // The exit code is shared by the whole process, so it is reset here and again in TearDown,
        // to keep one test's warnings out of the next.
        init_ec_warnings();
        key->init_from_random_data();
        // The ciphers are set up from the key material, so the random data has to be there first.
        key->init_ciphers();
        cache = Cache::open(view);
        ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "transfer"};
        archive = std::make_unique<Archive>(manifest, std::string("dest"), *cache, o);
        upgrader = std::make_unique<UpgraderFrom12To20>(*cache, true);
        // Has to come before the first item, since the upgrader accounts chunk references to this
        // archive.
        upgrader->new_archive(archive.get());
    }
    void TearDown() override { init_ec_warnings(); }

    // A regular file with only the basic fields. Each test adds the older fields that it is about.
    Item old_file(const std::string& path) {
        Item i;
        i.path = path;
        i.mode = 0100644;
        i.mtime = 1000;
        return i;
    }
    // Puts real data into the cache and returns its list entry, so that an upgrade can add
    // references to a chunk that exists. The size is counted in the archive's statistics.
    std::vector<ChunkListEntry> stored(const std::string& data) {
        const ChunkId id = to_chunk_id(key->id_hash(data));
        return {cache->add_chunk(id, {}, data, archive->stats())};
    }

    testsupport::TempDir dir{"upgrade"};
    // Both variables point into the temporary directory and are set before SetUp opens the cache,
    // so the user's own cache and security data are not touched.
    testsupport::ScopedEnv cache_dir{"VESK_CACHE_DIR", dir / "cache"};
    testsupport::ScopedEnv security_dir{"VESK_SECURITY_DIR", dir / "security"};
    std::shared_ptr<KeyBase> key = std::make_shared<KeyBase>(key_kinds::AESOCBRepoKey);
    testsupport::InMemoryRepository repo;
    Manifest manifest{key, repo};
    ManifestCacheView view{manifest};
    std::unique_ptr<AdHocWithFilesCache> cache;
    std::unique_ptr<Archive> archive;
    // Declared last and so destroyed first, while the cache and archive it works with still exist.
    std::unique_ptr<UpgraderFrom12To20> upgrader;
};

ArchiveItem older_metadata() {
    ArchiveItem m;
    m.version = 1;
    m.name = "old";
    m.hostname = "h";
    m.username = "u";
    m.comment = "c";
    m.time = "2020-01-02T03:04:05.000000";
    m.time_end = "2020-01-02T03:04:06.000000";
    // The space and the apostrophe are there to exercise shell quoting when the list becomes one
    // string.
    m.cmdline = std::vector<std::string>{"vesk", "create", "::a b", "it's"};
    m.recreate_cmdline = std::vector<std::string>{"vesk", "recreate"};
    m.chunker_params = msgpack::Value::array({19, 23, 21, 4095});
    m.items = std::vector<std::string>{std::string(32, 'x')};
    // A key that the current format does not know, which must not reach the result.
    m.extra.set("cwd_of_old", msgpack::Value::str("/old"));
    return m;
}

TEST_F(UpgradeItemTest, MetadataOfTheOlderFormatsIsConverted) {
    const ArchiveItem m = older_metadata();
    const StableDict out = upgrader->upgrade_archive_metadata(m);
    std::vector<std::string> keys;
    for (const auto& [k, v] : out) keys.push_back(k);
    // The keys come out sorted. Version, name, items and the unknown key are left out, cmdline and
    // recreate_cmdline get their new names, and tags appears although the source has none.
    EXPECT_EQ(keys, (std::vector<std::string>{"chunker_params", "command_line", "comment", "hostname",
                                              "recreate_command_line", "tags", "time", "time_end", "username"}));
    EXPECT_EQ(out.at("time").as_str(), "2020-01-02T03:04:05.000000+00:00");
    EXPECT_EQ(out.at("time_end").as_str(), "2020-01-02T03:04:06.000000+00:00");
    // Only arguments that need it are quoted. The apostrophe closes the single quotes, is put in
    // double quotes and reopens them.
    EXPECT_EQ(out.at("command_line").as_str(), "vesk create '::a b' 'it'\"'\"'s'");
    EXPECT_EQ(out.at("recreate_command_line").as_str(), "vesk recreate");
    // Older parameters are four bare numbers, and the algorithm's name is put in front of them.
    EXPECT_EQ(out.at("chunker_params"), msgpack::Value::array({msgpack::Value::str("buzhash"), 19, 23, 21, 4095}));
    EXPECT_TRUE(out.at("tags").is_array() && out.at("tags").as_array().empty());
    EXPECT_EQ(out.at("hostname").as_str(), "h");

    // Given chunker parameters win; a version 2 source's text command line stays.
    ArchiveItem v2 = m;
    v2.cmdline.reset();
    v2.command_line = "vesk create ::x";
    v2.chunker_params = msgpack::Value::array({msgpack::Value::str("buzhash"), 19, 23, 21, 4095});
    UpgraderFrom12To20 rechunking(*cache, false, chunkers::ChunkerParams::fixed(4096));
    const StableDict out2 = rechunking.upgrade_archive_metadata(v2);
    EXPECT_EQ(out2.at("command_line").as_str(), "vesk create ::x");
    EXPECT_EQ(out2.at("chunker_params"), msgpack::Value::array({msgpack::Value::str("fixed"), 4096, 0}));
}

TEST_F(UpgradeItemTest, NoOpCopiesTheMetadataKeysOfThisVersion) {
    ArchiveItem m = older_metadata();
    m.command_line = "vesk create ::a";
    m.recreate_command_line = "vesk recreate ::a";
    UpgraderNoOp noop;
    const StableDict out = noop.upgrade_archive_metadata(m);
    std::vector<std::string> keys;
    for (const auto& [k, v] : out) keys.push_back(k);
    // The older cmdline lists are still set in the source but are not copied, and no empty tags
    // entry is added, unlike in the converting upgrader.
    EXPECT_EQ(keys, (std::vector<std::string>{"chunker_params", "command_line", "comment", "hostname",
                                              "recreate_command_line", "time", "time_end", "username"}));
    // The time is copied as it is and gets no offset.
    EXPECT_EQ(out.at("time").as_str(), *m.time);
    // Tags go along: a protected archive stays protected.
    m.tags = std::vector<std::string>{"@PROT", "daily"};
    for (Upgrader* up : std::initializer_list<Upgrader*>{&noop, upgrader.get()})
        EXPECT_EQ(up->upgrade_archive_metadata(m).at("tags"),
                  msgpack::Value::array({msgpack::Value::str("@PROT"), msgpack::Value::str("daily")}));
    const StableDict fixed = UpgraderNoOp(chunkers::ChunkerParams::fixed(4096)).upgrade_archive_metadata(m);
    EXPECT_EQ(fixed.at("chunker_params"), msgpack::Value::array({msgpack::Value::str("fixed"), 4096, 0}));
}

TEST_F(UpgradeItemTest, AHardLinkTrioSharesItsIdAndTheFirstMembersChunks) {
    Item master = old_file("d/one");
    master.hardlink_master = true;
    master.chunks = stored("shared content");
    // Taken after the data was stored, so the difference below counts only what the upgrades add.
    const uint64_t before = archive->stats().osize;
    Item m = upgrader->upgrade_item(master);
    std::vector<Item> slaves;
    for (const char* p : {"d/two", "d/three"}) {
        Item s = old_file(p);
        // In the older format a later member has no chunks of its own and names the first member's
        // path here.
        s.source = "d/one";
        slaves.push_back(upgrader->upgrade_item(s));
    }
    // The id is computed from the first member's path, so every member can arrive at it by itself.
    EXPECT_EQ(m.hlid, hardlink_id_from_path("d/one"));
    for (const Item& s : slaves) {
        EXPECT_EQ(s.hlid, m.hlid);
        EXPECT_EQ(s.chunks, m.chunks);
        EXPECT_FALSE(s.source.has_value());
        EXPECT_FALSE(s.target.has_value());
        EXPECT_EQ(s.size, 14);
    }
    EXPECT_FALSE(m.hardlink_master.has_value());
    // Each member references the chunks once more.
    EXPECT_EQ(archive->stats().osize, before + 2 * 14);
    EXPECT_EQ(get_ec(), EXIT_SUCCESS);
}

TEST_F(UpgradeItemTest, AMemberWithoutItsFirstWarns) {
    Item s = old_file("d/two");
    s.source = "d/gone";
    Item out = upgrader->upgrade_item(s);
    // The id needs only the path, so the member still gets one. The chunks can only come from the
    // first member, so they are missing and a warning is set.
    EXPECT_EQ(out.hlid, hardlink_id_from_path("d/gone"));
    EXPECT_FALSE(out.chunks.has_value());
    EXPECT_EQ(get_ec(), EXIT_WARNING);
    // A new archive forgets the groups of the last one.
    Item master = old_file("d/one");
    master.hardlink_master = true;
    master.chunks = stored("x");
    (void)upgrader->upgrade_item(master);
    upgrader->new_archive(archive.get());
    // Without this reset the warning from above would satisfy the last check.
    init_ec_warnings();
    Item late = old_file("d/two");
    late.source = "d/one";
    (void)upgrader->upgrade_item(late);
    EXPECT_EQ(get_ec(), EXIT_WARNING);
}

TEST_F(UpgradeItemTest, OldKeysGoAndTheRestIsKept) {
    struct Case {
        const char* what;
        Item in;
        Item want;
    };
    Item link = old_file("l");
    link.mode = 0120777;
    // For a symbolic link the old source field holds the link's target, while for a regular file
    // it names the first hard link member. The mode decides which is meant.
    link.source = "target/of/link";
    Item link_want = link;
    link_want.source.reset();
    link_want.target = "target/of/link";
    link_want.size = 0;

    Item names = old_file("n");
    names.user = "";
    names.group = "";
    names.chunks = std::vector<ChunkListEntry>{};
    names.chunks_healthy = std::vector<ChunkListEntry>{};
    names.inode = 7;
    names.part = 0;
    names.hardlink_master = false;
    Item names_want = old_file("n");
    names_want.chunks = std::vector<ChunkListEntry>{};
    // Empty names are dropped altogether, but an empty chunk list stays, and the size is filled in
    // as 0.
    names_want.size = 0;

    Item current = old_file("c");
    current.mode = 0120777;
    current.target = "kept";
    current.user = "root";
    // A uid of 0 is a real value and must not be dropped the way an empty name is.
    current.uid = 0;
    current.xattrs = StableDict(StableDict::KeyKind::Bytes);
    current.xattrs->set("user.a", msgpack::Value::bin("b"));
    Item current_want = current;
    current_want.size = 0;

    const Case cases[] = {
        {"a symbolic link's source becomes its target", link, link_want},
        {"empty names, healthy lists, inodes and part flags go", names, names_want},
        {"a target, names and xattrs stay", current, current_want},
    };
    // Compares whole items, so an old field left behind fails the test just as a lost one does.
    for (const Case& c : cases) EXPECT_EQ(upgrader->upgrade_item(c.in), c.want) << c.what;
}

TEST_F(UpgradeItemTest, AnItemWithoutPathOrMtimeIsAnInternalError) {
    Item no_mtime = old_file("x");
    // old_file sets both fields, so each of the two items lacks exactly one of them.
    no_mtime.mtime.reset();
    EXPECT_THROW(upgrader->upgrade_item(no_mtime), InternalError);
    Item no_path = old_file("x");
    no_path.path.reset();
    EXPECT_THROW(upgrader->upgrade_item(no_path), InternalError);
}

}  // namespace
}  // namespace vesk
