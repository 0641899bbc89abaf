/*
 * Maps item names between their flat form and their nested path, and makes and recognises the
 * names of temporary uploads. nest and unnest are inverses as long as both get the same namespace
 * and suffix. The name functions work on their arguments alone, while random_letters keeps state:
 * one generator per thread and a fork count for the process. is_store_temporary expects exactly 8
 * letters, so a temporary name built with another count from random_letters is not recognised.
 */
#include "veskstore/utils.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/random.h"

namespace vesk::store {

std::pair<std::optional<std::string>, std::string> split_key(std::string_view name) {
    auto slash = name.rfind('/');
    if (slash == std::string_view::npos) return {std::nullopt, std::string(name)};
    return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

std::string nest(std::string_view name, int levels, std::optional<std::string_view> add_suffix) {
    if (levels < 0) throw ValueError("nesting levels must not be negative: " + std::to_string(levels));
    std::string out;
    if (levels == 0) {
        out = name;
    } else {
        auto [ns, key] = split_key(name);
        // An empty directory component would silently alias another path.
        if (key.size() < static_cast<size_t>(levels) * 2)
            throw ValueError("key is too short to be nested " + std::to_string(levels) +
                                        " levels deep: " + std::string(name));
        out.reserve(name.size() + static_cast<size_t>(levels) * 3 + (add_suffix ? add_suffix->size() : 0));
        if (ns) {
            out += *ns;
            out += '/';
        }
        for (int i = 0; i < levels; ++i) {
            // Level i takes characters 2i and 2i+1 of the key. The length check above keeps the
            // start position inside the key, and append would throw past its end.
            out.append(key, static_cast<size_t>(i) * 2, 2);
            out += '/';
        }
        out += key;
    }
    if (add_suffix) out += *add_suffix;
    return out;
}

std::string unnest(std::string_view name, std::string_view namespace_, std::optional<std::string_view> remove_suffix) {
    std::string ns(namespace_);
    if (!ns.empty() && ns.back() != '/') ns += '/';
    // substr clamps its length, so a name shorter than the namespace compares unequal here and
    // gets the ValueError.
    if (name.substr(0, ns.size()) != ns)
        throw ValueError("name " + std::string(name) + " does not start with namespace " + ns);
    auto slash = name.rfind('/');
    std::string_view key = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // The size test has to come first: the subtraction is unsigned and would wrap for a key
    // shorter than the suffix.
    if (remove_suffix && key.size() >= remove_suffix->size() &&
        key.substr(key.size() - remove_suffix->size()) == *remove_suffix)
        key.remove_suffix(remove_suffix->size());
    return ns + std::string(key);
}

namespace {
// Forks of this process into children (counted in each child).
std::atomic<uint64_t> forks_seen{0};
}  // namespace

std::string random_letters(size_t n) {
    // Temporary names need to differ, not to be secret: a generator per
    // thread, seeded once from the kernel's source, spares a system call per
    // stored item. A forked child seeds its own, so that it does not repeat
    // its parent's names.
    struct Generator {
        uint64_t state = 0;
        // All ones differs from the initial fork count of 0, so a thread's first call seeds its
        // generator.
        uint64_t forks = ~uint64_t{0};
    };
    thread_local Generator gen;
    static std::once_flag watch_forks;
    // The handler runs in the child alone, so the parent keeps its count and its generator, while
    // the child's copied generator no longer matches.
    std::call_once(watch_forks, [] { ::pthread_atfork(nullptr, nullptr, [] { ++forks_seen; }); });
    const uint64_t forks = forks_seen.load(std::memory_order_relaxed);
    if (gen.forks != forks) {
        gen.state = random_u64();
        gen.forks = forks;
    }
    n = std::min<size_t>(n, 32);
    std::string s(n, 'a');
    uint64_t word = 0;
    for (size_t i = 0; i < n; ++i) {
        // One 64-bit word serves eight letters, a byte each, so 32 letters take four words. As 256
        // is 9 * 26 + 22, a to v come up slightly more often than w to z.
        if (i % 8 == 0) {
            // splitmix64: every state gives a well-mixed word.
            uint64_t z = (gen.state += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
        s[i] = static_cast<char>('a' + (word & 0xff) % 26);
        word >>= 8;
    }
    return s;
}

// "abcdefgh.tmp" and "x-abcdefgh.tmp" match; "-abcdefgh.tmp" does not, because its stem of 9
// characters leaves no room for an item name before the dash.
bool is_store_temporary(std::string_view filename) {
    constexpr size_t letters = 8;
    constexpr std::string_view suffix = ".tmp";
    if (!filename.ends_with(suffix)) return false;
    std::string_view stem = filename.substr(0, filename.size() - suffix.size());
    if (stem.size() < letters) return false;
    std::string_view random = stem.substr(stem.size() - letters);
    if (!std::all_of(random.begin(), random.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
    if (stem.size() == letters) return true;
    // "<item name>-<letters>": an item name is never empty.
    return stem.size() >= letters + 2 && stem[stem.size() - letters - 1] == '-';
}

std::string parent_of(std::string_view name) {
    size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view() : name.substr(0, slash));
}

std::string last_component(std::string_view name) {
    size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace vesk::store
