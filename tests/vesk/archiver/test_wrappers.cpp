/*
 * Checks how invoke opens the repository, manifest, cache and archive that a Needs record asks
 * for, runs the handler and closes again. The fixture keeps two in-memory repositories; a factory
 * wraps one of them in a new RecordingRepository, which appends its calls to a shared event list.
 * The handler adds its own entry, so a test can compare what happened before and after it. Stored
 * contents and events carry over from run to run until a test destroys or clears them. The last
 * two tests do without the fixture and cover the choice of repository class and the rules for
 * compatibility settings.
 */
#include "vesk/archiver/wrappers.h"
#include "vesk/legacyremote.h"
#include "vesk/legacyrepository.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/faulty_repository.h"
#include "support/memory_repository.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/commands.h"
#include "vesk/compress.h"
#include "vesk/crypto/key.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace fs = std::filesystem;
using namespace vesk;
using namespace vesk::archiver;
using argparse::ArgValue;
using vesk::testsupport::FaultyRepository;
using vesk::testsupport::ForwardingStoreAccess;
using vesk::testsupport::InMemoryRepository;

namespace {

using Events = std::vector<std::string>;

// Forwards to a repository the test keeps and records the calls that open,
// read the manifest, store and close.
class RecordingRepository : public FaultyRepository {
public:
    // Keeps references to the inner repository and the event list, so both must outlive this
    // object; the tag tells two repositories apart in one list.
    RecordingRepository(RepositoryBase& inner, Events& events, std::string tag, int version = 3)
        : FaultyRepository(inner), events_(events), tag_(std::move(tag)), version_(version) {}
    void create() override {
        // Here as in the other overrides the entry is written before the call is forwarded, so a
        // call that throws is still on record.
        log("create");
        FaultyRepository::create();
    }
    void open(bool exclusive, double lock_wait, bool lock) override {
        // Without a lock the exclusive flag has no meaning and is not shown. The wait is cut to
        // whole seconds, so 7.0 reads "open shared wait 7".
        log(std::string("open ") + (!lock ? "unlocked" : exclusive ? "exclusive" : "shared") + " wait " +
            std::to_string(static_cast<int>(lock_wait)));
        FaultyRepository::open(exclusive, lock_wait, lock);
    }
    void close() override {
        log("close");
        FaultyRepository::close();
    }
    void destroy() override {
        log("destroy");
        FaultyRepository::destroy();
    }
    std::string get_manifest() override {
        log("get_manifest");
        return FaultyRepository::get_manifest();
    }
    void put(const ChunkId& id, std::string_view data, bool wait) override {
        log("put");
        FaultyRepository::put(id, data, wait);
    }
    StoreAccess& store_access() override { return logged_store_; }
    // Independent of the inner repository, so that a test can present a version 2 one without
    // building it.
    int version() const override { return version_; }

private:
    void log(const std::string& what) { events_.push_back(tag_ + what); }
    Events& events_;
    std::string tag_;
    int version_;
    // Logs each store, then lets the planned faults apply.
    struct LoggedStore : ForwardingStoreAccess {
        // The qualified call reaches the base class's store access. A plain virtual call would
        // return logged_store_ itself, which would then forward to itself without end.
        explicit LoggedStore(RecordingRepository& repo)
            : ForwardingStoreAccess(repo.FaultyRepository::store_access()), repo(repo) {}
        void store(const std::string& name, std::string_view value) override {
            // Keeps the part up to the slash: "cache/abc" is logged as "store cache/". For a name
            // without a slash npos + 1 wraps to 0 and the part is empty.
            repo.log("store " + name.substr(0, name.find('/') + 1));
            ForwardingStoreAccess::store(name, value);
        }
        RecordingRepository& repo;
    } logged_store_{*this};
};

class Sink : public ChunkStatsSink {
public:
    void update(uint64_t, bool) override {}
};

class WrappersTest : public ::testing::Test {
protected:
    void SetUp() override {
        setup_logging();
        ::setenv("VESK_BASE_DIR", dir_.c_str(), 1);
        ::setenv("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes", 1);
        // Reappears as "wait 7" in the recorded open calls, which shows that invoke passes it on.
        archiver_.lock_wait = 7;
        args_.set("location", ArgValue::of_any(Location("/srv/main")));
        // Common options that every parsed record has.
        args_.set("progress", false);
        args_.set("iec", false);
    }
    void TearDown() override {
        ::unsetenv("VESK_BASE_DIR");
        ::unsetenv("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK");
    }

