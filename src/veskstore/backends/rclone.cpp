#include "veskstore/backends/rclone.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/process.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/threads.h"
#include "vesk/helpers/time.h"
#include "vesk/logger.h"
#include "veskstore/backends/curllib.h"
#include "veskstore/utils.h"

namespace vesk::store {

static auto rclone_logger = vesk::create_logger("veskstore.backends.rclone");

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* RC_USER = "vesk";
constexpr const char* NOT_WORKING = "rclone binary not found on the path or not working properly";
// How long the version probe and a daemon's start may take, and how long a
// daemon gets to end on SIGTERM before it is killed.
constexpr auto PROBE_TIMEOUT = std::chrono::seconds(30);
constexpr auto START_TIMEOUT = std::chrono::seconds(30);
constexpr auto TERM_GRACE = std::chrono::seconds(3);
constexpr int TRIES = 3;
constexpr size_t MAX_PROBE_OUTPUT = size_t{1} << 20;
constexpr size_t STDERR_TAIL = 4096;
// The reply text quoted in an error message.
constexpr size_t MAX_QUOTED_REPLY = 1000;
// A load without a size: no repository object comes near this.
constexpr size_t MAX_LOAD = size_t{2} << 30;

[[noreturn]] void malformed(std::string_view what) {
    throw BackendError("rclone sent a malformed reply: " + std::string(what));
}

Json parse_reply_object(std::string_view reply) {
    if (reply.size() > rclone_reply::MAX_JSON_REPLY) malformed("reply too large");
    Json j;
    try {
        j = parse_json(reply);
    } catch (const ValueError& e) {
        malformed(e.what());
    }
    if (!j.is_object()) malformed("not a JSON object");
    return j;
}

// An entry of a stat or list reply.
ItemInfo parse_entry(const Json& e) {
    if (!e.is_object()) malformed("an entry is not an object");
    const Json* name = e.find("Name");
    const Json* size = e.find("Size");
    const Json* is_dir = e.find("IsDir");
    if (!name || !name->as_string()) malformed("an entry has no text \"Name\"");
    if (!size || !size->as_int()) malformed("an entry has no integer \"Size\"");
    if (!is_dir || !is_dir->as_bool()) malformed("an entry has no boolean \"IsDir\"");
    int64_t n = *size->as_int();
    bool dir = *is_dir->as_bool();
    // rclone gives directories the size -1; ours have size 0.
    if (dir && n < 0) n = 0;
    if (n < 0) malformed("an entry has a negative \"Size\"");
    return ItemInfo{*name->as_string(), true, n, dir};
}

// Percent-encoding of everything but the unreserved characters (and "/"
// with keep_slash), for paths and query strings.
std::string percent_encode(std::string_view s, bool keep_slash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// 32 secure random bytes, URL-safe Base64 without padding.
std::string fresh_password() {
    std::string b = base64_encode(random_bytes(32));
    while (!b.empty() && b.back() == '=') b.pop_back();
    for (char& c : b) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return b;
}

// Where a response body goes: a string, never more than `limit` bytes.
struct Sink {
    std::string body;
    size_t limit;
    bool overflow = false;
};

size_t write_cb(char* data, size_t size, size_t nmemb, void* userp) {
    auto* s = static_cast<Sink*>(userp);
    size_t n = size * nmemb;
    if (s->body.size() + n > s->limit) {
        s->overflow = true;
        return 0;  // curl stops with a write error
    }
    s->body.append(data, n);
    return n;
}

// A "Content-Length" header lets the body be read into one allocation of the
// right size (a large object would otherwise be copied as the string grows).
size_t header_cb(char* data, size_t size, size_t nmemb, void* userp) {
    auto* s = static_cast<Sink*>(userp);
    size_t n = size * nmemb;
    static constexpr std::string_view name = "content-length:";
    if (n > name.size() && std::equal(name.begin(), name.end(), data, [](char a, char b) {
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
        size_t i = name.size(), len = 0;
        while (i < n && data[i] == ' ') ++i;
        bool digits = false;
        for (; i < n && data[i] >= '0' && data[i] <= '9' && len <= s->limit; ++i, digits = true)
            len = len * 10 + static_cast<size_t>(data[i] - '0');
        if (digits && len <= s->limit) s->body.reserve(len);
    }
    return n;
}

// The upload's content, read by curl straight from the caller's value.
struct Source {
    std::string_view data;
    size_t pos = 0;
};

size_t read_cb(char* buffer, size_t size, size_t nitems, void* arg) {
    auto* s = static_cast<Source*>(arg);
    size_t n = std::min(size * nitems, s->data.size() - s->pos);
    std::copy_n(s->data.data() + s->pos, n, buffer);
    s->pos += n;
    return n;
}

int seek_cb(void* arg, curl_off_t offset, int origin) {
    auto* s = static_cast<Source*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > s->data.size()) return CURL_SEEKFUNC_FAIL;
    s->pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

std::string quoted_reply(std::string_view body) {
    std::string_view b = body.substr(0, MAX_QUOTED_REPLY);
    while (!b.empty() && (b.back() == '\n' || b.back() == '\r' || b.back() == ' ')) b.remove_suffix(1);
    return remove_surrogates(b);
}

// One bounded wait for fd (100 ms) and one read: the number of bytes read,
// 0 when nothing came in time, READ_EOF at end of file, READ_FAILED on an
// error.
constexpr ssize_t READ_EOF = -1, READ_FAILED = -2;
ssize_t read_some(int fd, char* buf, size_t cap) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return READ_FAILED;
    if (r <= 0) return 0;
    ssize_t n = ::read(fd, buf, cap);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n < 0) return READ_FAILED;
    return n > 0 ? n : READ_EOF;
}

// Reads from fd into out (at most `limit` bytes in all) until end of file or
// the deadline: true at end of file.
bool read_until_eof(int fd, std::string& out, size_t limit, Clock::time_point deadline) {
    char buf[4096];
    while (Clock::now() < deadline) {
        ssize_t n = read_some(fd, buf, sizeof buf);
        if (n == 0) continue;
        if (n < 0) return n == READ_EOF;
        if (out.size() + static_cast<size_t>(n) > limit) return false;
        out.append(buf, static_cast<size_t>(n));
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- replies

namespace rclone_reply {

Version parse_version(std::string_view reply) {
    Json j = parse_reply_object(reply);
    const Json* dec = j.find("decomposed");
    const Json* ver = j.find("version");
    if (!dec || !dec->as_array()) malformed("no \"decomposed\" list");
    if (!ver || !ver->as_string()) malformed("no \"version\" text");
    Version v;
    v.text = *ver->as_string();
    if (dec->as_array()->size() > 16) malformed("\"decomposed\" too long");
    for (const Json& e : *dec->as_array()) {
        if (!e.as_int()) malformed("\"decomposed\" holds a value that is not an integer");
        v.decomposed.push_back(*e.as_int());
    }
    return v;
}

ItemInfo parse_stat(std::string_view reply, std::string_view name) {
    Json j = parse_reply_object(reply);
    const Json* item = j.find("item");
    if (!item || item->is_null()) return ItemInfo{last_component(name), false, 0, false};
    return parse_entry(*item);
}

namespace {

const Json::Array& list_entries(const Json& reply) {
    const Json* list = reply.find("list");
    if (!list || !list->as_array()) malformed("no \"list\" array");
    return *list->as_array();
}

}  // namespace

std::vector<ItemInfo> parse_list(std::string_view reply) {
    Json j = parse_reply_object(reply);
    const Json::Array& entries = list_entries(j);
    std::vector<ItemInfo> out;
    out.reserve(entries.size());
    for (const Json& e : entries) {
        ItemInfo info = parse_entry(e);
        if (info.name.ends_with(TMP_SUFFIX)) continue;
        out.push_back(std::move(info));
    }
    std::sort(out.begin(), out.end(), [](const ItemInfo& a, const ItemInfo& b) { return a.name < b.name; });
    return out;
}

std::vector<TimedEntry> parse_timed_list(std::string_view reply) {
    Json j = parse_reply_object(reply);
    const Json::Array& entries = list_entries(j);
    std::vector<TimedEntry> out;
    out.reserve(entries.size());
    for (const Json& e : entries) {
        TimedEntry t{parse_entry(e), std::nullopt};
        if (const Json* mtime = e.find("ModTime")) {
            if (!mtime->as_string()) malformed("an entry has a \"ModTime\" that is not text");
            // rclone sends "" for a time it was asked not to read.
            if (!mtime->as_string()->empty()) {
                int64_t us;
                try {
                    us = parse_timestamp(*mtime->as_string()).us();
                } catch (const ValueError&) {
                    malformed("an entry has a \"ModTime\" that is no time");
                }
                if (us > 0) t.mtime_us = us;
            }
        }
        out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(),
              [](const TimedEntry& a, const TimedEntry& b) { return a.info.name < b.info.name; });
    return out;
}

std::optional<uint16_t> parse_listen_port(std::string_view line) {
    static constexpr std::string_view marker = "Serving remote control on http://127.0.0.1:";
    size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + marker.size());
    uint32_t port = 0;
    size_t i = 0;
    for (; i < rest.size() && i < 6 && rest[i] >= '0' && rest[i] <= '9'; ++i) port = port * 10 + (rest[i] - '0');
    if (i == 0 || i >= rest.size() || rest[i] != '/' || port == 0 || port > 65535) return std::nullopt;
    return static_cast<uint16_t>(port);
}

}  // namespace rclone_reply

std::string rclone_fs_text(std::string_view remote) {
    std::string fs(remote);
    if (!fs.ends_with(':') && !fs.ends_with('/')) fs += '/';
    return fs;
}

// ---------------------------------------------------------------- the daemon and the HTTP client

struct Rclone::Impl {
    std::string binary;
    std::string password;

    // The daemon, owned by the keeper thread; the rest is shared with it.
    std::thread keeper;
    mutable std::mutex mu;
    std::condition_variable cv;
    enum class State { None, Starting, Up, Failed } state = State::None;
    bool stop = false;
    pid_t pid = -1;
    uint16_t port = 0;
    std::string stderr_tail;  // the end of the daemon's standard error
    std::string failure;      // why a start failed

    // The HTTP client: one handle, so that its connection is kept alive.
    std::mutex http_mu;
    CURL* curl = nullptr;
    std::string base_url;

    ~Impl() {
        if (curl) curl_lib().easy_cleanup(curl);
    }

    void append_tail(std::string_view s) {
        stderr_tail.append(s);
        if (stderr_tail.size() > STDERR_TAIL) stderr_tail.erase(0, stderr_tail.size() - STDERR_TAIL);
    }

    // The keeper thread: starts the daemon, learns its port from its
    // start-up line, drains its standard error while it serves, and ends it
    // when asked. The daemon is tied to this thread (parent_death_signal).
    void keep() {
        ChildProcess child;
        try {
            ChildOptions opts;
            opts.stdin_stream = ChildStdio::null();
            opts.stdout_stream = ChildStdio::null();
            opts.stderr_stream = ChildStdio::pipe();
            Environment env = prepare_subprocess_env(true);
            env["RCLONE_RC_PASS"] = password;
            opts.env = std::move(env);
            opts.parent_death_signal = SIGKILL;
            child = ChildProcess::spawn({binary, "rcd", "--rc-user", RC_USER, "--rc-addr", "127.0.0.1:0", "--rc-serve",
                                         "--use-server-modtime"},
                                        opts);
        } catch (const std::exception& e) {
            std::lock_guard g(mu);
            state = State::Failed;
            failure = std::string("cannot start rclone: ") + e.what();
            cv.notify_all();
            return;
        }
        int fd = child.stderr_fd();
        std::string line;
        bool eof = false;
        auto deadline = Clock::now() + START_TIMEOUT;
        char buf[4096];
        // Until the port is known, the process has ended or the start took too long.
        while (true) {
            {
                std::lock_guard g(mu);
                if (state == State::Up || stop) break;
            }
            if (Clock::now() >= deadline) {
                std::lock_guard g(mu);
                failure = "rclone did not start serving within " + std::to_string(START_TIMEOUT.count()) + " seconds";
                break;
            }
            ssize_t n = read_some(fd, buf, sizeof buf);
            if (n == 0) continue;
            if (n < 0) {
                eof = true;
                break;
            }
            std::lock_guard g(mu);
            append_tail(std::string_view(buf, static_cast<size_t>(n)));
            line.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = line.find('\n')) != std::string::npos) {
                if (auto got = rclone_reply::parse_listen_port(std::string_view(line).substr(0, nl))) {
                    port = *got;
                    pid = child.pid();
                    state = State::Up;
                    cv.notify_all();
                }
                line.erase(0, nl + 1);
            }
            if (line.size() > STDERR_TAIL) line.erase(0, line.size() - STDERR_TAIL);
        }
        bool up;
        {
            std::lock_guard g(mu);
            up = state == State::Up;
        }
        // Serving: drain standard error (else rclone blocks once the pipe is
        // full) until asked to stop.
        while (up && !eof) {
            {
                std::lock_guard g(mu);
                if (stop) break;
            }
            ssize_t n = read_some(fd, buf, sizeof buf);
            if (n == 0) continue;
            if (n < 0) {
                eof = true;
                break;
            }
            std::lock_guard g(mu);
            append_tail(std::string_view(buf, static_cast<size_t>(n)));
        }
        // The end: SIGTERM, then SIGKILL after the grace time; always reaped.
        if (!child.poll()) {
            child.send_signal(SIGTERM);
            auto kill_at = Clock::now() + TERM_GRACE;
            while (!child.poll() && Clock::now() < kill_at) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!child.poll()) child.kill();
        }
        int rc = child.wait_uninterruptible();
        std::unique_lock g(mu);
        if (!up) {
            if (failure.empty()) failure = "rclone ended with exit code " + std::to_string(rc) + " before serving";
            state = State::Failed;
            cv.notify_all();
        }
        // Once up, stay so until close() joins: the owner decides.
        cv.wait(g, [&] { return stop; });
    }

