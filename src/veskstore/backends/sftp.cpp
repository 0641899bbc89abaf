/*
 * Keeps the items of a store as files below a base directory on a server, spoken to through SFTP
 * clients that each run an ssh process. A set client_ is what "open" means: create, destroy, open
 * and close hold mu_ exclusively and the other operations share it, so no session disappears under
 * a running call. Writes, renames and removals go through the first session, while single reads
 * and plain listings may lease a further one. A store writes a temporary file and renames it over
 * the item. Directories known to exist and listings requested ahead are remembered, each behind a
 * mutex of its own, to save round trips.
 */
#include "veskstore/backends/sftp.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "vesk/helpers/clock.h"
#include "vesk/logger.h"
#include "veskstore/utils.h"

namespace vesk::store {

using sftp::FX_NO_SUCH_FILE;
using sftp::SftpClient;
using sftp::StatusError;

namespace {

constexpr uint32_t ITEM_MODE = 0600;  // as the file back end keeps items

auto sftp_logger = vesk::create_logger("veskstore.sftp");

// Store names are at most MAX_NAME_LENGTH characters, so no item sits deeper
// than this below the base; the walk for temporaries goes no further.
constexpr int SFTP_MAX_STORE_DEPTH = static_cast<int>(MAX_NAME_LENGTH / 2) + 1;

// The server-side parent of a path ("" when it has none).
std::string server_parent(const std::string& path) {
    // "/a/b" gives "/a", "/a" gives "/", and both "/" and the relative "a" give "". Loops that
    // climb with this function therefore end at the empty string.
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return path.size() > 1 ? "/" : std::string();
    return path.substr(0, slash);
}

bool is_no_such_file(const StatusError& e) { return e.code() == FX_NO_SUCH_FILE; }

void add_stats(sftp::ClientStats& to, const sftp::ClientStats& from) {
    for (auto [t, f] : {std::pair{&to.reads, &from.reads}, {&to.writes, &from.writes}, {&to.others, &from.others}}) {
        t->calls += f->calls;
        t->requests += f->requests;
        t->round_trips += f->round_trips;
    }
}

// A program given with a slash is checked as it stands. Otherwise each PATH entry is tried in
// turn, with a fixed default when PATH is not set.
bool program_on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string_view p = path ? path : "/usr/bin:/bin";
    size_t pos = 0;
    // The comparison includes p.size() so that an empty last entry counts: "/bin:" yields "/bin"
    // and then "", and an empty entry means the current directory.
    while (pos <= p.size()) {
        size_t colon = p.find(':', pos);
        if (colon == std::string_view::npos) colon = p.size();
        std::string dir(p.substr(pos, colon - pos));
        if (dir.empty()) dir = ".";
        if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        pos = colon + 1;
    }
    return false;
}

}  // namespace

Sftp::Sftp(std::string hostname, int port, std::optional<std::string> username, std::string base_path,
           SftpSettings settings)
    : hostname_(std::move(hostname)),
      port_(port),
      username_(std::move(username)),
      base_path_(std::move(base_path)),
      settings_(std::move(settings)) {
    // An empty base is refused, and trailing slashes are cut because path_of() adds its own:
    // "/srv/x//" becomes "/srv/x", while "//" shrinks to "/" and stays that way. The directory
    // bookkeeping also compares path lengths with this one.
    if (base_path_.empty()) throw BackendError("sftp: the base path must not be empty");
    while (base_path_.size() > 1 && base_path_.back() == '/') base_path_.pop_back();
}

// Takes no lock, so no other thread may still use the object. After close() there is no session
// left and nothing happens here.
Sftp::~Sftp() {
    for (auto& s : sessions_) s->client->close();
    if (client_) client_->close();
}

int Sftp::ssh_pid() const {
    std::shared_lock g(mu_);
    return client_ ? client_->child_pid() : -1;
}

// The first session's process comes first; the list is empty when closed. The order of locks is
// mu_, then sessions_mu_, as in the operations that lease a session.
std::vector<int> Sftp::ssh_pids() const {
    std::shared_lock g(mu_);
    std::vector<int> pids;
    if (!client_) return pids;
    pids.push_back(client_->child_pid());
    std::lock_guard s(sessions_mu_);
    for (const auto& session : sessions_) pids.push_back(session->client->child_pid());
    return pids;
}

// Sums the sessions open now; after close() the counters are gone with their clients and the
// result is all zeros.
sftp::ClientStats Sftp::client_stats() const {
    std::shared_lock g(mu_);
    sftp::ClientStats all;
    if (!client_) return all;
    add_stats(all, client_->stats());
    std::lock_guard s(sessions_mu_);
    for (const auto& session : sessions_) add_stats(all, session->client->stats());
    return all;
}

// busy_ refers to primary_busy_ or to the counter inside a Session. Sessions are held by pointer,
// so that counter stays in place when the vector grows. A lease must end before its holder gives
// up the shared mu_, since close() frees the sessions; callers get this by declaring the lease
// after the lock.
Sftp::Lease::~Lease() {
    std::lock_guard g(be_.sessions_mu_);
    --busy_;
}

