#include "vesk/walkahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/paths.h"
#include "vesk/platform/linux.h"

namespace vesk {

namespace {

// The path the walk names an entry by.
std::string entry_path(const std::string& dir, const std::string& name) {
    std::string path = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    path += name;
    return normpath(path);
}

}  // namespace

struct SubdirsAhead::Task {
    // FREE: waiting for a worker; RUNNING: a worker reads it; DONE: read,
    // not taken; ABANDONED: given up by the walk while a worker reads it;
    // GONE: taken, given up or left to the walk.
    enum State { FREE, RUNNING, DONE, ABANDONED, GONE };
    SubdirsAhead* group;
    size_t entry;
    // Where it comes in the walk: its directory's key and its entry index.
    std::vector<uint32_t> key;
    State state = FREE;
    std::unique_ptr<DirAhead> result;
};

struct SubdirsAhead::Shared : std::enable_shared_from_this<Shared> {
    WorkerPool* pool = nullptr;
    bool check_plain = true;
    WalkChoices choices;
    std::mutex mu;
    std::condition_variable done_cv;
    struct WalkOrder {
        bool operator()(const Task* a, const Task* b) const { return a->key < b->key; }
    };
    // The FREE tasks, the one the walk needs first at the front.
    std::set<Task*, WalkOrder> waiting;
    size_t started = 0;  // tasks RUNNING, DONE or ABANDONED
    size_t jobs = 0;     // jobs posted and not yet begun

    // With lk held: posts the jobs the waiting tasks and the bounds call
    // for; returns with lk released.
    void post_jobs(std::unique_lock<std::mutex>& lk) {
        const size_t room = TreeReadAhead::DIRS_AHEAD - std::min(TreeReadAhead::DIRS_AHEAD, started);
        const size_t useful = std::min({waiting.size(), room, pool->threads()});
        const size_t want = useful > jobs ? useful - jobs : 0;
        jobs += want;
        lk.unlock();
        for (size_t k = 0; k < want; ++k) {
            // A full queue (the workers busy with chunks): the walk reads
            // what it needs itself, and jobs are posted again as it goes.
            if (!pool->try_post([sh = shared_from_this()] { sh->work(); })) {
                lk.lock();
                jobs -= want - k;
                lk.unlock();
                break;
            }
        }
    }

    // With the lock held: a task the walk no longer wants.
    void give_up(Task& t, std::vector<std::unique_ptr<DirAhead>>& dropped) {
        switch (t.state) {
            case Task::FREE:
                waiting.erase(&t);
                t.state = Task::GONE;
                break;
            case Task::DONE:
                dropped.push_back(std::move(t.result));
                t.state = Task::GONE;
                --started;
                break;
            case Task::RUNNING:
                t.state = Task::ABANDONED;
                break;
            default:
                break;
        }
    }

    // A worker's job: reads directories while there are any to read.
    void work() {
        std::unique_lock lk(mu);
        --jobs;
        while (started < TreeReadAhead::DIRS_AHEAD && !waiting.empty()) {
            Task& t = **waiting.begin();
            waiting.erase(waiting.begin());
            t.state = Task::RUNNING;
            ++started;
            const SubdirsAhead& g = *t.group;
            const std::string& name = g.entries_[t.entry].name;
            const std::string path = entry_path(g.dir_path_, name);
            const int dir_fd = g.dir_fd_;
            std::vector<uint32_t> key = t.key;
            lk.unlock();
            std::unique_ptr<DirAhead> read;
            try {
                // What the walk does not open is left alone (it may be slow
                // to open, or not be there to read at all).
                if (!choices.opens || choices.opens(path))
                    read = TreeReadAhead::read_dir(dir_fd, path, name, check_plain, choices.lists);
                if (read && read->listed)
                    read->subdirs.reset(
                        new SubdirsAhead(shared_from_this(), std::move(key), read->fd.get(), path, read->entries));
            } catch (...) {
                // Out of memory: the walk reads it itself.
                read.reset();
            }
            lk.lock();
            if (t.state == Task::ABANDONED || !read) {
                t.state = Task::GONE;
                --started;
                done_cv.notify_all();
                // Nothing of it was published: it goes without the lock.
                lk.unlock();
                read.reset();
                lk.lock();
                continue;
            }
            if (read->subdirs) read->subdirs->publish();
            t.result = std::move(read);
            t.state = Task::DONE;
            done_cv.notify_all();
        }
        // Its subdirectories may have given other workers something to do.
        post_jobs(lk);
    }
};

DirAhead::DirAhead() = default;
DirAhead::~DirAhead() = default;

SubdirsAhead::SubdirsAhead(std::shared_ptr<Shared> shared, std::vector<uint32_t> key, int dir_fd,
                           std::string dir_path, const std::vector<ScanEntry>& entries)
    : shared_(std::move(shared)), key_(std::move(key)), dir_fd_(dir_fd), dir_path_(std::move(dir_path)),
      entries_(entries) {
    size_t dirs = 0;
    for (const ScanEntry& e : entries) dirs += e.type == DT_DIR;
    tasks_.reserve(dirs);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].type != DT_DIR) continue;
        std::vector<uint32_t> k = key_;
        k.push_back(static_cast<uint32_t>(i));
        tasks_.push_back(Task{this, i, std::move(k), Task::FREE, nullptr});
    }
}

