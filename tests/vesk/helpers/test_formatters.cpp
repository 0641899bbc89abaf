/*
 * Checks the formatters that turn archived items and archives into listing lines, as text and as
 * JSON, along with the choice of format and the key help. Item tests run on hand-made items and a
 * fake content source that counts its reads, so they can tell when a digest key touched content.
 * Archive tests create two real archives in an in-memory repository behind a wrapper that counts
 * calls, to show when metadata is loaded. Both fixtures pin the zone to UTC and set up logging
 * before anything is formatted.
 */
#include "vesk/helpers/formatters.h"
#include "vesk/helpers/parseformat.h"
#include "vesk/helpers/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/faulty_repository.h"
#include "support/memory_repository.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/archive.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/item.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/manifest.h"

namespace vesk {
namespace {

using testsupport::FaultyRepository;
using testsupport::InMemoryRepository;

// 2024-05-01T12:00:00Z
constexpr int64_t MTIME = 1714564800LL * 1000000000LL;

// Only the first byte is set, which is enough because FakeContent looks chunks up by that byte.
ChunkId chunk_id(uint8_t n) {
    ChunkId id{};
    id[0] = n;
    return id;
}

// File contents by the first byte of the chunk id; counts the reads.
struct FakeContent {
    // An id that isn't in this map makes at() throw, so a test can't quietly hash the wrong
    // content.
    std::map<uint8_t, std::string> chunks;
    int fetches = 0;

