/*
 * Keeps a store's items as objects in an S3-compatible bucket and turns store operations into
 * signed HTTP requests. A URL is parsed into an S3Url, from which an S3 object is built; the item
 * methods check the open flag and the name, then put the base path in front to get a key. The S3
 * calls go through request, which holds the mutex, signs, retries and throws S3ClientError for
 * callers to translate. Listings come from list_page, whose checks destroy and S3Listing rely on.
 * create and destroy need the back end closed, the item methods need it open.
 */
#include "veskstore/backends/s3.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "vesk/helpers/clock.h"

namespace vesk::store {

using s3::Headers;
using s3::ListPage;
using s3::Query;

// The base class is built before the members, so the message still reads the full code before
// code_ takes it over by move.
S3ClientError::S3ClientError(long status, std::string code, const std::string& operation, const std::string& message)
    : BackendError("An error occurred (" + code + ") when calling the " + operation + " operation: " + message),
      status_(status),
      code_(std::move(code)) {}

// ---------------------------------------------------------------- URL

std::optional<S3Url> parse_s3_url(std::string_view url) {
    // Holds only the scheme until a form matches. The forms with credentials work on copies of it,
    // so a failed try leaves nothing behind for the next one.
    S3Url out;
    if (url.substr(0, 3) == "s3:") {
        out.is_b2 = false;
    } else if (url.substr(0, 3) == "b2:") {
        out.is_b2 = true;
    } else {
        return std::nullopt;
    }
    // SCHEME://HOST[:PORT]/BUCKET/PATH from `i` on.
    auto rest = [&](size_t i, S3Url& u) -> bool {
        size_t j = i;
        while (j < url.size() && url[j] != ':' && url[j] != '/') j++;
        if (j == i || url.substr(j, 3) != "://") return false;
        size_t hs = j + 3, he = hs;
        while (he < url.size() && url[he] != ':' && url[he] != '/') he++;
        if (he == hs) return false;
        size_t k = he;
        if (k < url.size() && url[k] == ':') {
            size_t ds = ++k;
            while (k < url.size() && url[k] >= '0' && url[k] <= '9') k++;
            // A colon needs one to five digits after it. The length limit also keeps the number
            // small enough for strtol, so 65535 passes, while 65536 and 123456 do not.
            if (k == ds || k - ds > 5 || std::strtol(std::string(url.substr(ds, k - ds)).c_str(), nullptr, 10) > 65535)
                return false;
        }
        if (k >= url.size() || url[k] != '/') return false;
        size_t bs = k + 1, be = url.find('/', bs);
        // Refuses a missing slash after the bucket, an empty bucket and an empty path. A path of
        // slashes alone still passes here and is refused by get_s3_backend and the S3 constructor.
        if (be == std::string_view::npos || be == bs || be + 1 >= url.size()) return false;
        u.endpoint = std::string(url.substr(i, k - i));
        u.bucket = std::string(url.substr(bs, be - bs));
        u.path = std::string(url.substr(be + 1));
        return true;
    };
    const size_t start = 3;
    // The first '@' or ':' decides which form is tried: '@' ends a profile, ':' ends either a key
    // id or the scheme of a URL without credentials.
    size_t j = start;
    while (j < url.size() && url[j] != '@' && url[j] != ':') j++;
    if (j > start && j < url.size()) {
        if (url[j] == '@') {
            S3Url u = out;
            u.profile = std::string(url.substr(start, j - start));
            if (rest(j + 1, u)) return u;
        } else {
            size_t at = url.find('@', j + 1);
            if (at != std::string_view::npos && at > j + 1) {
                S3Url u = out;
                u.access_key_id = s3::percent_decode(url.substr(start, j - start));
                std::string secret = s3::percent_decode(url.substr(j + 1, at - j - 1));
                u.access_key_secret = SecretBytes(secret);
                // SecretBytes has been built by now, so the plain decoded string is wiped, whether
                // or not the remaining URL parses.
                wipe(secret);
                if (rest(at + 1, u)) return u;
            }
        }
    }
    if (rest(start, out)) return out;
    return std::nullopt;
}

std::unique_ptr<BackendBase> get_s3_backend(const std::string& url) {
    auto parsed = parse_s3_url(url);
    if (!parsed) return nullptr;
    // A path such as "/" has nothing left once its slashes are stripped. Returning null here
    // treats the URL as no match, where the constructor would throw.
    std::string p = parsed->path;
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) return nullptr;
    return std::make_unique<S3>(std::move(*parsed));
}