void SubdirsAhead::publish() {
    for (Task& t : tasks_) shared_->waiting.insert(&t);
    published_ = true;
}

SubdirsAhead::~SubdirsAhead() {
    if (!published_ || tasks_.empty()) return;
    Shared& sh = *shared_;
    std::vector<std::unique_ptr<DirAhead>> dropped;
    std::unique_lock lk(sh.mu);
    for (size_t k = taken_; k < tasks_.size(); ++k) sh.give_up(tasks_[k], dropped);
    // The reads going on use this directory's descriptor.
    sh.done_cv.wait(lk, [&] {
        return std::none_of(tasks_.begin(), tasks_.end(),
                            [](const Task& t) { return t.state == Task::RUNNING || t.state == Task::ABANDONED; });
    });
    lk.unlock();
    dropped.clear();  // their own subdirectories first, without the lock
    try {
        lk.lock();
        sh.post_jobs(lk);
    } catch (...) {
        // A destructor: the walk reads what it needs itself.
    }
}

std::unique_ptr<DirAhead> SubdirsAhead::take(size_t i) {
    Shared& sh = *shared_;
    std::unique_ptr<DirAhead> result;
    std::vector<std::unique_ptr<DirAhead>> dropped;
    std::unique_lock lk(sh.mu);
    // Entries passed over are given up.
    while (taken_ < tasks_.size() && tasks_[taken_].entry < i) sh.give_up(tasks_[taken_++], dropped);
    if (taken_ < tasks_.size() && tasks_[taken_].entry == i) {
        Task& t = tasks_[taken_++];
        if (t.state == Task::FREE) {
            // Not started: the walk reads it itself rather than wait.
            sh.waiting.erase(&t);
        } else {
            sh.done_cv.wait(lk, [&] { return t.state != Task::RUNNING; });
            // (GONE: the worker could not read it.)
            if (t.state == Task::DONE) {
                result = std::move(t.result);
                --sh.started;
            }
        }
        t.state = Task::GONE;
    }
    sh.post_jobs(lk);
    dropped.clear();
    return result;
}

TreeReadAhead::TreeReadAhead(WorkerPool& pool, bool check_plain, WalkChoices choices)
    : shared_(std::make_shared<SubdirsAhead::Shared>()) {
    shared_->pool = &pool;
    shared_->check_plain = check_plain;
    shared_->choices = std::move(choices);
}

TreeReadAhead::~TreeReadAhead() = default;

std::unique_ptr<SubdirsAhead> TreeReadAhead::subdirs(const SubdirsAhead* parent, size_t index, int dir_fd,
                                                     const std::string& dir_path,
                                                     const std::vector<ScanEntry>& entries) {
    std::vector<uint32_t> key;
    if (parent) {
        key = parent->key_;
        key.push_back(static_cast<uint32_t>(index));
    } else {
        key.push_back(roots_++);
    }
    std::unique_ptr<SubdirsAhead> group(new SubdirsAhead(shared_, std::move(key), dir_fd, dir_path, entries));
    std::unique_lock lk(shared_->mu);
    group->publish();
    shared_->post_jobs(lk);
    return group;
}

std::unique_ptr<DirAhead> TreeReadAhead::read_dir(int parent_fd, const std::string& path, const std::string& name,
                                                  bool check_plain,
                                                  const std::function<bool(int, const struct stat&)>& lists) {
    auto r = std::make_unique<DirAhead>();
    try {
        r->fd.reset(os_open(flags_dir, path, parent_fd, name, true));
    } catch (const OSError& e) {
        r->self.err = e.errno_() ? e.errno_() : EIO;
        return r;
    }
    const int fd = r->fd.get();
    if (int err = platform::stat_and_flags(fd, "", AT_EMPTY_PATH, r->self.status)) {
        r->self.err = err;
        return r;
    }
    if (r->self.status.bsdflags) {
        ssize_t n = ::flistxattr(fd, nullptr, 0);
        // A file system without extended attributes has none (nor ACLs).
        if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) n = 0;
        r->self.plain = n == 0;
    }
    try {
        if (lists && !lists(fd, r->self.status.st)) return r;
        std::optional<std::vector<ScanEntry>> entries = scandir_inorder(path, fd, TreeReadAhead::ENTRIES_MAX);
        if (!entries) return r;  // a large one: listed by the walk
        r->ahead.resize(entries->size());
        for (size_t i = 0; i < entries->size(); ++i) {
            const std::string& entry = (*entries)[i].name;
            DirReadAhead::read_entry(fd, entry_path(path, entry), entry, r->ahead[i], check_plain);
        }
        r->entries = std::move(*entries);
        r->listed = true;
    } catch (const OSError&) {
        // Listed by the walk, which fails as it would have.
        r->ahead.clear();
    }
    return r;
}

}  // namespace vesk
