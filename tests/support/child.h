// A forked child process that runs a piece of a test and talks with the
// parent over two pipes, for tests of what several processes do at once
// (locks, a holder killed with SIGKILL) and of what a piece of work costs in
// memory (its peak resident set, as wait4 reports it).
//
//   Child holder([&](int up, int down) {
//       lock.acquire();
//       send(up, 'H');      // "holding"
//       receive(down);      // until told
//       return 0;           // the exit status
//   });
//   EXPECT_EQ(holder.wait_for(), "H");
//   holder.kill();          // or holder.tell('x'); EXPECT_EQ(holder.join(), 0);
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace vesk::testsupport {

class Child {
public:
    // body(to_parent, from_parent) runs in the child; its result is the exit
    // status. An exception in it is sent up as 'E' followed by its text and
    // ends the child with status 99.
    explicit Child(std::function<int(int to_parent, int from_parent)> body);
    // Kills (SIGKILL) and reaps a child that was not joined.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // One byte from the child ("E..." with the error text; "" at the end).
    std::string wait_for();
    // One line from the child (sent with send_line), without its end.
    std::string wait_line();
    void tell(char c);
    // Waits for the end: the exit status, -1 when it did not exit normally.
    int join();
    // After join(): the signal that ended the child, 0 when it exited.
    int term_signal() const { return term_signal_; }
    // The end as wait4 reports it. `guard_seconds` is a safety net, not a
    // measurement: a child still running then is killed (status -1), so a
    // test of something that must end by itself fails instead of hanging.
    struct End {
        int status = -1;
        long max_rss_kib = 0;  // the child's peak resident set
    };
    End join_measured(double guard_seconds = 300);
    // SIGKILL, then reaps it.
    void kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int from_ = -1, to_ = -1;
    bool reaped_ = false;
    int term_signal_ = 0;
};

// This process's resident set now, in KiB (a child sends its own at its
// start, to tell how far its peak grew).
long current_rss_kib();

// Whether peak resident sets measure the program's own memory: not under
// AddressSanitizer, whose allocator keeps freed blocks in quarantine and
// adds shadow memory of its own.
constexpr bool peak_memory_is_meaningful() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

// A line to a pipe.
void send_line(int fd, const std::string& line);

// One byte to a pipe, and one from it (0 at its end).
void send(int fd, char c);
char receive(int fd);

}  // namespace vesk::testsupport