    // Starts one daemon and waits until it serves or has failed: true when up.
    bool start_once() {
        {
            std::lock_guard g(mu);
            state = State::Starting;
            stop = false;
            pid = -1;
            port = 0;
            failure.clear();
            stderr_tail.clear();
        }
        {
            // Every daemon gets a password of its own.
            std::lock_guard g(http_mu);
            password = fresh_password();
        }
        keeper = spawn_thread([this] { keep(); });
        std::unique_lock g(mu);
        // The keeper bounds the start itself; this bound is a second guard.
        cv.wait_for(g, START_TIMEOUT + TERM_GRACE + std::chrono::seconds(5),
                    [&] { return state == State::Up || state == State::Failed; });
        return state == State::Up;
    }

    void stop_daemon() noexcept {
        {
            std::lock_guard g(mu);
            stop = true;
            cv.notify_all();
        }
        if (keeper.joinable()) keeper.join();
        std::lock_guard g(mu);
        state = State::None;
        pid = -1;
        port = 0;
    }

    bool is_open() const {
        std::lock_guard g(mu);
        return state == State::Up;
    }

    struct Response {
        long status = 0;
        std::string body;
    };

    enum class Method { Get, PostJson, Upload };

    // One HTTP exchange with the daemon; tries > 1 retries status 500.
    Response request(Method method, const std::string& path, int tries, std::string_view json_body = {},
                     const std::string* range = nullptr, std::string_view upload_name = {},
                     std::string_view upload = {}, size_t limit = rclone_reply::MAX_JSON_REPLY) {
        if (!is_open()) throw BackendMustBeOpen("rclone back end is not open");
        std::lock_guard g(http_mu);
        if (!curl) curl = curl_lib().easy_init();
        if (!curl) throw BackendError("rclone: cannot make an HTTP client");
        const std::string url = base_url + path;
        for (int attempt = 1;; ++attempt) {
            // reset keeps the connection cache: the next request reuses it.
            curl_lib().easy_reset(curl);
            Sink sink{{}, limit};
            char errbuf[CURL_ERROR_SIZE] = {};
            curl_lib().easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
            curl_lib().easy_setopt(curl, CURLOPT_NOPROXY, "*");
            curl_lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_lib().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
            // A daemon that stops answering must not hang us forever.
            curl_lib().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_lib().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 300L);
            curl_lib().easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_lib().easy_setopt(curl, CURLOPT_USERNAME, RC_USER);
            curl_lib().easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
            curl_lib().easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
            curl_lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
            curl_lib().easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
            curl_lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
            curl_lib().easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
            curl_slist* headers = nullptr;
            curl_mime* mime = nullptr;
            Source source{upload};
            // No "Expect: 100-continue" round trip before an upload.
            headers = curl_lib().slist_append(headers, "Expect:");
            if (method == Method::PostJson) {
                headers = curl_lib().slist_append(headers, "Content-Type: application/json");
                curl_lib().easy_setopt(curl, CURLOPT_POSTFIELDS, json_body.data());
                curl_lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
            } else if (method == Method::Upload) {
                mime = curl_lib().mime_init(curl);
                curl_mimepart* part = curl_lib().mime_addpart(mime);
                curl_lib().mime_name(part, "file");
                std::string fname(upload_name);
                curl_lib().mime_filename(part, fname.c_str());
                curl_lib().mime_type(part, "application/octet-stream");
                curl_lib().mime_data_cb(part, static_cast<curl_off_t>(upload.size()), read_cb, seek_cb, nullptr, &source);
                curl_lib().easy_setopt(curl, CURLOPT_MIMEPOST, mime);
            } else {
                std::string range_header;
                if (range) {
                    range_header = "Range: " + *range;
                    headers = curl_lib().slist_append(headers, range_header.c_str());
                }
            }
            curl_lib().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            CURLcode rc = curl_lib().easy_perform(curl);
            long status = 0;
            curl_lib().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_lib().slist_free_all(headers);
            if (mime) curl_lib().mime_free(mime);
            if (rc != CURLE_OK) {
                if (sink.overflow) throw BackendError("rclone sent a reply larger than expected");
                std::string text = errbuf[0] ? std::string(errbuf) : curl_lib().easy_strerror(rc);
                throw BackendError("rclone: " + text);
            }
            if (status == 200 || status == 206) return Response{status, std::move(sink.body)};
            if (method == Method::Get && status == 416) return Response{status, {}};  // a range past the end
            if (status == 404)
                throw ObjectNotFound("Not Found: error 404: " + quoted_reply(sink.body));
            std::string message =
                "rclone rc command failed: error " + std::to_string(status) + ": " + quoted_reply(sink.body);
            if (status == 500 && attempt < tries) {
                rclone_logger.debug("rclone: %s (try %d of %d)", message, attempt, tries);
                continue;
            }
            throw BackendError(message);
        }
    }

    Json rpc(const std::string& command, const Json& input) {
        Response r = request(Method::PostJson, command, 1, input.dump());
        return parse_reply_object(r.body);
    }
};

