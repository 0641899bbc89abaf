/*
 * Runs Manifest and its archives directory against in-memory repositories and compares listings,
 * stored records and error texts. In the usual course written() stores a manifest, add_archive()
 * adds a metadata object with its directory entry, and the test then works through m->archives().
 * coded_error_of turns a thrown error into "code: message" text, or "no error", so failures are
 * compared as strings. Repository doubles change what the store answers: too many entries, an
 * injected failure, a count of listings. Clock and environment changes are process-wide and have
 * to be undone by the test that makes them.
 */
#include "support/scratch.h"
#include "vesk/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "support/archive_doubles.h"
#include "support/faulty_repository.h"
#include "support/memory_repository.h"
#include "support/older_envelopes.h"
#include "support/outcome.h"
#include "vesk/constants.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/time.h"
#include "vesk/item.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace vesk {
namespace {

namespace kk = key_kinds;
using msgpack::Value;
using testsupport::ForwardingStoreAccess;
using testsupport::InMemoryRepository;
using testsupport::coded_error_of;
using Op = Manifest::Operation;

// Draws new key material on each call, so two keys made here cannot open each other's objects; the
// damaged manifest tests count on that. The ciphers are set up last because they work with that
// material.
std::shared_ptr<KeyBase> new_key(const KeyKind& kind = kk::AESOCBRepoKey) {
    auto key = std::make_shared<KeyBase>(kind);
    key->init_from_random_data();
    key->init_ciphers();
    return key;
}

DateTime at(const char* iso) { return parse_timestamp(iso); }

// Sets no sort key, so the result stays in directory order.
ListOptions matching(std::vector<std::string> match) {
    ListOptions o;
    o.match = std::move(match);
    return o;
}
ListOptions sorted_by(std::vector<std::string> keys) {
    ListOptions o;
    o.sort_by = std::move(keys);
    return o;
}
ListOptions deleted_only() {
    ListOptions o;
    o.deleted = true;
    return o;
}

// The test framework builds a new fixture for each test, so the repository starts empty and the
// key is new; archive ids therefore differ from run to run.
class ManifestTest : public ::testing::Test {
protected:
    // A log call made before any set-up throws std::logic_error, which would hide the result under
    // test.
    void SetUp() override { setup_logging(); }

    struct Spec {
        // The fields are copied into the archive's metadata as they stand. The time is not parsed
        // here, which lets a test store one that is invalid.
        std::string name;
        std::string time;
        std::optional<std::string> host, user;
        std::vector<std::string> tags;
    };

    // Stores an archive's metadata object and its directory entry (in the
    // fixture's repository unless another is named); returns the id.
    std::string add_archive(Manifest& m, const Spec& s, RepositoryBase* repo = nullptr) {
        ArchiveItem item;
        item.version = 2;
        item.name = s.name;
        item.time = s.time;
        item.hostname = s.host;
        item.username = s.user;
        item.tags = s.tags;
        item.items = std::vector<std::string>{};
        item.cmdline = std::vector<std::string>{"vesk", "create"};
        // A manifest built on another repository needs that one passed as repo; otherwise the
        // metadata object would go to repo_, where the manifest does not look.
        return testsupport::store_archive_entry(m, repo ? *repo : repo_, item);
    }

    // Constructs the manifest instead of loading it, since repo_ holds nothing to load at this
    // point.
    std::unique_ptr<Manifest> written() {
        auto m = std::make_unique<Manifest>(key_, repo_);
        m->write();
        return m;
    }

    // Keeps the order of the listing, so comparing names checks the sorting too.
    static std::vector<std::string> names_of(const std::vector<ArchiveInfo>& infos) {
        std::vector<std::string> out;
        for (const auto& i : infos) out.push_back(i.name);
        return out;
    }

