// What the program is working on right now, for the report that SIGUSR1
// asks for: create registers the path it walks and the file it reads,
// extraction the item it writes. Registrations nest; the innermost one is
// reported. Main thread only (the report runs there too).
//
//   activity::Scope walk(activity::Kind::Create, path);
//   walk.set_file(fd, size);   // while the content is read
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::activity {

enum class Kind { Create, Extract };

class Scope {
public:
    Scope(Kind kind, std::string path);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // The open file being read (create) or written (extract), and for create
    // its size; the position of fd tells the bytes done.
    void set_file(int fd, std::optional<int64_t> size = std::nullopt);
    void clear_file();

private:
    size_t index_;
};

// The report line of the innermost registration: "PATH DONE/SIZE" for create
// (sizes in human units; 0/0 while no file is open), "PATH DONE/???" for
// extraction; nothing when nothing is registered.
std::optional<std::string> report_line();

}  // namespace vesk::activity