// ---------------------------------------------------------------- back end

namespace {

// Gives the marker key of a directory, with exactly one trailing slash: "a/b" and "a/b//" both
// become "a/b/". With an empty item name the callers get base_path_ itself back, so the root is
// handled like any other directory.
std::string dir_key(std::string key) {
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key + "/";
}

bool ends_with(std::string_view s, std::string_view t) {
    return s.size() >= t.size() && s.substr(s.size() - t.size()) == t;
}

// Makes a key fit for the XML body of delete_keys. It reads the input one character at a time and
// appends to a separate string, so an ampersand that a replacement brings in is not escaped again.
std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Objects are read whole into memory: a repository object is at most a few
// tens of MiB; far beyond that a reply is not one of ours.
constexpr size_t MAX_OBJECT = size_t{1} << 31;

constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

struct S3::Reply {
    s3::HttpResponse http;
};

S3::S3(S3Url url, std::unique_ptr<s3::HttpTransport> transport) : url_(std::move(url)), transport_(std::move(transport)) {
    // All keys start with base_path_, so it must be neither empty nor end in more than one slash:
    // "repo" and "repo//" both give "repo/".
    std::string p = url_.path;
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) throw BackendError("S3 path must not be empty");
    base_path_ = p + "/";
    // The host header is the endpoint without its scheme but with any port, as in "host:9000". It
    // is among the headers handed to the signer.
    size_t sep = url_.endpoint.find("://");
    host_header_ = sep == std::string::npos ? url_.endpoint : url_.endpoint.substr(sep + 3);
    if (!transport_) {
        s3::TransportOptions o;
        if (const char* ca = std::getenv("AWS_CA_BUNDLE"); ca && *ca) o.ca_file = std::string(ca);
        transport_ = s3::make_curl_transport(o);
    }
}

S3::~S3() = default;

// Called by request with mu_ held, so two threads cannot both do the lookup. The secret is passed
// as a pointer, null when the URL carries none.
void S3::ensure_credentials() {
    if (creds_) return;
    creds_ = s3::resolve_credentials(url_.profile, url_.access_key_id,
                                     url_.access_key_secret ? &*url_.access_key_secret : nullptr);
    region_ = s3::resolve_region(url_.profile);
}

namespace {

// A server's "try again" statuses. Every request this back end sends is
// idempotent (a PUT of a whole object, a GET, a HEAD, a DELETE of named
// keys), so sending it again after one of these is safe.
bool is_transient_status(long status) {
    return status == 500 || status == 502 || status == 503 || status == 504;
}

// Pauses before the second, third and fourth attempt; a fifth failure ends
// the operation with the server's error.
constexpr double RETRY_DELAYS_S[] = {0.2, 0.8, 2.0, 5.0};

}  // namespace

