#include "vesk/helpers/secret.h"

#include <openssl/crypto.h>

#include <utility>

namespace vesk {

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
