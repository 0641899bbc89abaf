// An SFTP version 3 client spoken over a started ssh program ("ssh ... -s
// host sftp"): requests go to its standard input, replies come from its
// standard output, and its standard error is drained all along (its last
// lines are the reason given when the connection fails).
//
//   auto c = SftpClient::connect(ssh_command(resolve_ssh_host("alias", {}, 0)));
//   c->write_file("dir/x.tmp", value, 0600, {.rename_to = "dir/x"});  // open, writes, close, rename
//   c->start_write("dir/y.tmp", std::move(v2), 0600, {.rename_to = "dir/y"}, on_done);  // the same, later
//   std::string v = c->read_file("dir/x");                           // open, then size and reads at once
//   c->start_read("dir/y", 0, std::nullopt, on_read);                 // the same, later
//   c->wait_until([&] { return y_is_in; });                           // moves the bytes meanwhile
//
// Guarantees:
// - Requests are pipelined and matched to their replies by id: a call sends
//   what does not depend on an answer at once (a write's data and its close
//   right behind the open's handle; a read's size query and first read
//   likewise), so a small file costs two round trips either way. Reads and
//   writes keep many requests of the server's size limit
//   (limits@openssh.com, else 32 KiB) in flight.
// - A read ends at the size the server gives for the open file (or at the
//   requested end, or an EOF status, whichever comes first); a short DATA
//   reply before that end is not the end: the rest is asked for again. The
//   handle's close is sent once the last read is answered and its reply is
//   not waited for (a read-only handle loses nothing when its close fails;
//   such a failure is logged).
// - A write renames only once every WRITE and the CLOSE were answered OK;
//   write_file returns after the rename's reply (start_write's callback
//   runs then); the first error status is the write's failure.
// - Every reply is framed and decoded by sftpwire.h (bounded); an id nobody
//   waits for, a reply of the wrong type or a malformed one ends the
//   connection with BackendError. So do a dying ssh (at once, with its last
//   stderr lines) and a wait without any progress for `io_timeout` seconds.
//   Once ended, every call throws BackendError.
// - The ssh child is reaped on close() and when the connection ends; it is
//   killed when it does not leave within a few seconds of end of input.
//
// Thread-safe: calls from several threads share the connection, their
// requests in flight side by side. Whichever caller waits moves the bytes
// for all (one at a time); the others sleep until their replies are in or
// it is their turn. close() must not run beside other calls.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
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

// The error status of the OPEN of a write: the file was not made.
class OpenError : public StatusError {
public:
    using StatusError::StatusError;
};

struct WriteOptions {
    // Directories made first, in this order and without waiting for their
    // replies, which are not looked at: the open tells whether the file's
    // directory is there.
    std::vector<std::string> make_dirs;
    // posix-rename@openssh.com over this path once every write and the
    // close were acknowledged.
    std::optional<std::string> rename_to;
    // A file that was made but not renamed (a write, the close or the
    // rename failed) is removed, without waiting for the reply.
    bool remove_on_failure = false;
};

// How a write started by start_write ended: `error` is null when it
// succeeded. The value is given back either way, for a caller that writes it
// again another way.
using WriteDone = std::function<void(std::exception_ptr error, std::string value)>;

// How a read started by start_read ended: `error` is null when it succeeded,
// and then `data` holds what was read.
using ReadDone = std::function<void(std::exception_ptr error, std::string data)>;

// How a listing started by start_list ended: `error` is null when it
// succeeded, and then `entries` holds the directory's entries.
using ListDone = std::function<void(std::exception_ptr error, std::vector<NameEntry> entries)>;

// What the calls cost, per kind of call: requests sent and round trips
// waited for (the longest chain of requests that each waited for the reply
// to the one before).
struct ClientStats {
    struct Kind {
        uint64_t calls = 0, requests = 0, round_trips = 0;
    };
    Kind reads, writes, others;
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
    // The directory's entries ("." and ".." included, as the server sends
    // them, in no particular order). The open costs a round trip, the reads
    // one for a directory whose entries come in one reply; the close is not
    // waited for.
    std::vector<NameEntry> list_dir(const std::string& path);
    // list_dir without waiting, as start_read is read_file without waiting
    // (`done` runs likewise, and its error is what list_dir would throw).
    void start_list(std::string path, ListDone done);
    // Bytes from `offset`, at most `size` of them (to the end of file without).
    std::string read_file(const std::string& path, uint64_t offset = 0, std::optional<uint64_t> size = std::nullopt);
    // Creates or truncates the file with `mode` and writes the whole value
    // (after making the options' directories; then renamed as they say).
    // The open's failure is an OpenError.
    void write_file(const std::string& path, std::string_view data, uint32_t mode, const WriteOptions& options = {});
    // The same with a value of its own, without waiting: `done` runs once
    // the write ended, on whichever thread then moves the bytes and with the
    // client's lock held, so it must not call the client. Writes started so
    // go on whenever a call waits for replies, or poll() looks for them. A
    // connection that ends ends each of them with its BackendError.
    void start_write(std::string path, std::string value, uint32_t mode, WriteOptions options, WriteDone done);
    // Waits until at most `count` started writes, with values of at most
    // `bytes` together, are still going.
    void wait_writes(size_t count = 0, size_t bytes = 0);
    // read_file without waiting: `done` runs once the read ended, on
    // whichever thread then moves the bytes and with the client's lock held,
    // so it must not call the client; its error is what read_file would
    // throw, its data `head` followed by what was read. Reads started so go
    // on whenever a call waits for replies. A connection that ends ends each
    // of them with its BackendError.
    void start_read(std::string path, uint64_t offset, std::optional<uint64_t> size, ReadDone done,
                    std::string head = {});
    // Moves the bytes until `until()` holds, looked at with the client's
    // lock held whenever a read, write or listing started without waiting ends (so
    // it must not call the client either). The limits of every call apply:
    // a connection that ends, or no byte moving for io_timeout, throws.
    void wait_until(const std::function<bool()>& until);
    // Handles the replies that are in and sends what they make due, without
    // waiting for more.
    void poll();

    ClientStats stats() const;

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
