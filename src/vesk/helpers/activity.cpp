/*
 * Keeps one process-wide stack of registrations; a Scope holds only its index and updates or ends
 * its entry through it. Nothing is locked, so scopes and reports must share a thread.
 * report_line() searches from the top down and reads the file position at that moment.
 */
#include "vesk/helpers/activity.h"

#include <unistd.h>

#include <vector>

#include "vesk/helpers/sizes.h"

namespace vesk::activity {

namespace {

struct Entry {
    Kind kind;
    std::string path;
    int fd = -1;
    std::optional<int64_t> size;
    bool active = true;
};

std::vector<Entry>& entries() {
    static std::vector<Entry> e;
    return e;
}

}  // namespace

Scope::Scope(Kind kind, std::string path) : index_(entries().size()) {
    entries().push_back(Entry{kind, std::move(path), -1, std::nullopt, true});
}

// A scope that ends out of order is only marked inactive, so the indexes of later scopes stay
// valid; it is popped once nothing active lies above it.
Scope::~Scope() {
    auto& e = entries();
    if (index_ < e.size()) e[index_].active = false;
    while (!e.empty() && !e.back().active) e.pop_back();
}

void Scope::set_file(int fd, std::optional<int64_t> size) {
    auto& e = entries();
    if (index_ < e.size()) {
        e[index_].fd = fd;
        e[index_].size = size;
    }
}

void Scope::clear_file() { set_file(-1, std::nullopt); }

std::optional<std::string> report_line() {
    const auto& e = entries();
    for (auto it = e.rbegin(); it != e.rend(); ++it) {
        if (!it->active) continue;
        int64_t done = 0;
        if (it->fd >= 0) {
            // A failed seek, as on a pipe, leaves done at 0.
            off_t pos = ::lseek(it->fd, 0, SEEK_CUR);
            if (pos > 0) done = pos;
        }
        if (it->kind == Kind::Create) {
            int64_t size = it->fd >= 0 ? it->size.value_or(0) : 0;
            return it->path + " " + format_file_size(static_cast<double>(done)) + "/" +
                   format_file_size(static_cast<double>(size));
        }
        return it->path + " " + format_file_size(static_cast<double>(done)) + "/???";
    }
    return std::nullopt;
}

}  // namespace vesk::activity