// ---------------------------------------------------------------- the back end

Rclone::Rclone(std::string fs, std::string binary)
    : fs_(std::move(fs)), binary_(std::move(binary)), impl_(std::make_unique<Impl>()) {
    impl_->binary = binary_;
}

Rclone::~Rclone() {
    impl_->stop_daemon();
}

BackendCapabilities Rclone::capabilities() const {
    return {};
}

bool Rclone::is_open() const {
    return impl_->is_open();
}

pid_t Rclone::daemon_pid() const {
    std::lock_guard g(impl_->mu);
    return impl_->state == Impl::State::Up ? impl_->pid : -1;
}

uint16_t Rclone::daemon_port() const {
    std::lock_guard g(impl_->mu);
    return impl_->state == Impl::State::Up ? impl_->port : 0;
}

void Rclone::open() {
    if (is_open()) throw BackendMustNotBeOpen("rclone back end is already open");
    std::string last_failure, last_tail;
    for (int attempt = 1; attempt <= START_ATTEMPTS; ++attempt) {
        if (impl_->start_once()) {
            uint16_t port = daemon_port();
            {
                std::lock_guard g(impl_->http_mu);
                impl_->base_url = "http://127.0.0.1:" + std::to_string(port) + "/";
            }
            rclone_logger.debug("rclone: daemon %d serves on 127.0.0.1:%d", static_cast<int>(impl_->pid),
                         static_cast<int>(port));
            try {
                impl_->rpc("rc/noop", Json::obj({{"value", "noop"}}));
            } catch (...) {
                impl_->stop_daemon();
                throw;
            }
            return;
        }
        {
            std::lock_guard g(impl_->mu);
            last_failure = impl_->failure;
            last_tail = impl_->stderr_tail;
        }
        impl_->stop_daemon();
        rclone_logger.debug("rclone: start %d of %d failed: %s", attempt, START_ATTEMPTS, last_failure);
    }
    while (!last_tail.empty() && (last_tail.back() == '\n' || last_tail.back() == ' ')) last_tail.pop_back();
    size_t cut = last_tail.size() > 1000 ? last_tail.size() - 1000 : 0;
    std::string tail = remove_surrogates(std::string_view(last_tail).substr(cut));
    throw BackendError("rclone rcd did not start (" + std::to_string(START_ATTEMPTS) + " attempts): " + last_failure +
                       (tail.empty() ? std::string() : ": " + tail));
}