// Picks the session with the fewest running calls, the first one on a tie, and opens another only
// when even that one is in use. The caller holds mu_ shared and has checked that the back end is
// open.
Sftp::Lease Sftp::lease() {
    std::unique_lock g(sessions_mu_);
    size_t* busy = &primary_busy_;
    sftp::SftpClient* client = client_.get();
    for (auto& s : sessions_)
        if (s->busy < *busy) {
            busy = &s->busy;
            client = s->client.get();
        }
    // Connections still being set up count towards the limit, so threads arriving together cannot
    // exceed it. With a limit of 3, one further session and one connection under way, 1 + 1 + 1 is
    // not below 3 and the least busy session is shared.
    if (*busy > 0 && !no_more_sessions_ && 1 + sessions_.size() + connecting_ < settings_.sessions) {
        ++connecting_;
        // Connecting is slow, so other threads may lease meanwhile. The session chosen above stays
        // valid, as nothing removes sessions while mu_ is shared.
        g.unlock();
        std::unique_ptr<SftpClient> c;
        try {
            c = connect();
        } catch (const BackendError& e) {
            sftp_logger.debug("sftp: no further session: %s", e.what());
        }
        g.lock();
        --connecting_;
        if (c) {
            sessions_.push_back(std::make_unique<Session>(Session{std::move(c), 0}));
            busy = &sessions_.back()->busy;
            client = sessions_.back()->client.get();
        } else {
            // One failed attempt ends further attempts until the next open(), so a server that
            // limits connections does not delay each later call. This call falls back to the
            // session chosen before.
            no_more_sessions_ = true;
        }
    }
    ++*busy;
    return Lease(*this, *busy, *client);
}

BackendCapabilities Sftp::capabilities() const {
    BackendCapabilities caps;
    caps.parallel_writes = true;
    caps.parallel_reads = true;
    caps.async_stores = true;
    caps.async_loads = true;
    return caps;
}

// Hands out a listing requested ahead, at most once, since it leaves ahead_ here. The callback
// holds its own reference, so a dropped entry stays alive until its reply has come. Listing a
// directory that is not in ahead_ throws away everything prepared.
std::shared_ptr<Sftp::Ahead> Sftp::take_ahead(const std::string& path) {
    std::lock_guard g(ahead_mu_);
    auto it = ahead_.find(path);
    if (it == ahead_.end()) {
        // Another walk, or none: what was ahead of the last one is dropped
        // (what is on its way ends unseen).
        ahead_.clear();
        windows_.clear();
        ahead_reached_ = 0;
        return nullptr;
    }
    std::shared_ptr<Ahead> a = std::move(it->second);
    ahead_.erase(it);
    return a;
}

// Registers the subdirectories just found under parent and starts listing the first of them. A
// walk that has already widened its window keeps that width for new parents through
// ahead_reached_, instead of starting small at each level.
void Sftp::read_ahead(const std::string& parent, std::vector<std::string> dirs) {
    size_t first;
    {
        std::lock_guard g(ahead_mu_);
        windows_[parent] = Window{std::move(dirs), 0, 0};
        first = std::max(LIST_AHEAD_FIRST, ahead_reached_);
    }
    // Outside the block above because read_next_ahead() locks ahead_mu_ itself.
    for (size_t i = 0; i < first; ++i) read_next_ahead(parent);
}

// Called when a listing made ahead was used: widens the window of its parent, so a walk that stops
// early has requested little, and a long one soon has many listings on their way.
void Sftp::took_ahead(const std::string& parent) {
    size_t more = 0;
    {
        std::lock_guard g(ahead_mu_);
        auto w = windows_.find(parent);
        // The window is gone once its subdirectories are all handed out, or when another walk
        // dropped it.
        if (w == windows_.end()) return;
        Window& win = w->second;
        ++win.taken;
        // Twice the number taken, kept between the two limits. With 5 taken and 8 handed out, want
        // is 10 if the limits allow it, 3 are still ahead, and 7 more are started.
        const size_t want = std::min(LIST_AHEAD, std::max(LIST_AHEAD_FIRST, 2 * win.taken));
        ahead_reached_ = std::max(ahead_reached_, want);
        // The inner min() keeps the unsigned subtraction from wrapping: next 3 and taken 5 give 0.
        const size_t ahead = win.next - std::min(win.next, win.taken);
        more = want > ahead ? want - ahead : 0;
    }
    for (size_t i = 0; i < more; ++i) read_next_ahead(parent);
}