    // The returned function keeps a pointer to this object, so the FakeContent must outlive every
    // formatter it is given to.
    ChunkFetcher fetcher() {
        return [this](const std::vector<ChunkListEntry>& list, std::string_view) -> std::unique_ptr<ChunkIterator> {
            // Counts one per item content opened, not one per chunk: the two-chunk file adds 1.
            ++fetches;
            struct It : ChunkIterator {
                std::vector<std::string> parts;
                size_t pos = 0;
                // The span points into parts, which the iterator owns, so it stays valid only as
                // long as the iterator does. nullopt marks the end.
                std::optional<std::span<const uint8_t>> next() override {
                    if (pos == parts.size()) return std::nullopt;
                    const std::string& p = parts[pos++];
                    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size());
                }
            };
            auto it = std::make_unique<It>();
            for (const auto& e : list) it->parts.push_back(chunks.at(e.id[0]));
            return it;
        };
    }
};

// The stored size is 1234 although the chunks add up to 3 bytes. Tests that expect 1234 thereby
// show that {size} uses the recorded size and does not add up the chunks.
Item file(std::string path = "home/a.txt") {
    Item it;
    it.path = std::move(path);
    it.mode = 0100644;
    it.uid = 1000;
    it.gid = 100;
    it.user = "alice";
    it.group = "users";
    it.mtime = MTIME;
    it.size = 1234;
    it.inode = 77;
    it.chunks = std::vector<ChunkListEntry>{ChunkListEntry(chunk_id(1), 1), ChunkListEntry(chunk_id(2), 2)};
    return it;
}

// Size, inode and chunks are left unset, which is how the tests get size 0, a null inode and empty
// digests.
Item directory(std::string path = "home") {
    Item it;
    it.path = std::move(path);
    it.mode = 040755;
    it.uid = 0;
    it.gid = 0;
    it.user = "root";
    it.group = "root";
    it.mtime = MTIME;
    return it;
}

// Built on directory(), so it is owned by root and has no chunks; only the mode and the target
// differ.
Item symlink(std::string path = "home/l", std::string target = "a.txt") {
    Item it = directory(std::move(path));
    it.mode = 0120777;
    it.target = std::move(target);
    return it;
}

// Formats show times in local time: the fixtures pin the zone.
class ItemFormatterTest : public ::testing::Test {
protected:
    testsupport::ScopedTimeZone utc{"UTC"};
    void SetUp() override { setup_logging(); }
    // The archive id is 64 times "a", so {archiveid:.4} gives "aaaa". The formatter reads through
    // the fixture's content, which lives for the whole test.
    ItemFormatter formatter(const std::string& fmt, std::string archive_name = "arch") {
        return ItemFormatter(std::move(archive_name), std::string(64, 'a'), fmt, content.fetcher());
    }
    std::string line(const std::string& fmt, const Item& item) { return formatter(fmt).format_item(item); }
    // Together the two chunks hold "abc", split unevenly so that digests must be carried across a
    // chunk border.
    FakeContent content{{{1, "a"}, {2, "bc"}}};
};

TEST_F(ItemFormatterTest, TextLines) {
    // Without names the user and group keys fall back to the numeric ids, giving "1000:100". With
    // the ids gone as well, those two keys are empty while {uid} itself says None.
    Item ids_only = file();
    ids_only.user.reset();
    ids_only.group.reset();
    Item no_owner = ids_only;
    no_owner.uid.reset();
    no_owner.gid.reset();
    no_owner.inode.reset();
    Item touched = file();
    touched.ctime = 0;                               // zero: the modification time shows
    // The day later separates the two times: {ctime:%d} falls back to mtime and gives 01,
    // {atime:%d} gives 02.
    touched.atime = MTIME + 86400LL * 1000000000LL;  // a day later

    // Text fields are left-aligned and numbers right-aligned by default, so {user:6} pads "alice"
    // on the right and {size:8} pads 1234 on the left.
    const std::string dflt = "{mode} {user:6} {group:6} {size:8} {mtime} {path}{extra}{NL}";
    struct Case {
        std::string format;
        Item item;
        std::string expected;
    } cases[] = {
        {dflt, file(), "-rw-r--r-- alice  users      1234 Wed, 2024-05-01 12:00:00 +0000 home/a.txt\n"},
        {dflt, symlink(), "lrwxrwxrwx root   root          0 Wed, 2024-05-01 12:00:00 +0000 home/l -> a.txt\n"},
        {dflt, directory(), "drwxr-xr-x root   root          0 Wed, 2024-05-01 12:00:00 +0000 home\n"},
        {"{path}{NUL}", file(), std::string("home/a.txt") + '\0'},
        {"{mtime:%Y}", file(), "2024"},
        {"{isomtime:>40}|", file(), "        2024-05-01T12:00:00.000000+00:00|"},
        {"{ctime:%d} {atime:%d} {isoatime}", touched, "01 02 2024-05-02T12:00:00.000000+00:00"},
        {"{user}:{group}", ids_only, "1000:100"},
        {"{user}:{group} {uid} {inode} {flags}", no_owner, ": None None None"},
        {"{type}{TAB}{hlid}|{target}|{num_chunks}", file(), "-\t||2"},
        {"{type} {target}", symlink(), "l a.txt"},
        {"{{path}} {path:.4} {path!r}", file(), "{path} home 'home/a.txt'"},
        {"{path:>{num_chunks}}|", symlink("x"), "x|"},
        {"{path:_>{size}}", file("ab"), std::string(1232, '_') + "ab"},
        {"{archivename}/{archiveid:.4}{SPACE}{CR}{LF}{NEWLINE}", file(), "arch/aaaa \r\n\n"},
    };
    // Widths may themselves be keys. A symlink has 0 chunks, so {path:>{num_chunks}} adds no
    // padding, while {path:_>{size}} pads the 2-character "ab" to 1234 with 1232 underscores.
    // Doubled braces print as single ones.
    for (const auto& c : cases) EXPECT_EQ(line(c.format, c.item), c.expected) << c.format;
    // None of these formats names a digest: no content was read.
    EXPECT_EQ(content.fetches, 0);
}

TEST_F(ItemFormatterTest, JsonLinesCarryTheBaseKeysAndTheNamedOnes) {
    // In JSON the format serves only to name extra keys; its spacing is ignored. Here it adds
    // sha256 and archivename to the base keys, and mtime is absent because nothing named it.
    auto f = formatter("{sha256} {size} {archivename}");
    // Missing values differ by key: flags and inode become null, while hlid, target and the digest
    // of a directory become empty strings.
    EXPECT_EQ(f.format_item(directory(), true, true),
              "{\"archivename\": \"arch\", \"flags\": null, \"gid\": 0, \"group\": \"root\", \"hlid\": \"\", "
              "\"inode\": null, \"mode\": \"drwxr-xr-x\", \"path\": \"home\", \"sha256\": \"\", \"size\": 0, "
              "\"target\": \"\", \"type\": \"d\", \"uid\": 0, \"user\": \"root\"}\n");
    // A link: its target, no "extra" (text lines only), no archive id unless named.
    std::string link = formatter("{mtime}{extra}").format_item(symlink(), true, true);
    EXPECT_NE(link.find("\"target\": \"a.txt\""), std::string::npos) << link;
    EXPECT_NE(link.find("\"mtime\": \"2024-05-01T12:00:00.000000+00:00\""), std::string::npos) << link;
    // A link is used because it is the item for which {extra} does have text (" -> a.txt"), so its
    // absence here is real and not just an empty value.
    EXPECT_EQ(link.find("extra"), std::string::npos) << link;
    EXPECT_EQ(link.find("archiveid"), std::string::npos) << link;
}

TEST_F(ItemFormatterTest, DigestsOfTheContent) {
    // "abc" comes in two chunks ("a", "bc").
    struct Case {
        std::string key, digest;
    } cases[] = {
        {"md5", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha224", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha384",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"sha512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"sha3_224", "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
        {"sha3_256", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {"sha3_384",
         "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25"},
        {"sha3_512",
         "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
        {"blake2b",
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
        {"blake2s", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
        {"xxh64", "44bc2cf5ad770999"},
    };
    // Collects all digest keys into one format, each followed by a space, for the single-read
    // check below.
    std::string all;
    for (const auto& c : cases) {
        EXPECT_EQ(line("{" + c.key + "}", file()), c.digest) << c.key;
        // A directory has no content at all, so its digest is empty and not the digest of zero
        // bytes.
        EXPECT_EQ(line("{" + c.key + "}", directory()), "") << c.key;
        all += "{" + c.key + "} ";
    }
    // Every digest at once reads the content once.
    content.fetches = 0;
    std::string every = line(all, file());
    // Every key is fed from one pass over the chunks; a read per key would give 13 here.
    EXPECT_EQ(content.fetches, 1);
    // The trailing space makes each match end where the digest ends, so a longer output can't pass
    // for a shorter one.
    for (const auto& c : cases) EXPECT_NE(every.find(c.digest + " "), std::string::npos) << c.key;
    // An empty file has content, and the digest of nothing; no chunk is fetched.
    Item empty = file();
    // An empty chunk list differs from no chunk list: it means a file of zero bytes, which does
    // have a digest.
    empty.chunks = std::vector<ChunkListEntry>{};
    content.fetches = 0;
    EXPECT_EQ(line("{sha256}", empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(content.fetches, 0);
}

TEST_F(ItemFormatterTest, ArchivedTextCannotReachATerminalRaw) {
    // The literal is split after \x7f and \x9b because a hex escape takes in every hex digit that
    // follows, and "e" and "f" are hex digits. The text mixes ESC, newline, tab, DEL, the C1
    // control U+009B (c2 9b in UTF-8) and a byte that is not UTF-8.
    const std::string nasty = "a\x1b[31mb\nc\td\x7f" "e\xc2\x9b" "f\xff";
    Item it = file(nasty);
    it.user = "\x1b]0;title\x07";
    EXPECT_EQ(line("{path}|{user}", it), "a\\x1b[31mb\\nc\\td\\x7fe\\x9bf?|\\x1b]0;title\\x07");
    // The archive name too; braces in it are plain text.
    EXPECT_EQ(line("{archivename}", file()), "arch");
    // The name contains "{y}", which would be an unknown key if the name were pasted into the
    // format before parsing.
    EXPECT_EQ(formatter("{archivename} {path}", "x{y}\x1b").format_item(file()), "x{y}\\x1b home/a.txt");
    // JSON keeps the exact text: escapes, "?" for the undecodable byte and the bytes in Base64.
    std::string json = formatter("").format_item(it, true, true);
    EXPECT_NE(json.find("\"path\": \"a\\u001b[31mb\\nc\\td\\u007fe\\u009bf?\""), std::string::npos) << json;
    // The Base64 member is compared with the raw input, so the bytes can be recovered even though
    // "path" shows "?" for ff.
    EXPECT_NE(json.find("\"path_b64\": \"" + base64_encode(nasty) + "\""), std::string::npos) << json;
    // Text that needs no escape is left exactly as it is, non-ASCII included.
    EXPECT_EQ(escape_control_chars("h\xc3\xa9llo/\\w"), "h\xc3\xa9llo/\\w");
}

TEST_F(ItemFormatterTest, UnusableFormatsAreRefusedWhenBuilt) {
    // The reason is searched for in the message, so an empty one matches anything and leaves just
    // the type, the exit code and the quoted format to check.
    struct Case {
        std::string format, reason;
    } cases[] = {
        {"{foo}", "unknown key 'foo'"},
        {"{comment}", "unknown key 'comment'"},  // a key of the archive formatter
        {"{}", "unknown key ''"},
        {"{path", ""},
        {"path}", ""},
        {"{size:xyz}", "key 'size'"},
        {"{path:d}", "key 'path'"},
        {"{path:>{foo}}", "unknown key 'foo'"},
    };
    for (const auto& c : cases) {
        // Only the construction is inside the callback: the refusal must come before any item is
        // seen, or a listing could stop half way through its output.
        EXPECT_TRUE(testsupport::throws<InvalidFormat>(
            [&] { formatter(c.format); },
            [&](const InvalidFormat& e) {
                EXPECT_EQ(e.exit_code(), 2);
                EXPECT_NE(e.get_message().find(c.reason), std::string::npos) << c.format << ": " << e.get_message();
                EXPECT_NE(e.get_message().find(c.format), std::string::npos) << e.get_message();
            })) << c.format << " was accepted";
    }
    // A spec that only some items cannot take fails at that item, clearly.
    Item no_uid = file();
    no_uid.uid.reset();
    // The spec suits a number, so building succeeds and uid 1000 gives "01000". An item without a
    // uid has None there, which can't take "d", and that shows only once the item is formatted.
    auto f = formatter("{uid:05d}");
    EXPECT_EQ(f.format_item(file()), "01000");
    EXPECT_THROW(f.format_item(no_uid), InvalidFormat);
}

TEST(SelectFormat, GivenThenShortThenEnvironmentThenDefault) {
    const char* var = "VESK_TEST_SELECT_FORMAT";
    // An empty format that was given still counts as given and wins, but an empty environment
    // variable counts as unset and falls through to the default.
    struct Case {
        std::optional<std::string> given;
        bool short_form;
        const char* env;
        std::string expected;
    } cases[] = {
        {"{given}", true, "{env}", "{given}"},
        {"", true, "{env}", ""},
        {std::nullopt, true, "{env}", "{short}"},
        {std::nullopt, false, "{env}", "{env}"},
        {std::nullopt, false, "", "{default}"},
        {std::nullopt, false, nullptr, "{default}"},
    };
    // The variable is set or removed for every row, because the one before may have left it in the
    // environment.
    for (const auto& c : cases) {
        if (c.env)
            setenv(var, c.env, 1);
        else
            unsetenv(var);
        EXPECT_EQ(select_format(c.given, c.short_form, "{short}", var, "{default}"), c.expected)
            << c.given.value_or("-") << " " << c.short_form << " " << (c.env ? c.env : "unset");
    }
    unsetenv(var);
}

TEST(KeysHelp, EveryKeyInGroupsEndedByABlankLine) {
    std::string fixed = BaseFormatter::keys_help();
    EXPECT_EQ(fixed.substr(0, 11), "- NEWLINE: ");
    EXPECT_EQ(fixed.substr(fixed.size() - 2), "\n\n");
    // The newline put in front lets the first key be found by the same "\n- key: " search as the
    // rest.
    std::string items = "\n" + ItemFormatter::keys_help();
    for (auto k : {"type", "path", "hlid", "flags", "num_chunks", "isoatime", "sha3_512", "xxh64", "extra"})
        EXPECT_NE(items.find(std::string("\n- ") + k + ": "), std::string::npos) << k;
    // Groups: the size keys begin the second one.
    EXPECT_LT(items.find("\n- flags: "), items.find("\n\n- size: ")) << items;
    // This check is needed beside the one above: if the size group were missing, find would return
    // npos, which is greater than any position, and the comparison would still pass.
    EXPECT_NE(items.find("\n\n- size: "), std::string::npos) << items;
    std::string archives = ArchiveFormatter::keys_help();
    EXPECT_LT(archives.find("\n- tags: "), archives.find("\n\n- start: ")) << archives;
    EXPECT_NE(archives.find("\n\n- start: "), std::string::npos) << archives;
}

// ---------------------------------------------------------------- archives

// Stores chunks straight into the repository.
class DirectStore : public ChunkStore {
public:
    // Keeps references only, so the repository and the RepoObj must outlive the store.
    DirectStore(RepositoryBase& repo, const RepoObj& ro) : repo_(repo), ro_(ro) {}
    // Does no deduplication: each call writes the object and counts it as new, even for an id that
    // is already there. The metadata is copied so that the caller's stays as it was, and the entry
    // returned records the plain data length, not the stored one.
    ChunkListEntry add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data, Statistics& stats,
                             bool wait, std::string_view ro_type) override {
        ObjectMeta m = meta;
        repo_.put(id, ro_.format(id_bytes(id), m, data, ro_type), wait);
        stats.update(data.size(), true);
        return ChunkListEntry(id, data.size());
    }
    RepositoryBase& repository() override { return repo_; }

private:
    RepositoryBase& repo_;
    const RepoObj& ro_;
};

// Sets up two archives a day apart: "tagged", with one file, a comment and two tags, and "plain",
// which is empty and has neither comment nor tags.
class ArchiveFormatterTest : public ::testing::Test {
protected:
    testsupport::ScopedTimeZone utc{"UTC"};
    void SetUp() override {
        setup_logging();
        // Done before the first archive, because saving one already formats objects with this key.
        key->init_ciphers();
        ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "create", "--comment", "two words", "tagged"};
        Archive tagged(manifest, std::string("tagged"), &store, o);
        tagged.add_item(file());
        // The time is fixed at noon UTC, so {end:%H} gives 12; "plain" below is saved exactly
        // 86400 seconds later.
        tagged.save(std::nullopt, std::string("two words"), DateTime::from_s(1714564800));
        // Tagging makes a new version; the first one stays, soft-deleted.
        const ChunkId untagged = tagged.id();
        // The tags go in as b, a and are expected as "a,b", which shows that the output is sorted.
        // The id of the untagged version has to be taken before this call, as tagging makes a new
        // version.
        tagged.set_meta("tags", msgpack::Value(msgpack::Array{msgpack::Value::str("b"), msgpack::Value::str("a")}));
        manifest.archives().delete_by_id(id_bytes(untagged));
        // The options are reused, so the command line must be replaced or "plain" would record the
        // one of "tagged".
        o.command_line = std::vector<std::string>{"vesk", "create", "plain"};
        Archive plain(manifest, std::string("plain"), &store, o);
        plain.save(std::nullopt, std::nullopt, DateTime::from_s(1714651200));
    }
    // Dereferences the lookup without a check, so it may be called only with a name that is
    // present.
    ArchiveInfo info(const std::string& name) { return *manifest.archives().get(name); }

    // The order of these members matters: each is built from the ones above it and destroyed
    // before them, from the key and memory through the counting wrapper and the manifest to the
    // store.
    std::shared_ptr<KeyBase> key = std::make_shared<KeyBase>(key_kinds::PlaintextKey);
    InMemoryRepository memory;
    FaultyRepository repo{memory};
    Manifest manifest{key, repo};
    DirectStore store{repo, manifest.repo_objs()};
};

TEST_F(ArchiveFormatterTest, ComputedKeysLoadTheArchiveOncePerArchive) {
    ArchiveFormatter f("{archive} {tags} [{comment}] {size} {nfiles} {end:%H} {command_line}{NL}",
                       archiver::archive_loader(manifest));
    ArchiveInfo tagged = info("tagged");
    // Reads the metadata through a separate Archive to get the expected size and file count, so
    // the test needs no fixed numbers for them.
    const ArchiveItem meta = Archive(manifest, to_chunk_id(tagged.id)).metadata();
    ASSERT_TRUE(meta.size && meta.nfiles);
    EXPECT_EQ(f.format_item(tagged), "tagged a,b [two words] " + std::to_string(*meta.size) + " " +
                                         std::to_string(*meta.nfiles) + " 12 vesk create --comment 'two words' tagged\n");
    // The count is taken after the first formatting has loaded the archive, so an unchanged count
    // means that the second was served from what was kept.
    const size_t gets = repo.calls("get");
    f.format_item(tagged);
    EXPECT_EQ(repo.calls("get"), gets);  // the same archive again: not reloaded
    // Moving on to another archive must replace the kept one: the tags and comment turn empty and
    // the counts 0, with nothing left over from "tagged".
    EXPECT_EQ(f.format_item(info("plain")), "plain  [] 0 0 12 vesk create plain\n");
}

TEST_F(ArchiveFormatterTest, BaseKeysNeedNoArchive) {
    ArchiveInfo plain = info("plain");
    ArchiveFormatter f("{id}{NL}", archiver::archive_loader(manifest));
    // No key in this format needs a computed value, which is why the call count below stays the
    // same for both the text and the JSON line.
    EXPECT_TRUE(f.used_call_keys().empty());
    size_t gets = repo.calls("get");
    EXPECT_EQ(f.format_item(plain), bin_to_hex(plain.id) + "\n");
    EXPECT_EQ(f.format_item(plain, true, true),
              "{\"archive\": \"plain\", \"id\": \"" + bin_to_hex(plain.id) +
                  "\", \"name\": \"plain\", \"start\": \"2024-05-02T12:00:00.000000+00:00\", \"time\": "
                  "\"2024-05-02T12:00:00.000000+00:00\"}\n");
    EXPECT_EQ(repo.calls("get"), gets);
    // {path} belongs to items; each formatter accepts only its own keys.
    EXPECT_THROW(ArchiveFormatter("{path}", archiver::archive_loader(manifest)), InvalidFormat);
}

TEST_F(ArchiveFormatterTest, SoftDeletedAndMissingArchives) {
    // The tagged archive's first version was soft-deleted; it is formatted when asked for.
    ListOptions soft_deleted;
    soft_deleted.deleted = true;
    std::vector<ArchiveInfo> deleted = manifest.archives().list(soft_deleted);
    // An assertion that ends the test, since deleted[0] is read next.
    ASSERT_EQ(deleted.size(), 1u);
    // The loader is told to look among deleted archives. The version found was made before the
    // tagging, so its tags are empty while its comment is there.
    ArchiveFormatter f("{name}:{tags}:{comment}", archiver::archive_loader(manifest, false, /*deleted=*/true));
    EXPECT_EQ(f.format_item(deleted[0]), "tagged::two words");

    // An entry whose metadata is gone is listed with empty values.
    ArchiveInfo plain = info("plain");
    // Removes the metadata from the underlying memory once the entry has been looked up, which
    // leaves an entry that points to nothing.
    memory.delete_(to_chunk_id(plain.id));
    ArchiveFormatter g("{name}:{comment}:{size}", archiver::archive_loader(manifest));
    // Missing metadata must not throw, or one broken entry would stop a whole listing: the name
    // still comes from the entry, the comment is empty and the size is 0.
    EXPECT_EQ(g.format_item(plain), "plain::0");
}

}  // namespace
}  // namespace vesk