// Returns only for a status below 300; other final statuses become an S3ClientError. The mutex is
// held through all attempts and the pauses between them, so other threads wait that long, and code
// running inside must not call request again.
S3::Reply S3::request(const char* operation, const std::string& method, const std::string& key, Query query,
                      Headers headers, std::string_view body, size_t max_body) {
    std::lock_guard g(mu_);
    ensure_credentials();
    const std::string path = "/" + url_.bucket + (key.empty() ? std::string() : "/" + key);
    const std::string payload_hash = body.empty() ? std::string(EMPTY_SHA256) : s3::sha256_hex(body);
    headers.emplace_back("host", host_header_);
    if (!creds_->session_token.empty()) headers.emplace_back("x-amz-security-token", std::string(creds_->session_token.view()));
    if (url_.is_b2) {
        // B2 refuses the checksum headers that S3 accepts: whatever a caller
        // put in, none of them reaches the signer or the wire.
        std::erase_if(headers, [](const auto& h) {
            // Header names are compared in lower case because HTTP ignores their case, so
            // "X-Amz-Checksum-Crc32" is dropped too.
            std::string n = h.first;
            for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return n.rfind("x-amz-checksum-", 0) == 0 || n == "x-amz-sdk-checksum-algorithm";
        });
    }
    // The URL carries the canonical form of the same query the signer is given, so what is sent
    // agrees with what is signed.
    const std::string q = s3::canonical_query(query);
    for (size_t attempt = 0;; ++attempt) {
        // Each attempt is signed afresh: the signature covers its date.
        const std::string date = s3::amz_date(current_clock().wall_ns());
        s3::HttpRequest req;
        req.method = method;
        req.url = url_.endpoint + s3::uri_encode(path, true);
        if (!q.empty()) req.url += "?" + q;
        req.headers = headers;
        req.headers.emplace_back("x-amz-date", date);
        req.headers.emplace_back("x-amz-content-sha256", payload_hash);
        // Takes the headers with date and payload hash already added and authorization not yet
        // there. A header added after this point would not be covered by the signature.
        s3::SignInput in{method, path, query, req.headers, payload_hash};
        s3::Signed sig = s3::sign_v4(in, *creds_, region_, date);
        req.headers.emplace_back("authorization", std::move(sig.authorization));
        req.body = body;
        Reply r{transport_->perform(req, max_body)};
        // Relies on authorization being the last header added; anything appended after it would be
        // wiped in its place.
        wipe(req.headers.back().second);
        if (r.http.status < 300) return r;
        // The four delays allow at most five attempts and 8 seconds of pauses in all. After the
        // fifth the index is 4, the test fails and the error is thrown below.
        if (is_transient_status(r.http.status) && attempt < std::size(RETRY_DELAYS_S)) {
            current_clock().sleep(RETRY_DELAYS_S[attempt]);
            continue;
        }
        // Without a usable error document the code is the status as text. A HEAD reply has no
        // body, so a missing key shows up as "404" rather than "NoSuchKey", and callers have to
        // test for both.
        std::string code = std::to_string(r.http.status), message;
        if (!r.http.body.empty()) {
            try {
                if (auto e = s3::parse_error_reply(r.http.body)) {
                    if (!e->code.empty()) code = s3::printable(e->code);
                    message = s3::printable(e->message);
                }
            } catch (const BackendError&) {
                // Not an error document (a proxy's page, say): the status says enough.
            }
        }
        if (message.empty()) message = r.http.status == 404 ? "Not Found" : "HTTP status " + std::to_string(r.http.status);
        throw S3ClientError(r.http.status, code, operation, message);
    }
}

void S3::check_open() const {
    if (!opened_) throw BackendMustBeOpen();
}

void S3::check_closed() const {
    if (opened_) throw BackendMustNotBeOpen();
}

// Fetches one page and checks it before anyone uses it. The callers cut names out of keys by the
// prefix length and delete what is listed, so a key from elsewhere must not get through.
ListPage S3::list_page(const std::string& prefix, bool delimited, int max_keys, const std::optional<std::string>& token) {
    Query q{{"list-type", "2"}, {"prefix", prefix}, {"max-keys", std::to_string(max_keys)}};
    if (delimited) q.emplace_back("delimiter", "/");
    if (token) q.emplace_back("continuation-token", *token);
    Reply r = request("ListObjectsV2", "GET", "", std::move(q), {}, {}, s3::MAX_XML_BODY);
    ListPage page = s3::parse_list_page(r.http.body);
    for (const auto& o : page.objects)
        if (o.key.compare(0, prefix.size(), prefix) != 0) throw BackendError("malformed S3 reply: listed key outside the prefix");
    // A listed prefix must be longer than the one asked for and end in a slash. That keeps the
    // length computed in S3Listing::next from going below zero.
    for (const auto& p : page.prefixes)
        if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0 || p.back() != '/')
            throw BackendError("malformed S3 reply: listed prefix outside the prefix");
    // A truncated page without a token, or with the token just used, would make a caller that
    // follows tokens fetch the same page for ever.
    if (page.truncated && (!page.next_token || page.next_token->empty() || (token && *page.next_token == *token)))
        throw BackendError("malformed S3 reply: a truncated listing without a new continuation token");
    return page;
}

