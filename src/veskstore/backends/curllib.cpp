/*
 * Opens libcurl at run time when curl_lib() is first called and hands out a table of its
 * functions. load() opens the library, fills the table through resolve() and initialises the
 * library; a failure on the way is kept as text in Loaded rather than thrown. curl_lib() keeps
 * that one result and turns its error text into an exception for each caller.
 */
#include "veskstore/backends/curllib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "veskstore/backend.h"

namespace vesk::store {

namespace {

// The soname of the ABI the headers describe (libcurl 7.x and 8.x alike).
constexpr const char* CURL_SONAME = "libcurl.so.4";

struct Loaded {
    CurlLib lib{};
    std::string error;  // empty: loaded
};

// F is deduced from the field it fills, and the fields take their types from curl's own header, so
// the cast needs no signature written out here.
template <typename F>
bool resolve(void* handle, const char* name, F& out, std::string& error) {
    void* sym = ::dlsym(handle, name);
    if (!sym) {
        if (error.empty()) error = std::string("missing symbol ") + name;
        return false;
    }
    out = reinterpret_cast<F>(sym);
    return true;
}

Loaded load() {
    Loaded r;
    // RTLD_LOCAL: its dependencies' symbols stay out of the program's
    // namespace; the handle is kept for the life of the process.
    void* h = ::dlopen(CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        r.error = e ? e : "unknown error";
        return r;
    }
    CurlLib& c = r.lib;
    std::string& e = r.error;
    decltype(&::curl_global_init) global_init = nullptr;
    // The chain stops at the first missing symbol: the error names that one, and curl_global_init
    // is not run.
    bool ok = resolve(h, "curl_global_init", global_init, e) && resolve(h, "curl_easy_init", c.easy_init, e) &&
              resolve(h, "curl_easy_cleanup", c.easy_cleanup, e) && resolve(h, "curl_easy_reset", c.easy_reset, e) &&
              resolve(h, "curl_easy_setopt", c.easy_setopt, e) && resolve(h, "curl_easy_perform", c.easy_perform, e) &&
              resolve(h, "curl_easy_getinfo", c.easy_getinfo, e) &&
              resolve(h, "curl_easy_strerror", c.easy_strerror, e) &&
              resolve(h, "curl_slist_append", c.slist_append, e) &&
              resolve(h, "curl_slist_free_all", c.slist_free_all, e) && resolve(h, "curl_mime_init", c.mime_init, e) &&
              resolve(h, "curl_mime_free", c.mime_free, e) && resolve(h, "curl_mime_addpart", c.mime_addpart, e) &&
              resolve(h, "curl_mime_name", c.mime_name, e) && resolve(h, "curl_mime_filename", c.mime_filename, e) &&
              resolve(h, "curl_mime_type", c.mime_type, e) && resolve(h, "curl_mime_data_cb", c.mime_data_cb, e);
    if (!ok) return r;
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) r.error = "curl_global_init failed";
    return r;
}

}  // namespace

const CurlLib& curl_lib() {
    static std::once_flag once;
    static Loaded loaded;
    // Threads that arrive together wait here for the one load. The outcome is stored even when it
    // is a failure, so a later call reports it again without trying another load.
    std::call_once(once, [] { loaded = load(); });
    if (!loaded.error.empty())
        throw BackendError(std::string("cannot load libcurl (") + CURL_SONAME + "): " + loaded.error);
    return loaded.lib;
}

}  // namespace vesk::store
