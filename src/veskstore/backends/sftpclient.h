// An SFTP version 3 client spoken over a started ssh program ("ssh ... -s
// host sftp"): requests go to its standard input, replies come from its
// standard output, and its standard error is drained all along (its last
// lines are the reason given when the connection fails).
//
//   auto c = SftpClient::connect(ssh_command(resolve_ssh_host("alias", {}, 0)));
//   c->write_file("dir/x.tmp", value, 0600);   // pipelined; every write and the close acknowledged
//   c->posix_rename("dir/x.tmp", "dir/x");
//   std::string v = c->read_file("dir/x");      // pipelined reads up to the end of file
//
// Guarantees:
// - Reads and writes are pipelined: many requests of the server's size limit
//   (limits@openssh.com, else 32 KiB) are in flight, matched by id. A short
//   DATA reply is not the end of the file: the rest is asked for again; only
//   an EOF status ends a read.
// - write_file returns only after every WRITE and the CLOSE were answered
//   OK; the first error status is thrown after the handle was closed.
// - Every reply is framed and decoded by sftpwire.h (bounded); an id nobody
//   waits for, a reply of the wrong type or a malformed one ends the
//   connection with BackendError. So do a dying ssh (at once, with its last
//   stderr lines) and a wait without any progress for `io_timeout` seconds.
//   Once ended, every call throws BackendError.
// - The ssh child is reaped on close() and when the connection ends; it is
//   killed when it does not leave within a few seconds of end of input.
//
// Not thread-safe: one caller at a time (the back end serialises).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veskstore/backends/sftpwire.h"
#include "veskstore/backends/sshconfig.h"
#include "veskstore/backend.h"

namespace vesk::store::sftp {

// An error status from the server for a request on `path`.
class StatusError : public BackendError {
public:
    StatusError(uint32_t code, std::string path, const std::string& message);
    uint32_t code() const { return code_; }
    const std::string& path() const { return path_; }

private:
    uint32_t code_;
    std::string path_;
};

struct ClientOptions {
    // Seconds for ssh to log in and the server to answer INIT.
    double connect_timeout = 60;
    // Seconds a call may wait without any byte moving either way: the
    // window of ssh's keep-alive, so a server that stops while its sshd
    // still answers ssh (a stopped sftp-server) ends the call as soon as a
    // dead connection would.
    double io_timeout = SERVER_ALIVE_WINDOW;
    // What is shown in errors ("host" or "user@host:port").
    std::string peer;
};

class SftpClient {
public:
    // Starts ssh (argv, no shell, SIGINT ignored, the usual child
    // environment) and negotiates version 3. BackendError with ssh's reason
    // when it cannot log in or the server does not speak SFTP 3.
    static std::unique_ptr<SftpClient> connect(const std::vector<std::string>& argv, const ClientOptions& options = {});
    ~SftpClient();
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;

    // Ends the session and reaps ssh; never throws.
    void close() noexcept;
    bool connected() const;

    bool has_extension(std::string_view name) const { return version_.has_extension(name); }
    size_t max_read() const { return max_read_; }
    size_t max_write() const { return max_write_; }

    // The status calls and the simple ones; error statuses are StatusError.
    Attrs stat(const std::string& path);
    Attrs lstat(const std::string& path);
    void mkdir(const std::string& path);
    void rmdir(const std::string& path);
    void remove(const std::string& path);
    // posix-rename@openssh.com: replaces the target atomically.
    void posix_rename(const std::string& from, const std::string& to);
    // The directory's entries ("." and ".." included, as the server sends them).
    std::vector<NameEntry> list_dir(const std::string& path);
    // Bytes from `offset`, at most `size` of them (to the end of file without).
    std::string read_file(const std::string& path, uint64_t offset = 0, std::optional<uint64_t> size = std::nullopt);
    // Creates or truncates the file with `mode` and writes the whole value.
    void write_file(const std::string& path, std::string_view data, uint32_t mode);

    // For tests: the ssh child's process id (-1 once reaped).
    int child_pid() const;

    struct Impl;

private:
    explicit SftpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    Version version_;
    size_t max_read_ = 32768, max_write_ = 32768;
};

}  // namespace vesk::store::sftp