// Whether nothing lies below a prefix (with delimiter), not counting the
// marker object `own_marker` when given.
bool S3::is_empty_below(const std::string& prefix, const std::string* own_marker) {
    // Two keys are enough to decide: one may be the marker, and a second one of any kind means the
    // prefix is in use.
    ListPage page = list_page(prefix, true, 2, std::nullopt);
    if (!page.prefixes.empty()) return false;
    for (const auto& o : page.objects)
        if (!own_marker || o.key != *own_marker) return false;
    // Two keys asked for, the marker among them and more to come: not empty.
    return !page.truncated;
}

void S3::put_object(const std::string& key, std::string_view body) {
    request("PutObject", "PUT", key, {}, {}, body, s3::MAX_ERROR_BODY);
}

void S3::create() {
    check_closed();
    try {
        // The base path's own marker does not count: a failed repository
        // creation removes what it made but that marker, and must be retried.
        if (!is_empty_below(base_path_, &base_path_)) throw BackendAlreadyExists("Backend already exists: " + base_path_);
        put_object(base_path_, {});
    } catch (const S3ClientError& e) {
        // Only a missing bucket gets its own exception type. BackendAlreadyExists from above is no
        // S3ClientError and passes this handler unchanged.
        if (e.code() == "NoSuchBucket") throw BackendDoesNotExist("S3 bucket does not exist: " + url_.bucket);
        throw BackendError(std::string("S3 error: ") + e.what());
    }
}

// Deletes one batch in a single request. S3 takes at most 1000 keys per DeleteObjects, which
// matches the page size destroy uses.
void S3::delete_keys(const std::vector<std::string>& keys) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
    for (const auto& k : keys) body += "<Object><Key>" + xml_escape(k) + "</Key></Object>";
    body += "</Delete>";
    Headers h{{"content-md5", s3::md5_base64(body)}, {"content-type", "application/xml"}};
    Reply r = request("DeleteObjects", "POST", "", {{"delete", ""}}, std::move(h), body, s3::MAX_XML_BODY);
    // The request can succeed as a whole while single keys fail, so the body has to be read too.
    // In quiet mode S3 names only the keys it could not delete.
    std::vector<s3::ErrorReply> errors = s3::parse_delete_result(r.http.body);
    if (!errors.empty()) {
        const auto& e = errors.front();
        throw BackendError("S3 error: " + std::to_string(errors.size()) + " of " + std::to_string(keys.size()) +
                           " objects not deleted, first " + s3::printable(e.key) + ": " + s3::printable(e.code) + " " +
                           s3::printable(e.message));
    }
}

void S3::destroy() {
    check_closed();
    try {
        // One entry is enough to tell an existing back end from a missing one, which the delete
        // loop alone would silently accept.
        ListPage first = list_page(base_path_, true, 1, std::nullopt);
        if (first.objects.empty() && first.prefixes.empty())
            throw BackendDoesNotExist("Backend does not exist: " + base_path_);
        for (;;) {
            // Lists without a delimiter, so nested keys come too, and from the start each time, as
            // the keys of the last round are gone. 2500 objects take rounds of 1000, 1000 and 500.
            // delete_keys throws if a key stays, so the loop cannot spin on it.
            ListPage page = list_page(base_path_, false, 1000, std::nullopt);
            if (page.objects.empty()) {
                if (page.truncated) throw BackendError("S3 error: a truncated listing without objects");
                break;
            }
            std::vector<std::string> keys;
            keys.reserve(page.objects.size());
            for (auto& o : page.objects) keys.push_back(std::move(o.key));
            delete_keys(keys);
            if (!page.truncated) break;
        }
    } catch (const S3ClientError& e) {
        throw BackendError(std::string("S3 error: ") + e.what());
    }
}

