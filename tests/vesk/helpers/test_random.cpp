#include "vesk/helpers/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>

#include "support/outcome.h"
#include "vesk/helpers/errors.h"

namespace vesk {
namespace {

TEST(RandomBytes, GivesTheLengthAskedForAndDiffersEachTime) {
    EXPECT_EQ(random_bytes(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) seen.insert(random_bytes(32));
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.begin()->size(), 32u);
    // Larger than one call of the source may give.
    EXPECT_EQ(random_bytes((32u << 20) + 1).size(), (32u << 20) + 1);
}

// A source that behaves as the script says, one step per call: a positive
// number is a short count of bytes 0xAB, a negative one fails with that errno.
int g_script[8];
int g_step;
ssize_t scripted(void* buf, size_t n, unsigned) {
    int s = g_script[g_step++];
    if (s < 0) {
        errno = -s;
        return -1;
    }
    size_t k = std::min(n, static_cast<size_t>(s));
    std::memset(buf, 0xAB, k);
    return static_cast<ssize_t>(k);
}

TEST(RandomBytes, RetriesInterruptionsAndShortCountsAndFailsOtherwise) {
    struct Case {
        const char* what;
        std::initializer_list<int> script;
        int expected_errno;  // 0: the buffer is filled
    };
    const Case cases[] = {
        {"short counts are continued", {3, 3, 10}, 0},
        {"EINTR is retried", {-EINTR, -EINTR, 8}, 0},
        {"no system call: fails", {-ENOSYS}, ENOSYS},
        {"a failure after some bytes: fails", {4, -EFAULT}, EFAULT},
        {"a source that gives nothing: fails", {0}, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::copy(c.script.begin(), c.script.end(), g_script);
        g_step = 0;
        unsigned char buf[8] = {};
        if (c.expected_errno == 0) {
            detail::random_bytes_from(scripted, buf, sizeof buf);
            for (unsigned char b : buf) EXPECT_EQ(b, 0xAB);
        } else {
            EXPECT_TRUE(testsupport::throws<OSError>(
                [&] { detail::random_bytes_from(scripted, buf, sizeof buf); },
                [&](const OSError& e) {
                    EXPECT_EQ(e.errno_(), c.expected_errno);
                    EXPECT_EQ(e.filename(), "getrandom");
                })) << "no error";
        }
        EXPECT_EQ(g_step, static_cast<int>(c.script.size()));
    }
}

}  // namespace
}  // namespace vesk