// Starts the listing of the next subdirectory of parent that is not in ahead_ yet; does nothing
// when none is left.
void Sftp::read_next_ahead(const std::string& parent) {
    auto a = std::make_shared<Ahead>();
    // All on the first session: whichever thread waits for one of them moves
    // the others on as well (spread over the sessions, those of a session
    // that nobody waited for stood still).
    a->client = client_.get();
    std::string dir;
    {
        std::lock_guard g(ahead_mu_);
        auto w = windows_.find(parent);
        if (w == windows_.end()) return;
        do {
            if (w->second.next >= w->second.dirs.size()) {
                // Without a window, later calls of took_ahead() for this parent return at once.
                windows_.erase(w);
                return;
            }
            dir = w->second.dirs[w->second.next++];
        } while (ahead_.count(dir));
        ahead_.emplace(dir, a);
    }
    // ahead_mu_ must be free here. The callback of a store runs with the client's lock held and
    // takes ahead_mu_ in listings_changed(); calling the client while holding ahead_mu_ would take
    // the two in the opposite order and could deadlock.
    try {
        // Runs with the client's lock held: it only keeps the outcome.
        a->client->start_list(dir, [a](std::exception_ptr error, std::vector<sftp::NameEntry> entries) {
            a->error = error;
            a->entries = std::move(entries);
            // Set last: list() reads error and entries without a lock as soon as it sees done.
            a->done.store(true);
        });
    } catch (const BackendError&) {
        // The list() that takes it fails as one of its own would.
        a->error = std::current_exception();
        a->done.store(true);
    }
}

// Marks prepared listings of the path itself, of directories below it and of those above it. A
// change of "/b/data/x" touches "/b/data" and "/b/data/x/y" but not "/b/da", because the slash is
// part of the comparison. Marked entries stay in ahead_, and the list() that takes one asks the
// server again.
void Sftp::listings_changed(const std::string& path) {
    std::lock_guard g(ahead_mu_);
    for (auto& [dir, a] : ahead_)
        if (dir == path || dir.starts_with(path + "/") || path.starts_with(dir + "/")) a->stale = true;
}

// Records path and its parents up to, but without, the base: for base "/srv", the path
// "/srv/data/00" adds itself and "/srv/data". It stops at the first known one, relying on the rule
// that the parents of a known directory are known too; forget_dirs() keeps that rule by dropping
// whole subtrees.
void Sftp::dirs_exist(const std::string& path) {
    std::lock_guard g(dirs_mu_);
    for (std::string p = path; !p.empty() && p.size() > base_path_.size(); p = server_parent(p))
        if (!known_dirs_.insert(p).second) break;
}

// The directories to make before a file can be written in path. With "/srv/data" known,
// "/srv/data/00/11" gives "/srv/data/00" and "/srv/data/00/11".
std::vector<std::string> Sftp::dirs_not_known(const std::string& path) {
    std::vector<std::string> missing;
    std::lock_guard g(dirs_mu_);
    for (std::string p = path; !p.empty() && p.size() > base_path_.size() && !known_dirs_.count(p);
         p = server_parent(p))
        missing.push_back(p);
    // Collected from the inside out, but a directory can only be made after its parent.
    std::reverse(missing.begin(), missing.end());
    return missing;
}

// The added slash keeps a neighbour such as "data2" when "data" is forgotten.
void Sftp::forget_dirs(const std::string& path) {
    std::lock_guard g(dirs_mu_);
    const std::string below = path + "/";
    std::erase_if(known_dirs_, [&](const std::string& d) { return d == path || d.starts_with(below); });
}

// Starts a new session and leaves the members alone, so lease() can call it without sessions_mu_.
// Settings from the ssh configuration files are resolved anew for each connection.
std::unique_ptr<SftpClient> Sftp::connect() const {
    sftp::SshHost host = sftp::resolve_ssh_host(hostname_, username_, port_, settings_.config_files);
    sftp::ClientOptions opts = settings_.client;
    // Has the form "user@host:2222", or "host:2222" when there is no user.
    opts.peer = (host.user ? *host.user + "@" : std::string()) + host.hostname + ":" + std::to_string(host.port);
    return SftpClient::connect(sftp::ssh_command(host, settings_.ssh_program), opts);
}

void Sftp::require_open() const {
    if (!client_) throw BackendMustBeOpen();
}

void Sftp::require_closed() const {
    if (client_) throw BackendMustNotBeOpen();
}

// The empty name is the base itself. A base of "/" is treated apart so that "data" becomes "/data"
// and not "//data".
std::string Sftp::path_of(const std::string& name) const {
    if (name.empty()) return base_path_;
    return base_path_ == "/" ? "/" + name : base_path_ + "/" + name;
}

// Tries the wanted directory first and climbs only when its parent is missing, so the usual case
// costs one request. With only "/srv" there, "/srv/a/b" fails, the recursion makes "/srv/a", and
// "/srv/a/b" is tried again. An existing directory counts as success.
void Sftp::make_dirs(SftpClient& c, const std::string& path) {
    if (path.empty()) return;
    try {
        c.mkdir(path);
        dirs_exist(path);
        return;
    } catch (const StatusError& e) {
        if (is_no_such_file(e)) {
            std::string parent = server_parent(path);
            // Ends the recursion at "/" or at the first component of a relative path, where no
            // parent is left to make.
            if (parent.empty() || parent == path) throw;
            make_dirs(c, parent);
            try {
                c.mkdir(path);
                dirs_exist(path);
                return;
            } catch (const StatusError&) {
                // Made by someone else meanwhile? The stat below tells.
            }
        }
        // The server says only "failure" for an existing path: whether the
        // directory is there is judged by a stat, so that a refused mkdir
        // still surfaces.
        try {
            if (c.stat(path).is_dir()) {
                dirs_exist(path);
                return;
            }
        } catch (const StatusError&) {
        }
        // Rethrows the error of the first mkdir; those of the second mkdir and of the stat have
        // been swallowed by then.
        throw;
    }
}