    // A repository in mode "none" with its manifest.
    static void init_repository(InMemoryRepository& repo) {
        // Works on the bare repository rather than through a recorder, so preparation leaves no
        // events. It closes at the end because the run opens the repository itself.
        repo.create();
        repo.open(false, 1.0);
        auto key = std::shared_ptr<KeyBase>(key_creator(nullptr, "none"));
        Manifest m(key, repo);
        m.write();
        repo.close();
    }

    // The factory: "/srv/main" is `main_`, anything else `other_`.
    RepositoryFactory factory(int main_version = 3) {
        // Captures this, so the factory may not outlive the fixture. A new recorder is made per
        // call while main_ and other_ stay, which lets contents survive the unique_ptr handed to
        // the run. main_version applies to main_ alone.
        return [this, main_version](const Location& loc, const RepositorySettings&,
                                    const Args&) -> std::unique_ptr<RepositoryBase> {
            if (loc.path == "/srv/main") return std::make_unique<RecordingRepository>(main_, events_, "", main_version);
            return std::make_unique<RecordingRepository>(other_, events_, "other: ");
        };
    }

    // Runs a handler that records itself (and fails when asked to).
    void run(const Needs& needs, bool fail, const std::function<void(const Wrapped&)>& body = {},
             int main_version = 3) {
        invoke(archiver_, args_, needs, [&]() {
            // The objects come back out of args_, where invoke puts them for as long as the
            // handler runs.
            Wrapped w = wrapped(args_);
            if (body) body(w);
            // Entered after the body, so what the body itself caused stands before "handler" and
            // what follows is commit and close.
            events_.push_back("handler");
            if (fail) throw Error("handler failed");
        }, factory(main_version));
    }

    // Events from the first one starting with `from`.
    Events after(const std::string& from) const {
        // Compares the whole text and leaves out the found event itself. No match gives an empty
        // list.
        auto it = std::find(events_.begin(), events_.end(), from);
        return Events(it == events_.end() ? events_.end() : it + 1, events_.end());
    }

    // Declared before dir_, whose initializer reads its path; members are initialized in order of
    // declaration.
    testsupport::TempDir tmp_{"wrappers"};
    std::string dir_ = tmp_.path();
    Archiver archiver_;
    Args args_;
    Events events_;
    // Made by the runs or by init_repository.
    InMemoryRepository main_{"file:///srv/main", InMemoryRepository::Start::Fresh};
    InMemoryRepository other_{"file:///srv/other", InMemoryRepository::Start::Fresh};
};

// The presence of a compatibility list decides whether the manifest is loaded: nullopt means none,
// while an empty list still asks for one. Asking for a cache without a list makes settings that
// compat_check rejects.
Needs repo_needs(LockMode lock, std::optional<std::vector<std::string_view>> compat, bool cache = false) {
    Needs n;
    n.repo.use = true;
    n.repo.lock = lock;
    n.repo.manifest = compat.has_value();
    n.repo.cache = cache;
    n.repo.compatibility = std::move(compat);
    return n;
}

}  // namespace

// Open in order, close in reverse; a handler that stores chunks through the
// cache gets them indexed (a piece in "cache/") only when it succeeds.
TEST_F(WrappersTest, OpensInOrderAndCommitsOnlyOnSuccess) {
    init_repository(main_);
    Needs needs = repo_needs(LockMode::Shared, std::vector<std::string_view>{"write"}, /*cache=*/true);
    auto store_a_chunk = [&](const Wrapped& w) {
        ASSERT_NE(w.repository, nullptr);
        ASSERT_NE(w.manifest, nullptr);
        ASSERT_NE(w.cache, nullptr);
        EXPECT_EQ(w.other_repository, nullptr);
        std::string data = "some chunk";
        Sink sink;
        w.cache->add_chunk(to_chunk_id(w.manifest->key().id_hash(data)), {}, data, sink);
    };

    run(needs, false, store_a_chunk);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.front(), "open shared wait 7");
    EXPECT_EQ(events_[1], "get_manifest");
    EXPECT_EQ(events_.back(), "close");
    Events tail = after("handler");
    EXPECT_NE(std::find(tail.begin(), tail.end(), "store cache/"), tail.end()) << ::testing::PrintToString(events_);
    EXPECT_FALSE(args_.has("repository")) << "nothing points at closed objects afterwards";

    events_.clear();
    EXPECT_THROW(run(needs, true, store_a_chunk), Error);
    EXPECT_EQ(events_.front(), "open shared wait 7");
    // Exact comparison: no recorded store may come between the failure and the close.
    EXPECT_EQ(after("handler"), Events{"close"}) << ::testing::PrintToString(events_);
    EXPECT_FALSE(args_.has("cache"));
}

