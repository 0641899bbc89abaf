/*
 * Tests write_all against real descriptors: a slow pipe, a pipe nobody empties, a shared file and
 * several that fail. The pipe tests use a repeating SIGALRM to break into blocked writes, so
 * signal masks, the timer and the handler are process-wide state that each test sets and puts
 * back. Known byte patterns and the written count show that no byte was lost, repeated or
 * misplaced.
 */
#include "vesk/helpers/fdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/outcome.h"
#include "vesk/helpers/errors.h"

namespace vesk {
namespace {

// It does nothing, but it has to exist: an ignored signal would not interrupt a write, and the
// default action of SIGALRM would end the process.
void interrupt_write(int) {}

// SIGALRM every few milliseconds, interrupting blocked writes (no SA_RESTART).
struct Alarms {
    struct sigaction old {};
    Alarms() {
        struct sigaction sa {};
        sa.sa_handler = interrupt_write;
        sigemptyset(&sa.sa_mask);
        // The handler goes in before the timer starts, since an alarm arriving first would end the
        // process.
        sigaction(SIGALRM, &sa, &old);
        itimerval t{};
        t.it_value.tv_usec = 5000;
        t.it_interval.tv_usec = 5000;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    // The reverse order for the same reason: stop the timer, then restore the old action.
    ~Alarms() {
        itimerval t{};
        setitimer(ITIMER_REAL, &t, nullptr);
        sigaction(SIGALRM, &old, nullptr);
    }
};

// Multiplying by 7 alone would repeat every 256 bytes. The i / 251 term shifts each stretch, so
// byte 0 is 0 but byte 256 is 1, and blocks written twice or in the wrong place show up.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

// A plain int will do, because write_all calls count_signal as ordinary code; the signal handler
// proper is interrupt_write.
int g_signals = 0;
void count_signal() { ++g_signals; }

TEST(WriteAll, InterruptedAndShortWritesGoOnUntilEverythingIsWritten) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string data = pattern(4 << 20);  // far more than the pipe holds
    std::string got;
    // The reader starts with SIGALRM blocked, so that the alarms interrupt
    // the writer only.
    sigset_t alarm_only, before;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    // A new thread inherits the mask of its creator, so the block must come before the reader is
    // made and be lifted right after.
    pthread_sigmask(SIG_BLOCK, &alarm_only, &before);
    std::thread reader([&] {
        // Slow at first, so that the writer blocks and the alarms interrupt it.
        usleep(50000);
        char buf[65536];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) got.append(buf, static_cast<size_t>(n));
    });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    g_signals = 0;
    size_t written = 0;
    {
        Alarms alarms;
        write_all(p[1], data, {.on_signal = count_signal, .written = &written});
    }
    // Closing the write end gives the reader its end of file; without it the join would wait for
    // ever.
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(got == data);
    // Guards the test itself: with no interruption the checks above would pass without having
    // tried anything.
    EXPECT_GT(g_signals, 0);
}

TEST(WriteAll, ACallbackThatThrowsEndsTheWriteAndTellsHowFarItGot) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct Stop : std::exception {};
    // Nobody reads this pipe, so 1 MiB fills it, the write blocks, and the first alarm runs the
    // throwing callback.
    size_t written = 1;
    {
        Alarms alarms;
        EXPECT_THROW(write_all(p[1], pattern(1 << 20), {.on_signal = [] { throw Stop(); }, .written = &written}),
                     Stop);
    }
    // What the pipe took before the writer blocked, no more and no less.
    EXPECT_GT(written, 0u);
    // The write end is still open, so a blocking read would hang once the pipe is empty; now it
    // fails and ends the loop.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    size_t in_pipe = 0;
    char buf[65536];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) in_pipe += static_cast<size_t>(n);
    EXPECT_EQ(in_pipe, written);
    close(p[0]);
    close(p[1]);
}

TEST(WriteAll, WritesAtAnOffsetFromSeveralThreadsMakeOneFileAndLeaveTheFileOffset) {
    char name[] = "/tmp/vesk-fdio-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The file lives on without a name until the descriptor is closed, so a failed test leaves
    // nothing behind.
    unlink(name);
    const std::string data = pattern(3 << 20);
    // A marker: writes with an offset must not move the position, which is checked to be 5 again
    // at the end.
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
    // Parts in reverse order, each from a thread of its own, the last one
    // beyond the end of the file so far.
    constexpr size_t PARTS = 6;
    const size_t part = data.size() / PARTS;
    std::vector<std::thread> writers;
    for (size_t i = PARTS; i-- > 0;)
        writers.emplace_back([&, i] {
            const size_t end = i == PARTS - 1 ? data.size() : (i + 1) * part;
            write_all(fd, std::string_view(data).substr(i * part, end - i * part),
                      {.offset = static_cast<int64_t>(i * part)});
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);
    // One byte more than expected, so a file that came out too long would change the count that
    // pread returns.
    std::string back(data.size() + 1, '\0');
    EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(data.size()));
    back.resize(data.size());
    EXPECT_TRUE(back == data);
    close(fd);
}

TEST(WriteAll, EveryOtherFailureIsAnOSError) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    // Without this, writing to a pipe with no reader would kill the process by SIGPIPE before
    // EPIPE could be returned.
    sigaction(SIGPIPE, &ignore, &old);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);  // no reader: EPIPE
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct Case {
        const char* what;
        int fd;
        int expected_errno;
    };
    const Case cases[] = {
        {"reader gone", p[1], EPIPE},
        {"device full", full, ENOSPC},
        {"not open for writing", read_only, EBADF},
        {"no such descriptor", -1, EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at a value that can't be right, to show that a failed write sets the count to 0
        // and does not leave it untouched.
        size_t written = 99;
        EXPECT_TRUE(testsupport::throws<OSError>(
            [&] { write_all(c.fd, "some bytes", {.name = "the-file", .written = &written}); },
            [&](const OSError& e) {
                EXPECT_EQ(e.errno_(), c.expected_errno);
                EXPECT_EQ(e.filename(), "the-file");
            })) << "no error";
        EXPECT_EQ(written, 0u);
    }
    EXPECT_NO_THROW(write_all(-1, ""));  // nothing to write: no system call
    close(p[1]);
    if (full >= 0) close(full);
    close(read_only);
    sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace vesk