void Rclone::close() {
    if (!is_open()) throw BackendMustBeOpen("rclone back end is not open");
    impl_->stop_daemon();
    std::lock_guard g(impl_->http_mu);
    impl_->base_url.clear();
    // Its kept-alive connection led to the daemon that has ended.
    if (impl_->curl) {
        curl_lib().easy_cleanup(impl_->curl);
        impl_->curl = nullptr;
    }
}

void Rclone::before_fork() {
    if (!is_open()) return;
    close();
    reopen_after_fork_ = true;
}

void Rclone::after_fork() {
    if (!reopen_after_fork_) return;
    reopen_after_fork_ = false;
    open();
}

namespace {

// Closes an open back end when the scope is left.
struct Closer {
    Rclone& be;
    ~Closer() {
        if (be.is_open()) be.close();
    }
};

}  // namespace

void Rclone::create() {
    if (is_open()) throw BackendMustNotBeOpen("rclone back end is open");
    open();
    Closer closer{*this};
    bool empty = true;
    try {
        auto seq = list("");
        empty = !seq->next().has_value();
    } catch (const ObjectNotFound&) {
    }
    if (!empty) throw BackendAlreadyExists("rclone storage base path exists and isn't empty: " + fs_);
    mkdir("");
}

void Rclone::destroy() {
    if (is_open()) throw BackendMustNotBeOpen("rclone back end is open");
    open();
    Closer closer{*this};
    if (!info("").exists) throw BackendDoesNotExist("rclone storage base path does not exist: " + fs_);
    impl_->rpc("operations/purge", Json::obj({{"fs", fs_}, {"remote", ""}}));
}

