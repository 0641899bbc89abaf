#include "vesk/helpers/chunkstream.h"
#include "vesk/helpers/separated.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/helpers/sysinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "vesk/item.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace vesk {
namespace {

// A chunk sequence over fixed texts.
class TextChunks : public ChunkIterator {
public:
    explicit TextChunks(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    std::optional<std::span<const uint8_t>> next() override {
        if (i_ >= chunks_.size()) return std::nullopt;
        const std::string& c = chunks_[i_++];
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    }

private:
    std::vector<std::string> chunks_;
    size_t i_ = 0;
};

std::string text(std::span<const uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

TEST(ChunkIteratorFileWrapper, ReadsAcrossChunksAndReportsEveryPiece) {
    std::vector<std::string> pieces;
    ChunkIteratorFileWrapper f(std::make_unique<TextChunks>(std::vector<std::string>{"abc", "defgh"}),
                               [&](std::span<const uint8_t> p) { pieces.push_back(text(p)); });
    EXPECT_EQ(f.read(0), "");
    EXPECT_TRUE(pieces.empty()) << "read(0) reads nothing";
    EXPECT_EQ(f.read(10), "abcdefgh");
    EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "defgh", ""}));
    EXPECT_TRUE(f.exhausted());
    EXPECT_EQ(f.read(10), "");
    EXPECT_EQ(pieces.size(), 3u) << "nothing more once the end was reached";
}

TEST(ChunkIteratorFileWrapper, ReadsOfAnySizeGiveTheSameBytes) {
    const std::vector<std::string> chunks = {"", "a", "bcdef", "", "ghij", "k"};
    for (size_t n : {1, 2, 3, 5, 11, 100}) {
        ChunkIteratorFileWrapper f(std::make_unique<TextChunks>(chunks));
        std::string all, part;
        while (!(part = f.read(n)).empty()) {
            if (!f.exhausted()) {
                EXPECT_EQ(part.size(), n) << "short read before the end";
            }
            all += part;
        }
        EXPECT_EQ(all, "abcdefghijk") << "read size " << n;
    }
}

std::vector<std::string> split_all(const std::string& input, const std::string& sep, size_t read_size) {
    size_t pos = 0;
    SeparatedReader r(
        [&](char* buf, size_t n) {
            size_t take = std::min(n, input.size() - pos);
            std::copy_n(input.data() + pos, take, buf);
            pos += take;
            return take;
        },
        sep, read_size);
    std::vector<std::string> parts;
    while (auto p = r.next()) parts.push_back(*p);
    return parts;
}

TEST(IterSeparated, PartsBetweenSeparators) {
    struct Case {
        std::string input, sep;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"a\n\nb\n", "\n", {"a", "", "b"}},
        {"a\nb", "\n", {"a", "b"}},
        {"", "\n", {}},
        {"\n", "\n", {""}},
        {" a \n", "\n", {" a "}},
        {std::string("x\0y\0", 4), std::string("\0", 1), {"x", "y"}},
        {"one::two::::three", "::", {"one", "two", "", "three"}},
        {"a:::b", "::", {"a", ":b"}},
    };
    for (const auto& c : cases)
        for (size_t read_size : {1, 2, 3, 4096})
            EXPECT_EQ(split_all(c.input, c.sep, read_size), c.parts) << "read size " << read_size;
}

TEST(IterSeparated, ReadsFromADescriptor) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string data = "/etc\n/home/a b\n/tmp";
    ASSERT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(p[1]);
    auto r = iter_separated(p[0]);
    std::vector<std::string> parts;
    while (auto part = r.next()) parts.push_back(*part);
    ::close(p[0]);
    EXPECT_EQ(parts, (std::vector<std::string>{"/etc", "/home/a b", "/tmp"}));
    EXPECT_THROW(SeparatedReader([](char*, size_t) { return size_t{0}; }, ""), std::invalid_argument);
}

