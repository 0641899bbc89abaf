// Secret bytes that leave no copy behind: wipe() for a plain string and
// SecretBytes, which wipes itself whenever it is overwritten or goes. Keys and
// passphrases live in these from the moment they are read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// Wipes a string's bytes (OPENSSL_cleanse), then empties it.
void wipe(std::string& secret);

// Makes this process unable to leave its memory in a core file: not
// dumpable, and a core size limit of 0 (the soft limit, which children
// inherit and may raise again). Done once, when the first secret arrives.
void keep_secrets_out_of_core_dumps();

// A byte string that wipes itself when destroyed or overwritten. The first
// non-empty one keeps the process's memory out of core files.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::string_view v);
    SecretBytes(const SecretBytes& o) : s_(o.s_) {}
    // Moves copy and wipe the source: moving a short string would leave its
    // bytes behind in the source object.
    SecretBytes(SecretBytes&& o) : s_(o.s_) { o.clear(); }
    SecretBytes& operator=(const SecretBytes& o);
    SecretBytes& operator=(SecretBytes&& o);
    SecretBytes& operator=(std::string_view v);
    ~SecretBytes() { clear(); }
    void clear() noexcept;
    std::string_view view() const { return s_; }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(s_.data()); }
    uint8_t* mutable_data() { return reinterpret_cast<uint8_t*>(s_.data()); }
    size_t size() const { return s_.size(); }
    bool empty() const { return s_.empty(); }

private:
    std::string s_;
};

}  // namespace vesk