// Empties a directory depth first, since rmdir works only on an empty one, then removes it. Any
// failure other than a file already gone stops it, with part of the tree removed.
void Sftp::remove_tree(SftpClient& c, const std::string& path) const {
    for (const auto& e : c.list_dir(path)) {
        // Names come from the server. "." and ".." would lead back or upwards, and a name with a
        // slash would point outside the directory being emptied.
        if (e.filename == "." || e.filename == ".." || e.filename.empty() ||
            e.filename.find('/') != std::string::npos)
            continue;
        std::string sub = path == "/" ? "/" + e.filename : path + "/" + e.filename;
        // The attributes of a listing are those of the entry itself, so a
        // link to a directory is removed, not followed.
        sftp::Attrs a = e.attrs.has_type() ? e.attrs : c.lstat(sub);
        if (a.is_dir()) {
            remove_tree(c, sub);
        } else {
            try {
                c.remove(sub);
            } catch (const StatusError& err) {
                if (!is_no_such_file(err)) throw;
            }
        }
    }
    c.rmdir(path);
}

// Makes the base directory, with its parents, and insists that it is empty. It uses a connection
// of its own and closes it on each way out, so the back end is still closed afterwards and open()
// must follow.
void Sftp::create() {
    std::unique_lock g(mu_);
    require_closed();
    auto c = connect();
    try {
        make_dirs(*c, base_path_);
        for (const auto& e : c->list_dir(base_path_))
            if (e.filename != "." && e.filename != "..")
                throw BackendAlreadyExists("sftp storage base path is not empty: " + base_path_);
    } catch (const StatusError& e) {
        c->close();
        throw BackendError(std::string("sftp storage I/O error: ") + e.what());
    } catch (...) {
        c->close();
        throw;
    }
    c->close();
}

void Sftp::destroy() {
    std::unique_lock g(mu_);
    require_closed();
    auto c = connect();
    try {
        sftp::Attrs a;
        try {
            // An lstat, so that a base path that is a link shows up as one. All checks come before
            // remove_tree(), which starts deleting at once.
            a = c->lstat(base_path_);
        } catch (const StatusError& e) {
            if (is_no_such_file(e)) throw BackendDoesNotExist("sftp storage base path does not exist: " + base_path_);
            throw;
        }
        if (base_path_ == "/") throw BackendError("sftp storage base path is the root directory, not removed: /");
        if (a.is_link())
            throw BackendError("sftp storage base path is a symbolic link, not removed: " + base_path_);
        if (!a.is_dir()) throw BackendError("sftp storage base path is not a directory, not removed: " + base_path_);
        remove_tree(*c, base_path_);
    } catch (...) {
        c->close();
        throw;
    }
    c->close();
}

// Everything is checked and reset before client_ is set as the last step, so a failure leaves the
// back end closed.
void Sftp::open() {
    std::unique_lock g(mu_);
    require_closed();
    auto c = connect();
    sftp::Attrs a;
    try {
        // Follows links, so a base path that is a link to a directory can be opened, although
        // destroy() refuses it.
        a = c->stat(base_path_);
    } catch (const StatusError& e) {
        c->close();
        if (is_no_such_file(e)) throw BackendDoesNotExist("sftp storage base path does not exist: " + base_path_);
        throw;
    }
    if (!a.is_dir()) {
        c->close();
        throw BackendDoesNotExist("sftp storage base path is not a directory: " + base_path_);
    }
    {
        std::lock_guard d(dirs_mu_);
        // Others may have removed directories while the back end was closed, so nothing is taken
        // as known from an earlier opening.
        known_dirs_.clear();
    }
    {
        std::lock_guard s(sessions_mu_);
        primary_busy_ = 0;
        no_more_sessions_ = false;
    }
    {
        std::lock_guard a(ahead_mu_);
        ahead_.clear();
        windows_.clear();
    }
    client_ = std::move(c);
}