    InMemoryRepository repo_;
    std::shared_ptr<KeyBase> key_ = new_key();
};

// ---------------------------------------------------------------- the manifest itself

TEST_F(ManifestTest, WriteAndLoad) {
    // Has to run before the first write, while the repository is still empty.
    EXPECT_EQ(coded_error_of([&] { Manifest::load(repo_, {Op::READ}, key_); }), "26: Repository has no manifest.");
    auto m = std::make_unique<Manifest>(key_, repo_);
    // A manifest has no timestamp until write() gives it one.
    EXPECT_FALSE(m->timestamp);
    EXPECT_EQ(m->item_keys.size(), ITEM_KEYS.size());
    // An item key this build does not know must survive storing and loading, in addition to the
    // known ones; hence the count of one more below.
    m->item_keys.insert("future_item_key");
    m->write();

    auto loaded = Manifest::load(repo_, {Op::READ}, key_);
    EXPECT_EQ(loaded->id, m->id);
    EXPECT_EQ(loaded->id_str(), bin_to_hex(m->id));
    EXPECT_EQ(loaded->timestamp, m->timestamp);
    EXPECT_TRUE(loaded->item_keys.count("future_item_key"));
    EXPECT_EQ(loaded->item_keys.size(), ITEM_KEYS.size() + 1);

    // The stored record: version 2, an empty archives map, the sorted item keys.
    std::string plain = loaded->repo_objs().parse(Manifest::MANIFEST_ID(), repo_.get_manifest(), ROBJ_MANIFEST).second;
    // The manifest's id is the keyed hash of the unencrypted record, so it can be recomputed from
    // what was stored.
    EXPECT_EQ(key_->id_hash(plain), m->id);
    ManifestItem item = ManifestItem::from_dict(key_->unpack_manifest(plain));
    EXPECT_EQ(item.version, 2);
    EXPECT_TRUE(item.archives && item.archives->empty());
    const Value& keys = item.config->at("item_keys");
    ASSERT_TRUE(keys.is_array());
    EXPECT_TRUE(std::is_sorted(keys.as_array().begin(), keys.as_array().end(),
                               [](const Value& a, const Value& b) { return a.as_str() < b.as_str(); }));

    // The key is detected from the manifest when none is given (plaintext
    // keys need no key storage).
    auto plain_key = new_key(kk::PlaintextKey);
    // A repository of its own, because the manifest in repo_ was written with key_.
    InMemoryRepository other;
    Manifest(plain_key, other).write();
    EXPECT_EQ(Manifest::load(other, {Op::READ})->key().kind().class_name, "PlaintextKey");
}

// An encrypted repository: the key is found from the manifest's first byte and
// opened with the passphrase.
TEST_F(ManifestTest, LoadDetectsAndOpensTheKey) {
    // Stays set for both the creation of the key and the later loads, and is removed at the end of
    // the test.
    setenv("VESK_TESTONLY_WEAKEN_KDF", "1", 1);
    setenv("VESK_NEW_PASSPHRASE", "pass-1", 1);
    FlexiKey storage(repo_);
    std::shared_ptr<KeyBase> key = storage.create(kk::CHPORepoKey, nullptr);
    // Only VESK_PASSPHRASE may supply the passphrase from here on, so the one used for creation is
    // taken away.
    testsupport::unset_env("VESK_NEW_PASSPHRASE");
    Manifest(key, repo_).write();

    setenv("VESK_PASSPHRASE", "pass-1", 1);
    auto m = Manifest::load(repo_, {Op::READ});
    EXPECT_EQ(m->key().kind().class_name, "CHPORepoKey");
    // Equal id keys show that the stored key itself was opened, not merely one of the same kind.
    EXPECT_EQ(m->key().id_key(), key->id_key());
    // Here load() had to find and open the key by itself, so the manifest also carries the storage
    // it came from.
    ASSERT_NE(m->key_storage(), nullptr);
    setenv("VESK_PASSPHRASE", "pass-2", 1);
    EXPECT_EQ(coded_error_of([&] { Manifest::load(repo_, {Op::READ}); }),
              "52: Passphrase supplied in VESK_PASSPHRASE, by VESK_PASSCOMMAND, or via VESK_PASSPHRASE_FD is "
              "incorrect.");
    // The environment outlives the test, and a leftover passphrase would reach later tests in this
    // process.
    testsupport::unset_env("VESK_PASSPHRASE");
    testsupport::unset_env("VESK_TESTONLY_WEAKEN_KDF");
}

TEST_F(ManifestTest, TimestampsGrowStrictlyEvenWhenTheClockGoesBack) {
    auto m = std::make_unique<Manifest>(key_, repo_);
    // The clock stands still unless the test moves it, so the microseconds below can be given
    // exactly.
    FakeClock clock(at("2024-05-01T12:34:56.123456+00:00").us());
    ScopedClock use_clock(clock);
    m->write();
    EXPECT_EQ(m->timestamp, "2024-05-01T12:34:56.123456+00:00");
    // The clock has not moved, so the new timestamp is the previous one plus one microsecond:
    // .123456 becomes .123457.
    m->write();  // the same microsecond
    EXPECT_EQ(m->timestamp, "2024-05-01T12:34:56.123457+00:00");
    clock.set_wall_us(at("2020-01-01T00:00:00+00:00").us());  // back in time
    // The clock now reads 2020, earlier than the last write, so the rule is the same and .123457
    // becomes .123458.
    m->write();
    EXPECT_EQ(m->timestamp, "2024-05-01T12:34:56.123458+00:00");
    clock.set_wall_us(at("2025-01-01T00:00:00+00:00").us());
    // The clock is ahead of the last timestamp again and is used as it is.
    m->write();
    EXPECT_EQ(m->timestamp, "2025-01-01T00:00:00.000000+00:00");
    EXPECT_EQ(Manifest::load(repo_, {Op::READ}, key_)->last_timestamp(), at("2025-01-01T00:00:00Z"));

    // An older manifest's timestamp without offset is UTC.
    m->timestamp = "2030-06-01T10:00:00.000000";
    EXPECT_EQ(m->last_timestamp(), at("2030-06-01T10:00:00Z"));
    // The clock still reads 2025, before the timestamp set by hand, so one microsecond is added to
    // that. The result is written with its offset.
    m->write();
    EXPECT_EQ(m->timestamp, "2030-06-01T10:00:00.000001+00:00");
}

TEST_F(ManifestTest, ConfigAndFeatureFlagsSurviveARewrite) {
    auto m = std::make_unique<Manifest>(key_, repo_);
    // (Maps read back come in key order.)
    Value flags = Value::dict({{"future-op", Value::dict({{"mandatory", Value::array({Value::str("f")})},
                                                          {"optional", Value::array({Value::str("o")})}})},
                               {"read", Value::dict({{"mandatory", Value::array({})}})}});
    m->config.set("feature_flags", flags);
    m->config.set("zz_unknown", Value::str("kept"));
    m->write();
    // Loading for four operations succeeds: "read" has an empty mandatory list, and "future-op" is
    // not among the operations asked for.
    auto first = Manifest::load(repo_, {Op::READ, Op::WRITE, Op::CHECK, Op::DELETE}, key_);
    // Writing back what was loaded is the step that could lose entries this build does not
    // understand.
    first->write();
    auto second = Manifest::load(repo_, {Op::READ}, key_);
    EXPECT_EQ(second->config.at("feature_flags"), flags);
    EXPECT_EQ(second->config.at("zz_unknown"), Value::str("kept"));
    // Compares packed bytes, so a change in key order or value type would be noticed as well.
    EXPECT_EQ(second->config.packb(), first->config.packb());
    auto all = second->get_all_mandatory_features();
    // Counted before the lookups below, because operator[] on a map adds an entry that is missing.
    // The optional feature "o" is left out, while "read" stays with an empty set.
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all["future-op"], std::set<std::string>{"f"});
    EXPECT_TRUE(all["read"].empty());
}

