/*
 * Decides whether a directory carries a cache tag or one of the caller's exclusion markers. The
 * public functions take either a path or an open directory descriptor and share the same helpers,
 * in which a negative descriptor means that the path is used instead. A failure to open or read
 * counts as "not tagged" rather than as an error.
 */
#include "vesk/helpers/dirtags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "vesk/constants.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/paths.h"

namespace vesk {

std::string cache_tag_file_contents() {
    // The signature has to come first, since tag_file_matches() compares only the beginning of the
    // file.
    std::string s(CACHE_TAG_CONTENTS);
    s += "\n"
         "# This file is a cache directory tag created by Vesk.\n"
         "# For information about cache directory tags, see:\n"
         "#       https://bford.info/cachedir/\n";
    return s;
}

namespace {

bool tag_file_matches(int dir_fd, const char* dir_path) {
    int fd;
    const char* name = "CACHEDIR.TAG";
    std::string full;
    if (dir_fd >= 0) {
        // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, and O_NOCTTY
        // keeps a terminal from becoming the controlling one.
        do fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    } else {
        full = path_join(dir_path, name);
        do fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return false;
    FdGuard g(fd);
    struct stat st;
    // A FIFO or device of that name is not a tag (and must not be read).
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[64];
    // Only the signature's length is read, so the signature has to fit into buf; text after it
    // does not matter.
    const size_t want = CACHE_TAG_CONTENTS.size();
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        // An end of file here means that the file is shorter than the signature.
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return std::string_view(buf, got) == CACHE_TAG_CONTENTS;
}

bool entry_exists(int dir_fd, const std::string& dir_path, const std::string& name) {
    struct stat st;
    // With flags 0 a link is followed, so a dangling link counts as absent; an entry of any type,
    // even a directory, counts as present.
    if (dir_fd >= 0) return ::fstatat(dir_fd, name.c_str(), &st, 0) == 0;
    return ::stat(path_join(dir_path, name).c_str(), &st) == 0;
}

std::vector<std::string> tagged(int dir_fd, const std::string& path, bool exclude_caches,
                                const std::vector<std::string>& exclude_if_present) {
    std::vector<std::string> found;
    if (exclude_caches && tag_file_matches(dir_fd, path.c_str())) found.emplace_back(CACHE_TAG_NAME);
    for (const auto& name : exclude_if_present)
        if (!name.empty() && entry_exists(dir_fd, path, name)) found.push_back(name);
    return found;
}

}  // namespace

bool dir_is_cachedir(const std::string& path) { return tag_file_matches(-1, path.c_str()); }
// The null path is never used, because a descriptor of 0 or more selects the openat() branch.
bool dir_is_cachedir(int dir_fd) { return dir_fd >= 0 && tag_file_matches(dir_fd, nullptr); }

std::vector<std::string> dir_is_tagged(const std::string& path, bool exclude_caches,
                                       const std::vector<std::string>& exclude_if_present) {
    return tagged(-1, path, exclude_caches, exclude_if_present);
}
std::vector<std::string> dir_is_tagged(int dir_fd, bool exclude_caches,
                                       const std::vector<std::string>& exclude_if_present) {
    // Without this check a negative descriptor would select the path branch, with an empty path.
    if (dir_fd < 0) return {};
    return tagged(dir_fd, {}, exclude_caches, exclude_if_present);
}

}  // namespace vesk
