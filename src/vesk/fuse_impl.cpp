#include "vesk/fuse_impl.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/sysinfo.h"
#include "vesk/logger.h"

// The installed tree's module directory relative to the program's (set by
// the build from its install directories).
#ifndef VESK_FUSE_MODULE_RELDIR
#define VESK_FUSE_MODULE_RELDIR "../lib/vesk"
#endif

namespace vesk {

namespace {

auto fuse_impl_logger = create_logger("vesk.fuse_impl");

std::string fuse_impl_strip(std::string_view s) {
    const char* blanks = " \t\n\r\f\v";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(blanks);
    return std::string(s.substr(b, e - b + 1));
}

std::mutex g_fuse_impl_mu;
FuseImpl g_fuse_impl{std::string(DEFAULT_FUSE_IMPL), nullptr};
// A list of known names whose modules are loaded on first use: loading one
// links its libfuse, which a command that mounts nothing need not pay for.
std::optional<std::string> g_pending_list;

bool is_binding_name(const std::string& name) {
    return name == "highlevel" || name == "lowlevel-async" || name == "lowlevel";
}

// Whether every name of the list is a binding or "none": then the choice
// cannot fail, and its outcome does not matter before a binding is used.
bool all_names_known(std::string_view list) {
    while (true) {
        const size_t comma = list.find(',');
        const std::string name = fuse_impl_strip(list.substr(0, comma));
        if (!is_binding_name(name) && name != "none") return false;
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

void apply_fuse_impl_locked(FuseImpl impl) {
    g_pending_list.reset();
    g_fuse_impl = std::move(impl);
    if (g_fuse_impl.binding)
        set_loaded_fuse_binding(g_fuse_impl.binding->name,
                                g_fuse_impl.binding->version ? g_fuse_impl.binding->version : "");
    else
        set_loaded_fuse_binding(std::nullopt);
}

FuseImpl choose_from_executable_directory(const std::optional<std::string>& list) {
    const std::vector<std::string> dirs = fuse_module_directories(executable_directory());
    return choose_fuse_binding(list, [&dirs](const std::string& name) { return find_fuse_module(name, dirs); });
}

}  // namespace

FuseImpl choose_fuse_binding(const std::optional<std::string>& env_value, const FuseModuleLoader& loader) {
    FuseImpl out;
    out.impl_list = env_value ? *env_value : std::string(DEFAULT_FUSE_IMPL);
    std::string_view rest = out.impl_list;
    while (true) {
        const size_t comma = rest.find(',');
        const std::string name = fuse_impl_strip(rest.substr(0, comma));
        if (is_binding_name(name)) {
            if (const vesk_fuse_binding* b = loader(name)) {
                out.binding = b;
                return out;
            }
        } else if (name != "none") {
            throw ValueError("Unknown FUSE implementation in VESK_FUSE_IMPL: '" + out.impl_list + "'.");
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

const vesk_fuse_binding* load_fuse_module(const std::string& name, const std::string& dir) {
    const std::string path = (dir.empty() ? std::string(".") : dir) + "/vesk-fuse-" + name + ".so";
    // RTLD_LOCAL: the module's libfuse stays its own; another module may bring
    // the other major version, whose symbols have the same names.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        fuse_impl_logger.debug("FUSE binding %s not available: %s", name, why ? why : "dlopen failed");
        return nullptr;
    }
    auto entry = reinterpret_cast<vesk_fuse_entry_fn>(::dlsym(handle, VESK_FUSE_ENTRY));
    const vesk_fuse_binding* b = entry ? entry() : nullptr;
    if (!b || b->abi_version != VESK_FUSE_ABI_VERSION || !b->name || name != b->name || !b->mount || !b->fd ||
        !b->process || !b->close) {
        fuse_impl_logger.debug("FUSE binding %s: %s is not a usable module", name, path);
        ::dlclose(handle);
        return nullptr;
    }
    // The module stays loaded for the life of the process.
    return b;
}

std::vector<std::string> fuse_module_directories(const std::string& exe_dir) {
    const std::string base = exe_dir.empty() ? std::string(".") : exe_dir;
    return {base, base + "/" + VESK_FUSE_MODULE_RELDIR};
}

const vesk_fuse_binding* find_fuse_module(const std::string& name, const std::vector<std::string>& dirs) {
    // The first directory that has the file decides: a module of the build
    // tree is never passed over for an installed one, and the one that does
    // not load says why.
    for (const std::string& dir : dirs) {
        const std::string path = dir + "/vesk-fuse-" + name + ".so";
        if (::access(path.c_str(), F_OK) == 0) return load_fuse_module(name, dir);
    }
    std::string where;
    for (const std::string& dir : dirs) where += (where.empty() ? "" : ", ") + dir;
    fuse_impl_logger.debug("FUSE binding %s not available: no vesk-fuse-%s.so in %s", name, name, where);
    return nullptr;
}

std::string executable_directory() {
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    std::string path(buf.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

const FuseImpl& fuse_impl() {
    std::lock_guard<std::mutex> g(g_fuse_impl_mu);
    if (g_pending_list) apply_fuse_impl_locked(choose_from_executable_directory(g_pending_list));
    return g_fuse_impl;
}

void set_fuse_impl(FuseImpl impl) {
    std::lock_guard<std::mutex> g(g_fuse_impl_mu);
    apply_fuse_impl_locked(std::move(impl));
}

void select_fuse_impl() {
    const char* env = std::getenv("VESK_FUSE_IMPL");
    const std::optional<std::string> list = env ? std::optional<std::string>(env) : std::nullopt;
    if (all_names_known(list ? std::string_view(*list) : DEFAULT_FUSE_IMPL)) {
        std::lock_guard<std::mutex> g(g_fuse_impl_mu);
        g_fuse_impl = FuseImpl{list.value_or(std::string(DEFAULT_FUSE_IMPL)), nullptr};
        g_pending_list = g_fuse_impl.impl_list;
        set_fuse_binding_resolver([] { fuse_impl(); });
        return;
    }
    // An unknown name is an error only where the names before it do not
    // load: the choice is made now, so that it stops every command.
    set_fuse_impl(choose_from_executable_directory(list));
}

}  // namespace vesk
