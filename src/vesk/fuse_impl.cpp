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

namespace vesk {

namespace {

auto fuse_impl_logger = create_logger("vesk.fuse_impl");

std::mutex g_fuse_impl_mu;
FuseImpl g_fuse_impl{std::string(DEFAULT_FUSE_IMPL), nullptr};

std::string fuse_impl_strip(std::string_view s) {
    const char* blanks = " \t\n\r\f\v";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(blanks);
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

FuseImpl choose_fuse_binding(const std::optional<std::string>& env_value, const FuseModuleLoader& loader) {
    FuseImpl out;
    out.impl_list = env_value ? *env_value : std::string(DEFAULT_FUSE_IMPL);
    std::string_view rest = out.impl_list;
    while (true) {
        const size_t comma = rest.find(',');
        const std::string name = fuse_impl_strip(rest.substr(0, comma));
        if (name == "highlevel" || name == "lowlevel-async" || name == "lowlevel") {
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
    return g_fuse_impl;
}

void set_fuse_impl(FuseImpl impl) {
    std::lock_guard<std::mutex> g(g_fuse_impl_mu);
    g_fuse_impl = std::move(impl);
    if (g_fuse_impl.binding)
        set_loaded_fuse_binding(g_fuse_impl.binding->name,
                                g_fuse_impl.binding->version ? g_fuse_impl.binding->version : "");
    else
        set_loaded_fuse_binding(std::nullopt);
}

void select_fuse_impl() {
    const char* env = std::getenv("VESK_FUSE_IMPL");
    const std::string dir = executable_directory();
    set_fuse_impl(choose_fuse_binding(env ? std::optional<std::string>(env) : std::nullopt,
                                      [&dir](const std::string& name) { return load_fuse_module(name, dir); }));
}

}  // namespace vesk