TEST_F(WrappersTest, LockChoicesAndRepositoryWithoutManifest) {
    init_repository(main_);
    struct Case {
        LockMode lock;
        std::string opened;
    } cases[] = {
        {LockMode::None, "open unlocked wait 7"},
        {LockMode::Shared, "open shared wait 7"},
        {LockMode::Exclusive, "open exclusive wait 7"},
    };
    for (const auto& c : cases) {
        events_.clear();
        // Without a manifest there is no "get_manifest" event, and the handler gets null for both
        // manifest and cache.
        run(repo_needs(c.lock, std::nullopt), false, [](const Wrapped& w) {
            EXPECT_NE(w.repository, nullptr);
            EXPECT_EQ(w.manifest, nullptr);
            EXPECT_EQ(w.cache, nullptr);
        });
        EXPECT_EQ(events_, (Events{c.opened, "handler", "close"}));
    }
}

// A repository this run created is removed again when the run fails, so a
// retry works; one that existed before is never removed.
TEST_F(WrappersTest, CreatedRepositoryIsRemovedWhenTheRunFails) {
    Needs needs = repo_needs(LockMode::Exclusive, std::nullopt);
    needs.repo.create = true;
    EXPECT_THROW(run(needs, true), Error);
    // destroy takes the place of close when a run fails that made the repository itself.
    EXPECT_EQ(events_, (Events{"create", "open exclusive wait 7", "handler", "destroy"}));
    EXPECT_TRUE(main_.stored_names().empty());

    events_.clear();
    run(needs, false);
    EXPECT_EQ(events_, (Events{"create", "open exclusive wait 7", "handler", "close"}));
    EXPECT_FALSE(main_.stored_names().empty());

    // Already there: AlreadyExists, and the repository stays as it was.
    events_.clear();
    // The run fails in create, so it never came to own the repository: no open, no close and above
    // all no destroy may follow.
    EXPECT_THROW(run(needs, false), Repository::AlreadyExists);
    EXPECT_EQ(events_, Events{"create"});
    EXPECT_FALSE(main_.stored_names().empty());
}

// The source repository of repo-create opens inside the new one; when it
// cannot be opened, the new repository goes again.
TEST_F(WrappersTest, SourceRepositoryInsideAndOutside) {
    init_repository(other_);
    Needs create = repo_needs(LockMode::Exclusive, std::nullopt);
    create.repo.create = true;
    create.other.use = true;
    create.other.lock = LockMode::Exclusive;
    create.other.manifest = true;
    create.other.compatibility = std::vector<std::string_view>{"read"};

    // No source given: the handler runs without one.
    run(create, false, [](const Wrapped& w) { EXPECT_EQ(w.other_repository, nullptr); });
    EXPECT_EQ(events_, (Events{"create", "open exclusive wait 7", "handler", "close"}));

    // Called on the inner repository, so it leaves no event; without it create would throw
    // AlreadyExists.
    main_.destroy();
    events_.clear();
    args_.set("other_location", ArgValue::of_any(Location("/srv/other")));
    run(create, false, [](const Wrapped& w) {
        EXPECT_NE(w.other_repository, nullptr);
        EXPECT_NE(w.other_manifest, nullptr);
    });
    EXPECT_EQ(events_, (Events{"create", "open exclusive wait 7", "other: open exclusive wait 7",
                               "other: get_manifest", "handler", "other: close", "close"}));

    // A source without manifest: the run fails before the handler and the
    // new repository is removed.
    main_.destroy();
    other_.destroy();
    // Created but given no manifest, unlike what init_repository does, so the source opens and
    // then fails in get_manifest.
    other_.create();
    events_.clear();
    EXPECT_THROW(run(create, false), NoManifestError);
    // The source closes before the new repository around it is destroyed, and "handler" is missing
    // because the failure came before it.
    EXPECT_EQ(events_, (Events{"create", "open exclusive wait 7", "other: open exclusive wait 7",
                               "other: get_manifest", "other: close", "destroy"}));
    EXPECT_TRUE(main_.stored_names().empty());
}