void Rclone::mkdir(const std::string& name) {
    validate_name(name);
    impl_->rpc("operations/mkdir", Json::obj({{"fs", fs_}, {"remote", name}}));
}

void Rclone::rmdir(const std::string& name) {
    validate_name(name);
    impl_->rpc("operations/rmdir", Json::obj({{"fs", fs_}, {"remote", name}}));
}

namespace {

Json list_opts() {
    return Json::obj({{"recurse", false}, {"noModTime", true}, {"noMimeType", true}});
}

}  // namespace

ItemInfo Rclone::info(const std::string& name) {
    validate_name(name);
    Impl::Response r;
    try {
        r = impl_->request(Impl::Method::PostJson, "operations/stat", 1,
                           Json::obj({{"fs", fs_}, {"remote", name}, {"opt", list_opts()}}).dump());
    } catch (const ObjectNotFound&) {
        return ItemInfo{last_component(name), false, 0, false};
    }
    return rclone_reply::parse_stat(r.body, name);
}

std::string Rclone::load(const std::string& name, std::optional<uint64_t> size, uint64_t offset) {
    validate_name(name);
    if (!is_open()) throw BackendMustBeOpen("rclone back end is not open");
    if (size && *size == 0) return {};
    std::string range;
    size_t limit = MAX_LOAD;
    if (size) {
        if (*size > MAX_LOAD || offset > UINT64_MAX - *size) throw BackendError("rclone: load size too large");
        range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + *size - 1);
        limit = static_cast<size_t>(*size);
    } else if (offset > 0) {
        range = "bytes=" + std::to_string(offset) + "-";
    }
    const std::string path = "[" + percent_encode(fs_, true) + "]/" + percent_encode(name, true);
    Impl::Response r = impl_->request(Impl::Method::Get, path, TRIES, {}, range.empty() ? nullptr : &range, {}, {},
                                      limit);
    // A server that ignored the range sent the whole object (bounded above
    // only when a size was asked for).
    if (r.status == 200 && !range.empty()) {
        if (offset >= r.body.size()) return {};
        r.body.erase(0, static_cast<size_t>(offset));
        if (size && r.body.size() > *size) r.body.resize(static_cast<size_t>(*size));
    }
    return std::move(r.body);
}