void S3::open() {
    check_closed();
    opened_ = true;
}

void S3::close() {
    check_open();
    opened_ = false;
}

// Writes the empty marker object without looking first: an existing directory is no error, and
// parents get no markers of their own.
void S3::mkdir(const std::string& name) {
    check_open();
    validate_name(name);
    try {
        put_object(dir_key(base_path_ + name), {});
    } catch (const S3ClientError& e) {
        throw BackendError(std::string("S3 error: ") + e.what());
    }
}

void S3::rmdir(const std::string& name) {
    check_open();
    validate_name(name);
    const std::string marker = dir_key(base_path_ + name);
    try {
        // Two entries tell the cases apart: the marker alone can be removed, nothing at all is
        // ObjectNotFound, and anything else means not empty. A directory that exists only through
        // its items therefore counts as not empty.
        ListPage page = list_page(marker, true, 2, std::nullopt);
        bool has_marker = false, other = !page.prefixes.empty() || page.truncated;
        for (const auto& o : page.objects) (o.key == marker ? has_marker : other) = true;
        if (other) throw BackendError("Directory not empty: " + name);
        if (!has_marker) throw ObjectNotFound(name);
        request("DeleteObject", "DELETE", marker, {}, {}, {}, s3::MAX_ERROR_BODY);
    } catch (const S3ClientError& e) {
        throw BackendError(std::string("S3 error: ") + e.what());
    }
}

ItemInfo S3::info(const std::string& name) {
    check_open();
    validate_name(name);
    const std::string key = base_path_ + name;
    // The result carries the last component only: "data/0/17" gives "17", and a name without a
    // slash is kept whole.
    const std::string last = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    // Gives the object's size, or nothing on a 404. Callers test whether a value is present, not
    // whether it is zero, so an empty marker object counts as existing.
    auto head = [&](const std::string& k) -> std::optional<int64_t> {
        try {
            Reply r = request("HeadObject", "HEAD", k, {}, {}, {}, 0);
            const std::string* len = r.http.header("content-length");
            if (!len) return 0;
            char* end = nullptr;
            long long n = std::strtoll(len->c_str(), &end, 10);
            if (end == len->c_str() || *end != '\0' || n < 0) throw BackendError("malformed S3 reply: bad Content-Length");
            return static_cast<int64_t>(n);
        } catch (const S3ClientError& e) {
            if (e.status() == 404) return std::nullopt;
            throw;
        }
    };
    try {
        if (name.empty()) {
            // The storage root: its marker object.
            if (head(base_path_)) return ItemInfo{name, true, 0, true};
            return ItemInfo{name, false, 0, false};
        }
        // The plain object is tried before the directory marker, so a name that has both is
        // reported as a file.
        if (auto size = head(key)) return ItemInfo{last, true, *size, false};
    } catch (const S3ClientError& e) {
        throw BackendError(std::string("S3 error: ") + e.what());
    }
    try {
        if (head(key + "/")) return ItemInfo{last, true, 0, true};
    } catch (const BackendError&) {
        // Any failure of the second probe means "not there".
    }
    return ItemInfo{last, false, 0, false};
}

