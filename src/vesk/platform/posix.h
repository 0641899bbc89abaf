// The POSIX natives of the platform layer: process liveness for stale-lock
// detection, the last error number and the name of the user running the
// program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::platform {

// False only when the owner is known to be dead: `host` is this host's id and
// no process `pid` exists here (a pid <= 0 never exists). True for every other
// host.
bool process_alive(std::string_view host, int64_t pid, int64_t thread);
// Whether a local process with this id exists (pids <= 0 and beyond the
// system's range never do).
bool local_pid_alive(int64_t pid);

// The error number that the last system call left.
int get_errno();

// The name of the user running the program, or the numeric id as text when the
// user database has no name for it.
std::string getosusername();

}  // namespace vesk::platform
