#include "vesk/helpers/secret.h"

#include <openssl/crypto.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <mutex>
#include <utility>

namespace vesk {

void keep_secrets_out_of_core_dumps() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit rl{};
        if (::getrlimit(RLIMIT_CORE, &rl) == 0 && rl.rlim_cur != 0) {
            rl.rlim_cur = 0;
            ::setrlimit(RLIMIT_CORE, &rl);
        }
#ifdef __linux__
        // Also stops a core file where the system dumps regardless of the
        // limit (a core_pattern pipe), and other users' ptrace.
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    });
}

SecretBytes::SecretBytes(std::string_view v) : s_(v) {
    if (!v.empty()) keep_secrets_out_of_core_dumps();
}

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
    if (this != &o) *this = o.view();
    return *this;
}
SecretBytes& SecretBytes::operator=(SecretBytes&& o) {
    if (this != &o) {
        *this = o.view();
        o.clear();
    }
    return *this;
}
SecretBytes& SecretBytes::operator=(std::string_view v) {
    if (!v.empty()) keep_secrets_out_of_core_dumps();
    // Overwrite in place when it fits, so no copy of the old secret is left
    // behind in a freed allocation.
    if (v.size() <= s_.capacity()) {
        if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
        s_.assign(v);
    } else {
        std::string n(v);
        clear();
        s_ = std::move(n);
    }
    return *this;
}
void SecretBytes::clear() noexcept {
    if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
    // Short strings live inside the object; wipe the whole inline buffer too.
    s_.clear();
    s_.shrink_to_fit();
}

}  // namespace vesk