void Rclone::store(const std::string& name, std::string_view value) {
    validate_name(name);
    const std::string dir = parent_of(name);
    // rclone writes an upload in place under the name it is given, so a
    // daemon or remote that dies midway would leave a prefix of the value
    // under the item's name, which a listing takes for a whole item. The
    // value goes to a temporary in the same directory (named like the file
    // back end's, so that nothing lists it) and is moved into place whole.
    const std::string tmp_leaf = last_component(name) + "-" + random_letters(8) + std::string(TMP_SUFFIX);
    const std::string tmp = dir.empty() ? tmp_leaf : dir + "/" + tmp_leaf;
    const std::string path = "operations/uploadfile?fs=" + percent_encode(fs_, false) +
                             "&remote=" + percent_encode(dir, false);
    try {
        Impl::Response r = impl_->request(Impl::Method::Upload, path, TRIES, {}, nullptr, tmp_leaf, value);
        (void)parse_reply_object(r.body);
        const Json move = Json::obj({{"srcFs", fs_}, {"srcRemote", tmp}, {"dstFs", fs_}, {"dstRemote", name}});
        r = impl_->request(Impl::Method::PostJson, "operations/movefile", TRIES, move.dump());
        (void)parse_reply_object(r.body);
    } catch (const std::exception& e) {
        try {
            impl_->rpc("operations/deletefile", Json::obj({{"fs", fs_}, {"remote", tmp}}));
        } catch (const std::exception&) {
            // Gone already, or the daemon is: never listed either way.
        }
        // The temporary, not the item, was missing: that is no missing item.
        if (dynamic_cast<const ObjectNotFound*>(&e))
            throw BackendError("rclone: the upload of " + name + " vanished before it was moved into place: " +
                               e.what());
        throw;
    }
}

