#include "vesk/constants.h"

#include <algorithm>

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
    static const uint8_t* z = new uint8_t[MAX_DATA_SIZE]();
    return z;
}

}  // namespace vesk