// Holding mu_ exclusively means that no call and no lease is running. A caller that wants to know
// whether its asynchronous stores succeeded must call wait_stores() first, because their failures
// are dropped here.
void Sftp::close() {
    std::unique_lock g(mu_);
    require_open();
    // The stores still going end first (what failed nobody asks for now).
    try {
        // Callbacks of running stores use members of this object, so they have to finish before
        // those are cleared and the client goes.
        client_->wait_writes();
    } catch (const BackendError&) {
    }
    {
        std::lock_guard a(async_mu_);
        retries_.clear();
        store_failure_ = nullptr;
    }
    {
        std::lock_guard a(ahead_mu_);
        ahead_.clear();
        windows_.clear();
    }
    std::vector<std::unique_ptr<Session>> sessions;
    {
        std::lock_guard s(sessions_mu_);
        sessions = std::move(sessions_);
        sessions_.clear();
    }
    if (sftp_logger.is_enabled_for(loglevel::DEBUG)) {
        sftp::ClientStats st = client_->stats();
        for (const auto& session : sessions) add_stats(st, session->client->stats());
        auto each = [](const sftp::ClientStats::Kind& k, uint64_t n) {
            // A kind without calls shows 0 instead of dividing by zero; 10 loads with 15 round
            // trips show 1.50.
            return k.calls ? static_cast<double>(n) / static_cast<double>(k.calls) : 0.0;
        };
        sftp_logger.debug("sftp: %d loads with %.2f round trips and %.2f requests each; %d stores with %.2f and %.2f; "
                          "%d other calls (listings among them) with %.2f and %.2f; %d sessions",
                          static_cast<int64_t>(st.reads.calls), each(st.reads, st.reads.round_trips),
                          each(st.reads, st.reads.requests), static_cast<int64_t>(st.writes.calls),
                          each(st.writes, st.writes.round_trips), each(st.writes, st.writes.requests),
                          static_cast<int64_t>(st.others.calls), each(st.others, st.others.round_trips),
                          each(st.others, st.others.requests), static_cast<int64_t>(1 + sessions.size()));
    }
    for (auto& session : sessions) session->client->close();
    client_->close();
    client_.reset();
    std::lock_guard d(dirs_mu_);
    known_dirs_.clear();
}

// Missing parents are made too, and a directory that already exists is no error.
void Sftp::mkdir(const std::string& name) {
    validate_name(name);
    std::shared_lock g(mu_);
    require_open();
    ListingsChange change{*this, path_of(name)};
    make_dirs(*client_, path_of(name));
}

void Sftp::rmdir(const std::string& name) {
    validate_name(name);
    std::shared_lock g(mu_);
    require_open();
    ListingsChange change{*this, path_of(name)};
    // Forgotten before the request: if the rmdir fails, the next store merely makes the
    // directories again, whereas a removed directory still counted as known would make that store
    // fail at first.
    forget_dirs(path_of(name));
    try {
        client_->rmdir(path_of(name));
    } catch (const StatusError& e) {
        if (is_no_such_file(e)) throw ObjectNotFound(name);
        throw;
    }
}

// A missing item is an ordinary answer here, with exists false, not an exception. Directories
// report size 0 whatever the server says.
ItemInfo Sftp::info(const std::string& name) {
    validate_name(name);
    std::shared_lock g(mu_);
    require_open();
    Lease session = lease();
    sftp::Attrs a;
    try {
        a = session.client().stat(path_of(name));
    } catch (const StatusError& e) {
        if (is_no_such_file(e)) return ItemInfo{last_component(name), false, 0, false};
        throw;
    }
    bool dir = a.is_dir();
    return ItemInfo{last_component(name), true, dir ? 0 : static_cast<int64_t>(a.size), dir};
}

std::string Sftp::load(const std::string& name, std::optional<uint64_t> size, uint64_t offset) {
    validate_name(name);
    std::shared_lock g(mu_);
    require_open();
    Lease session = lease();
    try {
        return session.client().read_file(path_of(name), offset, size);
    } catch (const StatusError& e) {
        if (is_no_such_file(e)) throw ObjectNotFound(name);
        throw;
    }
}

// Returns once the read has been started. A bad name or a closed back end throws here, while the
// outcome of the read arrives through done. As done is called with the client's lock held, it must
// not call back into this back end.
void Sftp::load_async(const std::string& name, std::optional<uint64_t> size, uint64_t offset, LoadDone done,
                      std::string head) {
    validate_name(name);
    std::shared_lock g(mu_);
    require_open();
    // Runs with the client's lock held: it only passes the outcome on.
    client_->start_read(path_of(name), offset, size, [name, done = std::move(done)](std::exception_ptr error,
                                                                                     std::string data) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const StatusError& e) {
                // Gives the caller the same exception as load() for a missing item.
                if (is_no_such_file(e)) error = std::make_exception_ptr(ObjectNotFound(name));
            } catch (...) {
                // Any other failure is passed on as it came.
            }
        }
        done(error, std::move(data));
    }, std::move(head));
}

// Waits on the first session, the one load_async() uses. mu_ stays shared for the whole wait, so
// close() blocks until it ends.
void Sftp::wait_loads(const std::function<bool()>& until) {
    std::shared_lock g(mu_);
    require_open();
    client_->wait_until(until);
}

// Plans a write without sending anything: a random temporary name in the item's own directory, the
// rename to the final name, and the directories to make first. Keeping both names in one directory
// lets the rename replace the item in one step, and the suffix lets listings hide what a broken
// write left behind.
Sftp::ItemWrite Sftp::item_write(const std::string& name) {
    // The rename of plain SFTP may refuse a target that exists, so without the extension an item
    // could not be replaced in one step.
    if (!client_->has_extension("posix-rename@openssh.com"))
        throw BackendError("sftp: the server offers no posix-rename@openssh.com, so " + name +
                           " cannot be replaced atomically; not written");
    const std::string dir = parent_of(name);
    ItemWrite w;
    w.dir_path = path_of(dir);
    w.tmp = path_of((dir.empty() ? std::string() : dir + "/") + random_letters(8) + std::string(TMP_SUFFIX));
    w.how.rename_to = path_of(name);
    // Empty when the directory is known, and then the write carries no mkdir at all.
    w.how.make_dirs = dirs_not_known(w.dir_path);
    w.how.remove_on_failure = true;
    return w;
}