void Rclone::delete_(const std::string& name) {
    validate_name(name);
    impl_->rpc("operations/deletefile", Json::obj({{"fs", fs_}, {"remote", name}}));
}

void Rclone::move(const std::string& curr_name, const std::string& new_name) {
    validate_name(curr_name);
    validate_name(new_name);
    impl_->rpc("operations/movefile",
               Json::obj({{"srcFs", fs_}, {"srcRemote", curr_name}, {"dstFs", fs_}, {"dstRemote", new_name}}));
}

std::unique_ptr<ItemInfoSeq> Rclone::list(const std::string& name) {
    validate_name(name);
    Impl::Response r = impl_->request(Impl::Method::PostJson, "operations/list", 1,
                                      Json::obj({{"fs", fs_}, {"remote", name}, {"opt", list_opts()}}).dump());
    return std::make_unique<VectorItemInfoSeq>(rclone_reply::parse_list(r.body));
}

namespace {

Json rclone_timed_list_opts() {
    return Json::obj({{"recurse", false}, {"noMimeType", true}});
}

}  // namespace

uint64_t Rclone::remove_stale_temporaries(const std::string& name, double max_age,
                                          const std::function<void()>& each_directory) {
    validate_name(name);
    if (!is_open()) throw BackendMustBeOpen("rclone back end is not open");
    // The remote's times are compared with the real clock, also where a test
    // set the program's.
    const int64_t cutoff_us = real_clock().wall_ns() / 1000 - static_cast<int64_t>(max_age * 1e6);
    return sweep_directory(name, cutoff_us, each_directory);
}

