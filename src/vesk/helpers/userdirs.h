// Per-user directories of the program: configuration, keys, cache, data,
// security records and runtime files, each computed from the environment
// (VESK_*_DIR, VESK_BASE_DIR, the XDG base directories) and created on demand.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Creates a directory and its parents (existing is fine). With pretty_deadly a
// failure becomes Error carrying the OS error's text, else OSError propagates.
void ensure_dir(const std::string& path, mode_t mode = 0777, bool pretty_deadly = true);

// VESK_BASE_DIR when set (even empty). With legacy: VESK_BASE_DIR when set and
// not empty, else HOME when set and not empty, else the home directory of USER
// (or of the current user) from the user database.
std::optional<std::string> get_base_dir(bool legacy = false);

// Each routine computes its directory from the environment (VESK_*_DIR, then
// VESK_BASE_DIR, then the XDG base directories) and creates it (mode 0777
// before the umask) unless create is false.
std::string get_config_dir(bool legacy = false, bool create = true);
// Also writes a "CACHEDIR.TAG" into the cache directory when it has none.
std::string get_cache_dir(bool create = true);
std::string get_data_dir(bool create = true);
// Without VESK_RUNTIME_DIR, VESK_BASE_DIR or XDG_RUNTIME_DIR: /run/user/UID/vesk
// when that per-user directory exists and is private, else the cache location;
// never a shared directory such as /tmp.
std::string get_runtime_dir(bool create = true);
std::string get_keys_dir(bool legacy = false, bool create = true);
// With a repository id (hex), the directory of that repository's records.
// VESK_SECURITY_DIR first; then (legacy) the legacy configuration
// directory/security, or the data directory/security.
std::string get_security_dir(std::string_view repository_id = {}, bool legacy = false, bool create = true);
// The repository server's default socket: runtime directory/"vesk.sock".
std::string get_socket_filename();

}  // namespace vesk
