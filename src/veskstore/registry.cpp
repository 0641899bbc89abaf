#include "veskstore/registry.h"

#include <map>
#include <mutex>

#include "veskstore/backends/posixfs.h"
#include "veskstore/backends/rclone.h"
#include "veskstore/backends/s3.h"
#include "veskstore/backends/sftp.h"

namespace vesk::store {

namespace {

// The built-in back ends, by URL scheme.
struct Registry {
    Registry() {
        factories.emplace("file", [](const std::string& url) -> std::unique_ptr<BackendBase> {
            return get_file_backend(url);
        });
        for (const char* scheme : {"s3", "b2"})
            factories.emplace(scheme, [](const std::string& url) -> std::unique_ptr<BackendBase> {
                return get_s3_backend(url);
            });
        factories.emplace("rclone", [](const std::string& url) -> std::unique_ptr<BackendBase> {
            return get_rclone_backend(url);
        });
        factories.emplace("sftp", [](const std::string& url) -> std::unique_ptr<BackendBase> {
            return get_sftp_backend(url);
        });
    }
    std::mutex mu;
    std::map<std::string, BackendFactory, std::less<>> factories;
};

Registry& registry() {
    // Built on first use, so that a lookup during static initialisation
    // finds the built-in back ends already there.
    static Registry r;
    return r;
}

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string_view url_scheme(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !(url[0] >= 'a' && url[0] <= 'z')) return {};
    for (size_t i = 1; i < colon; ++i)
        if (!scheme_char(url[i])) return {};
    return url.substr(0, colon);
}

void register_backend(std::string scheme, BackendFactory factory) {
    Registry& r = registry();
    std::lock_guard g(r.mu);
    r.factories.insert_or_assign(std::move(scheme), std::move(factory));
}

std::vector<std::string> registered_schemes() {
    Registry& r = registry();
    std::lock_guard g(r.mu);
    std::vector<std::string> out;
    for (const auto& [scheme, factory] : r.factories) out.push_back(scheme);
    return out;
}

std::unique_ptr<BackendBase> get_backend(const std::string& url) {
    std::string_view scheme = url_scheme(url);
    if (scheme.empty()) return nullptr;
    BackendFactory factory;
    {
        Registry& r = registry();
        std::lock_guard g(r.mu);
        auto it = r.factories.find(scheme);
        if (it == r.factories.end()) return nullptr;
        factory = it->second;
    }
    // Outside the lock: a factory may take its time (a network back end
    // probes its client program) or look up another scheme.
    return factory(url);
}

}  // namespace vesk::store
