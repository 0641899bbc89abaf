#include "vesk/constants.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace vesk {

const std::array<std::string_view, 26> ITEM_KEYS = {
    "path",   "source", "target", "rdev",  "chunks", "chunks_healthy", "hardlink_master", "hlid",   "mode",
    "user",   "group",  "uid",    "gid",   "mtime",  "atime",          "ctime",           "birthtime", "size",
    "inode",  "xattrs", "bsdflags", "acl_nfs4", "acl_access", "acl_default", "acl_extended", "part"};
const std::array<std::string_view, 2> REQUIRED_ITEM_KEYS = {"path", "mtime"};
const std::array<std::string_view, 23> ARCHIVE_KEYS = {
    "version",          "name",          "hostname",  "username", "time",           "time_end",
    "tags",             "items",         "item_ptrs", "comment",  "chunker_params", "command_line",
    "recreate_command_line", "cmdline",  "recreate_cmdline", "recreate_source_id", "recreate_args",
    "recreate_partial_chunks", "size",   "nfiles",    "size_parts", "nfiles_parts", "cwd"};
const std::array<std::string_view, 5> REQUIRED_ARCHIVE_KEYS = {"version", "name", "item_ptrs", "command_line",
                                                               "time"};

bool is_item_key(std::string_view key) {
    return std::find(ITEM_KEYS.begin(), ITEM_KEYS.end(), key) != ITEM_KEYS.end();
}
bool is_archive_key(std::string_view key) {
    return std::find(ARCHIVE_KEYS.begin(), ARCHIVE_KEYS.end(), key) != ARCHIVE_KEYS.end();
}

const uint8_t* zeros() {
    // Pages the system gives zeroed and that are never written: reading them
    // maps its one page of zeros, so the 20 MiB cost no memory (written with
    // zeros, they were 20 MiB of every backup's and restore's peak), and a
    // stray write into them faults instead of changing what all share.
    static const uint8_t* z = [] {
        void* p = ::mmap(nullptr, MAX_DATA_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<const uint8_t*>(p);
    }();
    return z;
}

}  // namespace vesk