TEST(RedactUrlSecrets, HidesTheAccessKeySecret) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"s3:AKID:SECRET@https://host:9000/bucket/repo", "s3:AKID:REDACTED@https://host:9000/bucket/repo"},
        {"b2:key:se/cr+et@https://h/b/p", "b2:key:REDACTED@https://h/b/p"},
        {"--repo=s3:id:pw@/bucket/path", "--repo=s3:id:REDACTED@/bucket/path"},
        {"vesk serve --repo s3:id:pw@https://h/b/p --info", "vesk serve --repo s3:id:REDACTED@https://h/b/p --info"},
        {"s3:profile@https://host/bucket/repo", "s3:profile@https://host/bucket/repo"},
        {"sftp://user:pw@host/repo", "sftp://user:REDACTED@host/repo"},
        {"/srv/s3:id:pw@x", "/srv/s3:id:pw@x"},
        {"ssh://user@host/repo", "ssh://user@host/repo"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url_secrets(c.in), c.out);
}

TEST(Sysinfo, BlockLinesAndTheSwitchThatHidesIt) {
    unsetenv("VESK_SHOW_SYSINFO");
    setenv("SSH_ORIGINAL_COMMAND", "vesk serve --repo s3:k:hidden@https://h/b/r", 1);
    std::string info = sysinfo();
    unsetenv("SSH_ORIGINAL_COMMAND");
    EXPECT_EQ(info.rfind("Platform: Linux ", 0), 0u) << info;
    EXPECT_NE(info.find("\nLinux: Unknown Linux  \n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nVesk: 2.0.0b20  "), std::string::npos) << info;
    EXPECT_NE(info.find(" msgpack: "), std::string::npos);
    EXPECT_NE(info.find("\nPID: " + std::to_string(getpid()) + "  CWD: "), std::string::npos) << info;
    EXPECT_NE(info.find("\nargv: ['"), std::string::npos) << info;
    EXPECT_NE(info.find("SSH_ORIGINAL_COMMAND: 'vesk serve --repo s3:k:REDACTED@https://h/b/r'\n"),
              std::string::npos)
        << info;
    EXPECT_EQ(info.find("hidden"), std::string::npos);
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info.substr(info.size() - 2), "\n\n") << "ends with an empty line";
    for (const char* off : {"no", "NO", "No"}) {
        setenv("VESK_SHOW_SYSINFO", off, 1);
        EXPECT_EQ(sysinfo(), "");
    }
    setenv("VESK_SHOW_SYSINFO", "yes", 1);
    EXPECT_NE(sysinfo(), "");
    unsetenv("VESK_SHOW_SYSINFO");
}

TEST(LogMulti, OneRecordPerLine) {
    testsupport::LogCapture logs;
    log_multi({"first\nsecond", "100% third"}, loglevel::WARNING);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"first", "second", "100% third"}));
}

// A pipe for one wrapper test.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) std::abort();
        r = p[0];
        w = p[1];
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    std::string drain() {
        int flags = fcntl(r, F_GETFL);
        fcntl(r, F_SETFL, flags | O_NONBLOCK);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        fcntl(r, F_SETFL, flags);
        return out;
    }
};

TEST(ErrorIgnoringTextIOWrapper, LineBufferedAndUndecodableBytesReplaced) {
    Pipe p;
    {
        ErrorIgnoringTextIOWrapper w(p.w);
        EXPECT_EQ(w.write("abc"), 3u);
        EXPECT_EQ(p.drain(), "") << "held until the line ends";
        EXPECT_EQ(w.write("def\n"), 4u);
        EXPECT_EQ(p.drain(), "abcdef\n");
        EXPECT_EQ(w.write("caf\xc3\xa9 \xff\xfe!\n"), 10u);
        EXPECT_EQ(p.drain(), "caf\xc3\xa9 ?" "?!\n");
        w.write_bytes("\xff\n");
        EXPECT_EQ(p.drain(), "\xff\n");
        w.write("tail");
    }
    EXPECT_EQ(p.drain(), "tail") << "flushed when the wrapper goes";
}

TEST(ErrorIgnoringTextIOWrapper, VanishedReaderIsSilent) {
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);  // as the program runs
    Pipe p;
    ::close(p.r);
    p.r = -1;
    ErrorIgnoringTextIOWrapper w(p.w);
    EXPECT_EQ(w.write("hello\n"), 6u);
    EXPECT_TRUE(w.closed());
    EXPECT_EQ(w.write("more text\n"), 10u);
    EXPECT_EQ(w.read(10), "");
    // the descriptor number stays taken (by the null device), so no file
    // opened later can receive what other code writes there
    EXPECT_NE(fcntl(p.w, F_GETFD), -1);
    sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace vesk