TEST_F(ManifestTest, MandatoryFeaturesRefuseTheirOperations) {
    auto m = std::make_unique<Manifest>(key_, repo_);
    // Feature x guards writing, y and z guard deleting; reading and checking carry no flags.
    m->config.set("feature_flags",
                  Value::dict({{"write", Value::dict({{"mandatory", Value::array({Value::str("x")})}})},
                               {"delete", Value::dict({{"mandatory", Value::array({Value::str("y"), Value::str("z")})}})}}));
    m->write();
    const std::string unsupported_x =
        "25: Unsupported repository feature(s) ['x']. A newer version of Vesk is required to access this repository.";
    struct Case {
        std::vector<Op> ops;
        std::string expected;
    };
    // Only the flags of the requested operations count. READ passes although writing is blocked,
    // READ with WRITE fails because of the write flag, and NO_OPERATION_CHECK skips the question.
    // When several features are missing, the message names them together.
    const Case cases[] = {
        {{Op::READ}, "no error"},
        {Manifest::NO_OPERATION_CHECK, "no error"},
        {{Op::WRITE}, unsupported_x},
        {{Op::READ, Op::WRITE}, unsupported_x},
        {{Op::CHECK}, "no error"},
        {{Op::DELETE},
         "25: Unsupported repository feature(s) ['y', 'z']. A newer version of Vesk is required to access this "
         "repository."},
    };
    for (const auto& c : cases) EXPECT_EQ(coded_error_of([&] { Manifest::load(repo_, c.ops, key_); }), c.expected);
}

TEST_F(ManifestTest, WritingBeyondTheLimitsIsRefused) {
    auto m = written();
    // Kept to show that a refused write leaves the stored manifest byte for byte as it was.
    const std::string before = repo_.get_manifest();
    // Adds k0 to k74, which takes item_keys past what write() accepts.
    for (int i = 0; i < 75; ++i) m->item_keys.insert("k" + std::to_string(i));
    // The first 40 characters end right after "manifest"; the explanation that follows in the
    // message is not compared.
    EXPECT_EQ(coded_error_of([&] { m->write(); }).substr(0, 40), "2: Error: Refusing to write the manifest");
    EXPECT_EQ(repo_.get_manifest(), before);

    // A repository that lists more than MAX_ARCHIVES archives.
    struct Crowded : InMemoryRepository {
        struct View : ForwardingStoreAccess {
            using ForwardingStoreAccess::ForwardingStoreAccess;
            std::vector<store::ItemInfo> list(const std::string& name, bool deleted) override {
                // Other directories and the soft-deleted archives get the real answer, so only the
                // live archives look crowded.
                if (name != "archives" || deleted) return ForwardingStoreAccess::list(name, deleted);
                std::vector<store::ItemInfo> out(MAX_ARCHIVES + 1);
                // Names are 32-byte ids in hex, 24 zero bytes and 8 equal ones. They repeat after
                // 256 entries, so it is the number of entries that counts here, not distinct ids.
                for (size_t i = 0; i < out.size(); ++i)
                    out[i].name = bin_to_hex(std::string(24, '\0') + std::string(8, char(i % 256)));
                return out;
            }
        } view{InMemoryRepository::store_access()};
        // The view above takes the base class's store access by its qualified name, because the
        // plain call would come back here and return the view itself.
        StoreAccess& store_access() override { return view; }
    } crowded;
    Manifest big(key_, crowded);
    EXPECT_EQ(coded_error_of([&] { big.write(); }).substr(0, 40), "2: Error: Refusing to write the manifest");
    // The limit is checked before anything is stored, so this repository still has no manifest.
    EXPECT_EQ(coded_error_of([&] { crowded.get_manifest(); }), "26: Repository has no manifest.");
}