std::string S3::load(const std::string& name, std::optional<uint64_t> size, uint64_t offset) {
    check_open();
    validate_name(name);
    // Returns before any request, so a size of zero gives an empty result even for an item that
    // does not exist.
    if (size && *size == 0) return {};
    const std::string key = base_path_ + name;
    try {
        std::optional<uint64_t> last;  // inclusive end of the range
        if (size) {
            // With offset 100 and size 50 the last byte is 149. A size of UINT64_MAX with offset
            // 10 would overflow the sum, so the end is set to UINT64_MAX - 1 instead.
            last = *size - 1 > UINT64_MAX - 1 - offset ? UINT64_MAX - 1 : offset + *size - 1;
        } else if (offset > 0) {
            // An offset without a size has no known end, so a HEAD supplies it: offset 900 in an
            // object of 1000 bytes gives the range 900-999.
            Reply r = request("HeadObject", "HEAD", key, {}, {}, {}, 0);
            const std::string* len = r.http.header("content-length");
            uint64_t length = len ? std::strtoull(len->c_str(), nullptr, 10) : 0;
            if (offset >= length) return {};
            last = length - 1;
        }
        Headers h;
        if (last) h.emplace_back("range", "bytes=" + std::to_string(offset) + "-" + std::to_string(*last));
        size_t max = last ? static_cast<size_t>(std::min<uint64_t>(*last - offset + 1, MAX_OBJECT)) : MAX_OBJECT;
        // A server that ignores the range sends the whole object.
        Reply r = request("GetObject", "GET", key, {}, std::move(h), {}, last ? MAX_OBJECT : max);
        // Status 200 instead of 206 means the body is the whole object, so the range is cut out
        // here. substr stops at the end of the body if the range reaches past it.
        if (last && r.http.status == 200) {
            if (offset >= r.http.body.size()) return {};
            return r.http.body.substr(offset, *last - offset + 1);
        }
        // A shorter reply is accepted, since a range may run past the end of the object. A longer
        // one cannot be the range asked for.
        if (r.http.body.size() > max) throw BackendError("S3 reply longer than the range asked for");
        return std::move(r.http.body);
    } catch (const S3ClientError& e) {
        if (e.code() == "NoSuchKey" || e.status() == 404) throw ObjectNotFound(name);
        // The range begins at or past the end: nothing to read there.
        if (e.status() == 416 || e.code() == "InvalidRange") return {};
        throw;
    }
}

// Sends the value as one PUT, which replaces an object of the same name. S3 does not show a partly
// received PUT, so no temporary name and move are needed.
void S3::store(const std::string& name, std::string_view value) {
    check_open();
    validate_name(name);
    put_object(base_path_ + name, value);
}

void S3::delete_(const std::string& name) {
    check_open();
    validate_name(name);
    const std::string key = base_path_ + name;
    try {
        // DELETE on a missing key succeeds in S3, so this HEAD is what makes ObjectNotFound
        // possible. An item removed by someone else between the two requests goes unnoticed.
        request("HeadObject", "HEAD", key, {}, {}, {}, 0);
        request("DeleteObject", "DELETE", key, {}, {}, {}, s3::MAX_ERROR_BODY);
    } catch (const S3ClientError& e) {
        if (e.code() == "NoSuchKey" || e.status() == 404) throw ObjectNotFound(name);
        throw BackendError(std::string("S3 error: ") + e.what());
    }
}