// Writes an item and waits for the result. It trusts known_dirs_ at first; the directories are
// recorded only after a write has succeeded.
void Sftp::write_item(SftpClient& c, const std::string& name, std::string_view value) {
    ListingsChange change{*this, path_of(name)};
    ItemWrite w = item_write(name);
    try {
        c.write_file(w.tmp, value, ITEM_MODE, w.how);
    } catch (const sftp::OpenError& e) {
        // Opening the temporary file failed because its directory is missing, for instance removed
        // by another client while still counted as known. The directories are then made for
        // certain and the write is tried once more; a second failure goes to the caller.
        if (!is_no_such_file(e)) throw;
        make_dirs(c, w.dir_path);
        w.how.make_dirs.clear();
        c.write_file(w.tmp, value, ITEM_MODE, w.how);
    }
    dirs_exist(w.dir_path);
}

void Sftp::store(const std::string& name, std::string_view value) {
    validate_name(name);
    std::shared_lock g(mu_);
    require_open();
    write_item(*client_, name, value);
}

// Reports a recorded failure once: it is taken out before being thrown, so the next call starts
// afresh.
void Sftp::raise_store_failure() {
    std::lock_guard a(async_mu_);
    if (std::exception_ptr e = std::exchange(store_failure_, nullptr)) std::rethrow_exception(e);
}

// Writes again, one after the other, the stores whose directory was missing. Their callback only
// queues them, because it runs under the client's lock and cannot make requests itself.
void Sftp::retry_stores(SftpClient& c) {
    while (true) {
        Retry r;
        {
            std::lock_guard a(async_mu_);
            if (retries_.empty()) return;
            r = std::move(retries_.front());
            retries_.pop_front();
        }
        // async_mu_ is free during the write, since callbacks of other stores may run meanwhile
        // and need it.
        try {
            write_item(c, r.name, r.value);
        } catch (const BackendError&) {
            std::lock_guard a(async_mu_);
            // Only the first failure is kept, and the remaining retries are still attempted.
            if (!store_failure_) store_failure_ = std::current_exception();
        }
    }
}

// Returns once the write has been started. An exception may belong to an earlier store, and the
// value given now is then not written. Retries go first, so a failure among them is reported
// before new work starts.
void Sftp::store_async(const std::string& name, std::string value) {
    validate_name(name);
    std::shared_lock g(mu_);
    require_open();
    SftpClient& c = *client_;
    retry_stores(c);
    raise_store_failure();
    const size_t n = value.size();
    // Asks for room for one more store and for its bytes: with a limit of 100 and a value of 30,
    // at most 70 may be pending. A value at or above the limit gives 0 instead of an unsigned
    // wrap, so it waits for all others and goes alone.
    c.wait_writes(MAX_ASYNC_STORES - 1, n < MAX_ASYNC_BYTES ? MAX_ASYNC_BYTES - n : 0);
    // The wait may have run callbacks that recorded a new failure.
    raise_store_failure();
    ItemWrite w = item_write(name);
    // Runs with the client's lock held: it only notes what happened.
    auto done = [this, name, dir_path = w.dir_path](std::exception_ptr error, std::string v) {
        // Done on failure as well, because a failed store may still have made directories.
        listings_changed(path_of(name));
        if (!error) {
            dirs_exist(dir_path);
            return;
        }
        std::lock_guard a(async_mu_);
        try {
            std::rethrow_exception(error);
        } catch (const sftp::OpenError& e) {
            if (is_no_such_file(e)) {
                // The client hands the value back, so the retry needs no second copy kept during
                // the transfer.
                retries_.push_back(Retry{name, std::move(v)});
                return;
            }
        } catch (...) {
            // Any other failure is the store's, recorded below.
        }
        if (!store_failure_) store_failure_ = error;
    };
    c.start_write(w.tmp, std::move(value), ITEM_MODE, std::move(w.how), std::move(done));
    // The replies in by now move the stores on.
    c.poll();
}

// With wait, returns when no store is pending and none is queued for a retry; without it, only
// replies already in are handled, and queued retries stay for a later call. Either way a recorded
// failure is thrown, one for each call.
void Sftp::wait_stores(bool wait) {
    std::shared_lock g(mu_);
    if (client_) {
        SftpClient& c = *client_;
        if (wait) {
            while (true) {
                c.wait_writes();
                retry_stores(c);
                std::lock_guard a(async_mu_);
                // While the retries were written, the callback of another thread's store may have
                // queued more, so the queue is checked again before leaving.
                if (retries_.empty()) break;
            }
        } else {
            c.poll();
        }
    }
    raise_store_failure();
}

