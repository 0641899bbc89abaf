/*
 * Handles paths purely as text, apart from current_dir, which asks the kernel. normpath and
 * make_path_safe cut a path at its slashes with split_slash and rebuild it from the elements that
 * count; remove_dotdot_prefixes and get_strip_prefix start from the result of normpath. The
 * elements are views into the caller's text, which must stay alive while they are used. Symbolic
 * links are not resolved.
 */
#include "vesk/helpers/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vesk {

std::string path_join(std::string_view a, std::string_view b) {
    if (!b.empty() && b.front() == '/') return std::string(b);
    if (a.empty()) return std::string(b);
    std::string r(a);
    if (r.back() != '/') r += '/';
    r += b;
    return r;
}

namespace {
// Empty elements are kept: "/a//b" gives "", "a", "", "b", and an empty text gives one empty
// element, so callers have to skip them.
std::vector<std::string_view> split_slash(std::string_view p) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t s = p.find('/', start);
        parts.push_back(p.substr(start, s == std::string_view::npos ? std::string_view::npos : s - start));
        if (s == std::string_view::npos) break;
        start = s + 1;
    }
    return parts;
}
}  // namespace

std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    int initial = 0;
    if (path.front() == '/') {
        initial = 1;
        if (path.size() >= 2 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) initial = 2;
    }
    std::vector<std::string_view> out;
    for (auto comp : split_slash(path)) {
        if (comp.empty() || comp == ".") continue;
        // A ".." stays only where nothing can cancel it: at the start of a relative path or after
        // another kept "..". So "../../a" is unchanged, "a/../b" gives "b", and "/../a" gives
        // "/a".
        if (comp != ".." || (!initial && out.empty()) || (!out.empty() && out.back() == ".."))
            out.push_back(comp);
        else if (!out.empty())
            out.pop_back();
    }
    std::string r(static_cast<size_t>(initial), '/');
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) r += '/';
        r += out[i];
    }
    return r.empty() ? "." : r;
}

std::string current_dir() {
    std::string buf(4096, '\0');
    while (!::getcwd(buf.data(), buf.size())) {
        // ERANGE means the buffer is too short, so it is doubled until it exceeds 1 MiB; other
        // errors are thrown at once.
        if (errno != ERANGE || buf.size() > (1u << 20)) throw_os_error(errno, ".");
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

std::string make_path_safe(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.find('\0') != std::string_view::npos)
        throw UnsafePathError("unexpected NUL byte in path '" + std::string(path) + "'");
    std::string out;
    for (auto comp : split_slash(path)) {
        // Checked on the raw elements, so "a/../b" is refused too, although it would normalise to
        // "b".
        if (comp == "..") throw UnsafePathError("unexpected '..' element in path '" + std::string(path) + "'");
        if (comp.empty() || comp == ".") continue;
        if (!out.empty()) out += '/';
        out += comp;
    }
    return out.empty() ? "." : out;
}

std::string remove_dotdot_prefixes(std::string_view path) {
    std::string p = normpath(path);
    std::string_view v = p;
    while (!v.empty() && v.front() == '/') v.remove_prefix(1);
    while (v.substr(0, 3) == "../") v.remove_prefix(3);
    if (v.empty() || v == "..") return ".";
    return std::string(v);
}

std::optional<std::string> get_strip_prefix(std::string_view path) {
    size_t pos = path.find("/./");
    if (pos == std::string_view::npos || pos == 0) return std::nullopt;
    std::string p = normpath(path.substr(0, pos));
    if (p.back() != '/') p += '/';
    return p;
}

}  // namespace vesk