TEST_F(ManifestTest, DamagedManifests) {
    // A record of another version.
    ManifestItem item;
    item.version = 3;
    item.archives = StableDict();
    item.config = StableDict();
    std::string data = key_->pack_metadata(item.as_dict());
    ObjectMeta meta;
    RepoObj ro(*key_);
    // Goes past Manifest::write(), which makes it possible to store a record that write() would
    // not produce.
    repo_.put_manifest(ro.format(manifest_id(), meta, data, ROBJ_MANIFEST));
    // The record decrypts and unpacks without trouble; it is turned down for its version number
    // alone.
    EXPECT_EQ(coded_error_of([&] { Manifest::load(repo_, {Op::READ}, key_); }), "2: Error: Invalid manifest version");
    // Not a manifest record at all.
    repo_.put_manifest(ro.format(manifest_id(), meta, msgpack::packb(Value::array({Value(1)})), ROBJ_MANIFEST));
    EXPECT_EQ(coded_error_of([&] { Manifest::load(repo_, {Op::READ}, key_); }).substr(0, 4), "90: ");
    // A timestamp that is not one (later writes and JSON results read it).
    item.version = 2;
    // The day reads "+6". A parser that accepts a sign in a number would let this through, so the
    // digits must be checked strictly.
    item.timestamp = "2026-12-+6T04:37:25.077392+00:00";
    repo_.put_manifest(ro.format(manifest_id(), meta, key_->pack_metadata(item.as_dict()), ROBJ_MANIFEST));
    EXPECT_EQ(coded_error_of([&] { Manifest::load(repo_, {Op::READ}, key_); }),
              "90: Data integrity error: Invalid manifest: invalid timestamp '2026-12-+6T04:37:25.077392+00:00'");
    // Leaves the foreign key as the one thing wrong with the last record.
    item.timestamp.reset();
    // Made with another key.
    auto other = new_key();
    RepoObj other_ro(*other);
    item.version = 2;
    repo_.put_manifest(other_ro.format(manifest_id(), meta, other->pack_metadata(item.as_dict()), ROBJ_MANIFEST));
    EXPECT_EQ(coded_error_of([&] { Manifest::load(repo_, {Op::READ}, key_); }).substr(0, 4), "90: ");
}

// ---------------------------------------------------------------- the archives directory

TEST_F(ManifestTest, DamagedArchiveMetadataFailsTheListingClearly) {
    auto m = written();
    // The time is stored unparsed, so nothing complains until the listing reads the metadata.
    add_archive(*m, {"bad-time", "yesterday", "h", "u", {}});
    // One damaged archive fails the whole listing with an integrity error instead of being skipped
    // or shown with a made-up date.
    EXPECT_EQ(coded_error_of([&] { m->archives().list(); }).substr(0, 4), "90: ");
}