void Sftp::delete_(const std::string& name) {
    validate_name(name);
    std::shared_lock g(mu_);
    require_open();
    ListingsChange change{*this, path_of(name)};
    try {
        client_->remove(path_of(name));
    } catch (const StatusError& e) {
        if (is_no_such_file(e)) throw ObjectNotFound(name);
        throw;
    }
}

// Replaces an existing target. The rename is tried first, as the target directory is usually
// there; "no such file" does not tell which side is missing, so only then is the source looked up.
void Sftp::move(const std::string& curr_name, const std::string& new_name) {
    validate_name(curr_name);
    validate_name(new_name);
    std::shared_lock g(mu_);
    require_open();
    SftpClient& c = *client_;
    const std::string from = path_of(curr_name), to = path_of(new_name);
    ListingsChange change_from{*this, from}, change_to{*this, to};
    try {
        c.posix_rename(from, to);
        return;
    } catch (const StatusError& e) {
        if (!is_no_such_file(e)) throw;
    }
    // A missing source is not found; only a missing target directory is
    // made (and the rename tried again).
    try {
        (void)c.lstat(from);
    } catch (const StatusError& e) {
        if (is_no_such_file(e)) throw ObjectNotFound(curr_name);
        throw;
    }
    make_dirs(c, path_of(parent_of(new_name)));
    try {
        c.posix_rename(from, to);
    } catch (const StatusError& e) {
        // The target directory has just been made, so the source is taken to have vanished in
        // between.
        if (is_no_such_file(e)) throw ObjectNotFound(curr_name);
        throw;
    }
}

// Turns raw entries into items: temporaries and unusable names are left out, links are resolved
// with one more request each, and the result is sorted by name.
std::vector<ItemInfo> Sftp::items_of(SftpClient& c, const std::string& path, std::vector<sftp::NameEntry> entries) {
    std::vector<ItemInfo> items;
    items.reserve(entries.size());
    for (auto& e : entries) {
        const std::string& n = e.filename;
        if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.ends_with(TMP_SUFFIX))
            continue;
        sftp::Attrs a = e.attrs;
        if (!a.has_type() || a.is_link()) {
            // Follow a link, as the file back end does; one that dangles
            // (or an entry gone meanwhile) is skipped.
            try {
                a = c.stat(path == "/" ? "/" + n : path + "/" + n);
            } catch (const StatusError& err) {
                if (is_no_such_file(err)) continue;
                throw;
            }
        }
        bool dir = a.is_dir();
        // n refers to e.filename, so it must not be used after this move.
        items.push_back(ItemInfo{std::move(e.filename), true, dir ? 0 : static_cast<int64_t>(a.size), dir});
    }
    // list() passes subdirectories on to read_ahead() in this order, so a caller that descends in
    // the order of the listing finds them already requested.
    std::sort(items.begin(), items.end(), [](const ItemInfo& x, const ItemInfo& y) { return x.name < y.name; });
    return items;
}

// Uses a listing requested ahead when there is one, else leases a session and asks. Then it
// prepares for a walk: the subdirectories found are requested ahead, and the window of the parent
// moves on.
std::unique_ptr<ItemInfoSeq> Sftp::list(const std::string& name) {
    validate_name(name);
    std::shared_lock g(mu_);
    require_open();
    const std::string path = path_of(name);
    std::shared_ptr<Ahead> ahead = take_ahead(path);
    const bool was_ahead = ahead != nullptr;
    std::vector<ItemInfo> items;
    try {
        if (ahead) {
            // Waits on the client that carries the request, because waiting there is what moves
            // its replies along.
            ahead->client->wait_until([&] { return ahead->done.load(); });
            bool stale;
            {
                std::lock_guard a(ahead_mu_);
                stale = ahead->stale;
            }
            if (stale) {
                ahead = nullptr;
            } else {
                // An error from the earlier request is thrown here and translated below, as if
                // this call had made the request.
                if (ahead->error) std::rethrow_exception(ahead->error);
                items = items_of(*ahead->client, path, std::move(ahead->entries));
            }
        }
        if (!ahead) {
            Lease session = lease();
            items = items_of(session.client(), path, session.client().list_dir(path));
        }
    } catch (const StatusError& e) {
        if (is_no_such_file(e)) throw ObjectNotFound(name);
        throw;
    }
    // The top of the store starts nothing ahead. For any other name path is never "/", so a plain
    // slash joins the names.
    if (!name.empty()) {
        std::vector<std::string> dirs;
        for (const auto& i : items)
            if (i.directory) dirs.push_back(path + "/" + i.name);
        if (!dirs.empty()) read_ahead(path, std::move(dirs));
    }
    // After read_ahead(), so that in a depth-first walk the children, which are wanted next, are
    // requested before more siblings.
    if (was_ahead) took_ahead(server_parent(path));
    return std::make_unique<VectorItemInfoSeq>(std::move(items));
}

