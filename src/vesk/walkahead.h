// The directories of a backup's tree opened and read on the worker pool
// ahead of the walk, which takes them in its own order: a directory costs
// the walk no system call of its own, and its entries' statuses are there
// when it comes to them.
//
//   TreeReadAhead ahead(pool, check_plain);
//   // in the walk, once a directory (the index-th of `parent`) is open and
//   // listed, or taken read ahead (then its `subdirs`):
//   std::unique_ptr<SubdirsAhead> subdirs = ahead.subdirs(parent, index, dir_fd, dir_path, entries);
//   for (size_t i = 0; i < entries.size(); ++i)
//       if (std::unique_ptr<DirAhead> d = subdirs->take(i))
//           ...  // entry i opened and read ahead: use d instead of opening it
//       else
//           ...  // open and read it as without read-ahead
//
// What a worker reads of a directory is what the walk reads itself, and
// only where the walk does (WalkChoices: what is excluded is not opened,
// what the walk does not list is not listed): the directory opened as the
// walk opens it, its status through the descriptor
// (with its flags where the status carries them), whether it has extended
// attributes, its listing in the walk's order and each entry's status
// (DirReadAhead::read_entry). Anything that fails is left to the walk, which
// then fails or not exactly as it would have: a read-ahead never raises,
// warns or prints.
//
// Order and bounds: a worker reads the directory the walk will need first
// among those not read yet: the subdirectories of a directory read ahead are
// read ahead too, before the walk comes to it, in the walk's order (depth
// first). At most DIRS_AHEAD directories are read and not yet taken (each
// with at most ENTRIES_MAX entries read; a larger one is listed by the walk
// itself), so memory and descriptors stay bounded whatever the tree. A
// directory the walk needs that no worker has started is read by the walk
// itself at once (the workers may be busy with chunks): the walk never waits
// behind other work, only for a read already going on.
//
// Threads: a TreeReadAhead and what it hands out are used by the walk's
// thread only; the jobs on the pool share what they need with it. A
// SubdirsAhead must end before the directory descriptor it was given is
// closed (a DirAhead ends its own first): its end waits for the reads going
// on in that directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vesk/fsprocessors.h"
#include "vesk/helpers/fs.h"
#include "vesk/workerpool.h"

namespace vesk {

class SubdirsAhead;

// The walk's choices, asked by the workers while the walk goes on (what
// they consult must be safe for that). Either may be empty (yes).
struct WalkChoices {
    // Whether the walk opens the directory it names `path` (not excluded).
    std::function<bool(const std::string& path)> opens;
    // Whether the walk lists the directory it opened (`fd`, its status `st`).
    std::function<bool(int fd, const struct stat& st)> lists;
};

// A directory opened and read ahead of the walk.
struct DirAhead {
    DirAhead();
    ~DirAhead();
    DirAhead(const DirAhead&) = delete;
    DirAhead& operator=(const DirAhead&) = delete;

    // `self.err` 0: the directory is open as `fd` and `self.status` is its
    // status through it; `self.plain`: its flags are known and it has no
    // extended attributes (so no ACL). Else the errno value of what failed
    // (the walk opens and reads it itself).
    EntryAhead self;
    FdGuard fd;
    // Its listing was read (at most ENTRIES_MAX entries): `entries` in the
    // walk's order (scandir_inorder) and `ahead` each one's status.
    bool listed = false;
    std::vector<ScanEntry> entries;
    std::vector<EntryAhead> ahead;
    // Its subdirectories, being read ahead in turn (when it was listed and
    // read on the pool).
    std::unique_ptr<SubdirsAhead> subdirs;
};

// The subdirectories of one directory (the entries its listing gives as
// directories), to be taken in the order of its entries.
class SubdirsAhead {
public:
    // Gives up what was not taken; waits for the reads going on.
    ~SubdirsAhead();
    SubdirsAhead(const SubdirsAhead&) = delete;
    SubdirsAhead& operator=(const SubdirsAhead&) = delete;

    // Entry i read ahead (waiting for a read going on), or nullptr when it
    // was not (not a directory in the listing, or not started yet: the walk
    // reads it itself). Calls must come in ascending i; entries passed over
    // are given up.
    std::unique_ptr<DirAhead> take(size_t i);

private:
    friend class TreeReadAhead;
    struct Task;
    struct Shared;
    SubdirsAhead(std::shared_ptr<Shared> shared, std::vector<uint32_t> key, int dir_fd, std::string dir_path,
                 const std::vector<ScanEntry>& entries);
    // Makes the tasks known to the workers (once).
    void publish();

    std::shared_ptr<Shared> shared_;
    std::vector<uint32_t> key_;  // where the directory comes in the walk
    int dir_fd_;
    std::string dir_path_;
    const std::vector<ScanEntry>& entries_;
    std::vector<Task> tasks_;
    size_t taken_ = 0;  // the first task the walk has not passed
    bool published_ = false;
};

class TreeReadAhead {
public:
    // At most 32 x 1024 entries held: directories of a thousand files (as
    // trees of many small files often have) are read ahead too, and 32
    // directories keep the reads far enough ahead of a walk of small ones.
    static constexpr size_t DIRS_AHEAD = 32;
    static constexpr size_t ENTRIES_MAX = 1024;

    // `check_plain` as for DirReadAhead: without it only the statuses of
    // entries are read.
    explicit TreeReadAhead(WorkerPool& pool, bool check_plain = true, WalkChoices choices = {});
    ~TreeReadAhead();
    TreeReadAhead(const TreeReadAhead&) = delete;
    TreeReadAhead& operator=(const TreeReadAhead&) = delete;

    // The subdirectories of a directory the walk opened and listed itself:
    // the index-th entry of `parent`, or (parent nullptr) one it begins at.
    // `dir_fd`, `dir_path` (the path the walk names the directory by) and
    // `entries` must stay as they are while the result lives.
    std::unique_ptr<SubdirsAhead> subdirs(const SubdirsAhead* parent, size_t index, int dir_fd,
                                          const std::string& dir_path, const std::vector<ScanEntry>& entries);

    // Reads directory `name` of the open directory `parent_fd` (its path
    // `path`) as a worker does, without its subdirectories (and lists it
    // only where `lists` says yes).
    static std::unique_ptr<DirAhead> read_dir(int parent_fd, const std::string& path, const std::string& name,
                                              bool check_plain = true,
                                              const std::function<bool(int, const struct stat&)>& lists = {});

private:
    std::shared_ptr<SubdirsAhead::Shared> shared_;
    uint32_t roots_ = 0;
};

}  // namespace vesk
