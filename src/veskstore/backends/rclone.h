// The store back end for any storage an rclone remote reaches. While open it
// runs the rclone program as a remote-control daemon of its own, on the
// loopback address with a fresh password, and drives it over HTTP: JSON
// commands for directories and files, a multipart upload for storing and
// rclone's object serving (with ranges) for loading.
//
// The daemon picks its own port (127.0.0.1:0) and we learn it from the
// daemon's start-up line on a pipe that only we hold, so the password is
// never sent to a port another local process might have taken. The daemon is
// started from a keeper thread that lives as long as the back end is open and
// asks the kernel to kill it when that thread (or the whole program, even on
// SIGKILL) goes; close() terminates it and reaps it.
//
// A store uploads the value under a temporary name in the item's directory
// (the item's name, "-", eight random letters, ".tmp", as the file back end
// names its temporaries; listings skip them) and moves it into place, so that
// no reader finds part of a value under an item's name when the daemon or
// the remote fails midway. A failed store tries to delete its temporary; one
// left behind by a daemon that died is never listed, and the sweep for stale
// temporaries removes it, walking one directory per request (a listing of
// everything at once could exceed the reply limit on a large repository).
//
// The daemon belongs to this process: a fork does not take it along (the
// keeper thread is not forked, and the daemon ends with the process that
// started it). Around a fork after which the new process goes on,
// before_fork ends the daemon and after_fork starts a new one of the new
// process's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veskstore/backend.h"

namespace vesk::store {

// Checks of what rclone answers: bounded, and every type and field used is
// checked, so a malformed reply is a BackendError and never a crash.
namespace rclone_reply {

// The largest JSON reply read from rclone.
inline constexpr size_t MAX_JSON_REPLY = size_t{256} << 20;

// The "decomposed" version of a core/version reply and its "version" text.
struct Version {
    std::vector<int64_t> decomposed;
    std::string text;
};
Version parse_version(std::string_view reply);
// An operations/stat reply: exists false (with the last component of name)
// when its "item" is null or absent.
ItemInfo parse_stat(std::string_view reply, std::string_view name);
// An operations/list reply: the entries of "list" in name order, without the
// temporaries (".tmp").
std::vector<ItemInfo> parse_list(std::string_view reply);
// An entry of a listing asked for with modification times.
struct TimedEntry {
    ItemInfo info;
    // Microseconds since the epoch; none when the entry has no "ModTime",
    // an empty one, or one at or before the epoch (rclone's zero time, for a
    // remote that does not know it).
    std::optional<int64_t> mtime_us;
};
// An operations/list reply asked for with modification times: every entry,
// the temporaries too, in name order.
std::vector<TimedEntry> parse_timed_list(std::string_view reply);
// The port of the daemon's start-up line ("... Serving remote control on
// http://127.0.0.1:PORT/"), when this is that line.
std::optional<uint16_t> parse_listen_port(std::string_view line);

}  // namespace rclone_reply

// The rclone file-system text of a URL's text after "rclone:": "/" appended
// unless it ends in ":" or "/".
std::string rclone_fs_text(std::string_view remote);

class Rclone : public BackendBase {
public:
    // `fs` as rclone_fs_text gives it; `binary` the program to run.
    Rclone(std::string fs, std::string binary);
    ~Rclone() override;
    Rclone(const Rclone&) = delete;
    Rclone& operator=(const Rclone&) = delete;

    const std::string& fs() const { return fs_; }
    // Nothing beyond the contract: one kept-alive connection serves every
    // request in turn.
    BackendCapabilities capabilities() const override;

    void create() override;
    void destroy() override;
    void open() override;
    void close() override;
    bool is_open() const override;

    void mkdir(const std::string& name) override;
    void rmdir(const std::string& name) override;
    ItemInfo info(const std::string& name) override;
    std::string load(const std::string& name, std::optional<uint64_t> size = std::nullopt,
                     uint64_t offset = 0) override;
    void store(const std::string& name, std::string_view value) override;
    void delete_(const std::string& name) override;
    void move(const std::string& curr_name, const std::string& new_name) override;
    std::unique_ptr<ItemInfoSeq> list(const std::string& name) override;
    // Removes the stale temporaries (operations/deletefile) of `name` and
    // every directory below it whose name is a valid store name (stores
    // write nowhere else), judged by rclone's modification times.
    uint64_t remove_stale_temporaries(const std::string& name, double max_age,
                                      const std::function<void()>& each_directory = {}) override;
    // An open back end ends its daemon before the fork and starts a new one
    // after it.
    void before_fork() override;
    void after_fork() override;

    // The daemon's process id and port while open (for tests), else -1 / 0.
    pid_t daemon_pid() const;
    uint16_t daemon_port() const;

    // How often open() starts a daemon that ends before it serves.
    static constexpr int START_ATTEMPTS = 5;

    struct Impl;

private:
    // The sweep of one directory and those below it.
    uint64_t sweep_directory(const std::string& dir, int64_t cutoff_us, const std::function<void()>& each_directory);

    std::string fs_;
    std::string binary_;
    std::unique_ptr<Impl> impl_;
    // Closed by before_fork, to be opened again by after_fork.
    bool reopen_after_fork_ = false;
};

// An Rclone for "rclone:" followed by any text, after checking that the
// program (RCLONE_BINARY, default "rclone") works and is at least v1.57.0
// (else BackendDoesNotExist); nothing for any other URL.
std::unique_ptr<Rclone> get_rclone_backend(std::string_view url);

}  // namespace vesk::store