void S3::move(const std::string& curr_name, const std::string& new_name) {
    check_open();
    validate_name(curr_name);
    validate_name(new_name);
    const std::string from = base_path_ + curr_name, to = base_path_ + new_name;
    if (from == to) {
        // A copy onto itself and the delete after it would lose the item.
        try {
            // Nothing needs moving, but a missing item must still be reported as it would be for a
            // real move.
            request("HeadObject", "HEAD", from, {}, {}, {}, 0);
        } catch (const S3ClientError& e) {
            if (e.status() == 404) throw ObjectNotFound(curr_name);
            throw BackendError(std::string("S3 error: ") + e.what());
        }
        return;
    }
    try {
        // The source is named by bucket and key in a header and URI-encoded, while the target is
        // the request's own key.
        Headers h{{"x-amz-copy-source", s3::uri_encode("/" + url_.bucket + "/" + from, true)}};
        Reply r = request("CopyObject", "PUT", to, {}, std::move(h), {}, s3::MAX_ERROR_BODY);
        // A copy can fail after its "200 OK" went out: the error is in the body.
        if (!r.http.body.empty()) {
            if (auto e = s3::parse_error_reply(r.http.body)) {
                if (e->code == "NoSuchKey") throw ObjectNotFound(curr_name);
                throw BackendError("S3 error: An error occurred (" + s3::printable(e->code) +
                                   ") when calling the CopyObject operation: " + s3::printable(e->message));
            }
        }
    } catch (const S3ClientError& e) {
        if (e.code() == "NoSuchKey" || e.status() == 404) throw ObjectNotFound(curr_name);
        throw;
    }
    // Reached only after the copy's status and body have both been checked. Each failure above
    // leaves the source in place.
    request("DeleteObject", "DELETE", from, {}, {}, {}, s3::MAX_ERROR_BODY);
}

// ---------------------------------------------------------------- listing

namespace {

// Walks one directory page by page, fetching the next page only when the current one is used up.
// Within a page the objects come before the subdirectories, so the sequence as a whole is not in
// name order. It holds a reference to the back end and must not outlive it.
class S3Listing : public ItemInfoSeq {
public:
    S3Listing(S3& be, std::string prefix, std::string name) : be_(be), prefix_(std::move(prefix)), name_(std::move(name)) {
        // The first page is fetched here so that a missing directory fails in list() rather than
        // at the first next(). A directory with only its marker still has one object, so it passes
        // and yields no items.
        fetch();
        if (page_.objects.empty() && page_.prefixes.empty()) throw ObjectNotFound(name_);
    }

    std::optional<ItemInfo> next() override {
        // A loop, because a page may hold nothing but the marker or skipped names while more pages
        // follow.
        for (;;) {
            while (obj_ < page_.objects.size()) {
                const auto& o = page_.objects[obj_++];
                std::string n = o.key.substr(prefix_.size());
                // The name is empty for the directory's own marker, whose key equals the prefix.
                if (n.empty() || ends_with(n, ".tmp")) continue;
                if (n.find('/') != std::string::npos) throw BackendError("malformed S3 reply: a nested key in a delimited listing");
                return ItemInfo{std::move(n), true, o.size, false};
            }
            while (pre_ < page_.prefixes.size()) {
                const auto& p = page_.prefixes[pre_++];
                // Drops the prefix and the trailing slash: with prefix "repo/data/" (10
                // characters), "repo/data/0/" (12) leaves one character, "0".
                std::string n = p.substr(prefix_.size(), p.size() - prefix_.size() - 1);
                if (n.empty() || n.find('/') != std::string::npos) continue;
                return ItemInfo{std::move(n), true, 0, true};
            }
            if (!page_.truncated) return std::nullopt;
            fetch();
        }
    }

private:
    // Pages follow the continuation token: a start-after key taken from the
    // objects would not move on past a page that ends in prefixes or in
    // skipped names.
    void fetch() {
        std::optional<std::string> token = page_.truncated ? page_.next_token : std::nullopt;
        try {
            page_ = be_.list_page(prefix_, true, 1000, token);
        } catch (const S3ClientError& e) {
            throw BackendError(std::string("S3 error: ") + e.what());
        }
        // Reset only after a successful fetch. If it throws, the old page and its token stay, so
        // another next() asks for the same page again.
        obj_ = pre_ = 0;
    }

    S3& be_;
    std::string prefix_, name_;
    ListPage page_;
    size_t obj_ = 0, pre_ = 0;
};

}  // namespace

// The prefix ends in a slash, so listing "data" does not pick up the keys of a sibling such as
// "data2".
std::unique_ptr<ItemInfoSeq> S3::list(const std::string& name) {
    check_open();
    validate_name(name);
    return std::make_unique<S3Listing>(*this, dir_key(base_path_ + name), name);
}

}  // namespace vesk::store