// Uses the settings of the real command instead of hand-made ones. The source is the outer
// repository here, the reverse of repo-create, and the destination was not created by this run, so
// the failure closes it and does not destroy it.
TEST_F(WrappersTest, TransferOpensTheSourceFirst) {
    init_repository(main_);
    init_repository(other_);
    args_.set("other_location", ArgValue::of_any(Location("/srv/other")));
    const CommandSpec* transfer = find_command_by_handler("do_transfer");
    ASSERT_NE(transfer, nullptr);
    // A failing handler: everything closes all the same, in reverse order.
    EXPECT_THROW(run(transfer->needs, true), Error);
    EXPECT_EQ(events_, (Events{"other: open exclusive wait 7", "other: get_manifest", "open shared wait 7",
                               "get_manifest", "handler", "close", "other: close"}));
}

TEST_F(WrappersTest, MissingRepositoryWrongVersionAndOptions) {
    init_repository(main_);
    Needs read = repo_needs(LockMode::Shared, std::vector<std::string_view>{"read"});

    // An empty location is refused before anything is opened, hence no events at all.
    args_.set("location", ArgValue::of_any(Location()));
    EXPECT_TRUE(testsupport::throws<Error>(
        [&] { run(read, false); },
        [&](const Error& e) {
            EXPECT_EQ(e.get_message(), "Error: missing repository, please use --repo or VESK_REPO env var!");
            EXPECT_EQ(e.exit_code(), 2);
        }));
    EXPECT_TRUE(events_.empty());

    args_.set("location", ArgValue::of_any(Location("/srv/main")));
    // The version is checked once the repository is open, so the refusal comes after open; the
    // repository must still be closed, and the manifest is not read.
    EXPECT_TRUE(testsupport::throws<Error>(
        [&] { run(read, false, {}, /*main_version=*/2); },
        [&](const Error& e) {
            EXPECT_EQ(e.get_message(),
                      "Error: This vesk version only accepts version 3 repos for -r/--repo, but not version 2. You can "
                      "use 'vesk transfer' to copy archives from old to new repos.");
        }));
    EXPECT_EQ(events_, (Events{"open shared wait 7", "close"}));

    // --compression replaces the compressor of the object formatter.
    args_.set("compression", ArgValue::of_any(CompressionSpec("zstd,7")));
    run(read, false, [](const Wrapped& w) {
        const Compressor& c = *w.manifest->repo_objs().compressor;
        EXPECT_EQ(c.name(), "zstd");
        EXPECT_EQ(c.level(), 7);
    });
}

TEST_F(WrappersTest, ArchiveNameMatchingNoArchiveIsACommandError) {
    init_repository(main_);
    Needs needs = repo_needs(LockMode::Shared, std::vector<std::string_view>{"read"});
    needs.archive = true;
    args_.set("name", "nonexistent");
    // The name is looked up after the manifest is read and before the handler runs; the error has
    // exit code 4, not the 2 of a missing repository.
    EXPECT_TRUE(testsupport::throws<CommandError>(
        [&] { run(needs, false); },
        [&](const CommandError& e) { EXPECT_EQ(e.exit_code(), 4); }));
    EXPECT_EQ(events_, (Events{"open shared wait 7", "get_manifest", "close"}));
}