uint64_t Rclone::sweep_directory(const std::string& dir, int64_t cutoff_us,
                                 const std::function<void()>& each_directory) {
    if (each_directory) each_directory();
    std::vector<rclone_reply::TimedEntry> entries;
    try {
        Impl::Response r =
            impl_->request(Impl::Method::PostJson, "operations/list", 1,
                           Json::obj({{"fs", fs_}, {"remote", dir}, {"opt", rclone_timed_list_opts()}}).dump());
        entries = rclone_reply::parse_timed_list(r.body);
    } catch (const ObjectNotFound&) {
        return 0;  // missing, or removed meanwhile
    }
    uint64_t removed = 0;
    for (const auto& [info, mtime_us] : entries) {
        const std::string& n = info.name;
        if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) continue;
        const std::string sub = dir.empty() ? n : dir + "/" + n;
        if (is_store_temporary(n)) {
            // Without a time it cannot be shown to be old.
            if (info.directory || !mtime_us || *mtime_us >= cutoff_us) continue;
            try {
                impl_->rpc("operations/deletefile", Json::obj({{"fs", fs_}, {"remote", sub}}));
                ++removed;
            } catch (const ObjectNotFound&) {
                // Moved into place or removed meanwhile.
            }
        } else if (info.directory) {
            // Stores write below valid names only; this also bounds the
            // depth of the walk.
            try {
                validate_name(sub);
            } catch (const InvalidName&) {
                continue;
            }
            removed += sweep_directory(sub, cutoff_us, each_directory);
        }
    }
    return removed;
}

// ---------------------------------------------------------------- from a URL

namespace {

// Runs `binary rc --loopback core/version` and checks the version it reports.
void check_rclone(const std::string& binary) {
    std::string out;
    int rc = -1;
    try {
        ChildOptions opts;
        opts.stdin_stream = ChildStdio::null();
        opts.stdout_stream = ChildStdio::pipe();
        opts.stderr_stream = ChildStdio::null();
        ChildProcess child = ChildProcess::spawn({binary, "rc", "--loopback", "core/version"}, opts);
        bool eof = read_until_eof(child.stdout_fd(), out, MAX_PROBE_OUTPUT, Clock::now() + PROBE_TIMEOUT);
        if (!eof) child.kill();
        rc = child.wait_uninterruptible();
        if (!eof) rc = -1;
    } catch (const OSError&) {
        throw BackendDoesNotExist(NOT_WORKING);
    }
    if (rc != 0) throw BackendDoesNotExist(NOT_WORKING);
    rclone_reply::Version v;
    try {
        v = rclone_reply::parse_version(out);
    } catch (const BackendError&) {
        throw BackendDoesNotExist(NOT_WORKING);
    }
    static const std::vector<int64_t> minimum{1, 57, 0};
    if (std::lexicographical_compare(v.decomposed.begin(), v.decomposed.end(), minimum.begin(), minimum.end()))
        throw BackendDoesNotExist("rclone version must be at least v1.57.0 - found " + v.text);
}

}  // namespace

std::unique_ptr<Rclone> get_rclone_backend(std::string_view url) {
    static constexpr std::string_view prefix = "rclone:";
    if (!url.starts_with(prefix)) return nullptr;
    const char* env = std::getenv("RCLONE_BINARY");
    std::string binary = env && *env ? env : "rclone";
    std::string fs = rclone_fs_text(url.substr(prefix.size()));
    // rclone's object serving takes the remote up to the first "]" of the
    // path: items below such a path could be stored but never loaded.
    if (fs.find(']') != std::string::npos)
        throw BackendError("rclone cannot serve objects below a path that contains \"]\": " + fs);
    check_rclone(binary);
    return std::make_unique<Rclone>(std::move(fs), binary);
}

}  // namespace vesk::store