TEST_F(ManifestTest, MatchingAndSorting) {
    auto m = written();
    const std::vector<Spec> specs = {
        {"web-1", "2024-01-01T10:00:00.000000", "alpha", "ann", {"x"}},
        {"web-2", "2024-01-02T10:00:00.000000", "beta", "bob", {"y", "x"}},
        {"myweb-1", "2024-01-03T10:00:00.000000", "alpha", "ann", {"y"}},
        {"web-*", "2024-01-04T10:00:00.000000", "beta", "bob", {}},
        {"web-12", "2024-01-05T10:00:00.000000", "alpha", "cid", {}},
        {"web-12x", "2024-01-06T10:00:00.000000", "gamma", "cid", {}},
        {"abc", "2024-01-07T10:00:00.000000", "gamma", "ann", {}},
        {"b", "2024-01-08T10:00:00.000000", "beta", "ann", {}},
    };
    for (const auto& s : specs) add_archive(*m, s);

    struct Case {
        std::string name;
        ListOptions o;
        std::vector<std::string> expected;
    };
    // Sorts by name unless told otherwise. Directory order follows the random ids, so an unsorted
    // result could not be compared with a fixed list.
    auto opts = [](std::vector<std::string> match, std::vector<std::string> sort_by = {"name"}) {
        ListOptions o;
        o.match = std::move(match);
        o.sort_by = std::move(sort_by);
        return o;
    };
    // Works on its own copy of the options, so a case can set one more field inline without
    // touching the others.
    auto with = [](ListOptions o, auto edit) {
        edit(o);
        return o;
    };
    // Expected lists follow from the specs above. Sorted by host and then time, the listing ends
    // with the gamma archives web-12x and abc, so last = 2 gives those. Sorting the alpha archives
    // by user and name gives myweb-1, web-1, web-12, and reverse turns that round. For tags, an
    // empty list comes before x, and x before x,y.
    const Case cases[] = {
        {"everything", opts({}), {"abc", "b", "myweb-1", "web-*", "web-1", "web-12", "web-12x", "web-2"}},
        {"shell pattern", opts({"sh:web-*"}), {"web-*", "web-1", "web-12", "web-12x", "web-2"}},
        {"plain pattern is literal", opts({"web-*"}), {"web-*"}},
        {"id: style is literal", opts({"id:web-*"}), {"web-*"}},
        {"name: prefix", opts({"name:web-1"}), {"web-1"}},
        {"name: prefix with a style", opts({"name:sh:*1"}), {"myweb-1", "web-1"}},
        {"regex anchored at the end", opts({"re:web-\\d+"}), {"web-1", "web-12", "web-2"}},
        {"regex alternation stays inside the anchors", opts({"re:a|b"}), {"b"}},
        {"regex matches from the start", opts({"re:eb"}), {}},
        {"no tags keeps all", opts({"tags:"}), {"abc", "b", "myweb-1", "web-*", "web-1", "web-12", "web-12x", "web-2"}},
        {"all of the tags", opts({"tags:x,y"}), {"web-2"}},
        {"empty tag items are dropped", opts({"tags:,x,"}), {"web-1", "web-2"}},
        {"user", opts({"user:ann"}), {"abc", "b", "myweb-1", "web-1"}},
        {"host", opts({"host:beta"}), {"b", "web-*", "web-2"}},
        {"patterns narrow in order", opts({"host:alpha", "sh:web*", "user:ann"}), {"web-1"}},
        {"sort by host, then time; last two", with(opts({}, {"host", "ts"}), [](ListOptions& o) { o.last = 2; }),
         {"web-12x", "abc"}},
        {"sort by host, then time", opts({"sh:web*"}, {"host", "ts"}), {"web-1", "web-12", "web-2", "web-*", "web-12x"}},
        {"sort by user, then name, reversed",
         with(opts({"host:alpha"}, {"user", "name"}), [](ListOptions& o) { o.reverse = true; }),
         {"web-12", "web-1", "myweb-1"}},
        {"first wins over last", with(opts({}, {"ts"}), [](ListOptions& o) {
             // By time the listing starts with web-1 and web-2; first = 2 keeps these and last is
             // ignored. Applying both would leave web-2 alone.
             o.first = 2;
             o.last = 1;
         }),
         {"web-1", "web-2"}},
        {"last beyond the count", with(opts({"host:beta"}, {"ts"}), [](ListOptions& o) { o.last = 10; }),
         {"web-2", "web-*", "b"}},
        {"sort by tags", opts({"sh:web-?"}, {"tags", "name"}), {"web-*", "web-1", "web-2"}},
        {"sort by id is by bytes", opts({"sh:web-[12]"}, {"id"}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = m->archives().list(c.o);
        // Ids depend on the random key, so this case can check the order only; its empty expected
        // list is never compared.
        if (c.o.sort_by == std::vector<std::string>{"id"}) {
            EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                                       [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.id < b.id; }));
            continue;
        }
        EXPECT_EQ(names_of(got), c.expected);
    }
    // Without sort keys the listing stays in directory order (by hex id).
    auto unsorted = m->archives().list();
    EXPECT_TRUE(std::is_sorted(unsorted.begin(), unsorted.end(),
                               [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.id < b.id; }));
    EXPECT_EQ(unsorted.size(), specs.size());
    // The record of one archive.
    auto web2 = m->archives().get("web-2");
    ASSERT_TRUE(web2);
    // Stored as y, x and returned sorted.
    EXPECT_EQ(web2->tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(web2->host, "beta");
    EXPECT_EQ(web2->user, "bob");
    // The stored time has no offset and is read as UTC.
    EXPECT_EQ(web2->ts, at("2024-01-02T10:00:00Z"));
    // A pattern that does not compile as a regular expression ends in an error, not in an empty
    // result.
    EXPECT_EQ(coded_error_of([&] { m->archives().list(opts({"re:("})); }).substr(0, 2), "2:");
}

TEST_F(ManifestTest, GetOne) {
    auto m = written();
    // Two archives share the name "daily", so the name alone is ambiguous and the error reports a
    // count of 2.
    std::string a = add_archive(*m, {"daily", "2024-01-01T10:00:00.000000", "h", "u", {}});
    std::string b = add_archive(*m, {"daily", "2024-01-02T10:00:00.000000", "h", "u", {}});
    std::string c = add_archive(*m, {"weekly", "2024-01-03T10:00:00.000000", "h", "u", {}});
    EXPECT_EQ(coded_error_of([&] { m->archives().get_one({"daily"}); }),
              "4: Command error: ['daily'] needed to match precisely one archive, but matched 2.");
    EXPECT_EQ(coded_error_of([&] { m->archives().get_one({"monthly"}); }),
              "4: Command error: ['monthly'] needed to match precisely one archive, but matched 0.");
    EXPECT_EQ(m->archives().get_one({"weekly"}).name, "weekly");

    // The shortest hex prefix of a that neither other archive shares (the ids
    // are random: c may share a longer one than b).
    std::string ha = bin_to_hex(a), hb = bin_to_hex(b), hc = bin_to_hex(c);
    // Grows until the prefix of a differs from those of both b and c. With ids starting 3fa, 3fb
    // and 91 it would stop at 3, giving "3fa". Distinct ids guarantee that the loop ends.
    size_t n = 1;
    while (ha.substr(0, n) == hb.substr(0, n) || ha.substr(0, n) == hc.substr(0, n)) ++n;
    EXPECT_EQ(m->archives().get_one({"aid:" + ha.substr(0, n)}).id, a);
    // "daily" leaves two archives and the full id of b picks one of them.
    EXPECT_EQ(m->archives().get_one({"daily", "aid:" + hb}).id, b);
    // A prefix shared by several fails, even when a later pattern would narrow it.
    const std::string ambiguous = "4: Command error: archive ID based match needs to match precisely one archive ID";
    EXPECT_EQ(coded_error_of([&] { m->archives().get_one({"aid:", "weekly"}); }), ambiguous);
    // As long as a full hex id, but g is not a hex digit, so it matches nothing; no match gives
    // the same error as several.
    EXPECT_EQ(coded_error_of([&] { m->archives().list(matching({"aid:" + std::string(64, 'g')})); }), ambiguous);
}

TEST_F(ManifestTest, DateFilters) {
    auto m = written();
    // Fixes "now" at noon on 31 March 2024, the point from which older and newer are counted back.
    FakeClock clock(at("2024-03-31T12:00:00Z").us());
    ScopedClock use_clock(clock);
    for (const auto& [name, time] : std::vector<std::pair<std::string, std::string>>{
             {"jan", "2024-01-15T12:00:00.000000"},
             {"feb", "2024-02-15T12:00:00.000000"},
             {"mar1", "2024-03-01T12:00:00.000000"},
             {"mar30", "2024-03-30T12:00:00.000000"}})
        add_archive(*m, {name, time, "h", "u", {}});
    struct Case {
        std::string name;
        std::optional<std::string> older, newer, oldest, newest;
        std::vector<std::string> expected;
    };
    // From noon on 31 March, 7d reaches back to 24 March, 5w to 25 February and 8w to 4 February.
    // oldest and newest count from the archives themselves: 15 January plus 35 days is 19
    // February. 30 March minus 29 days is 1 March at noon, exactly the time of mar1, so that limit
    // is inclusive. In the combined case 15 January plus 16 days is 31 January, which leaves jan.
    const Case cases[] = {
        {"older than 7 days", "7d", {}, {}, {}, {"jan", "feb", "mar1"}},
        {"newer than 5 weeks", {}, "5w", {}, {}, {"mar1", "mar30"}},
        {"between", "7d", "8w", {}, {}, {"feb", "mar1"}},
        {"oldest plus 35 days", {}, {}, "35d", {}, {"jan", "feb"}},
        {"newest minus 29 days", {}, {}, {}, "29d", {"mar1", "mar30"}},
        {"older, then oldest of what remains", "7d", {}, "16d", {}, {"jan"}},
        // Nothing remains after the first step: oldest and newest are not looked at.
        {"nothing older than a year", "1y", {}, "not a marker", "not a marker", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListOptions o;
        // Makes the order predictable, since the ids are not.
        o.sort_by = {"ts"};
        o.older = c.older;
        o.newer = c.newer;
        o.oldest = c.oldest;
        o.newest = c.newest;
        EXPECT_EQ(names_of(m->archives().list(o)), c.expected);
    }
    // With no archives to filter, the markers are not parsed, so even four invalid ones raise
    // nothing.
    EXPECT_TRUE(filter_archives_by_date({}, "bad", "bad", "bad", "bad").empty());
    ListOptions bad;
    // The same kind of bad marker is an error once there are archives to compare with.
    bad.older = "7x";
    EXPECT_NE(coded_error_of([&] { m->archives().list(bad); }), "no error");
}

TEST_F(ManifestTest, SoftDeletionAndUndeletion) {
    auto m = written();
    std::string a = add_archive(*m, {"a", "2024-01-01T10:00:00.000000", "h", "u", {}});
    std::string b = add_archive(*m, {"b", "2024-01-02T10:00:00.000000", "h", "u", {}});
    auto& ar = m->archives();
    EXPECT_EQ(ar.count(), 2u);
    // A soft deletion only hides the entry: the plain lookups below no longer find it, while those
    // that ask for deleted archives do.
    ar.delete_by_id(a);
    EXPECT_EQ(names_of(ar.list()), std::vector<std::string>{"b"});
    EXPECT_EQ(names_of(ar.list(deleted_only())), std::vector<std::string>{"a"});
    EXPECT_FALSE(ar.exists_id(a));
    EXPECT_TRUE(ar.exists_id(a, true));
    EXPECT_FALSE(ar.get_by_id(a));
    EXPECT_EQ(ar.get_by_id(a, true)->name, "a");
    EXPECT_FALSE(ar.exists("a"));
    ar.undelete_by_id(a);
    EXPECT_EQ(ar.count(), 2u);
    EXPECT_TRUE(ar.list(deleted_only()).empty());
    // Name and id must belong to the same archive; the name of one with the id of the other does
    // not count.
    EXPECT_TRUE(ar.exists_name_and_id("a", a));
    EXPECT_FALSE(ar.exists_name_and_id("a", b));
    EXPECT_TRUE(ar.exists_name_and_ts("b", at("2024-01-02T10:00:00Z")));
    // One second off is no match.
    EXPECT_FALSE(ar.exists_name_and_ts("b", at("2024-01-02T10:00:01Z")));
    ar.delete_by_id(b);
    // Removes the soft-deleted entry for good, so b shows up in neither of the two id lists
    // afterwards.
    ar.nuke_by_id(b);
    EXPECT_TRUE(ar.ids(true).empty());
    EXPECT_EQ(ar.ids(), std::vector<std::string>{a});
}

TEST_F(ManifestTest, AGoneEntryIsTheStoresObjectNotFoundHoweverTheRepositoryReportsIt) {
    // delete, undelete and prune pass over an entry another client removed
    // meanwhile by catching the store's error; a remote repository reports
    // a missing item as its own ObjectNotFound.
    testsupport::FaultyRepository remote_like(repo_);
    Manifest m(key_, remote_like);
    m.write();
    std::string a = add_archive(m, {"a", "2024-01-01T10:00:00.000000", "h", "u", {}}, &remote_like);
    auto& ar = m.archives();
    // A well-formed 32-byte id that no archive here has.
    const std::string gone(32, '\x42');
    EXPECT_THROW(ar.delete_by_id(gone), store::ObjectNotFound);  // as the local store says it
    // Pairs the store operation to fail with the call that uses it. Deleting and undeleting are
    // both moves; only nuking deletes from the store.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"store_move", [&] { ar.delete_by_id(a); }},
        {"store_move", [&] { ar.undelete_by_id(a); }},
        {"store_delete", [&] { ar.nuke_by_id(a); }},
    };
    for (const auto& [op, change] : changes) {
        // Injects the repository's own ObjectNotFound, a different type from the store's. The call
        // has to translate it, or callers catching store::ObjectNotFound would miss it.
        remote_like.fail(op, 1, std::make_exception_ptr(Repository::ObjectNotFound(FmtArg(bin_to_hex(a)), FmtArg("r"))));
        EXPECT_THROW(change(), store::ObjectNotFound) << op;
    }
    EXPECT_TRUE(ar.exists_id(a));  // none of them reached the store
}

TEST_F(ManifestTest, ALookupByIdReadsItsEntryInsteadOfListingTheDirectory) {
    // Each listing of the archives directory counted: a lookup per archive
    // that listed them all made listing thousands of archives quadratic.
    struct Counting : InMemoryRepository {
        int listings = 0;
        struct View : ForwardingStoreAccess {
            // A constructor of its own is needed to bind the counter, which lives in the enclosing
            // repository so that the test can reset and read it.
            View(StoreAccess& inner, int& listings) : ForwardingStoreAccess(inner), listings(listings) {}
            std::vector<store::ItemInfo> list(const std::string& name, bool deleted) override {
                // Counts live and soft-deleted listings alike.
                if (name == "archives") ++listings;
                return ForwardingStoreAccess::list(name, deleted);
            }
            int& listings;
        } view{InMemoryRepository::store_access(), listings};
        StoreAccess& store_access() override { return view; }
    } counting;
    Manifest m(key_, counting);
    m.write();
    std::string a = add_archive(m, {"a", "2024-01-01T10:00:00.000000", "h", "u", {}}, &counting);
    std::string b = add_archive(m, {"b", "2024-01-02T10:00:00.000000", "h", "u", {}}, &counting);
    auto& ar = m.archives();
    ar.delete_by_id(b);
    // Writing the manifest and adding archives may list the directory as well, so counting starts
    // here.
    counting.listings = 0;
    EXPECT_EQ(ar.get_by_id(a)->name, "a");
    EXPECT_TRUE(ar.exists_id(a));
    EXPECT_FALSE(ar.get_by_id(b));  // soft-deleted
    EXPECT_FALSE(ar.exists_id(std::string(32, '\x42')));
    // An id of the wrong length finds nothing and does not throw.
    EXPECT_FALSE(ar.get_by_id("short"));
    // Checked before the next lookup, which asks for a soft-deleted archive and is allowed to
    // list.
    EXPECT_EQ(counting.listings, 0);
    EXPECT_EQ(ar.get_by_id(b, true)->name, "b");  // the soft-deleted ones are still listed
}

TEST_F(ManifestTest, EntryWithoutMetadataIsAPlaceholder) {
    auto m = written();
    add_archive(*m, {"real", "2024-01-01T10:00:00.000000", "h", "u", {"t"}});
    std::string ghost(32, '\x77');
    // Creates just the directory entry. No metadata object is stored under this id, so a listing
    // has nothing to read for it.
    m->archives().create("ghost", ghost, at("2024-01-01T00:00:00Z"));
    auto& ar = m->archives();
    auto names = ar.names();
    // The names arrive in directory order, which depends on the random id of "real".
    std::sort(names.begin(), names.end());
    // The name passed to create() does not show up; the entry is listed under the placeholder
    // name.
    EXPECT_EQ(names, (std::vector<std::string>{"archive-does-not-exist", "real"}));
    auto listed = ar.list(matching({"archive-does-not-exist"}));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, ghost);
    // Likewise the time is a default DateTime, not the one given to create().
    EXPECT_EQ(listed[0].ts, DateTime());
    EXPECT_EQ(listed[0].user, "");
    // Lookups that return an archive's record treat the placeholder as absent, whereas exists()
    // goes by listed names and finds it.
    EXPECT_FALSE(ar.get("archive-does-not-exist"));
    EXPECT_FALSE(ar.get_by_id(ghost));
    EXPECT_TRUE(ar.exists("archive-does-not-exist"));
    auto real = ar.get_raw("real");
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->exists);
    // add_archive sets no size, file count or comment, so these come back as zero and empty.
    EXPECT_EQ(real->size, 0);
    EXPECT_EQ(real->nfiles, 0);
    EXPECT_EQ(real->comment, "");
    // Deleting needs no metadata, so a broken entry can still be removed.
    ar.delete_by_id(ghost);
    EXPECT_EQ(ar.count(), 1u);
}