// NAME chooses the archive the handler gets, opened for reading, with the
// cache where the command opens one.
TEST_F(WrappersTest, ArchiveChosenByName) {
    init_repository(main_);
    Needs write = repo_needs(LockMode::Shared, std::vector<std::string_view>{"write"}, /*cache=*/true);
    for (const char* name : {"monday", "tuesday"}) {
        // One run per archive, each saved before its run closes, so that the later runs read them
        // from the repository.
        run(write, false, [&](const Wrapped& w) {
            ArchiveOptions o;
            o.create = true;
            Archive(*w.manifest, std::string(name), *w.cache, o).save();
        });
    }
    // The archive must be available with and without a cache; its cache pointer is null exactly
    // when the settings ask for none.
    for (bool cache : {false, true}) {
        Needs read = repo_needs(LockMode::Shared, std::vector<std::string_view>{"read"}, cache);
        read.archive = true;
        args_.set("name", "tuesday");
        run(read, false, [&](const Wrapped& w) {
            ASSERT_NE(w.archive, nullptr);
            EXPECT_EQ(w.archive->name(), "tuesday");
            EXPECT_EQ(w.archive->cache() != nullptr, cache);
        });
        EXPECT_FALSE(args_.has("archive"));
    }
}

TEST(RepositoryChoice, TheOlderFormatIsLocalOrServed) {
    Args args = Archiver().parse_args({"repo-info"});
    struct Case {
        std::string location;
        // "local": a repository of the older format on the location's path;
        // "served": its remote client; else the refusal.
        std::string outcome;
    } cases[] = {
        {"/srv/old", "local"},
        {"file:///srv/old", "local"},
        {"ssh://user@host/srv/old", "served"},
        {"socket:///srv/old", "served"},
        {"sftp://user@host/srv/old",
         "Error: --from-vesk1 needs a local path or a file:// location, not sftp://user@host/srv/old."},
        {"rclone:remote:old", "Error: --from-vesk1 needs a local path or a file:// location, not rclone:remote:old."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        RepositorySettings settings;
        settings.v1_or_v2 = true;
        try {
            auto repo = get_repository(Location(c.location), settings, args);
            EXPECT_TRUE(repo->traits().legacy_format);
            if (c.outcome == "served") {
                EXPECT_NE(dynamic_cast<LegacyRemoteRepository*>(repo.get()), nullptr);
                continue;
            }
            // Also catches a location that should have been refused: its outcome is an error text,
            // not "local".
            EXPECT_EQ(c.outcome, "local");
            auto* legacy = dynamic_cast<LegacyRepository*>(repo.get());
            ASSERT_NE(legacy, nullptr);
            EXPECT_EQ(legacy->path(), "/srv/old");
        } catch (const Error& e) {
            // An unexpected error on an accepted location fails here, as its outcome is "local" or
            // "served".
            EXPECT_EQ(e.get_message(), c.outcome);
        }
    }
    auto local = get_repository(Location("/srv/repo"), {}, args);
    EXPECT_NE(dynamic_cast<Repository*>(local.get()), nullptr);
    EXPECT_FALSE(local->traits().legacy_format);
}

// A compatibility list and a manifest go together: either one without the other is a
// std::logic_error, as is a cache without a manifest or the unknown category "append". An empty
// list counts as given and yields no operations. Without a manifest, cache or list the result is
// empty too, whether or not the repository is created.
TEST(CompatCheck, SettingsRules) {
    using Cats = std::optional<std::vector<std::string_view>>;
    using Op = Manifest::Operation;
    struct Case {
        bool create, manifest, cache;
        Cats compat;
        std::optional<std::vector<Op>> want;  // absent: a programming error
    } cases[] = {
        {false, true, false, Cats{{"read"}}, std::vector<Op>{Op::READ}},
        {false, true, true, Cats{{"check", "write"}}, std::vector<Op>{Op::CHECK, Op::WRITE}},
        {false, true, false, Cats{std::vector<std::string_view>{}}, std::vector<Op>{}},
        {false, true, false, std::nullopt, std::nullopt},
        {false, false, true, std::nullopt, std::nullopt},
        {false, false, false, std::nullopt, std::vector<Op>{}},
        {false, false, false, Cats{{"read"}}, std::nullopt},
        {true, false, false, std::nullopt, std::vector<Op>{}},
        {true, false, false, Cats{{"read"}}, std::nullopt},
        {false, true, false, Cats{{"append"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.want)
            EXPECT_EQ(compat_check(c.create, c.manifest, c.cache, c.compat, "with_repository"), *c.want);
        else
            EXPECT_THROW(compat_check(c.create, c.manifest, c.cache, c.compat, "with_repository"), std::logic_error);
    }
    // Every command's settings keep the rules.
    for (const auto& command : command_table()) EXPECT_NO_THROW(check_needs(command.needs)) << command.name;
}
