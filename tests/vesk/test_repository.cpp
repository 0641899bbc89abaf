/*
 * Exercises the repository from creation through locking, storing, listing, loading ahead,
 * permissions and checking, up to ten thousand objects. Most tests run on a real directory under
 * path_; others put a memory, fault-injecting or delayed back end beneath the repository, in place
 * before it is created or opened. The fixture unsets the environment variables that would change
 * the outcome, shortens lock waits and collects the repository's log in log_, which many tests
 * compare line by line. A hook on such a log also lets a test change files or throw between two
 * steps of the work. Loggers and environment belong to the whole process, so what a test changes
 * there has to be put back for the next one.
 */
#include "vesk/repository.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/faulty_backend.h"
#include "support/faulty_repository.h"
#include "support/memory_repository.h"
#include "support/nobody.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/hashindex.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/repoobj.h"
#include "veskstore/backends/memory.h"
#include "veskstore/backends/posixfs.h"

using namespace vesk;
using vesk::testsupport::can_become_nobody;
using vesk::testsupport::report_as_nobody;
namespace fs = std::filesystem;

namespace {

// A well-formed stored object: header, meta and data whose digests match.
std::string make_object(std::string_view meta, std::string_view data) {
    // The header takes 24 bytes, two 4-byte sizes and two 8-byte digests, so meta starts at offset
    // 24 and data at 24 plus the meta size. make_object("m", "d") is 26 bytes long. Many tests
    // below cut or flip objects at offsets worked out this way.
    ObjHeader h{static_cast<uint32_t>(meta.size()), static_cast<uint32_t>(data.size()), xxh64(meta), xxh64(data)};
    return h.packb() + std::string(meta) + std::string(data);
}

// An id whose first bytes are given (the rest zero), so tests choose the order.
ChunkId make_id(std::initializer_list<uint8_t> prefix) {
    // The prefix may not be longer than the id, since its length is not checked. make_id({0x12,
    // 0x34}) has the key 1234 followed by zeros, so at two levels its file lies in data/12/34.
    ChunkId id{};
    size_t i = 0;
    for (uint8_t b : prefix) id[i++] = b;
    return id;
}

// Gives a different id for each n, because n itself fills the last four bytes, high byte first.
// For n = 1 the id starts with 9e 37 79 b1 and ends with 00 00 00 01; for n = 0 it is all zeros.
// Key order is not counting order, so tests that compare listings sort their expectation first.
ChunkId counted_id(uint32_t n) {
    // Spread over the nesting directories like hashed ids.
    uint32_t x = n * 2654435761u;
    ChunkId id{};
    for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(x >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) id[31 - i] = static_cast<uint8_t>(n >> (8 * i));
    return id;
}

using testsupport::read_file;
using testsupport::write_file;

// A missing directory counts as empty, so a test can expect no locks or pieces without caring
// whether the directory was ever made. The names are sorted because a directory iterator promises
// no order. Names with a leading dot are included.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Every file below a directory, relative to it.
std::vector<std::string> files_below(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    // Directories are left out, so nesting directories that stay behind after a delete or a
    // refused put do not count as stored objects.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps the order and any duplicates of the listing, so comparing the result checks both.
std::vector<ChunkId> ids_of(const std::vector<ObjectListEntry>& entries) {
    std::vector<ChunkId> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

// Records "LEVEL message" lines and lets a test act on a message as it is
// logged (between two steps of the repository's work).
class HookHandler : public Handler {
public:
    // The line is recorded before the hook runs, so a hook that throws still leaves its message in
    // lines; the checkpoint test relies on this. The hook gets the message without the level,
    // while lines holds both.
    void emit(const LogRecord& rec) override {
        std::string line = level_name(rec.level) + " " + rec.message();
        lines.push_back(line);
        if (hook) hook(rec.message());
    }
    // Compares whole lines, so the level is part of the match: "INFO Starting from beginning." is
    // found, the same text without "INFO " is not.
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    // Counts lines that contain the part, not occurrences: a line that holds it twice counts once.
    size_t count_containing(const std::string& part) const {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // Grows until a test clears it, which tests do before a second phase so that has() cannot be
    // satisfied by a line of the first.
    std::vector<std::string> lines;
    // May be empty, which means record only. It runs inside the logging call, so whatever it
    // changes or throws takes effect before the repository goes on.
    std::function<void(const std::string&)> hook;
};

// While it lives, the test's clock stands still except that every load of a
// data object takes `seconds` on it.
class ObjectLoadsTake {
public:
    // Time passes by watching the store's own debug message for a load, hence the DEBUG level: at
    // a higher level the message would not arrive and the clock would stand still. Only names
    // below data/ count, so reading configuration or cache items takes no time. The hook keeps a
    // pointer to this object, which therefore has to stay where it was built.
    explicit ObjectLoadsTake(double seconds) : hook_(std::make_shared<HookHandler>()) {
        hook_->hook = [this, seconds](const std::string& msg) {
            if (msg.starts_with("veskstore: load('data/")) clock_.advance(seconds);
        };
        Logger& l = get_logger("veskstore.store");
        l.add_handler(hook_);
        l.set_level(loglevel::DEBUG);
        l.propagate = false;
    }
    // The handler goes first, while the clock still exists; a load logged afterwards would
    // otherwise advance a destroyed clock through the captured pointer. remove_handlers takes
    // every handler off this logger, not just the one added here.
    ~ObjectLoadsTake() {
        Logger& l = get_logger("veskstore.store");
        l.remove_handlers();
        l.clear_level();
        l.propagate = true;
    }

private:
    // Declared before use_clock_, which refers to it: members are built in this order and
    // destroyed in reverse, so the clock outlives its use.
    FakeClock clock_;
    ScopedClock use_clock_{clock_};
    std::shared_ptr<HookHandler> hook_;
};

// A local back end that takes one load at a time, unless `parallel` (the
// check then loads each object on its own thread just before it looks at it,
// and the time of ObjectLoadsTake passes in step with the check) or `async`
// (it claims asynchronous loads, which it makes at once). Loads of the item
// whose name ends with `failing` fail.
class ChosenLoads : public testsupport::FaultyBackend {
public:
    // With the defaults neither kind of loading ahead is claimed, and the time of ObjectLoadsTake
    // then passes one object at a time. The tests of partial checks and checkpoints need that to
    // know which key is reached when.
    explicit ChosenLoads(const std::string& path, bool parallel = false, std::string failing = {},
                         bool async = false)
        : FaultyBackend(std::make_unique<store::PosixFS>(path)), parallel_(parallel), async_(async),
          failing_(std::move(failing)) {}
    // Overrides just these two flags and leaves the rest as the wrapped back end reports them, so
    // runs that are compared differ in how loads are made and in nothing else.
    store::BackendCapabilities capabilities() const override {
        store::BackendCapabilities c = FaultyBackend::capabilities();
        c.parallel_reads = parallel_;
        c.async_loads = async_;
        return c;
    }
    std::string load(const std::string& name, std::optional<uint64_t> size, uint64_t offset) override {
        // The test for an empty name is needed because every string ends with the empty string:
        // without it the default would make all loads fail. Matching the end lets a test give the
        // hex id without the nesting directories in front of it.
        if (!failing_.empty() && name.ends_with(failing_)) throw store::BackendError("injected load failure");
        return FaultyBackend::load(name, size, offset);
    }

private:
    bool parallel_, async_;
    std::string failing_;
};

// A local back end whose load_async only queues the load: the loads run, in
// the order they were started, when someone waits in wait_loads, and only
// until what the waiter waits for holds. So a test sees how far ahead the
// repository loads, and what it holds meanwhile.
class DeferredLoads : public testsupport::FaultyBackend {
public:
    // The loads themselves are ordinary ones on a local directory; what is changed is when they
    // happen.
    explicit DeferredLoads(const std::string& path) : FaultyBackend(std::make_unique<store::PosixFS>(path)) {}
    store::BackendCapabilities capabilities() const override {
        store::BackendCapabilities c = FaultyBackend::capabilities();
        c.async_loads = true;
        return c;
    }
    void load_async(const std::string& name, std::optional<uint64_t> size, uint64_t offset, store::LoadDone done,
                    std::string head) override {
        // The size is looked up when the load is started, so promised_ already counts bytes that
        // are still queued. Of a 100-byte item, a load from offset 24 without a size adds 76, one
        // with size 50 adds 50. A missing item, or an offset at or past the end, adds nothing.
        const store::ItemInfo item = info(name);
        if (item.exists && static_cast<uint64_t>(item.size) > offset)
            promised_ += std::min(size.value_or(UINT64_MAX), static_cast<uint64_t>(item.size) - offset);
        // The callback and the head are moved into the queue, since the caller's arguments are
        // gone by the time the load runs. The head is put before the loaded bytes on delivery.
        queued_.push_back(Pending{name, size, offset, std::move(done), std::move(head)});
        ++started_;
    }
    // The condition is tested before each load, so no load runs beyond the one that fulfils it and
    // queued() shows how far ahead the repository is. Waiting with an empty queue could not end,
    // so it throws instead of hanging the test.
    void wait_loads(const std::function<bool()>& until) override {
        while (!until()) {
            if (queued_.empty()) throw std::logic_error("a wait for a load that was never started");
            run_one();
        }
    }
    // Runs every load started so far.
    void run_all() {
        while (!queued_.empty()) run_one();
    }
    // Counts calls of load_async, whether the load has run, failed or is still queued.
    size_t started() const { return started_; }
    // Loads started but not yet run, which is how far ahead the repository is at this moment.
    size_t queued() const { return queued_.size(); }
    // Bytes the loads that ended read, and those that the loads started
    // read or will read.
    uint64_t delivered() const { return delivered_; }
    // Grows at the start of a load and never shrinks, so a test gets what is outstanding or held
    // by subtracting what it has taken so far.
    uint64_t promised() const { return promised_; }

private:
    // Everything one load_async call was given, kept until the load runs.
    struct Pending {
        std::string name;
        std::optional<uint64_t> size;
        uint64_t offset;
        store::LoadDone done;
        std::string head;
    };
    void run_one() {
        // The entry leaves the queue before its callback is called, because the callback may start
        // another load and so change the queue.
        Pending p = std::move(queued_.front());
        queued_.pop_front();
        std::string data;
        try {
            // A failure of the load goes to the callback as an exception pointer, so it reaches
            // whoever wanted this object and not whoever happens to be waiting. The callback for a
            // success is called outside the try, so an exception thrown by the callback itself is
            // not taken for a failed load and reported a second time.
            data = load(p.name, p.size, p.offset);
        } catch (...) {
            p.done(std::current_exception(), {});
            return;
        }
        // The head is not counted: it was read by an earlier load, and counting it again would
        // hide a part that was really read twice.
        delivered_ += data.size();
        p.done(nullptr, p.head + data);
    }
    std::deque<Pending> queued_;
    size_t started_ = 0;
    uint64_t delivered_ = 0, promised_ = 0;
};

// Gives each test a path for a repository, a recorder on the repository's log and helpers that
// build repositories with short lock waits. Tests may point path_ elsewhere; the helpers follow
// it, since they read it at each call.
class RepositoryTest : public ::testing::Test {
protected:
    // Runs before a repository is built, which matters for the variables unset here: the
    // repository takes data depth and permission mode from the environment in its constructor. The
    // handler sits on the repository's own logger at INFO, so debug lines do not show up in log_,
    // and propagation is off so that expected errors do not reach the parent loggers.
    void SetUp() override {
        setup_logging();
        for (const char* v : {"VESK_STORE_DATA_LEVELS", "VESK_REPO_PERMISSIONS", "VESKSTORE_LATENCY",
                              "VESKSTORE_BANDWIDTH"})
            unsetenv(v);
        path_ = dir_ + "/repo";
        log_ = std::make_shared<HookHandler>();
        Logger& l = get_logger("vesk.repository");
        l.set_level(loglevel::INFO);
        l.propagate = false;
        l.add_handler(log_);
    }
    // Runs after a failed assertion too, so a mode or depth that a test set cannot leak into the
    // next one, and no handler of a finished test goes on collecting. Both variables are ones that
    // tests set themselves.
    void TearDown() override {
        Logger& l = get_logger("vesk.repository");
        l.remove_handlers();
        l.clear_level();
        l.propagate = true;
        for (const char* v : {"VESK_STORE_DATA_LEVELS", "VESK_REPO_PERMISSIONS"}) unsetenv(v);
    }

    // No recheck pause and a fixed retry pause of 0.01. An attempt with a limit of 0.05 on a lock
    // that is held therefore has room for a few tries and still gives up at once by human measure.
    static storelocking::LockTiming quick_lock() {
        storelocking::LockTiming t;
        t.race_recheck = 0;
        t.retry_min = t.retry_max = 0.01;
        return t;
    }

    // A repository object, not yet entered.
    std::unique_ptr<Repository> repo(bool create = false, std::optional<std::string> permissions = std::nullopt,
                                     bool exclusive = true) {
        // The environment is read here, in the constructor, so a test has to set or unset
        // variables before this call; changing them between this and enter() has no effect. The
        // lock timing is likewise set before the lock is first taken.
        auto r = std::make_unique<Repository>(
            path_, OpenOptions{.create = create, .exclusive = exclusive, .permissions = std::move(permissions)});
        r->set_lock_timing(quick_lock());
        return r;
    }
    // A new repository, created and open, whose loads go on in the
    // background (on DeferredLoads, which `loads` then points to).
    std::unique_ptr<Repository> created_deferred(DeferredLoads*& loads) {
        // The back end is swapped before enter(), so creating and opening already go through it.
        // The repository owns it, and the pointer handed out is good only as long as that
        // repository lives and keeps this back end.
        auto r = repo(true);
        auto backend = std::make_unique<DeferredLoads>(path_);
        loads = backend.get();
        r->replace_backend(std::move(backend));
        r->enter();
        return r;
    }
    // A new repository, created and open (with `one_load_at_a_time`, on
    // ChosenLoads).
    std::unique_ptr<Repository> created(bool one_load_at_a_time = false) {
        // The single-load back end is wanted together with ObjectLoadsTake, where it matters after
        // which object the time is up.
        auto r = repo(true);
        if (one_load_at_a_time) r->replace_backend(std::make_unique<ChosenLoads>(path_));
        r->enter();
        return r;
    }

    // Each level takes the next two hex digits of the id as a directory. An id starting 12 34 is
    // at data/12/34/1234... with two levels, at data/12/1234... with one and directly in data/
    // with none. The levels given must be those the repository was built with.
    std::string object_file(const ChunkId& id, int levels = 2) const {
        std::string hex = id_hex(id), p = path_ + "/data";
        for (int i = 0; i < levels; ++i) p += "/" + hex.substr(2 * i, 2);
        return p + "/" + hex;
    }
    // The chunk index pieces in the cache directory, as sorted names. The prefix "chunks." is
    // seven characters long, which is why tests strip it with substr(7) to get the name that the
    // index functions take.
    std::vector<std::string> pieces() const {
        std::vector<std::string> out;
        for (const auto& n : names_in(path_ + "/cache"))
            if (n.starts_with("chunks.")) out.push_back(n);
        return out;
    }

    // Declared before dir_, which is initialised from it.
    testsupport::TempDir tmp_{"repository"};
    // path_ stays empty until SetUp derives it from dir_.
    std::string dir_ = tmp_.path(), path_;
    std::shared_ptr<HookHandler> log_;
};

// ---------------------------------------------------------------- create and open

TEST_F(RepositoryTest, CreateWritesConfigurationAndOneEmptyIndexPiece) {
    // Both starting points have to give the same result: a directory that exists but is empty is
    // as good as none.
    for (bool dir_exists : {false, true}) {
        SCOPED_TRACE(dir_exists ? "empty directory" : "missing directory");
        fs::remove_all(path_);
        if (dir_exists) fs::create_directories(path_);
        // Calls create() alone, without enter(), so the repository is not left open and no lock
        // file may remain afterwards.
        repo(true)->create();
        EXPECT_EQ(read_file(path_ + "/config/readme"), REPOSITORY_README);
        EXPECT_EQ(read_file(path_ + "/config/version"), "3");
        std::string id = read_file(path_ + "/config/id");
        // The id is 32 bytes written as lower-case hex, hence 64 characters.
        EXPECT_EQ(id.size(), 64u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        ASSERT_EQ(pieces().size(), 1u);
        // The piece has to be a readable index that holds no entries, not just an empty file.
        ChunkIndex index = ChunkIndex::read(read_file(path_ + "/cache/" + pieces()[0]));
        EXPECT_EQ(index.size(), 0u);
        EXPECT_EQ(files_below(path_ + "/data"), std::vector<std::string>{});
        EXPECT_EQ(names_in(path_ + "/locks"), std::vector<std::string>{});
    }
}

// The location is the same both times, so the id cannot be derived from it.
TEST_F(RepositoryTest, TwoRepositoriesGetDifferentIds) {
    repo(true)->create();
    std::string first = read_file(path_ + "/config/id");
    fs::remove_all(path_);
    repo(true)->create();
    EXPECT_NE(read_file(path_ + "/config/id"), first);
}

// A hidden file is enough to refuse: a single entry of any name makes the directory count as used.
// Nothing may be added before the refusal either.
TEST_F(RepositoryTest, CreateRefusesADirectoryThatHoldsAnything) {
    write_file(path_ + "/.hidden", "x");
    try {
        repo(true)->create();
        FAIL() << "created over an existing file";
    } catch (const Repository::AlreadyExists& e) {
        // The exit code, message id and text are compared as well as the type, which is why this
        // is a try block with FAIL and not a plain EXPECT_THROW.
        EXPECT_EQ(e.exit_mcode(), 10);
        EXPECT_EQ(std::string(e.msgid()), "Repository.AlreadyExists");
        EXPECT_EQ(e.get_message(), "A repository already exists at file://" + path_ + ".");
    }
    EXPECT_EQ(names_in(path_), std::vector<std::string>{".hidden"});
}

// A create that fails once its storage is made (a directory planted where
// the empty chunk index piece is about to go, which stops root too) leaves
// nothing of its own behind: a retry just works.
TEST_F(RepositoryTest, AFailedCreateRemovesWhatItMadeSoThatARetryWorks) {
    // The index code logs the name of the piece just before it writes it, at debug level. That is
    // the one moment when a test knows the name and can still get in the way.
    auto hook = std::make_shared<HookHandler>();
    Logger& l = get_logger("vesk.hashindex");
    l.set_level(loglevel::DEBUG);
    l.propagate = false;
    l.add_handler(hook);
    // TearDown resets only the repository's logger, so this one is reset by a destructor, which
    // also runs when an ASSERT leaves the test early.
    struct Restore {
        Logger& l;
        ~Restore() {
            l.remove_handlers();
            l.clear_level();
            l.propagate = true;
        }
    } restore{l};
    // Switched off for the retry, which has to succeed with the hook still in place.
    bool armed = true;
    hook->hook = [&](const std::string& msg) {
        const std::string prefix = "caching chunks index as ", suffix = " in repository...";
        if (!armed || !msg.starts_with(prefix) || !msg.ends_with(suffix)) return;
        // Cuts the name out of the middle: from "caching chunks index as NAME in repository..." it
        // takes NAME, a path relative to the repository.
        std::string name = msg.substr(prefix.size(), msg.size() - prefix.size() - suffix.size());
        // The directory gets a child, because a file cannot take the place of a directory that is
        // not empty, whatever the user's rights.
        fs::create_directories(path_ + "/" + name + "/in-the-way");
    };

    struct Case {
        const char* what;
        std::string path;       // the repository
        bool existed;           // as an empty directory
        std::string made_from;  // the outermost directory the create made
    };
    // The three cases differ in how much the create has to make, and so in how much it has to take
    // away: the repository directory, its missing parents as well, or only the contents.
    const std::vector<Case> cases = {
        {"missing directory", dir_ + "/repo", false, dir_ + "/repo"},
        {"missing parents", dir_ + "/a/b/repo", false, dir_ + "/a"},
        {"empty directory", dir_ + "/empty", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        path_ = c.path;
        if (c.existed) {
            fs::create_directories(path_);
            // An unusual mode, so that a directory removed and made again instead of just emptied
            // would show by its permissions.
            chmod(path_.c_str(), 0750);
        }
        armed = true;
        EXPECT_THROW(repo(true)->create(), OSError);
        if (c.existed) {
            struct stat st;
            ASSERT_EQ(stat(path_.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0750u);
            EXPECT_EQ(names_in(path_), std::vector<std::string>{});
        } else {
            // The outermost directory is checked: for dir_/a/b/repo it is dir_/a, so leaving empty
            // parents behind would fail here.
            EXPECT_FALSE(fs::exists(c.made_from));
        }
        // The clean-up must stop at what the create made; the parent that was there before stays.
        EXPECT_TRUE(fs::is_directory(dir_));

        armed = false;
        {
            auto r = repo(true);
            // enter() on a repository asked to create does both, creating and opening.
            ASSERT_NO_THROW(r->enter());
            EXPECT_EQ(r->version(), 3);
            r->close();
        }
        EXPECT_EQ(pieces().size(), 1u);
    }
}

// A storage that is not a local directory: what a failed create made goes
// again as a whole, and one that was there (or could not be looked at) is
// only emptied.
TEST_F(RepositoryTest, AFailedCreateElsewhereRemovesWhatItMade) {
    struct Case {
        const char* what;
        bool existed;           // made, empty, before the create
        bool first_look_fails;  // the look before the create cannot open it
        bool kept;
    };
    const Case cases[] = {
        {"missing storage", false, false, false},
        {"empty storage", true, false, true},
        {"storage that could not be looked at", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Back ends built on the same storage see the same items. The one that made the storage is
        // gone at once, while the shared handle lives on; peek then looks at the state from
        // outside the repository.
        auto storage = store::MemoryBackend().storage();
        store::MemoryBackend peek(storage);
        if (c.existed) peek.create();
        auto backend = std::make_unique<testsupport::FaultyBackend>(std::make_unique<store::MemoryBackend>(storage));
        // The number says which call from now on fails, counted per operation, and the failure is
        // used up once it has happened. That is why the second create below goes through on the
        // same back end. When the first look fails, the create cannot know whether the storage
        // existed, and so must not remove it.
        if (c.first_look_fails)
            backend->fail("open", 1, std::make_exception_ptr(store::BackendError("no route to host")));
        // The second item of the new configuration cannot be written.
        backend->fail("store", 2, std::make_exception_ptr(store::BackendError("quota exceeded")));
        // The location is only a name here: with a back end given, no connection to the host is
        // made.
        Repository r(Location("sftp://host/repo"), std::move(backend));
        EXPECT_THROW(r.create(), store::BackendError);
        if (c.kept) {
            peek.open();
            // The storage itself is still there, since open() worked, and the one item that had
            // been written before the failure is gone.
            EXPECT_EQ(store::collect(*peek.list("")), std::vector<store::ItemInfo>{});
            peek.close();
        } else {
            EXPECT_THROW(peek.open(), store::BackendDoesNotExist);
        }
        // Nothing of the failed create is in the way of the next one.
        r.create();
        r.open(false, 1.0);
        EXPECT_EQ(r.version(), 3);
        r.close();
    }
}

// A repository on a given back end keeps every rule of one found from its
// location: it must exist, it is made once, and its lock is in the storage.
TEST_F(RepositoryTest, ARepositoryOnAGivenBackEndKeepsItsRules) {
    // A fresh start means the storage has not been created yet, so the first open has to fail as
    // it would for a missing directory.
    testsupport::InMemoryRepository r("file://" + path_, testsupport::InMemoryRepository::Start::Fresh);
    EXPECT_EQ(r.url(), "file://" + path_);
    EXPECT_THROW(r.open(false, 1.0), Repository::DoesNotExist);
    r.create();
    EXPECT_THROW(r.create(), Repository::AlreadyExists);
    r.open(true, 1.0);
    EXPECT_FALSE(fs::exists(path_));  // the location only names it
    std::vector<std::string> names = r.stored_names();
    // Exactly one lock item, in the storage itself; this is what lets a second repository on the
    // same storage notice it.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("locks/"); }),
              1);
    // Another process on the same storage meets the exclusive lock.
    Repository other(Location("file://" + path_), std::make_unique<store::MemoryBackend>(r.storage()));
    other.set_lock_timing(quick_lock());
    // Asks for a shared lock only, which an exclusive one still keeps out.
    EXPECT_THROW(other.open(false, 0.05), storelocking::LockTimeout);
    // Removes the lock along with everything else, so the other repository afterwards finds
    // nothing there and no longer runs into a timeout.
    r.destroy();
    EXPECT_EQ(r.stored_names(), std::vector<std::string>{});
    EXPECT_THROW(other.open(false, 0.05), Repository::DoesNotExist);
    // Without a back end it would go by the location and reach a real storage.
    EXPECT_THROW(Repository(Location("file://" + path_), std::unique_ptr<store::BackendBase>()),
                 std::invalid_argument);
}

// A failure before the storage is checked for being empty touches nothing
// that was there.
TEST_F(RepositoryTest, AFailedCreateLeavesWhatWasThereAlone) {
    // Two ways for a file to be in the way: as the repository path itself and as the parent of it.
    // The kind of error is left open; what counts is that the file keeps its contents.
    write_file(dir_ + "/file", "precious");
    path_ = dir_ + "/file";
    EXPECT_ANY_THROW(repo(true)->create());
    EXPECT_EQ(read_file(dir_ + "/file"), "precious");
    path_ = dir_ + "/file/repo";
    EXPECT_ANY_THROW(repo(true)->create());
    EXPECT_EQ(read_file(dir_ + "/file"), "precious");
}

// id() gives the raw 32 bytes and id_str() their hex form, which is what config/id holds. The lock
// file appears with the open and goes with the close.
TEST_F(RepositoryTest, OpenReadsIdAndVersionAndTakesTheLock) {
    auto r = created();
    EXPECT_EQ(bin_to_hex(r->id()), read_file(path_ + "/config/id"));
    EXPECT_EQ(r->id_str(), read_file(path_ + "/config/id"));
    EXPECT_EQ(r->version(), 3);
    RepositoryInfo info = r->info();
    EXPECT_EQ(info.id, r->id());
    EXPECT_EQ(info.version, 3);
    EXPECT_EQ(names_in(path_ + "/locks").size(), 1u);
    r->close();
    EXPECT_EQ(names_in(path_ + "/locks"), std::vector<std::string>{});
    EXPECT_FALSE(r->store().is_open());
}

// The repository is not opened, so the text comes from the location alone.
TEST_F(RepositoryTest, TextFormNamesTheLocation) {
    auto r = repo();
    EXPECT_EQ(r->repr(), "<Repository proto='file', user=None, pass=None, host=None, port=None, path='" + path_ +
                             "'>");
    EXPECT_EQ(r->url(), "file://" + path_);
}

TEST_F(RepositoryTest, TheConfigurationAndTheKeySurviveACrash) {
    // Objects are not synced, but losing the configuration or the key loses
    // the repository: the file back end is asked to sync those two.
    auto r = repo();
    // Looks past the store at the concrete back end; a cast that gives null would mean the
    // location led to another kind of back end. The setting is already there before anything is
    // opened.
    auto* fs_backend = dynamic_cast<store::PosixFS*>(&r->store().backend());
    ASSERT_NE(fs_backend, nullptr);
    EXPECT_EQ(fs_backend->durable_dirs(), (std::vector<std::string>{"config", "keys"}));
}

// Before an item that names objects becomes visible, the objects put since
// the last sync are made durable: a power loss cannot keep an archive, the
// manifest or a chunk-index piece and lose the objects it names.
TEST_F(RepositoryTest, ObjectsAreDurableBeforeAnythingNamesThem) {
    // Each case stores one item by the same route the real code uses. The last one names no
    // objects and must cause no sync, so that ordinary cache writes stay cheap.
    struct Case {
        const char* what;
        std::function<void(Repository&)> store_naming_item;
        bool names_objects;
    };
    const Case cases[] = {
        {"an archive entry", [](Repository& r) { r.store_access().store("archives/" + std::string(64, 'a'), ""); },
         true},
        {"a chunk-index piece",
         [](Repository& r) { r.store_access().store("cache/chunks." + std::string(64, 'b'), "x"); }, true},
        {"the manifest", [](Repository& r) { r.put_manifest("manifest"); }, true},
        {"another item", [](Repository& r) { r.store_access().store("cache/other", "x"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::InMemoryRepository repo("file:///memory-repository", testsupport::InMemoryRepository::Start::Fresh);
        auto faulty = std::make_unique<testsupport::FaultyBackend>(std::make_unique<store::MemoryBackend>(repo.storage()));
        testsupport::FaultyBackend* backend = faulty.get();
        // The counting back end works on the storage that the memory repository already has, so
        // nothing but the calls made on it is new.
        repo.replace_backend(std::move(faulty));
        repo.create();
        repo.open(false, 1.0);
        // Creating and opening store items of their own, so the syncs are counted from here and
        // not from zero.
        const size_t at_start = backend->calls("sync");
        c.store_naming_item(repo);
        EXPECT_EQ(backend->calls("sync"), at_start) << "nothing was put: nothing to sync";

        // One put does not wait and one does; a single sync has to cover both.
        repo.put(to_chunk_id(std::string(32, '\1')), "object 1", false);
        repo.put(to_chunk_id(std::string(32, '\2')), "object 2", true);
        c.store_naming_item(repo);
        EXPECT_EQ(backend->calls("sync"), at_start + (c.names_objects ? 1 : 0));
        // Nothing was put since the last sync, so storing the item again must not sync again.
        c.store_naming_item(repo);
        EXPECT_EQ(backend->calls("sync"), at_start + (c.names_objects ? 1 : 0)) << "one sync per batch of objects";

        if (!c.names_objects) continue;
        // A failed sync leaves the item unwritten, and the failure is the caller's.
        repo.put(to_chunk_id(std::string(32, '\3')), "object 3", true);
        backend->fail("sync", 1, std::make_exception_ptr(store::BackendError("device gone")));
        // That the number of stores does not change shows the order: the sync comes first, and
        // when it fails the store is not even tried.
        const size_t stores = backend->calls("store");
        EXPECT_THROW(c.store_naming_item(repo), store::BackendError);
        EXPECT_EQ(backend->calls("store"), stores);
        repo.close();
    }
}

// The working directory is changed back before the location is asked for, so the path must have
// been made absolute in the constructor. The change applies to the whole process and has to be
// undone for the tests that follow.
TEST_F(RepositoryTest, ARelativePathIsTakenFromTheWorkingDirectory) {
    fs::path old = fs::current_path();
    fs::current_path(dir_);
    Repository r(std::string("repo"));
    fs::current_path(old);
    EXPECT_EQ(r.url(), "file://" + path_);
    EXPECT_EQ(r.location().path, path_);
}

TEST_F(RepositoryTest, OpenFailuresNameTheLocationAndLeaveItClosed) {
    // The messages name the location in full, and this is the part that all of them share.
    const std::string loc = "proto='file', user=None, pass=None, host=None, port=None, path='" + path_ + "'";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        int code;
        std::string message;
    };
    std::string readme(REPOSITORY_README);
    std::string changed = readme;
    // The changed text has the same length as the original, so comparing sizes would not be enough
    // to notice it.
    changed[5] = 'X';
    // The codes tell the causes apart: 13 for nothing that looks like a repository, 15 for a
    // readme with the wrong text, 16 for a version that is not supported, whether older or newer
    // than 3.
    const std::vector<Case> cases = {
        {"no directory", [](const std::string& p) { fs::remove_all(p); }, 13, "Repository " + loc + " does not exist."},
        {"no readme", [](const std::string& p) { fs::remove(p + "/config/readme"); }, 13,
         "Repository " + loc + " does not exist."},
        {"readme differs in one character",
         [&](const std::string& p) { write_file(p + "/config/readme", changed); }, 15,
         loc + " is not a valid repository. Check the repository config."},
        {"readme with one character more",
         [&](const std::string& p) { write_file(p + "/config/readme", readme + "\n"); }, 15,
         loc + " is not a valid repository. Check the repository config."},
        {"version 2", [](const std::string& p) { write_file(p + "/config/version", "2"); }, 16,
         loc + " does not have a valid config. Check the repository config "
               "[repository version 2 is not supported by this vesk version]."},
        {"version 4", [](const std::string& p) { write_file(p + "/config/version", "4"); }, 16,
         loc + " does not have a valid config. Check the repository config "
               "[repository version 4 is not supported by this vesk version]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path_);
        repo(true)->create();
        // The damage is done between a proper create and a new repository object, so the open
        // meets it with nothing remembered from the create.
        c.damage(path_);
        auto r = repo();
        EXPECT_TRUE(testsupport::throws<Error>(
            [&] { r->enter(); },
            [&](const Error& e) {
                EXPECT_EQ(e.exit_mcode(), c.code);
                EXPECT_EQ(e.get_message(), c.message);
            })) << "opened";
        EXPECT_FALSE(r->is_open());
        // A failed open has to undo its own steps: the store is closed again and no lock stays
        // behind to keep the next attempt out.
        EXPECT_FALSE(r->store().is_open());
        EXPECT_EQ(names_in(path_ + "/locks"), std::vector<std::string>{});
    }
}

TEST_F(RepositoryTest, UnreadableVersionOrIdEndsTheOpenWithoutALock) {
    // The bad ids fail in different ways: "abc" is too short, 64 times 'g' has the right length
    // but is not hex, and 66 times 'a' is hex but one byte too long.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"config/version", "three"}, {"config/version", ""},     {"config/id", "abc"},
        {"config/id", std::string(64, 'g')}, {"config/id", std::string(66, 'a')},
    };
    for (const auto& [item, value] : cases) {
        SCOPED_TRACE(item + " = " + value);
        fs::remove_all(path_);
        repo(true)->create();
        write_file(path_ + "/" + item, value);
        auto r = repo();
        EXPECT_THROW(r->enter(), ValueError);
        EXPECT_FALSE(r->store().is_open());
        EXPECT_EQ(names_in(path_ + "/locks"), std::vector<std::string>{});
    }
    // A missing item is the store's own "not found".
    fs::remove(path_ + "/config/id");
    // The last round damaged only the id, so the version is readable and the open gets as far as
    // the missing id.
    EXPECT_THROW(repo()->enter(), store::ObjectNotFound);
}

// The guard enters the repository when built, creating it if asked, and closes it at the latest
// when it goes out of scope. An explicit close() lets errors through; the destructor must not
// throw, since that would end the program.
TEST_F(RepositoryTest, GuardCreatesOpensAndCloses) {
    {
        auto r = repo(true);
        RepositoryGuard guard(*r);
        EXPECT_TRUE(r->is_open());
        r->put(make_id({1}), make_object("m", "d"));
        guard.close();
        EXPECT_FALSE(r->is_open());
    }
    EXPECT_EQ(names_in(path_ + "/locks"), std::vector<std::string>{});
    // The error path closes without complaint even when the lock has gone.
    auto r = repo();
    {
        RepositoryGuard guard(*r);
        // From here the close finds no lock to release, which is an error when asked for directly,
        // as the next test shows.
        r->break_lock();
    }
    EXPECT_FALSE(r->is_open());
    EXPECT_FALSE(r->store().is_open());
}

// The missing lock is reported only after the rest of the close is done: the exception arrives,
// yet store and repository are closed and the object does not have to be closed again.
TEST_F(RepositoryTest, CloseAfterTheLockVanishedReportsNotLockedAndStillCloses) {
    auto r = created();
    r->break_lock();
    try {
        r->close();
        FAIL() << "closed without complaint";
    } catch (const storelocking::NotLocked& e) {
        EXPECT_EQ(e.exit_mcode(), 74);
    }
    EXPECT_FALSE(r->store().is_open());
    EXPECT_FALSE(r->is_open());
}

// The second repository asks for a shared lock, the mildest request, and is still kept out. A
// failed attempt must leave its store closed.
TEST_F(RepositoryTest, AnExclusiveLockKeepsOthersOut) {
    auto holder = created();
    auto other = repo(false, std::nullopt, false);
    other->set_lock_timing(quick_lock());
    try {
        // The arguments are exclusive, how long to wait, and, in the call further down, whether to
        // take a lock at all.
        other->open(false, 0.05);
        FAIL() << "opened beside an exclusive lock";
    } catch (const storelocking::LockTimeout& e) {
        EXPECT_EQ(e.exit_mcode(), 73);
    }
    EXPECT_FALSE(other->store().is_open());
    // Without a lock it opens (as break-lock does).
    other->open(false, 0.05, false);
    EXPECT_EQ(other->id(), holder->id());
}

// Destroys the repository while it is open and holds its own lock; the directory itself goes too,
// so a later open finds nothing.
TEST_F(RepositoryTest, DestroyRemovesEverything) {
    auto r = created();
    r->put(make_id({1}), make_object("", "x"));
    r->destroy();
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_THROW(repo()->enter(), Repository::DoesNotExist);
}

// ---------------------------------------------------------------- data depth

TEST_F(RepositoryTest, DataDepthComesFromTheEnvironment) {
    // Set before the repository is built, because the constructor reads it. With one level the
    // object is at data/ab/abcd... instead of data/ab/cd/abcd...
    setenv("VESK_STORE_DATA_LEVELS", "1", 1);
    auto r = created();
    EXPECT_EQ(r->data_levels(), 1);
    ChunkId id = make_id({0xab, 0xcd});
    r->put(id, make_object("", "x"));
    EXPECT_TRUE(fs::exists(object_file(id, 1)));

    // Each level uses up one byte of the 32-byte id, so 32 is the most there can be and 33 the
    // first value too large. A variable that is set but empty is an error, not a request for the
    // default.
    for (const char* bad : {"x", "-1", "33", ""}) {
        SCOPED_TRACE(bad);
        setenv("VESK_STORE_DATA_LEVELS", bad, 1);
        EXPECT_TRUE(testsupport::throws<Error>(
            [&] { Repository other(path_); },
            [&](const Error& e) {
                EXPECT_EQ(e.get_message(), std::string("Error: Invalid VESK_STORE_DATA_LEVELS value: ") + bad +
                                               ", should be a number from 0 to 32.");
            })) << "accepted";
    }
}

// An object stored at one depth would not be found at another, so without this check a wrong
// setting would make a full repository look as if its objects were missing.
TEST_F(RepositoryTest, OpeningWithAnotherDataDepthThanTheObjectsHaveFails) {
    {
        auto r = created();
        r->put(make_id({0x12, 0x34}), make_object("", "x"));
        r->close();
    }
    // Tries depths both shallower and deeper than the two levels in use, 0 being the case where
    // objects lie directly in data/.
    for (const char* levels : {"0", "1", "3"}) {
        SCOPED_TRACE(levels);
        setenv("VESK_STORE_DATA_LEVELS", levels, 1);
        auto r = repo();
        EXPECT_TRUE(testsupport::throws<Repository::InvalidRepositoryConfig>(
            [&] { r->enter(); },
            [&](const Repository::InvalidRepositoryConfig& e) {
                EXPECT_EQ(e.exit_mcode(), 16);
                EXPECT_NE(e.get_message().find(std::string("[data objects are stored 2 levels deep, but "
                                                           "VESK_STORE_DATA_LEVELS is ") +
                                               levels + "]"),
                          std::string::npos)
                    << e.get_message();
            })) << "opened with the wrong depth";
        EXPECT_FALSE(r->store().is_open());
        EXPECT_EQ(names_in(path_ + "/locks"), std::vector<std::string>{});
    }
    setenv("VESK_STORE_DATA_LEVELS", "2", 1);
    // The right depth still opens after three refused attempts, so none of them changed or locked
    // anything.
    EXPECT_NO_THROW(repo()->enter());
}

TEST_F(RepositoryTest, StrayFilesDoNotMisleadTheDepthCheck) {
    const ChunkId id = make_id({0x12, 0x34});
    const std::string obj = make_object("", "x");
    {
        auto r = created();
        r->put(id, obj);
        r->close();
    }
    // A note at the top of data/ and an empty nesting directory sort first:
    // the object is still found where it is.
    write_file(path_ + "/data/00-readme", "not an object");
    // Sorts before the directory 12 where the object is, and leads nowhere.
    fs::create_directories(path_ + "/data/00/00");
    {
        auto r = repo();
        r->enter();
        EXPECT_EQ(r->get(id), obj);
        r->close();
    }
    // An empty repository opens at any depth and stores at the one asked for.
    fs::remove_all(path_);
    repo(true)->create();
    setenv("VESK_STORE_DATA_LEVELS", "1", 1);
    auto r = repo();
    r->enter();
    r->put(id, obj);
    EXPECT_EQ(r->get(id), obj);
    EXPECT_EQ(read_file(object_file(id, 1)), obj);
}

// ---------------------------------------------------------------- objects

TEST_F(RepositoryTest, PutGetDeleteRoundTrip) {
    // Putting an id again replaces the object without an error, and a delete removes the file
    // itself.
    auto r = created();
    ChunkId id = make_id({0xde, 0xad, 0xbe, 0xef});
    std::string obj = make_object("meta", "data");
    r->put(id, obj);
    EXPECT_EQ(read_file(object_file(id)), obj);
    EXPECT_EQ(r->get(id), obj);
    r->put(id, make_object("meta", "other"));
    EXPECT_EQ(r->get(id), make_object("meta", "other"));
    r->delete_(id);
    EXPECT_FALSE(fs::exists(object_file(id)));
    EXPECT_EQ(r->get(id, {.raise_missing = false}), std::nullopt);
}

// A missing object is an error by default and gives nothing when raise_missing is off, with or
// without its data. The three operations that raise have to use the same type, code and text.
TEST_F(RepositoryTest, MissingObjectsAreNotFoundWithTheirHexId) {
    auto r = created();
    ChunkId id = make_id({0x01, 0x02});
    const std::string hex = id_hex(id);
    EXPECT_EQ(r->get(id, {.raise_missing = false}), std::nullopt);
    EXPECT_EQ(r->get(id, {.read_data = false, .raise_missing = false}), std::nullopt);
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"get", [&] { r->get(id); }},
        {"get without data", [&] { r->get(id, {.read_data = false}); }},
        {"delete", [&] { r->delete_(id); }},
    };
    for (const auto& [what, op] : ops) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(testsupport::throws<Repository::ObjectNotFound>(
            [&] { op(); },
            [&](const Repository::ObjectNotFound& e) {
                EXPECT_EQ(e.exit_mcode(), 17);
                EXPECT_EQ(std::string(e.msgid()), "Repository.ObjectNotFound");
                EXPECT_EQ(e.get_message(), "Object with key " + hex + " not found in repository " +
                                               r->location().str() + ".");
            })) << "found";
    }
    // Given as bytes, an id shows as hex too.
    Repository::ObjectNotFound from_bytes(FmtArg::bytes(std::string(id_bytes(id))), FmtArg("r"));
    EXPECT_EQ(from_bytes.get_message(), "Object with key " + hex + " not found in repository r.");
}

TEST_F(RepositoryTest, GetWithoutDataGivesHeaderAndMeta) {
    auto r = created();
    struct Case {
        const char* what;
        std::string stored;
        std::optional<std::string> result;  // nothing: IntegrityError
        std::string message;
    };
    const std::string small_meta(10, 'm'), meta_1000(1000, 'm'), big_meta(5000, 'M');
    const std::string data(3000, 'd');
    // The header promises 500 bytes of meta, but the object is cut after the header and 100 of
    // them, 124 bytes in all. The message therefore expects 500 and got 100.
    std::string short_meta = make_object(std::string(500, 'm'), "").substr(0, 24 + 100);
    // The results are prefixes of what was stored: 24 header bytes plus the meta, so 34 for 10
    // bytes of meta and 5024 for 5000. The last needs a second read, which has to join on without
    // a gap.
    const std::vector<Case> cases = {
        {"small meta", make_object(small_meta, data), make_object(small_meta, data).substr(0, 34), ""},
        {"no meta", make_object("", data), make_object("", data).substr(0, 24), ""},
        {"meta of 1000 bytes", make_object(meta_1000, data), make_object(meta_1000, data).substr(0, 1024), ""},
        {"meta beyond the first read", make_object(big_meta, data), make_object(big_meta, data).substr(0, 5024),
         ""},
        {"shorter than a header", "0123456789", std::nullopt, "expected 24, got 10 bytes"},
        {"empty", "", std::nullopt, "expected 24, got 0 bytes"},
        {"meta cut short", short_meta, std::nullopt, "expected 500, got 100 bytes"},
    };
    uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Raised before use, so each case has its own id, starting at 1.
        ChunkId id = make_id({++n});
        r->put(id, c.stored);
        if (c.result) {
            EXPECT_EQ(r->get(id, {.read_data = false}), c.result);
            continue;
        }
        EXPECT_TRUE(testsupport::throws<IntegrityError>(
            [&] { r->get(id, {.read_data = false}); },
            [&](const IntegrityError& e) {
                EXPECT_EQ(e.get_message(),
                          "Data integrity error: Object too small [id " + id_hex(id) + "]: " + c.message);
            })) << "no error";
    }
}

// Checks both sides of the limit: one byte more is refused, and the same string shortened by one
// is stored.
TEST_F(RepositoryTest, PutRefusesMoreThanTheDataLimit) {
    auto r = created();
    ChunkId id = make_id({7});
    std::string big(MAX_DATA_SIZE + 1, 'x');
    try {
        r->put(id, big);
        FAIL() << "stored";
    } catch (const IntegrityError& e) {
        EXPECT_EQ(e.get_message(), "Data integrity error: More than allowed put data [20971480 > 20971479]");
    }
    EXPECT_EQ(r->get(id, {.raise_missing = false}), std::nullopt);
    // The refusal comes before anything is written, so not even a temporary file may be found.
    EXPECT_EQ(files_below(path_ + "/data"), std::vector<std::string>{});
    big.pop_back();
    r->put(id, big);
    EXPECT_EQ(r->get(id)->size(), MAX_DATA_SIZE);
}

// The file is written directly, because put() would refuse it. Its size has to be noticed without
// reading it all into memory.
TEST_F(RepositoryTest, AnOversizedObjectFileIsNotReadWhole) {
    auto r = created();
    const ChunkId id = make_id({0x33});
    write_file(object_file(id), std::string(MAX_DATA_SIZE + 1, 'x'));
    try {
        r->get(id);
        FAIL() << "read an object larger than any that is stored";
    } catch (const IntegrityError& e) {
        EXPECT_EQ(e.get_message(), "Data integrity error: Object too large [id " + id_hex(id) +
                                       "]: more than 20971479 bytes");
    }
    EXPECT_FALSE(r->check());
    EXPECT_TRUE(log_->has("ERROR Repo object " + id_hex(id) + " is corrupted: too large."));
    // The repair deletes the object as it does other damage, and reports success because nothing
    // is left to complain about.
    EXPECT_TRUE(r->check(true));
    EXPECT_EQ(r->get(id, {.raise_missing = false}), std::nullopt);
}

// ---------------------------------------------------------------- listing

// The listing rules, for the real repository and the test double alike.
void check_listing_rules(RepositoryBase& r) {
    // Stored out of order, so the listing has to sort. The marker is exclusive, and it must be a
    // stored id: 0b followed by zeros lies between a and b, yet gives nothing instead of b and c.
    // The last object as marker gives nothing as well.
    const ChunkId a = make_id({0x0a}), b = make_id({0x0b, 0x01}), c = make_id({0xc0});
    EXPECT_EQ(r.list(), std::vector<ObjectListEntry>{});
    r.put(c, "ccc");
    r.put(a, "a");
    r.put(b, "bb");
    struct Case {
        std::optional<size_t> limit;
        std::optional<ChunkId> marker;
        std::vector<ChunkId> expected;
    };
    const std::vector<Case> cases = {
        {2, std::nullopt, {a, b}},        {std::nullopt, std::nullopt, {a, b, c}},
        {2, b, {c}},                      {std::nullopt, a, {b, c}},
        {2, c, {}},                       {std::nullopt, make_id({0x0b}), {}},  // unknown marker
        {1, a, {b}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << (k.limit ? std::to_string(*k.limit) : "none") << " marker "
                                          << (k.marker ? id_hex(*k.marker).substr(0, 4) : "none"));
        EXPECT_EQ(ids_of(r.list(k.limit, k.marker)), k.expected);
    }
    // The sizes are those of the stored bytes, here 1, 2 and 3; the listing does not need
    // well-formed objects.
    EXPECT_EQ(r.list(), (std::vector<ObjectListEntry>{{a, 1}, {b, 2}, {c, 3}}));
}

TEST_F(RepositoryTest, ListGivesIdsAndStoredSizesInKeyOrder) {
    auto r = created();
    check_listing_rules(*r);
}

// Keeps the test double honest: tests elsewhere that rely on its listing get the rules of the real
// one.
TEST_F(RepositoryTest, TheMemoryBackEndListsAlike) {
    testsupport::InMemoryRepository r;
    check_listing_rules(r);
}

// A limit is the size of a page, not of the result. With 3, the 25 objects come in nine pages, and
// a lister that began a new walk for each page would pass the stray file again and log it more
// than once.
TEST_F(RepositoryTest, ListerPagesThroughEveryObjectWithoutWalkingAgain) {
    auto r = created();
    std::vector<ChunkId> all;
    for (uint32_t i = 0; i < 25; ++i) {
        all.push_back(counted_id(i));
        r->put(all.back(), make_object("", std::to_string(i)));
    }
    // The ids were made in counting order, the lister gives key order.
    std::sort(all.begin(), all.end());
    // Something that is not an object in the very first nesting directory:
    // every walk that passes it says so once.
    write_file(path_ + "/data/00/00/Not-An-Object", "");
    // 25 is the case where the first page holds exactly everything and the next one has to be
    // recognised as the end.
    for (std::optional<size_t> limit : {std::optional<size_t>(3), std::optional<size_t>(5),
                                        std::optional<size_t>(25), std::optional<size_t>()}) {
        SCOPED_TRACE(limit ? std::to_string(*limit) : "no limit");
        // The complaint is counted for each limit on its own.
        log_->lines.clear();
        std::vector<ChunkId> seen;
        RepoLister lister = repo_lister(*r, limit);
        while (auto e = lister.next()) seen.push_back(e->id);
        EXPECT_EQ(seen, all);
        EXPECT_EQ(log_->count_containing("'Not-An-Object'"), 1u);
    }
}

// Nothing was stored, so there is no data directory to walk. Limit and marker must not turn that
// into an error.
TEST_F(RepositoryTest, ListOfARepositoryWithoutDataIsEmpty) {
    auto r = created();
    EXPECT_EQ(r->list(), std::vector<ObjectListEntry>{});
    EXPECT_EQ(r->list(10, make_id({1})), std::vector<ObjectListEntry>{});
    RepoLister lister(*r, LIST_SCAN_LIMIT);
    EXPECT_EQ(lister.next(), std::nullopt);
}

// The ids are asked for in an order that is not key order, with the missing one in the middle: the
// results follow the request. The error comes when the sequence gets to the missing object, so the
// one before it is still handed out.
TEST_F(RepositoryTest, GetManyFetchesInOrderAndRaisesAtTheMissingOne) {
    auto r = created();
    const ChunkId a = make_id({0xf0}), b = make_id({0x01}), missing = make_id({0x55});
    r->put(a, make_object("", "A"));
    r->put(b, make_object("", "B"));
    auto seq = r->get_many({a, missing, b}, {.raise_missing = false});
    std::vector<std::optional<std::string>> got;
    while (auto f = seq->next()) got.push_back(f->data);
    EXPECT_EQ(got, (std::vector<std::optional<std::string>>{make_object("", "A"), std::nullopt,
                                                             make_object("", "B")}));
    auto raising = r->get_many({a, missing, b});
    EXPECT_EQ(raising->next()->id, a);
    EXPECT_THROW(raising->next(), Repository::ObjectNotFound);
}

// ---------------------------------------------------------------- loads ahead

// Data that does not repeat, so that a part read twice or out of place shows.
std::string varied(size_t n, uint32_t seed) {
    // The same size and seed give the same bytes, so a test can compute its expectation again.
    // Each byte is the top one of the state, because the low bits of such a generator repeat after
    // a few steps. Adding 1 gives seed 0 a start other than zero.
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

TEST_F(RepositoryTest, AnnouncedObjectsAreLoadedAheadAndHandedOutInOrder) {
    DeferredLoads* loads = nullptr;
    auto r = created_deferred(loads);
    // Small ones, and some larger than a first read, one of them many times.
    const std::vector<size_t> sizes = {10, 0, 5000, 300 << 10, 70, 3 << 20, 1, 200 << 10, 64 << 10, 9};
    std::vector<ChunkId> ids;
    std::vector<std::string> objects;
    for (size_t i = 0; i < sizes.size(); ++i) {
        ids.push_back(counted_id(static_cast<uint32_t>(i)));
        objects.push_back(make_object("meta", varied(sizes[i], static_cast<uint32_t>(i))));
        r->put(ids.back(), objects.back());
    }
    // Starts the loads without waiting for one: with this back end nothing is read until somebody
    // takes an object.
    r->preload(ids);
    // Every one is on its way before the first is asked for.
    EXPECT_EQ(loads->started(), ids.size());
    // Taken as a restore takes them, one file's chunks at a time.
    size_t at = 0;
    // The groups add up to the ten announced objects. Each sequence takes the next few of the same
    // announcement, so a load has to survive the end of the sequence before it.
    for (size_t group : {3u, 1u, 4u, 2u}) {
        std::vector<ChunkId> file(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                  ids.begin() + static_cast<std::ptrdiff_t>(at + group));
        auto seq = r->get_many(file, {.is_preloaded = true});
        for (size_t i = 0; i < group; ++i, ++at) {
            auto f = seq->next();
            ASSERT_TRUE(f);
            EXPECT_EQ(f->id, ids[at]);
            EXPECT_TRUE(f->data == objects[at]) << "object " << at;
        }
        // The sequence ends after its own ids and does not run on into objects announced for the
        // next group.
        EXPECT_FALSE(seq->next());
    }
    EXPECT_EQ(loads->queued(), 0u);
    // Nothing was read twice: each object once, the larger ones in two parts.
    uint64_t total = 0;
    for (const auto& o : objects) total += o.size();
    // Equal totals rule out both a part read twice and an object loaded again after its
    // announcement.
    EXPECT_EQ(loads->delivered(), total);
    // Three loads more than objects: the data of 200 KiB, 300 KiB and 3 MiB needed a second part,
    // while everything up to 64 KiB came whole with the first load.
    EXPECT_EQ(loads->started(), ids.size() + 3);
}

TEST_F(RepositoryTest, WhatIsLoadedAheadStaysWithinTheBudget) {
    DeferredLoads* loads = nullptr;
    auto r = created_deferred(loads);
    // 80 objects of 1 MiB are well over twice the budget, so it has to hold the loads back for the
    // test to pass.
    constexpr size_t N = 80;
    const size_t size = 1 << 20;
    std::vector<ChunkId> ids;
    for (size_t i = 0; i < N; ++i) {
        ids.push_back(counted_id(static_cast<uint32_t>(i)));
        r->put(ids.back(), make_object("", varied(size, static_cast<uint32_t>(i))));
    }
    // Announced, and also asked for without an announcement: both kinds of
    // reading ahead share the budget.
    r->preload(std::vector<ChunkId>(ids.begin(), ids.begin() + N / 2));
    auto first = r->get_many(std::vector<ChunkId>(ids.begin(), ids.begin() + N / 2), {.is_preloaded = true});
    // Asked for while the first sequence is still untouched, so both have loads to start at the
    // same time.
    auto second = r->get_many(std::vector<ChunkId>(ids.begin() + N / 2, ids.end()));
    uint64_t taken = 0, most_held = 0, most_ahead = 0;
    for (size_t i = 0; i < N; ++i) {
        auto f = (i < N / 2 ? first : second)->next();
        ASSERT_TRUE(f && f->data);
        taken += f->data->size();
        // What is held is everything the started loads read or will read, less what was handed
        // out. It cannot fall below zero, since an object's bytes are counted as promised before
        // they are taken.
        most_held = std::max(most_held, loads->promised() - taken);
        most_ahead = std::max<uint64_t>(most_ahead, loads->queued());
    }
    // 32 MiB and the object that was waited for.
    EXPECT_LE(most_held, (uint64_t{32} << 20) + size + 100);
    // The lower limits make sure that the upper one is not met simply by loading one object at a
    // time.
    EXPECT_GE(most_held, uint64_t{8} << 20) << "hardly anything was read ahead";
    EXPECT_GE(most_ahead, 8u);
}

// Every way of reading an object gives what get() gives, its errors included.
TEST_F(RepositoryTest, ObjectsLoadedAheadAreCheckedAsGetChecksThem) {
    DeferredLoads* loads = nullptr;
    auto r = created_deferred(loads);
    const ChunkId missing = make_id({0x01}), oversized = make_id({0x02}), big_meta = make_id({0x03}),
                  tiny = make_id({0x04}), plain = make_id({0x05}), large = make_id({0x06});
    // Written as a file, since put() refuses this size.
    write_file(object_file(oversized), std::string(MAX_DATA_SIZE + 1, 'x'));
    r->put(big_meta, make_object(std::string(5000, 'M'), "data"));
    r->put(tiny, "0123456789");
    r->put(plain, make_object("m", "plain"));
    // Just below the size limit, so that the largest permitted object is covered beside one that
    // is a byte too large.
    r->put(large, make_object("m", varied(MAX_DATA_SIZE - 100, 7)));
    const std::vector<ChunkId> ids = {missing, oversized, big_meta, tiny, plain, large};
    // A second repository on the plain file back end gives the expected results. It takes no lock,
    // because the first one holds an exclusive one.
    Repository reference(path_, OpenOptions{.lock = false});
    reference.enter();
    // The error's text, or the object's size and a digest of it, or "nothing".
    auto outcome = [](const std::function<std::optional<std::string>()>& f) {
        // Turns each result into a short text, so an error, a missing object and a value can all
        // be compared with one EXPECT_EQ, and a mismatch does not print 20 MiB.
        std::optional<std::string> v;
        std::string what = testsupport::error_of([&] { v = f(); });
        if (what != "no error") return what;
        return v ? std::to_string(v->size()) + " bytes, " + std::to_string(xxh64(*v)) : std::string("nothing");
    };
    // Runs every combination of the three switches for each of the six objects, 48 in all. The
    // announcement may change when the loads happen but not what comes out.
    for (bool read_data : {true, false})
        for (bool raise_missing : {true, false})
            for (bool announced : {true, false})
                for (const ChunkId& id : ids) {
                    SCOPED_TRACE(::testing::Message() << "object " << int(id[0]) << " read_data " << read_data
                                                      << " raise_missing " << raise_missing << " announced "
                                                      << announced);
                    if (announced) r->preload({id});
                    auto seq = r->get_many({id}, {.read_data = read_data, .is_preloaded = announced,
                                                  .raise_missing = raise_missing});
                    EXPECT_EQ(outcome([&] { return seq->next()->data; }),
                              outcome([&] { return reference.get(id, {read_data, raise_missing}); }));
                }
    reference.close();
    // Loads that no sequence waited for may still be queued; their callbacks have to cope with
    // being called this late.
    loads->run_all();
}

// What is announced but never taken (a file that could not be created, an
// item a dry run refuses) is dropped, and so are the loads of a sequence that
// ends early; loads still on their way when the repository closes end into
// nothing.
TEST_F(RepositoryTest, LoadsNobodyTakesAreDropped) {
    DeferredLoads* loads = nullptr;
    auto r = created_deferred(loads);
    std::vector<ChunkId> ids;
    for (uint32_t i = 0; i < 20; ++i) {
        ids.push_back(counted_id(i));
        r->put(ids.back(), make_object("", varied(i * 1000, i)));
    }
    r->preload(ids);
    {
        // Taken off without its data, as a restore drains a file it gave up.
        auto drained = r->get_many({ids[0], ids[1]}, {.read_data = false, .is_preloaded = true});
        EXPECT_EQ(drained->next()->data, r->get(ids[0], {.read_data = false}));
        // Eighteen objects are asked for and one is taken, so the rest of the loads lose their
        // taker when the sequence goes.
        auto half = r->get_many(std::vector<ChunkId>(ids.begin() + 2, ids.end()), {.is_preloaded = true});
        EXPECT_EQ(half->next()->data, r->get(ids[2]));
    }
    // Announced twice, taken twice; never announced, loaded anyway.
    r->preload({ids[5], ids[5]});
    auto again = r->get_many({ids[5], ids[5], ids[6]}, {.is_preloaded = true});
    for (ChunkId id : {ids[5], ids[5], ids[6]}) EXPECT_EQ(again->next()->data, r->get(id));
    r->preload(ids);
    // Closes with the loads for 20 ids announced and not taken. The back end stays with the
    // repository, so the pointer is still good, and run_all then delivers to a repository that is
    // closed.
    r->close();
    loads->run_all();
    // After reopening, an object asked for as announced must come from a new load and not from
    // anything left over from before the close.
    r->open(true, 1.0);
    EXPECT_EQ(r->get_many({ids[3]}, {.is_preloaded = true})->next()->data, r->get(ids[3]));
}

// ---------------------------------------------------------------- manifest, key and store items

TEST_F(RepositoryTest, ManifestAndKeyItems) {
    auto r = created();
    try {
        r->get_manifest();
        FAIL() << "a manifest in a new repository";
    } catch (const NoManifestError& e) {
        EXPECT_EQ(e.exit_mcode(), 26);
        EXPECT_EQ(e.get_message(), "Repository has no manifest.");
    }
    // Before anything is written the two differ: a missing manifest has an error type of its own,
    // while a missing key is the store's "not found".
    EXPECT_THROW(r->load_key(), store::ObjectNotFound);
    r->put_manifest("manifest bytes");
    r->save_key("key blob");
    EXPECT_EQ(r->get_manifest(), "manifest bytes");
    EXPECT_EQ(r->load_key(), "key blob");
    EXPECT_EQ(read_file(path_ + "/config/manifest"), "manifest bytes");
    EXPECT_EQ(read_file(path_ + "/keys/repokey"), "key blob");
}

TEST_F(RepositoryTest, OldTemporariesGoWithTheRepairTheKeyWriteAndTheExplicitSweep) {
    // The object lies in data/01/23, next to where its temporary file is planted, so a sweep that
    // took too much would be noticed by the get() below.
    const ChunkId id = make_id({0x01, 0x23});
    const std::string hex = id_hex(id);
    const std::vector<std::string> old_temps = {"config/manifest-abcdefgh.tmp", "keys/repokey-abcdefgh.tmp",
                                                "data/01/23/" + hex + "-abcdefgh.tmp"};
    struct Case {
        const char* what;
        std::function<void(Repository&)> act;
        // One flag for each entry of old_temps, in the same order.
        std::vector<bool> removed;  // of old_temps
        const char* line;           // logged, or nullptr: nothing about temporaries
    };
    // The reach differs: the explicit sweep and the repair go through all three directories, a key
    // write only through keys/, and a check without repair removes nothing.
    const Case cases[] = {
        {"explicit sweep",
         [](Repository& r) { EXPECT_EQ(r.remove_stale_temporaries(), std::optional<uint64_t>(3)); },
         {true, true, true}, nullptr},
        {"repair", [](Repository& r) { EXPECT_TRUE(r.check(true)); }, {true, true, true},
         "INFO Removed 3 stale temporary files."},
        {"check without repair", [](Repository& r) { EXPECT_TRUE(r.check(false)); }, {false, false, false}, nullptr},
        {"key write", [](Repository& r) { r.save_key("new key"); }, {false, true, false},
         "INFO Removed 1 stale temporary files."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a repository of its own, so one that removes nothing leaves no files for
        // the next to find.
        path_ = dir_ + "/repo" + std::to_string(++n);
        auto r = created();
        r->put(id, make_object("m", "d"));
        r->save_key("old key");
        for (const auto& t : old_temps) {
            write_file(path_ + "/" + t, "left by a writer that was killed");
            // Age is what tells an abandoned file from one in use: these are made older, while the
            // file written below keeps its fresh time and has to survive every case.
            testsupport::make_older(path_ + "/" + t, 7200);
        }
        write_file(path_ + "/config/manifest-qwertyui.tmp", "a writer that is still running");
        // Leaves only what the action itself logs, so a count of zero further down says something
        // about the action.
        log_->lines.clear();

        c.act(*r);
        for (size_t i = 0; i < old_temps.size(); ++i)
            EXPECT_EQ(fs::exists(path_ + "/" + old_temps[i]), !c.removed[i]) << old_temps[i];
        EXPECT_TRUE(fs::exists(path_ + "/config/manifest-qwertyui.tmp"));
        EXPECT_EQ(r->get(id), make_object("m", "d"));
        if (c.line)
            EXPECT_TRUE(log_->has(c.line));
        else
            EXPECT_EQ(log_->count_containing("temporary"), 0u);
    }
}

// Sweeping is a side task here: when it fails, the repair and the key write go on with a warning.
// The explicit call has no other purpose, so its failure is passed on.
TEST_F(RepositoryTest, AFailingSweepOfTemporariesEndsNeitherTheRepairNorTheKeyWrite) {
    auto r = repo(true);
    auto faulty = std::make_unique<testsupport::FaultyBackend>(std::make_unique<store::PosixFS>(path_));
    testsupport::FaultyBackend* backend = faulty.get();
    r->replace_backend(std::move(faulty));
    r->enter();
    // The first failure hits the sweep of the repair, the second that of the key write. They have
    // different types, so both a back end error and a system error have to be caught.
    backend->fail("remove_stale_temporaries", 1, std::make_exception_ptr(store::BackendError("storage gone away")));
    backend->fail("remove_stale_temporaries", 2, std::make_exception_ptr(OSError(EIO, path_ + "/keys")));
    EXPECT_TRUE(r->check(true));
    EXPECT_TRUE(log_->has("WARNING Could not remove stale temporary files: storage gone away"));
    EXPECT_TRUE(log_->has("INFO Removed 0 stale temporary files."));
    EXPECT_TRUE(log_->has("INFO Finished full repository check, no problems found."));
    r->save_key("key blob");
    EXPECT_EQ(r->load_key(), "key blob");
    EXPECT_EQ(log_->count_containing("WARNING Could not remove stale temporary files: "), 2u);
    // The explicit sweep is the caller's to judge.
    backend->fail("remove_stale_temporaries", 1, std::make_exception_ptr(store::BackendError("storage gone away")));
    EXPECT_THROW(r->remove_stale_temporaries(), store::BackendError);
}

TEST_F(RepositoryTest, WritersFlushTheStoreAsTheyGoAndAFailedFlushFailsTheRun) {
    // Flushed while the objects were written, not only by the final flush:
    // after so many bytes, or (small objects) after so many of them.
    struct Case {
        const char* what;
        size_t flush_bytes, flush_writes, object_size;
    };
    // 16 objects of 256 KiB make 4 MiB, four times the byte limit, while 4096 writes are out of
    // reach. In the second case 16 small objects pass the limit of 4 writes, and 1 GiB is out of
    // reach. So each case can flush for one reason only.
    const Case cases[] = {{"by bytes", size_t{1} << 20, 4096, 256u << 10}, {"by number", size_t{1} << 30, 4, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path_);
        auto r = repo(true);
        auto faulty = std::make_unique<testsupport::FaultyBackend>(std::make_unique<store::PosixFS>(path_));
        testsupport::FaultyBackend* backend = faulty.get();
        r->replace_backend(std::move(faulty));
        // Set before the repository is opened, so the limits hold for its writers from the first
        // object on.
        r->set_write_flush_bytes(c.flush_bytes, c.flush_writes);
        r->enter();
        const size_t syncs_before = backend->calls("sync");
        for (uint32_t n = 0; n < 16; ++n)
            r->put(counted_id(n), make_object("m", std::string(c.object_size, static_cast<char>(n))), false);
        // Waits for the objects put without waiting; before this returns, the number of syncs
        // could still be on its way up.
        r->async_response(true);
        EXPECT_GT(backend->calls("sync"), syncs_before);
        EXPECT_EQ(r->get(counted_id(15)), make_object("m", std::string(c.object_size, static_cast<char>(15))));
    }
    fs::remove_all(path_);
    auto r = repo(true);
    auto faulty = std::make_unique<testsupport::FaultyBackend>(std::make_unique<store::PosixFS>(path_));
    testsupport::FaultyBackend* backend = faulty.get();
    r->replace_backend(std::move(faulty));
    r->set_write_flush_bytes(size_t{1} << 20);
    r->enter();
    uint32_t n = 0;
    // Puts four objects of 256 KiB for each MiB. The counter is shared between calls, so a later
    // call would write new ids and not replace earlier objects.
    auto put_mib = [&](int mib) {
        for (int i = 0; i < 4 * mib; ++i, ++n)
            r->put(counted_id(n), make_object("m", std::string(256u << 10, static_cast<char>(n))), false);
    };
    // A write-back error is reported to one flush only: the one on a
    // writer must fail the run, since the flush at its end would succeed.
    backend->fail("sync", 1, std::make_exception_ptr(OSError(EIO, path_)));
    EXPECT_THROW(
        {
            put_mib(2);
            r->async_response(true);
        },
        OSError);
}

// A soft-deleted item keeps its name and contents but moves to the other list: it is missing from
// the plain listing and is the only one in the listing of deleted items. Undelete brings it back,
// and a rename leaves nothing under the old name.
TEST_F(RepositoryTest, StoreItemsAreListedMovedAndDeleted) {
    auto r = created();
    EXPECT_EQ(r->store_access().list("archives"), std::vector<store::ItemInfo>{});
    EXPECT_EQ(r->store_access().list("archives", true), std::vector<store::ItemInfo>{});
    r->store_access().store("archives/bb", "");
    r->store_access().store("archives/aa", "12");
    EXPECT_EQ(r->store_access().list("archives"),
              (std::vector<store::ItemInfo>{{"aa", true, 2, false}, {"bb", true, 0, false}}));
    EXPECT_EQ(r->store_access().load("archives/aa"), "12");
    r->store_access().move("archives/aa", StoreMove::soft_delete());
    EXPECT_EQ(r->store_access().list("archives"), (std::vector<store::ItemInfo>{{"bb", true, 0, false}}));
    EXPECT_EQ(r->store_access().list("archives", true), (std::vector<store::ItemInfo>{{"aa", true, 2, false}}));
    r->store_access().move("archives/aa", StoreMove::undelete());
    EXPECT_EQ(r->store_access().load("archives/aa"), "12");
    r->store_access().move("archives/aa", StoreMove::rename("archives/cc"));
    EXPECT_EQ(r->store_access().load("archives/cc"), "12");
    r->store_access().delete_("archives/cc");
    EXPECT_THROW(r->store_access().load("archives/cc"), store::ObjectNotFound);
    EXPECT_THROW(r->store_access().delete_("archives/cc"), store::ObjectNotFound);
    // Data objects are store items too, listed by their hex keys.
    r->put(make_id({0x42}), "x");
    // The listing gives the bare hex key and leaves out the nesting directories in between.
    auto data = r->store_access().list("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].name, id_hex(make_id({0x42})));
}

// Takes the id as 32 raw bytes and stores it as hex. The first repository is closed before the
// second reads the id back, since both want an exclusive lock.
TEST_F(RepositoryTest, SetIdReplacesTheStoredId) {
    auto r = created();
    std::string id(32, '\x5a');
    r->_set_id(id);
    EXPECT_EQ(r->id(), id);
    EXPECT_EQ(read_file(path_ + "/config/id"), bin_to_hex(id));
    r->close();
    auto again = repo();
    again->enter();
    EXPECT_EQ(again->id(), id);
}

// Even after a put that did not wait and an announcement that nobody took, there is no response to
// hand out, whether the caller waits for one or not.
TEST_F(RepositoryTest, LocalRepositoryHasNothingOutstanding) {
    auto r = created();
    r->put(make_id({1}), "x", false);
    r->preload({make_id({1})});
    EXPECT_FALSE(r->async_response(true));
    EXPECT_FALSE(r->async_response(false));
}

// Reads, listings, deletes and the close all have to behave as if each put had finished before it
// returned, although most of these do not wait.
TEST_F(RepositoryTest, WritesThatDoNotWaitAreSeenByEveryLaterOperation) {
    auto r = created();
    std::vector<ObjectListEntry> expected;
    for (uint32_t i = 0; i < 600; ++i) {
        // Sizes up to a few MiB, so the bound of bytes in flight is reached too.
        std::string obj = make_object("m", std::string(i % 50 == 0 ? (3u << 20) : i, static_cast<char>(i)));
        // Odd numbers hand their string over and even ones have it copied. Some of the handed-over
        // puts wait, so both kinds of waiting are mixed with writes under way.
        if (i % 2) {
            // Handed over instead of copied: the writer must keep exactly these bytes.
            std::string given = obj;
            // The string is moved from and belongs to the repository now; the comparison below
            // uses the copy kept in obj.
            r->put_owned(counted_id(i), std::move(given), i % 3 == 0);
        } else {
            r->put(counted_id(i), obj, false);
        }
        expected.push_back({counted_id(i), obj.size()});
        if (i % 100 == 7) {
            // Read back at once, while others are still being written.
            EXPECT_EQ(r->get(counted_id(i)), obj) << i;
        }
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    // The listing has to wait for the outstanding writes, or objects would be missing from it.
    EXPECT_EQ(r->list(), expected);
    r->put(counted_id(1000), make_object("m", "late"), false);
    // The delete must not overtake the write of the same object, which would leave the object
    // behind.
    r->delete_(counted_id(1000));
    EXPECT_EQ(r->get(counted_id(1000), {.raise_missing = false}), std::nullopt);
    r->put(counted_id(1001), make_object("m", "before close"), false);
    r->close();

    auto again = repo();
    again->enter();
    EXPECT_EQ(again->get(counted_id(1001)), make_object("m", "before close"));
    // One more than before: 1001 was stored and 1000 was deleted again.
    EXPECT_EQ(again->list().size(), expected.size() + 1);
    // No temporary file was left behind.
    for (const auto& f : files_below(path_ + "/data")) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

// The read-only mode makes a write fail after its put returned. Once reported, the failure sticks:
// even a read is refused, so a caller that ignores the first report cannot carry on.
TEST_F(RepositoryTest, AFailedWriteThatDidNotWaitFailsWhatFollows) {
    {
        // The repository is created with full rights first; the rest then opens it without them.
        auto r = created();
        r->close();
    }
    // Told by async_response: later calls fail alike, the close releases the lock.
    {
        auto r = repo(false, std::string("read-only"));
        r->enter();
        EXPECT_NO_THROW(r->put(make_id({1}), make_object("m", "x"), false));
        EXPECT_THROW(r->async_response(true), store::PermissionDenied);
        EXPECT_THROW(r->put(make_id({2}), make_object("m", "y"), false), store::PermissionDenied);
        EXPECT_THROW(r->get(make_id({1})), store::PermissionDenied);
        // The failure has been reported already, so the close does not repeat it. The lock is
        // released although the mode refuses other deletes.
        EXPECT_NO_THROW(r->close());
        EXPECT_TRUE(names_in(path_ + "/locks").empty());
    }
    // Never told: the close reports it, after releasing the lock.
    {
        auto r = repo(false, std::string("read-only"));
        r->enter();
        r->put(make_id({1}), make_object("m", "x"), false);
        // This is the last chance to tell the caller. The lock is released all the same, so the
        // next open does not have to wait for it.
        EXPECT_THROW(r->close(), store::PermissionDenied);
        EXPECT_TRUE(names_in(path_ + "/locks").empty());
    }
    auto r = repo();
    r->enter();
    EXPECT_TRUE(r->list().empty());
}

// A back end whose stores go on after the call returns: they happen at the
// next wait, where a failure surfaces.
class StoresOnWait : public testsupport::FaultyBackend {
public:
    using FaultyBackend::FaultyBackend;
    store::BackendCapabilities capabilities() const override {
        store::BackendCapabilities caps = FaultyBackend::capabilities();
        caps.async_stores = true;
        return caps;
    }
    // An earlier failure is raised before the new item is queued, so that item is not stored.
    // Otherwise the value is kept here, as the caller does not wait for it.
    void store_async(const std::string& name, std::string value) override {
        raise_failure();
        queued_.emplace_back(name, std::move(value));
    }
    // With wait, the whole queue is worked off even after a failure, and the failure is raised at
    // the end; without it, only a failure already known is reported. The stores go through the
    // wrapped back end, so failures set with fail("store", ...) happen here.
    void wait_stores(bool wait) override {
        while (wait && !queued_.empty()) {
            auto [name, value] = std::move(queued_.front());
            queued_.pop_front();
            try {
                store(name, value);
            } catch (...) {
                // The first failure is the one reported; later ones in the same run are dropped.
                if (!failure_) failure_ = std::current_exception();
            }
        }
        raise_failure();
    }
    size_t queued() const { return queued_.size(); }

private:
    // Clears the failure while raising it, so the back end reports it once. That later calls go on
    // failing, as the test below demands, must therefore come from the repository.
    void raise_failure() {
        if (std::exception_ptr e = std::exchange(failure_, nullptr)) std::rethrow_exception(e);
    }
    // Kept in the order of the calls, so that the later of two stores to the same name is the one
    // that lasts.
    std::deque<std::pair<std::string, std::string>> queued_;
    std::exception_ptr failure_;
};

// A store that failed after its put returned is never taken for a success:
// it fails what follows, no archive that could name its object is written,
// and a close that nobody told of it reports it.
TEST_F(RepositoryTest, AFailedStoreThatWentOnFailsWhatFollows) {
    struct Case {
        const char* what;
        bool told;  // async_response(true) reports it before the close
    } cases[] = {{"told at the wait", true}, {"never told", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto storage = store::MemoryBackend().storage();
        auto owned = std::make_unique<StoresOnWait>(std::make_unique<store::MemoryBackend>(storage));
        StoresOnWait& backend = *owned;
        Repository r(Location("sftp://host/repo"), std::move(owned));
        r.create();
        r.open(true, 1.0);
        // Set after create and open, whose own stores would otherwise be counted: number 2 is the
        // second of the two objects below.
        backend.fail("store", 2, std::make_exception_ptr(store::BackendError("quota exceeded")));
        r.put(make_id({1}), make_object("m", "x"), false);
        r.put(make_id({2}), make_object("m", "y"), false);
        EXPECT_EQ(backend.queued(), 2u);  // both went on past their put
        if (c.told) {
            EXPECT_THROW(r.async_response(true), store::BackendError);
            EXPECT_THROW(r.put(make_id({3}), make_object("m", "z"), false), store::BackendError);
            // The archive would name objects of which one was not stored, so it must be refused.
            // The listing at the end confirms that it was not written.
            EXPECT_THROW(r.store_access().store("archives/a1", "names the objects"), store::BackendError);
            EXPECT_NO_THROW(r.close());
        } else {
            EXPECT_THROW(r.close(), store::BackendError);
        }
        // A new repository on the same storage sees what was really stored. That it opens at all
        // shows that the close gave up its exclusive lock, even where the close threw.
        Repository again(Location("sftp://host/repo"), std::make_unique<store::MemoryBackend>(storage));
        again.open(false, 1.0);
        EXPECT_EQ(again.list().size(), 1u);  // the object whose store went well
        EXPECT_TRUE(again.store_access().list("archives").empty());
        again.close();
    }
}

// ---------------------------------------------------------------- permission modes

TEST_F(RepositoryTest, PermissionModesLimitWhatMayBeDone) {
    const ChunkId existing = make_id({0x11}), fresh = make_id({0x22});
    const std::string old_object = make_object("m", "old");
    {
        auto r = created();
        r->put(existing, old_object);
        r->store_access().store("archives/a1", "");
        r->close();
    }
    // The order is that of the columns of allowed and of the entries of ops further down; all
    // three have to be changed together. COUNT is their number.
    enum Op { READ, ADD, OVERWRITE, DELETE_OBJECT, ADD_ARCHIVE, SOFT_DELETE_ARCHIVE, WRITE_MANIFEST, COUNT };
    struct Case {
        const char* mode;
        bool allowed[COUNT];
    };
    // Where objects may be added but not overwritten, an object put again
    // is kept as it was (RepositoryTest.AnObjectPutAgainWhereNoneMayBeOverwrittenIsKept).
    const std::vector<Case> cases = {
        {"all", {true, true, true, true, true, true, true}},
        {"no-delete", {true, true, true, false, true, false, true}},
        {"write-only", {false, true, true, false, true, false, true}},
        {"read-only", {true, false, false, false, false, false, false}},
    };
    for (bool from_env : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.mode << (from_env ? " from the environment" : ""));
            std::unique_ptr<Repository> r;
            if (from_env) {
                setenv("VESK_REPO_PERMISSIONS", c.mode, 1);
                r = repo();
            } else {
                // The environment is given the strictest mode, so if it won over the argument, the
                // other modes would fail.
                setenv("VESK_REPO_PERMISSIONS", "read-only", 1);  // the argument wins
                r = repo(false, std::string(c.mode));
            }
            // The mode was taken when the repository was built. Unsetting the variable now keeps
            // it from reaching the unrestricted repository that puts things back below.
            unsetenv("VESK_REPO_PERMISSIONS");
            r->enter();  // opening and locking is allowed in every mode
            const std::function<void()> ops[COUNT] = {
                [&] { r->get(existing); },
                [&] { r->put(fresh, "new"); },
                [&] { r->put(existing, make_object("m", "changed")); },
                [&] { r->delete_(existing); },
                [&] { r->store_access().store("archives/a2", ""); },
                [&] { r->store_access().move("archives/a1", StoreMove::soft_delete()); },
                [&] { r->put_manifest("m"); },
            };
            // The operations run in order on the same repository, and later ones have to work
            // whatever the earlier ones did: the object is deleted only after it was read and
            // overwritten.
            for (int op = 0; op < COUNT; ++op) {
                SCOPED_TRACE(op);
                if (c.allowed[op]) {
                    EXPECT_NO_THROW(ops[op]());
                } else {
                    EXPECT_THROW(ops[op](), store::PermissionDenied);
                }
            }
            r->close();
            // Put things back for the next mode.
            auto reset = repo();
            reset->enter();
            // The object may have been overwritten or deleted by now; putting it again covers
            // both.
            reset->put(existing, old_object);
            // Which of these items exist depends on what the mode allowed, so "not found" is an
            // expected answer for all three steps.
            try {
                reset->delete_(fresh);
            } catch (const Repository::ObjectNotFound&) {
            }
            try {
                reset->store_access().move("archives/a1", StoreMove::undelete());
            } catch (const store::ObjectNotFound&) {
            }
            try {
                reset->store_access().delete_("archives/a2");
            } catch (const store::ObjectNotFound&) {
            }
            reset->close();
        }
    }
}

// Under no-delete and write-only an object stored again (an interrupted
// backup stored it and no chunk index knew) is kept when sound, whether put
// waiting or not: otherwise every later backup meeting the chunk failed. A
// damaged one is an error naming it where objects may be read; read-only
// still refuses.
TEST_F(RepositoryTest, AnObjectPutAgainWhereNoneMayBeOverwrittenIsKept) {
    const ChunkId sound = make_id({0x31}), damaged = make_id({0x32});
    const std::string first = make_object("m", "first");
    {
        auto r = created();
        r->put(sound, first);
        r->put(damaged, first);
        r->close();
    }
    std::string bad = testsupport::read_file(object_file(damaged));
    // Changes the last byte of the data, so the size is still right and only the digest of the
    // data shows the damage.
    bad.back() ^= 0x01;
    testsupport::write_file(object_file(damaged), bad);
    for (const char* mode : {"no-delete", "write-only"}) {
        SCOPED_TRACE(mode);
        for (bool wait : {true, false}) {
            SCOPED_TRACE(wait ? "waiting" : "not waiting");
            auto r = repo(false, std::string(mode));
            r->enter();
            r->put(sound, make_object("m", "again"), wait);
            // Goes on until nothing is outstanding, so that a failure of a put that did not wait
            // would show up here.
            EXPECT_NO_THROW(while (r->async_response(true)) {});
            if (std::string(mode) == "no-delete") {
                EXPECT_EQ(r->get(sound), first);
                // A waiting put fails in the call itself, one that does not wait only when its
                // response is asked for. Both are in one function, so the same check serves either
                // way.
                auto refused = [&] {
                    r->put(damaged, make_object("m", "again"), wait);
                    while (r->async_response(true)) {
                    }
                };
                try {
                    refused();
                    ADD_FAILURE() << "a damaged object was kept";
                } catch (const IntegrityError& e) {
                    EXPECT_NE(std::string(e.what()).find(id_hex(damaged)), std::string::npos) << e.what();
                    EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
                }
            } else {
                // This mode may not read objects, so the damage cannot be noticed: the put passes
                // without an error and the object stays as it is.
                r->put(damaged, make_object("m", "again"), wait);
                EXPECT_NO_THROW(while (r->async_response(true)) {});
            }
            quietly([&] { r->close(); });
        }
    }
    // The files are compared byte for byte: after all rounds neither the sound nor the damaged
    // object has been written again.
    EXPECT_EQ(testsupport::read_file(object_file(sound)), first);
    EXPECT_EQ(testsupport::read_file(object_file(damaged)), bad);
    auto r = repo(false, std::string("read-only"));
    r->enter();
    EXPECT_THROW(r->put(sound, first), store::PermissionDenied);
    r->close();
}

TEST_F(RepositoryTest, AnUnknownPermissionModeIsRefused) {
    // Without the environment the mode comes from the argument. The message names the variable in
    // both cases, and the constructor already throws, before anything is opened.
    for (bool from_env : {false, true}) {
        if (from_env) setenv("VESK_REPO_PERMISSIONS", "everything", 1);
        EXPECT_TRUE(testsupport::throws<Error>(
            [&] {
                if (from_env) {
                    Repository r(path_);
                } else {
                    Repository r(path_, {.permissions = "everything"});
                }
            },
            [&](const Error& e) {
                EXPECT_EQ(e.exit_mcode(), 2);
                EXPECT_EQ(e.get_message(), "Error: Invalid VESK_REPO_PERMISSIONS value: everything, should be one of: all, "
                                           "no-delete, write-only, read-only.");
            })) << "accepted";
    }
}

TEST_F(RepositoryTest, AnUnsupportedUrlIsAnError) {
    try {
        // A location for a path that does not exist is fine, because the constructor only builds
        // the store. The error has to come from the second location, whose processed form is set
        // directly to a scheme with no back end.
        Repository r(Location("file://" + path_ + "x"));
        Location odd;
        odd.processed = "nothing://at/all";
        Repository bad(odd);
        FAIL() << "built a store for an unknown URL";
    } catch (const Error& e) {
        EXPECT_EQ(e.get_message(), "Error: Invalid or unsupported Backend Storage URL: nothing://at/all");
    }
}

// ---------------------------------------------------------------- check

TEST_F(RepositoryTest, CheckOfAFreshRepositoryFindsNothingAndWritesNoIndex) {
    auto r = created();
    auto before = pieces();
    EXPECT_TRUE(r->check());
    EXPECT_EQ(pieces(), before);
    EXPECT_TRUE(log_->has("INFO Starting full repository check"));
    EXPECT_TRUE(log_->has("INFO Starting from beginning."));
    EXPECT_TRUE(log_->has("INFO Checked 0 repository objects, 0 errors."));
    EXPECT_TRUE(log_->has("INFO Finished full repository check, no problems found."));
    EXPECT_FALSE(log_->has("INFO Finished repository check."));
}

// The index written by the check replaces all earlier pieces, both the empty one from the create
// and the planted one.
TEST_F(RepositoryTest, FullCheckWritesTheCompleteIndexAsTheOnlyPiece) {
    auto r = created();
    std::vector<ChunkId> ids;
    for (uint32_t i = 0; i < 7; ++i) {
        ids.push_back(counted_id(i));
        r->put(ids.back(), make_object("meta", std::string(i, 'x')));
    }
    write_file(path_ + "/cache/chunks.0000000000000000", "an older piece");
    EXPECT_TRUE(r->check());
    ASSERT_EQ(pieces().size(), 1u);
    ChunkIndexAccess access(*r);
    // The function wants the part of the name after "chunks.", so the first seven characters are
    // cut off.
    auto index = read_chunkindex_from_repo_cache(access, pieces()[0].substr(7));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), ids.size());
    for (const auto& id : ids) EXPECT_TRUE(index->contains(id_bytes(id)));
    EXPECT_TRUE(log_->has("INFO Checked 7 repository objects, 0 errors."));
    EXPECT_TRUE(log_->has("INFO Finished repository check."));
}

TEST_F(RepositoryTest, CheckNamesEachKindOfDamage) {
    auto r = created();
    const std::string good = make_object("0123456789", "abcdefghij");  // meta at 24..33, data at 34..43
    // Changes a single bit. Offset 25 lies in the meta, 40 in the data, so each flip breaks
    // exactly one of the two digests and leaves the sizes right.
    auto flip = [](std::string s, size_t at) {
        s[at] ^= 1;
        return s;
    };
    std::string huge_meta = good;
    huge_meta[0] = '\x7f';  // meta_size 127: beyond the object
    struct Case {
        const char* what;
        std::string stored;
        std::vector<std::string> complaints;
    };
    // The object is 44 bytes long. 23 bytes are one less than a header; 40 keep only 6 of the 10
    // data bytes. A meta size of 127 reaches past the end, and then the data cannot be where the
    // header says either, which gives two complaints.
    const std::vector<Case> cases = {
        {"too small", good.substr(0, 23), {"too small."}},
        {"meta changed", flip(good, 25), {"metadata does not match checksum."}},
        {"data changed", flip(good, 40), {"data does not match checksum."}},
        {"data cut short", good.substr(0, 40), {"data size incorrect."}},
        {"both digests wrong", flip(flip(good, 25), 40),
         {"metadata does not match checksum.", "data does not match checksum."}},
        {"meta size beyond the end", huge_meta, {"metadata size incorrect.", "data size incorrect."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_->lines.clear();
        ChunkId id = make_id({0x77});
        // Each case replaces the damaged object of the one before, so there are two objects in
        // every round.
        r->put(id, c.stored);
        r->put(make_id({0x01}), good);
        EXPECT_FALSE(r->check());
        std::vector<std::string> reported;
        for (const auto& l : log_->lines)
            if (l.starts_with("ERROR Repo object ")) reported.push_back(l);
        std::vector<std::string> expected;
        for (const auto& m : c.complaints) expected.push_back("ERROR Repo object " + id_hex(id) + " is corrupted: " + m);
        EXPECT_EQ(reported, expected);
        // Errors are counted by object: a case with two complaints still adds one.
        EXPECT_TRUE(log_->has("INFO Checked 2 repository objects, 1 errors."));
        EXPECT_TRUE(log_->has("ERROR Finished full repository check, errors found."));
        // Without repair everything stays, but the index lists only the
        // sound object: the next backup of the damaged one stores it again.
        EXPECT_EQ(r->get(id), c.stored);
        ChunkIndexAccess access(*r);
        auto index = read_chunkindex_from_repo_cache(access, pieces().at(0).substr(7));
        ASSERT_TRUE(index);
        EXPECT_EQ(index->size(), 1u);
        EXPECT_TRUE(index->contains(id_bytes(make_id({0x01}))));
    }
}

TEST_F(RepositoryTest, RepairDeletesWhatStaysCorrupt) {
    auto r = created();
    const ChunkId bad = make_id({0x50}), good = make_id({0x60});
    // Seven bytes, shorter than a header, so the object is damaged however often it is loaded.
    r->put(bad, "garbage");
    r->put(good, make_object("m", "d"));
    // The result says whether the repository is sound afterwards, so a repair that removed the
    // damage gives true, although the error is still counted in the log.
    EXPECT_TRUE(r->check(true));
    EXPECT_TRUE(log_->has("WARNING reloading did not help, deleting it!"));
    EXPECT_TRUE(log_->has("INFO Checked 2 repository objects, 1 errors."));
    EXPECT_TRUE(log_->has("INFO Finished full repository check, errors found and repaired."));
    EXPECT_EQ(r->get(bad, {.raise_missing = false}), std::nullopt);
    ChunkIndexAccess access(*r);
    auto index = read_chunkindex_from_repo_cache(access, pieces().at(0).substr(7));
    EXPECT_EQ(index->size(), 1u);
    EXPECT_TRUE(index->contains(id_bytes(good)));
}

TEST_F(RepositoryTest, RepairKeepsAnObjectThatIsSoundWhenLoadedAgain) {
    auto r = created();
    const ChunkId id = make_id({0x50});
    const std::string sound = make_object("m", "d");
    r->put(id, "garbage");
    // Between the first complaint and the second load the object heals.
    log_->hook = [&](const std::string& msg) {
        if (msg.starts_with("Repo object ")) write_file(object_file(id), sound);
    };
    // The first load finds the damage and the complaint triggers the hook, so the second load,
    // made before anything is deleted, finds the sound object. It is kept and listed in the index,
    // but the first result still counts as an error.
    EXPECT_TRUE(r->check(true));
    EXPECT_TRUE(log_->has("WARNING reloading did help, inconsistent behaviour detected!"));
    EXPECT_TRUE(log_->has("INFO Checked 1 repository objects, 1 errors."));
    EXPECT_EQ(r->get(id), sound);
    ChunkIndexAccess access(*r);
    EXPECT_TRUE(read_chunkindex_from_repo_cache(access, pieces().at(0).substr(7))->contains(id_bytes(id)));
}

// Here the hook removes the file, so neither the second load nor the delete finds anything. That
// must not end the repair, and the index must not list the object.
TEST_F(RepositoryTest, RepairOfAnObjectThatVanishesMeanwhile) {
    auto r = created();
    const ChunkId id = make_id({0x50});
    r->put(id, "garbage");
    log_->hook = [&](const std::string& msg) {
        if (msg.starts_with("Repo object ")) fs::remove(object_file(id));
    };
    EXPECT_TRUE(r->check(true));
    EXPECT_TRUE(log_->has("WARNING existing object vanished."));
    ChunkIndexAccess access(*r);
    EXPECT_EQ(read_chunkindex_from_repo_cache(access, pieces().at(0).substr(7))->size(), 0u);
}

TEST_F(RepositoryTest, PartialChecksContinueWhereTheLastOneStopped) {
    auto r = created(/*one_load_at_a_time=*/true);
    std::vector<std::string> keys;
    for (uint8_t i = 1; i <= 5; ++i) {
        // Gives keys starting 20, 40, 60, 80 and a0, so the order of the walk is the order of the
        // vector.
        ChunkId id = make_id({static_cast<uint8_t>(i * 0x20)});
        r->put(id, make_object("", "x"));
        keys.push_back("data/" + id_hex(id));
    }
    auto pieces_before = pieces();
    const std::string resume = path_ + "/cache/last-key-checked";
    // After one load 0.6 has passed and the check goes on; after two it is 1.2, past the limit of
    // 1, and it stops. The first run therefore ends at key 40 and the second, which starts after
    // it, at key 80.
    ObjectLoadsTake slow_loads(0.6);  // two objects per partial check of 1 s

    EXPECT_TRUE(r->check(false, 1));
    EXPECT_EQ(read_file(resume), keys[1]);
    EXPECT_TRUE(log_->has("INFO Starting partial repository check"));
    EXPECT_TRUE(log_->has("INFO Starting from beginning."));
    EXPECT_TRUE(log_->has("INFO Finished partial repository check, last key checked is " + keys[1] + "."));
    EXPECT_TRUE(log_->has("INFO Checked 2 repository objects, 0 errors."));

    log_->lines.clear();
    EXPECT_TRUE(r->check(false, 1));
    EXPECT_TRUE(log_->has("INFO Skipping to keys after " + keys[1] + "."));
    EXPECT_EQ(read_file(resume), keys[3]);
    EXPECT_TRUE(log_->has("INFO Checked 2 repository objects, 0 errors."));

    // The object at the resume key is gone: the walk skips by comparison.
    r->delete_(make_id({0x80}));
    log_->lines.clear();
    EXPECT_TRUE(r->check(false, 1));
    // Of the keys after 80 only a0 is left. With the walk at its end the resume key is removed, so
    // the next partial check would start from the beginning.
    EXPECT_TRUE(log_->has("INFO Checked 1 repository objects, 0 errors."));
    EXPECT_TRUE(log_->has("INFO Finished repository check."));
    EXPECT_FALSE(fs::exists(resume));
    EXPECT_EQ(pieces(), pieces_before);  // partial checks write no index
    // Repair cannot be combined with a time limit.
    EXPECT_THROW(r->check(true, 1), std::invalid_argument);
}

TEST_F(RepositoryTest, FullCheckStoresCheckpointsAndStartsOverAfterAnInterruption) {
    auto r = created(/*one_load_at_a_time=*/true);
    std::vector<std::string> keys;
    for (uint8_t i = 1; i <= 4; ++i) {
        ChunkId id = make_id({static_cast<uint8_t>(i * 0x30)});
        r->put(id, make_object("", "x"));
        keys.push_back("data/" + id_hex(id));
    }
    const std::string resume = path_ + "/cache/last-key-checked";
    // One load takes 200, which is not yet enough for a checkpoint; two make 400, which is.
    // Checkpoints therefore come at the second and fourth key.
    ObjectLoadsTake slow_loads(200);
    // An interruption right after the first checkpoint leaves its key behind.
    struct Interrupted : std::exception {};
    // The exception passes through the logging call into the check, the way an interruption at
    // that point would end it.
    log_->hook = [&](const std::string& msg) {
        if (msg.starts_with("Checkpointing")) throw Interrupted();
    };
    EXPECT_THROW(r->check(), Interrupted);
    log_->hook = nullptr;
    EXPECT_TRUE(log_->has("INFO Checkpointing at key " + keys[1] + "."));
    write_file(resume, keys[1]);  // the interruption came between the message and the write

    // A later full check starts over, checkpointing as it goes, and clears the key.
    log_->lines.clear();
    // A full check has no use for the resume key, since its index has to cover all objects: it
    // must start from the first one although the key of an earlier run is there.
    EXPECT_TRUE(r->check());
    EXPECT_TRUE(log_->has("INFO Starting from beginning."));
    EXPECT_TRUE(log_->has("INFO Checkpointing at key " + keys[1] + "."));
    EXPECT_TRUE(log_->has("INFO Checkpointing at key " + keys[3] + "."));
    EXPECT_TRUE(log_->has("INFO Checked 4 repository objects, 0 errors."));
    EXPECT_FALSE(fs::exists(resume));
}

// Where the back end takes parallel loads, objects are loaded and checksummed
// ahead on several threads; where it takes asynchronous ones, they are loaded
// ahead on its connection. Either way the reports, their order, the result,
// what repair deletes and the index written are those of loading one object
// at a time, also when a load fails midway and ends the check.
TEST_F(RepositoryTest, CheckLoadingAheadGivesWhatLoadingOneAtATimeGives) {
    setenv("VESK_STORE_DATA_LEVELS", "1", 1);  // few directories to make and remove
    // All that a caller or a later run could observe: the result or the error, the log in its
    // order, and each file left in the repository with its contents.
    struct Outcome {
        bool ok = false;
        std::string error;
        std::vector<std::string> logs, files;
        bool operator==(const Outcome&) const = default;
    };
    struct Case {
        const char* what;
        bool repair, unreadable;
    } cases[] = {
        {"damaged objects and a stray file", false, false},
        {"repaired", true, false},
        {"an object that cannot be read", false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Parallel loads, asynchronous ones, one at a time.
        Outcome outcomes[3];
        // One object at a time is the last way, index 2, and serves as the reference for the other
        // two.
        for (int way = 0; way < 3; ++way) {
            path_ = dir_ + "/repo-" + std::to_string(n++);
            auto r = repo(true);
            r->replace_backend(std::make_unique<ChosenLoads>(path_, /*parallel=*/way == 0,
                                                             c.unreadable ? id_hex(counted_id(150)) : "",
                                                             /*async=*/way == 1));
            r->enter();
            for (uint32_t i = 0; i < 300; ++i) {
                std::string obj = make_object("meta", std::string(i % 40, 'x'));
                // Eight objects, number 5 and every 37th after it up to 264, get a changed last
                // data byte.
                if (i % 37 == 5) obj.back() ^= 1;
                // Four more, numbers 3, 94, 185 and 276, are cut to 10 bytes, less than a header.
                // The two groups do not overlap, so 12 of the 300 objects are damaged.
                if (i % 91 == 3) obj.resize(10);
                r->put(counted_id(i), obj);
            }
            // The stray file goes into a directory that holds an object, so the walk meets it
            // between objects and its message has to keep its place among the others.
            const std::string leaf = fs::path(object_file(counted_id(7), 1)).parent_path().string();
            write_file(leaf + "/not-an-object", "stray");
            log_->lines.clear();
            Outcome& out = outcomes[way];
            try {
                out.ok = r->check(c.repair);
            } catch (const std::exception& e) {
                out.error = e.what();
            }
            // Copied before the files are read and the repository is closed, so that the log is
            // that of the check alone.
            out.logs = log_->lines;
            // Left out are the lock files and config/id, which differ between any two
            // repositories. The index piece is included, so its name and contents have to match as
            // well.
            for (const auto& e : fs::recursive_directory_iterator(path_))
                if (e.is_regular_file() && e.path().string().find("/locks/") == std::string::npos &&
                    !e.path().string().ends_with("/config/id"))
                    out.files.push_back(fs::relative(e.path(), path_).string() + " " +
                                        read_file(e.path().string()));
            std::sort(out.files.begin(), out.files.end());
            r->close();
        }
        for (int way = 0; way < 2; ++way) {
            SCOPED_TRACE(way == 0 ? "parallel loads" : "asynchronous loads");
            EXPECT_EQ(outcomes[way].ok, outcomes[2].ok);
            EXPECT_EQ(outcomes[way].error, outcomes[2].error);
            EXPECT_EQ(outcomes[way].logs, outcomes[2].logs);
            EXPECT_EQ(outcomes[way].files, outcomes[2].files);
        }
        // Three equal outcomes could also be equally empty, so the reference is checked for what
        // must be in it.
        const Outcome& o = outcomes[2];
        auto has = [&](const std::string& text) {
            return std::any_of(o.logs.begin(), o.logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        EXPECT_TRUE(has("Ignoring 'not-an-object' in the data namespace: not an object id.")) << testing::PrintToString(o.logs);
        if (c.unreadable) {
            EXPECT_FALSE(o.error.empty());
            EXPECT_TRUE(has("is corrupted: ")) << testing::PrintToString(o.logs);
            // The failed load ends the check before its summary, while damage found earlier has
            // already been reported.
            EXPECT_FALSE(has("Checked "));
        } else {
            EXPECT_TRUE(has(c.repair ? "Finished full repository check, errors found and repaired."
                                     : "Finished full repository check, errors found."));
            EXPECT_EQ(o.ok, c.repair);
        }
    }
}

// ---------------------------------------------------------------- concurrency and refusals

TEST_F(RepositoryTest, InfoFromASecondThreadWhileTheFirstWrites) {
    auto r = created();
    std::atomic<bool> done{false};
    std::atomic<int> infos{0};
    std::thread refresher([&] {
        while (!done) {
            EXPECT_EQ(r->info().version, 3);
            ++infos;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (uint32_t i = 0; i < 300; ++i) r->put(counted_id(i), make_object("", "x"));
    while (infos == 0) std::this_thread::yield();
    // Set only after at least one answer was seen, so a slow start of the thread cannot make the
    // test pass without any overlap of calls. The join comes before the repository goes, which the
    // thread refers to.
    done = true;
    refresher.join();
    EXPECT_EQ(r->list().size(), 300u);
}

TEST_F(RepositoryTest, RefusalByTheFileSystemAsUnprivilegedUser) {
    if (!can_become_nobody()) GTEST_SKIP() << "needs root to become another user";
    const ChunkId existing = make_id({0x12, 0x34}), fresh = make_id({0x56, 0x78});
    {
        auto r = created();
        r->put(existing, make_object("m", "d"));
        r->close();
    }
    // Readable by everyone, writable by root only.
    chmod(dir_.c_str(), 0755);
    // The iterator does not visit path_ itself, which is why it is changed separately afterwards.
    for (const auto& e : fs::recursive_directory_iterator(path_))
        chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    chmod(path_.c_str(), 0755);

    std::string report = report_as_nobody([&] {
        // The outcomes are collected as text and compared in one piece by the caller, so that one
        // unexpected result does not hide the ones after it.
        std::string report;
        auto attempt = [&](const char* what, const std::function<void()>& op) {
            try {
                op();
                report += std::string(what) + ": allowed\n";
            } catch (const OSError& e) {
                // A refusal must arrive as a system error with its number; an exception of another
                // kind would show up as "other" in the report.
                report += std::string(what) + ": " + e.strerror() + " (" + std::to_string(e.errno_()) + ")\n";
            } catch (const std::exception& e) {
                report += std::string(what) + ": other " + e.what() + "\n";
            }
        };
        // A lock has to be written, so opening with one fails where nothing may be written, and
        // the store must be closed again. Opening without one needs reading only.
        Repository locked(path_);
        attempt("open with a lock", [&] { locked.enter(); });
        report += std::string("left open: ") + (locked.store().is_open() ? "yes" : "no") + "\n";
        Repository r(path_, {.lock = false});
        attempt("open without a lock", [&] { r.enter(); });
        attempt("put", [&] { r.put(fresh, make_object("m", "new")); });
        attempt("overwrite", [&] { r.put(existing, make_object("m", "new")); });
        attempt("manifest", [&] { r.put_manifest("m"); });
        attempt("get", [&] { r.get(existing); });
        return report;
    });
    EXPECT_EQ(report,
              "open with a lock: Permission denied (13)\n"
              "left open: no\n"
              "open without a lock: allowed\n"
              "put: Permission denied (13)\n"
              "overwrite: Permission denied (13)\n"
              "manifest: Permission denied (13)\n"
              "get: allowed\n");
    // Nothing half-written anywhere: no temporaries, no new object, old ones intact.
    auto r = repo();
    r->enter();
    // Read back with full rights, to see that the refused overwrite left the old contents.
    EXPECT_EQ(r->get(existing), make_object("m", "d"));
    EXPECT_EQ(r->get(fresh, {.raise_missing = false}), std::nullopt);
    for (const auto& f : files_below(path_)) EXPECT_FALSE(f.ends_with(".tmp")) << f;
    EXPECT_FALSE(fs::exists(path_ + "/config/manifest"));
}

TEST_F(RepositoryTest, TheOsErrorNamesTheItemThatCouldNotBeWritten) {
    if (!can_become_nobody()) GTEST_SKIP() << "needs root to become another user";
    {
        auto r = created();
        r->close();
    }
    // Takes the write permission from everyone but the owner and leaves reading allowed, so
    // opening works and the first step of the put is what fails.
    chmod(dir_.c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(path_))
        chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    chmod(path_.c_str(), 0755);
    const ChunkId id = make_id({0x9a, 0xbc});
    std::string report = report_as_nobody([&] {
        try {
            // Opened without a lock, since making the lock file would fail first and name another
            // item.
            Repository r(path_, {.lock = false});
            r.enter();
            r.put(id, "x");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    });
    // A new repository has no data/ yet, and the repository directory is not
    // writable: the directory that could not be made is named.
    EXPECT_EQ(report, "[Errno 13] Permission denied: '" + path_ + "/data'");
}

// ---------------------------------------------------------------- a larger repository

TEST_F(RepositoryTest, TenThousandObjectsStoredListedReadAndChecked) {
    // Enough objects that the listing takes ten pages of 1000 and the nesting directories are well
    // filled.
    auto r = created();
    const uint32_t count = 10000;
    std::vector<ObjectListEntry> expected;
    for (uint32_t i = 0; i < count; ++i) {
        // The meta contains the number and the data has between 0 and 96 bytes, so objects differ
        // and every 97th has no data.
        std::string obj = make_object("meta" + std::to_string(i), std::string(i % 97, static_cast<char>(i)));
        r->put(counted_id(i), obj);
        expected.push_back({counted_id(i), obj.size()});
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    r->close();

    // A new repository object, so nothing that the writer knew can help the listing or the reads.
    auto again = repo();
    again->enter();
    std::vector<ObjectListEntry> listed;
    RepoLister lister(*again, 1000);
    while (auto e = lister.next()) listed.push_back(*e);
    EXPECT_EQ(listed, expected);
    // A sample of every 37th object, 271 in all, to keep the run short.
    for (uint32_t i = 0; i < count; i += 37) {
        std::string obj = make_object("meta" + std::to_string(i), std::string(i % 97, static_cast<char>(i)));
        ASSERT_EQ(again->get(counted_id(i)), obj);
        // Header, the word "meta" and the digits: for i = 37 that is 24 + 4 + 2 = 30 bytes, and
        // none of the data.
        ASSERT_EQ(again->get(counted_id(i), {.read_data = false}), obj.substr(0, 24 + 4 + std::to_string(i).size()));
    }
    EXPECT_TRUE(again->check());
    EXPECT_TRUE(log_->has("INFO Checked 10000 repository objects, 0 errors."));
    ChunkIndexAccess access(*again);
    // Built after a clean check; it has to list each object once, as the check counted them.
    ChunkIndex index = build_chunkindex_from_repo(access);
    EXPECT_EQ(index.size(), count);
}

// ---------------------------------------------------------------- test support

TEST_F(RepositoryTest, FaultyRepositoryFailsTheChosenPut) {
    testsupport::InMemoryRepository memory;
    testsupport::FaultyRepository faulty(memory);
    // The numbers count the calls from here: the second put fails and is not passed on, the third
    // goes through again. The failed one is still included in calls().
    faulty.fail("put", 2, std::make_exception_ptr(Error("disk full")));
    faulty.put(make_id({1}), "a");
    EXPECT_THROW(faulty.put(make_id({2}), "b"), Error);
    faulty.put(make_id({3}), "c");
    EXPECT_EQ(faulty.calls("put"), 3u);
    EXPECT_EQ(ids_of(memory.list()), (std::vector<ChunkId>{make_id({1}), make_id({3})}));

    // A deferred failure surfaces at async_response, and the object is not stored.
    faulty.fail_put_of(make_id({4}), std::make_exception_ptr(Error("later")), true);
    EXPECT_NO_THROW(faulty.put(make_id({4}), "d", false));
    EXPECT_EQ(memory.get(make_id({4}), {.raise_missing = false}), std::nullopt);
    // The failure is handed out once; the next call finds nothing outstanding.
    EXPECT_THROW(faulty.async_response(), Error);
    EXPECT_FALSE(faulty.async_response());
    // Takes the fault away, after which the same id can be stored.
    faulty.heal();
    faulty.put(make_id({4}), "d");
    EXPECT_EQ(memory.get(make_id({4})), "d");
}

TEST_F(RepositoryTest, TheChunkIndexPiecesWorkInMemoryAsOnDisk) {
    testsupport::InMemoryRepository memory;
    auto real = created();
    // Both are used through the common base, so the index functions run through the same steps on
    // each and have to find the same two objects.
    for (RepositoryBase* r : std::initializer_list<RepositoryBase*>{&memory, real.get()}) {
        SCOPED_TRACE(r->repr());
        r->put(make_id({1}), "x");
        r->put(make_id({2}), "y");
        ChunkIndexAccess access(*r);
        ChunkIndex index = build_chunkindex_from_repo(access, true, true);
        EXPECT_EQ(index.size(), 2u);
        auto hashes = list_chunkindex_hashes(access);
        ASSERT_FALSE(hashes.empty());
        // The piece is read back through its listed hash, so storing, listing and loading of
        // pieces are covered in one go.
        EXPECT_EQ(read_chunkindex_from_repo_cache(access, hashes.back())->size(), 2u);
    }
}

}  // namespace