TEST_F(ManifestTest, LegacyArchiveListIsRead) {
    // A manifest of the older layout that carries its archives itself.
    auto key = new_key(kk::RepoKey);
    // Objects as the older writer stored them: this key mode only reads.
    KeyBase plain_key(kk::PlaintextKey);
    RepoObj1 plain_ro1(plain_key);
    // Formats the object with the plaintext key, cuts off that key's leading type byte and wraps
    // the rest in an envelope made with the real key. This yields encrypted objects of the older
    // layout although the key itself only reads them.
    auto older = [&](const std::string& id, const std::string& data, std::string_view type) {
        ObjectMeta meta;
        return testsupport::aes_ctr_envelope(*key, id, plain_ro1.format(id, meta, data, type).substr(1));
    };
    // Stores the metadata as an ordinary object under the hash of its content and returns that id.
    // It makes no directory entry, so the manifest has to point to it.
    auto put_meta = [&](const std::string& name, const std::string& time) {
        ArchiveItem item;
        item.version = 1;
        item.name = name;
        item.time = time;
        item.items = std::vector<std::string>{};
        std::string data = key->pack_metadata(item.as_dict());
        std::string id = key->id_hash(data);
        repo_.put(make_chunk_id(id), older(id, data, ROBJ_ARCHIVE_META));
        return id;
    };
    std::string a = put_meta("old-a", "2019-01-01T00:00:00.000000");
    std::string b = put_meta("old-b", "2019-02-01T00:00:00.000000");
    StableDict archives;
    // The map in the manifest goes from archive name to id and time; the id must be the one
    // put_meta returned, or the metadata is not found.
    archives.set("old-a", Value::dict({{"id", Value::bin(a)}, {"time", Value::str("2019-01-01T00:00:00.000000")}}));
    archives.set("old-b", Value::dict({{"id", Value::bin(b)}, {"time", Value::str("2019-02-01T00:00:00.000000")}}));
    ManifestItem item;
    item.version = 1;
    item.archives = archives;
    item.timestamp = "2019-02-01T00:00:00.000000";
    item.config = StableDict();
    repo_.put_manifest(older(std::string(manifest_id()), key->pack_metadata(item.as_dict()), ROBJ_MANIFEST));

    // The layout is passed explicitly, so the manifest and the archive objects are read in the
    // older format.
    auto m = Manifest::load(repo_, {Op::READ}, key, false, ObjectLayout::V1);
    auto& ar = m->archives();
    EXPECT_TRUE(ar.legacy());
    // The ids come from the manifest's own map, old-a before old-b, not from a directory listing.
    EXPECT_EQ(ar.ids(), (std::vector<std::string>{a, b}));
    EXPECT_EQ(ar.get("old-b")->id, b);
    EXPECT_EQ(ar.get("old-b")->ts, at("2019-02-01T00:00:00Z"));
    EXPECT_EQ(ar.get_by_id(a)->name, "old-a");
    EXPECT_TRUE(ar.exists("old-a"));
    EXPECT_FALSE(ar.get("nope"));
    EXPECT_EQ(names_of(ar.list(sorted_by({"ts"}))), (std::vector<std::string>{"old-a", "old-b"}));
    // Directory operations do not exist for a list held inside the manifest. Calling one is a
    // mistake in the program, hence logic_error and not a coded error.
    EXPECT_THROW(ar.exists_id(a), std::logic_error);
    EXPECT_THROW(ar.delete_by_id(a), std::logic_error);
    // The older layout is read-only here, so the manifest cannot be written back either.
    EXPECT_THROW(m->write(), std::logic_error);
}

}  // namespace
}  // namespace vesk
