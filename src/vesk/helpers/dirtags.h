// Directory tags: the "CACHEDIR.TAG" that marks a cache directory, and the
// tag files that exclude a directory from a backup.
#pragma once

#include <string>
#include <vector>

namespace vesk {

// The contents written into a new cache directory's tag file.
std::string cache_tag_file_contents();

// True when dir holds a file "CACHEDIR.TAG" (links followed) that is a regular
// file beginning with the signature. Never blocks on a FIFO; any failure gives
// false.
bool dir_is_cachedir(const std::string& path);
bool dir_is_cachedir(int dir_fd);
// The tag names found: "CACHEDIR.TAG" (with exclude_caches, for a tagged cache),
// then each name of exclude_if_present that exists in the directory (links
// followed), in the given order.
std::vector<std::string> dir_is_tagged(const std::string& path, bool exclude_caches,
                                       const std::vector<std::string>& exclude_if_present);
std::vector<std::string> dir_is_tagged(int dir_fd, bool exclude_caches,
                                       const std::vector<std::string>& exclude_if_present);

}  // namespace vesk