uint64_t Sftp::remove_stale_temporaries(const std::string& name, double max_age,
                                       const std::function<void()>& each_directory) {
    validate_name(name);
    std::shared_lock lock(mu_);
    require_open();
    // Times compared with the storage's are real ones, also in a test that
    // set the program's clock.
    const int64_t cutoff_s = real_clock().wall_ns() / 1000000000 - static_cast<int64_t>(max_age);
    try {
        return remove_temporaries_in(lock, path_of(name), cutoff_s, 0, each_directory);
    } catch (const StatusError& e) {
        // A directory that does not exist holds no temporaries, so the count is 0 and not an
        // error.
        if (is_no_such_file(e)) return 0;
        throw;
    }
}

// Handles one directory and recurses into those below, returning the number of files removed. The
// lock is passed by reference because it is given up for each callback and taken again.
uint64_t Sftp::remove_temporaries_in(std::shared_lock<std::shared_mutex>& lock, const std::string& path, int64_t cutoff_s,
                                    int depth, const std::function<void()>& each_directory) {
    if (each_directory) {
        // It may use this back end (a lock refresh stores an item).
        lock.unlock();
        each_directory();
        lock.lock();
        // While the lock was free another thread may have closed the back end, which would leave
        // client_ null.
        require_open();
    }
    uint64_t removed = 0;
    for (const auto& e : client_->list_dir(path)) {
        const std::string& n = e.filename;
        if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) continue;
        const std::string sub = path == "/" ? "/" + n : path + "/" + n;
        // The attributes of a listing are those of the entry itself (a link
        // is not followed); a server that leaves them out is asked.
        sftp::Attrs a = e.attrs;
        try {
            // One more request only where the listing lacks what is needed: the type, or the
            // modification time of a temporary.
            if (!a.has_type() || (is_store_temporary(n) && !a.has_mtime())) a = client_->lstat(sub);
        } catch (const StatusError& err) {
            if (is_no_such_file(err)) continue;  // gone meanwhile
            throw;
        }
        if (is_store_temporary(n)) {
            // Anything not provably old is kept. At 1000000 seconds with a maximum age of 3600 the
            // cutoff is 996400: a file of 996399 is removed, one of 996400 stays. A directory with
            // a temporary's name is neither removed nor entered.
            if (!a.is_regular() || !a.has_mtime() || static_cast<int64_t>(a.mtime) >= cutoff_s) continue;
            try {
                client_->remove(sub);
                ++removed;
            } catch (const StatusError& err) {
                if (!is_no_such_file(err)) throw;
            }
        } else if (a.is_dir() && depth + 1 < SFTP_MAX_STORE_DEPTH) {
            try {
                removed += remove_temporaries_in(lock, sub, cutoff_s, depth + 1, each_directory);
            } catch (const StatusError& err) {
                // A subdirectory that vanished after it was listed is passed over, and the walk
                // goes on with its neighbours.
                if (!is_no_such_file(err)) throw;
            }
        }
    }
    return removed;
}

// Returns null, without throwing, for a URL that is not for this back end or not well formed, and
// when no ssh program is found. Nothing is connected yet.
std::unique_ptr<Sftp> get_sftp_backend(std::string_view url) {
    constexpr std::string_view scheme = "sftp://";
    if (!url.starts_with(scheme)) return nullptr;
    std::string_view rest = url.substr(scheme.size());
    // host [":" port] "/" path, the path not empty.
    auto parse = [](std::string_view r, std::optional<std::string> user) -> std::unique_ptr<Sftp> {
        size_t hend = r.find_first_of(":/");
        if (hend == 0 || hend == std::string_view::npos) return nullptr;
        std::string host(r.substr(0, hend));
        // Stays 0 when the URL names no port, and connect() passes it on to resolve_ssh_host()
        // like that.
        int port = 0;
        size_t pos = hend;
        if (r[pos] == ':') {
            size_t pend = r.find('/', pos + 1);
            if (pend == std::string_view::npos || pend == pos + 1) return nullptr;
            for (size_t i = pos + 1; i < pend; ++i) {
                if (r[i] < '0' || r[i] > '9') return nullptr;
                port = port * 10 + (r[i] - '0');
                // Checked after each digit, so the number never grows past 655359 and cannot
                // overflow however many digits follow.
                if (port > 65535) return nullptr;
            }
            pos = pend;
        }
        std::string_view path = r.substr(pos + 1);
        if (path.empty()) return nullptr;
        // A named settings object: GCC 12 misreads the defaulted temporary's
        // strings as uninitialised once the constructor is inlined here.
        SftpSettings settings;
        return std::make_unique<Sftp>(std::move(host), port, std::move(user), std::string(path), std::move(settings));
    };
    std::unique_ptr<Sftp> be;
    size_t at = rest.find('@');
    // "me@host/dir" is split at the first "@". When the part behind it does not parse, the whole
    // is tried without a user, so "host/a@b" still gives the host "host" and the path "a@b".
    if (at != std::string_view::npos && at > 0) be = parse(rest.substr(at + 1), std::string(rest.substr(0, at)));
    if (!be) be = parse(rest, std::nullopt);
    // Without an ssh program there is no SFTP client here.
    // GCC 12 reports an overlapping copy inside std::string's inlined code here
    // (-Wrestrict): there is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    if (be && !program_on_path("ssh")) return nullptr;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return be;
}

}  // namespace vesk::store
