#include "vesk/helpers/userdirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vesk/constants.h"
#include "vesk/helpers/dirtags.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/paths.h"
#include "vesk/platform/base.h"

namespace vesk {

namespace {

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// HOME when set and not empty, else the home directory of USER (or of the
// current user) from the user database.
std::string home_dir() {
    if (auto h = env_var("HOME"); h && !h->empty()) return *h;
    auto user = env_var("USER");
    if (auto h = platform::user_home(user)) return *h;
    if (user) {
        if (auto h = platform::user_home()) return *h;
    }
    return "/";
}

// An XDG base directory: the variable when it holds an absolute path (the
// convention says relative ones are ignored), else home/default.
std::string xdg_dir(const char* var, std::string_view home_relative) {
    if (auto v = env_var(var); v && !v->empty() && v->front() == '/') return *v;
    return path_join(home_dir(), home_relative);
}

// The per-user directories hold caches, keys and the records that guard
// against a swapped repository: private whatever the umask says.
constexpr mode_t PRIVATE_DIR = 0700;
constexpr mode_t PRIVATE_FILE = 0600;

std::string maybe_create(std::string path, bool create) {
    if (create) ensure_dir(path, PRIVATE_DIR);
    return path;
}

std::string legacy_config_dir() {
    if (auto v = env_var("VESK_CONFIG_DIR")) return *v;
    if (auto b = env_var("VESK_BASE_DIR"); b && !b->empty()) return path_join(*b, ".config/vesk");
    if (auto x = env_var("XDG_CONFIG_HOME")) return path_join(*x, "vesk");
    return path_join(home_dir(), ".config/vesk");
}

}  // namespace

void ensure_dir(const std::string& path, mode_t mode, bool pretty_deadly) {
    try {
        if (path.empty()) return;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return;
            throw OSError(EEXIST, path);
        }
        // Create the parents first, then this one; a concurrent creator is fine.
        std::string parent = path;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        auto slash = parent.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            std::string up = parent.substr(0, slash);
            // Only a missing parent is created; whatever else is in the way
            // makes the mkdir below fail with the system's own reason.
            if (::stat(up.c_str(), &st) != 0 && errno == ENOENT) ensure_dir(up, mode, false);
        }
        if (::mkdir(path.c_str(), mode) != 0) {
            int err = errno;
            if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
            throw OSError(err, path);
        }
    } catch (const OSError& e) {
        if (pretty_deadly) throw Error(std::string(e.what()));
        throw;
    }
}

std::optional<std::string> get_base_dir(bool legacy) {
    if (!legacy) return env_var("VESK_BASE_DIR");
    if (auto b = env_var("VESK_BASE_DIR"); b && !b->empty()) return b;
    return home_dir();
}

std::string get_config_dir(bool legacy, bool create) {
    if (legacy) return maybe_create(legacy_config_dir(), create);
    if (auto v = env_var("VESK_CONFIG_DIR")) return maybe_create(*v, create);
    if (auto b = env_var("VESK_BASE_DIR")) return maybe_create(path_join(*b, ".config/vesk"), create);
    return maybe_create(path_join(xdg_dir("XDG_CONFIG_HOME", ".config"), "vesk"), create);
}

std::string get_cache_dir(bool create) {
    std::string dir;
    if (auto v = env_var("VESK_CACHE_DIR"))
        dir = *v;
    else if (auto b = env_var("VESK_BASE_DIR"))
        dir = path_join(*b, ".cache/vesk");
    else
        dir = path_join(xdg_dir("XDG_CACHE_HOME", ".cache"), "vesk");
    if (!create) return dir;
    ensure_dir(dir, PRIVATE_DIR);
    std::string tag = path_join(dir, CACHE_TAG_NAME);
    struct stat st;
    if (::lstat(tag.c_str(), &st) != 0 && errno == ENOENT) {
        try {
            platform::save_file(tag, cache_tag_file_contents(), PRIVATE_FILE);
        } catch (const OSError& e) {
            throw Error(std::string(e.what()));
        }
    }
    return dir;
}

std::string get_data_dir(bool create) {
    if (auto v = env_var("VESK_DATA_DIR")) return maybe_create(*v, create);
    if (auto b = env_var("VESK_BASE_DIR")) return maybe_create(path_join(*b, ".local/share/vesk"), create);
    return maybe_create(path_join(xdg_dir("XDG_DATA_HOME", ".local/share"), "vesk"), create);
}

std::string get_runtime_dir(bool create) {
    if (auto v = env_var("VESK_RUNTIME_DIR")) return maybe_create(*v, create);
    if (auto b = env_var("VESK_BASE_DIR")) return maybe_create(path_join(*b, ".cache/vesk"), create);
    if (auto x = env_var("XDG_RUNTIME_DIR"); x && !x->empty() && x->front() == '/')
        return maybe_create(path_join(*x, "vesk"), create);
    // The per-user runtime directory that a login manager makes, if it is there
    // and private; otherwise a place inside the user's own home.
    std::string run_user = "/run/user/" + std::to_string(getuid());
    struct stat st;
    if (::stat(run_user.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
        (st.st_mode & 077) == 0)
        return maybe_create(path_join(run_user, "vesk"), create);
    return maybe_create(path_join(xdg_dir("XDG_CACHE_HOME", ".cache"), "vesk"), create);
}

std::string get_keys_dir(bool legacy, bool create) {
    if (auto v = env_var("VESK_KEYS_DIR")) return maybe_create(*v, create);
    return maybe_create(path_join(get_config_dir(legacy, create), "keys"), create);
}

std::string get_security_dir(std::string_view repository_id, bool legacy, bool create) {
    std::string dir;
    if (auto v = env_var("VESK_SECURITY_DIR"))
        dir = *v;
    else if (legacy)
        dir = path_join(get_config_dir(true, create), "security");
    else
        dir = path_join(get_data_dir(create), "security");
    if (!repository_id.empty()) dir = path_join(dir, repository_id);
    return maybe_create(dir, create);
}

std::string get_socket_filename() { return path_join(get_runtime_dir(), "vesk.sock"); }

}  // namespace vesk
