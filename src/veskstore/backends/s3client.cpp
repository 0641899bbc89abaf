/*
 * Supplies the parts of an S3 exchange: AWS Signature Version 4 signing, lookup of credentials and
 * region, one HTTP request over libcurl, and strict parsing of the XML replies. Signing, transport
 * and parsing do not call one another, so a caller has to join them: resolve credentials and
 * region, sign the request parts, send them, then hand the reply body to the matching parse
 * function. What is signed must match what is sent byte for byte. Size, depth and count limits
 * bound what a server's reply can make the client hold, and failures surface as BackendError.
 */
#include "veskstore/backends/s3client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "veskstore/backends/curllib.h"

static auto s3client_logger = vesk::create_logger("veskstore.backends.s3");

namespace vesk::store::s3 {

// ---------------------------------------------------------------- encoding

namespace {

// The ranges are spelled out because std::isalnum depends on the locale, and a byte encoded
// differently from the server's own reckoning would change the signature.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// Gives -1 for a character that is no hex digit; percent_decode and the XML character references
// both rely on that to tell bad input from a zero.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) e--;
    return std::string(s.substr(b, e - b));
}

// Header values are signed with inner runs of blanks squeezed to one.
std::string squeeze(std::string_view s) {
    // The trim comes first, so the loop meets blanks only between other characters: " a \t b "
    // becomes "a \t b" and then "a b". A tab also turns into a space.
    std::string t = trim(s), out;
    bool blank = false;
    for (char c : t) {
        if (c == ' ' || c == '\t') {
            if (!blank) out.push_back(' ');
            blank = true;
        } else {
            out.push_back(c);
            blank = false;
        }
    }
    return out;
}

// Returns the 32 raw bytes of the MAC, not hex, because sign_v4 uses each result as the key of the
// next step. The bytes may include NUL, hence the explicit length when the string is built.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &len))
        throw BackendError("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

// Percent-encodes byte by byte with upper-case digits, the form Signature Version 4 demands. With
// keep_slash "a b/c" gives "a%20b/c", without it "a%20b%2Fc"; a UTF-8 character becomes one escape
// for each of its bytes. Applying it twice would encode the percent signs again.
std::string uri_encode(std::string_view s, bool keep_slash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // Without the unsigned cast a byte above 0x7F could be negative where char is signed, and
        // the shift below would index outside the digit table.
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keep_slash && c == '/')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two more characters after the percent sign. In "%41" at i = 0 the test
        // is 2 < 3, so it decodes to "A"; in "%4" or "%zz" the percent sign is copied as it stands
        // and no error is raised. A plus sign is not turned into a space.
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return hex_lower(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// The digest is 16 bytes, which Base64 turns into 24 characters ending in "==". EVP_EncodeBlock
// also writes a closing NUL, which its return value does not count, so the 64-byte buffer has
// ample room.
std::string md5_base64(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr)) throw BackendError("MD5 failed");
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// Takes nanoseconds since the Unix epoch and drops the fraction of a second; 0 gives
// "19700101T000000Z". The time is UTC, and the first eight characters are the day that sign_v4
// cuts out for the credential scope.
std::string amz_date(int64_t wall_ns) {
    std::time_t t = static_cast<std::time_t>(wall_ns / 1000000000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// ---------------------------------------------------------------- signing

std::string canonical_query(const Query& query) {
    std::vector<std::pair<std::string, std::string>> enc;
    enc.reserve(query.size());
    for (const auto& [k, v] : query) enc.emplace_back(uri_encode(k, false), uri_encode(v, false));
    // Sorting has to follow encoding, since the two orders differ: raw "a-b" sorts before "a/b",
    // but encoded "a%2Fb" sorts before "a-b" because '%' is below '-'. Pairs with equal names are
    // ordered by value.
    std::sort(enc.begin(), enc.end());
    std::string out;
    for (const auto& [k, v] : enc) {
        if (!out.empty()) out += '&';
        out += k;
        // The equals sign is written even for an empty value, so a bare parameter such as
        // "uploads" appears as "uploads=".
        out += '=';
        out += v;
    }
    return out;
}

// Builds the canonical request, hashes it into the string to sign, and signs that with a key
// derived from the secret, day and region. The date must be in the form amz_date returns, and
// in.path must be unencoded, since it is encoded here. The intermediate strings are kept in the
// result beside the signature. Headers are signed exactly as listed in the input; none are added
// here.
Signed sign_v4(const SignInput& in, const Credentials& creds, std::string_view region, std::string_view date) {
    Signed s;
    // The map puts the lower-cased names in byte order, which both the header block and the signed
    // header list need. A name given twice is folded into one entry with its values joined by a
    // comma in input order.
    std::map<std::string, std::string> hs;
    for (const auto& [name, value] : in.headers) {
        std::string n = ascii_lower(name);
        std::string v = squeeze(value);
        auto [it, fresh] = hs.emplace(n, v);
        if (!fresh) it->second += "," + v;
    }
    std::string canonical_headers;
    for (const auto& [n, v] : hs) {
        canonical_headers += n + ":" + v + "\n";
        if (!s.signed_headers.empty()) s.signed_headers += ';';
        s.signed_headers += n;
    }
    // Each canonical header line already ends in a newline, so the extra one here yields the blank
    // line that separates the headers from the list of signed names. The slashes of the path stay,
    // while those in query values are escaped.
    s.canonical_request = in.method + "\n" + uri_encode(in.path, true) + "\n" + canonical_query(in.query) + "\n" +
                          canonical_headers + "\n" + s.signed_headers + "\n" + in.payload_hash;
    const std::string day(date.substr(0, 8));
    const std::string scope = day + "/" + std::string(region) + "/s3/aws4_request";
    s.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(date) + "\n" + scope + "\n" + sha256_hex(s.canonical_request);
    // Declared outside the block so that only the final signing key outlives it; the seed and the
    // day, region and service keys go out of scope at its end. Each HMAC is keyed with the
    // previous result, so the order of the steps is fixed.
    SecretBytes k;
    {
        std::string seed = "AWS4";
        seed += creds.secret_access_key.view();
        SecretBytes kseed(seed);
        // A plain string holds a copy of the secret here, so it is wiped as soon as the
        // SecretBytes has been made from it.
        wipe(seed);
        SecretBytes kdate(hmac_sha256(kseed.view(), day));
        SecretBytes kregion(hmac_sha256(kdate.view(), region));
        SecretBytes kservice(hmac_sha256(kregion.view(), "s3"));
        k = SecretBytes(hmac_sha256(kservice.view(), "aws4_request"));
    }
    s.signature = hex_lower(hmac_sha256(k.view(), s.string_to_sign));
    s.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
                      ", SignedHeaders=" + s.signed_headers + ", Signature=" + s.signature;
    return s;
}

// ---------------------------------------------------------------- credentials

namespace {

// The shared AWS files: "[section]" headers and "key = value" lines; other
// lines are read past. Nothing of a line ever goes into an error text, since
// these files hold secrets.
using Sections = std::map<std::string, std::map<std::string, std::string>>;

// A file that cannot be opened gives an empty result, the same as an empty file, so callers fall
// through to their next source. Section names keep their case while keys are lower-cased. A
// section that appears twice is merged, with later values replacing earlier ones.
Sections read_aws_file(const std::string& path) {
    Sections out;
    std::ifstream f(path);
    if (!f) return out;
    std::string line, section;
    bool have_section = false;
    size_t lines = 0;
    // The line count bounds the work if the path leads to something huge or endless; whatever
    // follows the limit is ignored without an error.
    while (std::getline(f, line) && ++lines < 100000) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t.front() == '[' && t.back() == ']') {
            section = trim(std::string_view(t).substr(1, t.size() - 2));
            have_section = true;
            // The bare lookup creates the section even when no key follows, so it is found later
            // as present but empty.
            out[section];
            continue;
        }
        size_t eq = t.find('=');
        if (!have_section || eq == std::string::npos) continue;
        // The split is at the first equals sign, so a value may contain more of them: "k = ab=="
        // stores "ab==". A comment after a value on the same line is not removed.
        out[section][ascii_lower(trim(std::string_view(t).substr(0, eq)))] = trim(std::string_view(t).substr(eq + 1));
    }
    return out;
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string home_file(const char* env, const char* rel) {
    std::string p = env_or_empty(env);
    if (!p.empty()) return p;
    std::string home = env_or_empty("HOME");
    return home + "/.aws/" + rel;
}

// In the config file a profile "dev" sits under "[profile dev]", while the default one may be
// written "[default]" or "[profile default]", tried in that order. The returned pointer leads into
// the given Sections and is valid only as long as that object lives.
const std::map<std::string, std::string>* config_section(const Sections& config, const std::string& profile) {
    auto it = config.find(profile == "default" ? std::string("default") : "profile " + profile);
    if (it == config.end() && profile == "default") it = config.find("profile default");
    return it == config.end() ? nullptr : &it->second;
}

// The credentials file is tried before the config file. Id, secret and session token are all taken
// from one section, so halves of different key pairs are not mixed; a section lacking a non-empty
// id or secret is passed over for the next place.
std::optional<Credentials> profile_credentials(const std::string& profile) {
    Sections creds = read_aws_file(home_file("AWS_SHARED_CREDENTIALS_FILE", "credentials"));
    Sections config = read_aws_file(home_file("AWS_CONFIG_FILE", "config"));
    std::vector<const std::map<std::string, std::string>*> places;
    if (auto it = creds.find(profile); it != creds.end()) places.push_back(&it->second);
    if (auto* s = config_section(config, profile)) places.push_back(s);
    for (const auto* kv : places) {
        auto id = kv->find("aws_access_key_id");
        auto secret = kv->find("aws_secret_access_key");
        if (id == kv->end() || secret == kv->end() || id->second.empty() || secret->second.empty()) continue;
        Credentials c;
        c.access_key_id = id->second;
        c.secret_access_key = secret->second;
        if (auto tok = kv->find("aws_session_token"); tok != kv->end()) c.session_token = tok->second;
        return c;
    }
    return std::nullopt;
}

std::string default_profile() {
    std::string p = env_or_empty("AWS_PROFILE");
    return p.empty() ? "default" : p;
}

}  // namespace

// Sources are tried from the most explicit to the least: named profile, given key pair,
// environment, then the default profile. An id given without a secret, or the reverse, does not
// count as a pair and the search goes on to the environment.
Credentials resolve_credentials(const std::optional<std::string>& profile,
                                const std::optional<std::string>& access_key_id, const SecretBytes* secret) {
    // A profile asked for by name is binding: if it has no usable keys this throws instead of
    // going on to other sources, which might sign with a different account.
    if (profile) {
        if (auto c = profile_credentials(*profile)) return std::move(*c);
        throw BackendError("S3 credentials of profile \"" + printable(*profile) +
                           "\" not found in the shared AWS credentials and config files");
    }
    if (access_key_id && secret && !secret->empty()) {
        Credentials c;
        c.access_key_id = *access_key_id;
        c.secret_access_key = *secret;
        return c;
    }
    std::string id = env_or_empty("AWS_ACCESS_KEY_ID");
    const char* env_secret = std::getenv("AWS_SECRET_ACCESS_KEY");
    if (!id.empty() && env_secret && *env_secret) {
        Credentials c;
        c.access_key_id = id;
        c.secret_access_key = std::string_view(env_secret);
        // The token is read only together with the environment's key pair, because a session token
        // is valid just for the temporary keys it was issued with.
        if (const char* tok = std::getenv("AWS_SESSION_TOKEN"); tok && *tok) c.session_token = std::string_view(tok);
        return c;
    }
    if (auto c = profile_credentials(default_profile())) return std::move(*c);
    throw BackendError(
        "No S3 credentials found: give an access key id and secret in the URL or in AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY, or a profile in the shared AWS credentials file");
}

// The environment comes before the config file, even when a profile is named. A missing or empty
// region is no error and ends in the fixed default.
std::string resolve_region(const std::optional<std::string>& profile) {
    for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
        std::string v = env_or_empty(name);
        if (!v.empty()) return v;
    }
    Sections config = read_aws_file(home_file("AWS_CONFIG_FILE", "config"));
    if (const auto* s = config_section(config, profile ? *profile : default_profile())) {
        auto it = s->find("region");
        if (it != s->end() && !it->second.empty()) return it->second;
    }
    return "us-east-1";
}

// ---------------------------------------------------------------- transport

const std::string* HttpResponse::header(std::string_view lower_name) const {
    // The comparison is exact, so the name must be passed in lower case, the form in which
    // on_header stores names. With repeated headers the first one received wins, and the pointer
    // stays tied to this response.
    for (const auto& [n, v] : headers)
        if (n == lower_name) return &v;
    return nullptr;
}

namespace {

// Owns one libcurl easy handle and reuses it, so successive requests to a host can share a
// connection. There is no locking, and an easy handle must not be used by two threads at once, so
// each object serves one request at a time.
class CurlTransport : public HttpTransport {
public:
    explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {
        handle_ = curl_lib().easy_init();
        if (!handle_) throw BackendError("cannot start the HTTP client");
    }
    ~CurlTransport() override { curl_lib().easy_cleanup(handle_); }

    // Runs one blocking request. Transport failures and oversized replies throw, but an HTTP error
    // status such as 404 comes back as an ordinary response for the caller to judge.
    HttpResponse perform(const HttpRequest& req, size_t max_body) override {
        CURL* h = handle_;
        // Options go back to their defaults; the connection stays alive.
        curl_lib().easy_reset(h);
        // The handle is given pointers to this local object, which dangle once the call returns.
        // The reset at the start of the next call clears them before they could be used.
        State st;
        st.max_body = max_body;
        st.body = req.body;
        curl_lib().easy_setopt(h, CURLOPT_URL, req.url.c_str());
        curl_lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for its timeouts, which would not suit a program with
        // several threads.
        curl_lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_lib().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_lib().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options_.ca_file) curl_lib().easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
        curl_lib().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_s);
        // Together with the next option this aborts a transfer that stays below one byte per
        // second for the stall time. No limit is set on the total time, so a large object may take
        // as long as it keeps moving.
        curl_lib().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_lib().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options_.stall_timeout_s);
        // A redirect is returned as a reply and not followed: the signature covers the path and
        // signed headers of this request, so another location needs a newly signed one.
        curl_lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Large values move in large pieces: fewer callbacks and system calls.
        curl_lib().easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_lib().easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        curl_lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlTransport::on_write);
        curl_lib().easy_setopt(h, CURLOPT_WRITEDATA, &st);
        curl_lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlTransport::on_header);
        curl_lib().easy_setopt(h, CURLOPT_HEADERDATA, &st);
        if (req.method == "HEAD") {
            curl_lib().easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (req.method == "PUT") {
            curl_lib().easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_lib().easy_setopt(h, CURLOPT_READFUNCTION, &CurlTransport::on_read);
            curl_lib().easy_setopt(h, CURLOPT_READDATA, &st);
            // A kept-alive connection that the server closed meanwhile is
            // retried on a fresh one: the body must be readable again.
            curl_lib().easy_setopt(h, CURLOPT_SEEKFUNCTION, &CurlTransport::on_seek);
            curl_lib().easy_setopt(h, CURLOPT_SEEKDATA, &st);
            // With the size known, libcurl can announce a Content-Length instead of sending the
            // body in chunks.
            curl_lib().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        } else if (req.method == "POST") {
            curl_lib().easy_setopt(h, CURLOPT_POST, 1L);
            // libcurl does not copy these bytes; the body behind req has to stay valid until the
            // transfer below has ended.
            curl_lib().easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            curl_lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        } else if (req.method != "GET") {
            curl_lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        curl_slist* list = nullptr;
        // slist_append copies the text, so the temporary string may go away at once. The list
        // itself is not copied by the handle and must live until easy_perform has returned.
        for (const auto& [n, v] : req.headers) list = curl_lib().slist_append(list, (n + ": " + v).c_str());
        // No "Expect: 100-continue" round trip before a body, no type curl
        // would make up for a POST.
        list = curl_lib().slist_append(list, "Expect:");
        if (req.method == "POST") list = curl_lib().slist_append(list, "Content-Type:");
        curl_lib().easy_setopt(h, CURLOPT_HTTPHEADER, list);
        CURLcode rc = curl_lib().easy_perform(h);
        curl_lib().slist_free_all(list);
        // Tested before the result code, because on_write stops an oversized transfer by returning
        // 0, which libcurl would report merely as a write error.
        if (st.too_large) throw BackendError("S3 reply too large (over " + std::to_string(st.limit()) + " bytes)");
        if (rc != CURLE_OK) throw BackendError(std::string("S3 request failed: ") + curl_lib().easy_strerror(rc));
        HttpResponse resp;
        curl_lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
        resp.headers = std::move(st.headers);
        resp.body = std::move(st.received);
        if (s3client_logger.is_enabled_for(loglevel::DEBUG)) {
            // The method and path only: query values and headers may carry
            // what is nobody's business.
            std::string_view u = req.url;
            size_t q = u.find('?');
            s3client_logger.debug("S3 %s %s -> %d (%d bytes)", req.method.c_str(), std::string(u.substr(0, q)).c_str(),
                         static_cast<int>(resp.status), static_cast<int64_t>(resp.body.size()));
        }
        return resp;
    }

private:
    // What the callbacks share during one request: the upload and its read position, and the reply
    // as it arrives. The status is parsed from the header lines because limit() needs it before
    // the body comes in.
    struct State {
        size_t max_body = 0;
        std::string_view body;
        size_t sent = 0;
        long status = 0;
        Headers headers;
        std::string received;
        bool too_large = false;
        // Replies of 300 and above, and those whose status is still unknown, are held to the
        // smaller of the two limits; a 200 may use all of max_body. So a caller expecting a huge
        // object does not also accept a huge error page.
        size_t limit() const { return status >= 300 || status == 0 ? std::min(max_body, MAX_ERROR_BODY) : max_body; }
    };

    static size_t on_read(char* buf, size_t size, size_t n, void* ud) {
        auto* st = static_cast<State*>(ud);
        // Hands out what fits: with 10 bytes in the body and 8 sent, the next call gives 2 and the
        // one after gives 0, which tells libcurl that the upload is complete.
        size_t take = std::min(size * n, st->body.size() - st->sent);
        std::copy_n(st->body.data() + st->sent, take, buf);
        st->sent += take;
        return take;
    }

    static int on_seek(void* ud, curl_off_t offset, int origin) {
        auto* st = static_cast<State*>(ud);
        // An offset equal to the body size is accepted and means that nothing is left to send;
        // anything beyond would make the subtraction in on_read wrap round.
        if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > st->body.size()) return CURL_SEEKFUNC_FAIL;
        st->sent = static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    static size_t on_header(char* buf, size_t size, size_t n, void* ud) {
        auto* st = static_cast<State*>(ud);
        std::string_view line(buf, size * n);
        if (line.substr(0, 5) == "HTTP/") {
            // A new status line (after "100 Continue" or a redirect): start over.
            st->headers.clear();
            size_t sp = line.find(' ');
            // For "HTTP/1.1 200 OK" the space is at index 8 and the three characters after it give
            // 200. A line without a space gives 0, which keeps the strict limit in force.
            st->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
            return size * n;
        }
        size_t colon = line.find(':');
        // The closing blank line has no colon and is skipped. Headers past the 200th are dropped
        // without failing the request, and a value keeps its own colons because the split is at
        // the first.
        if (colon != std::string_view::npos && st->headers.size() < 200)
            st->headers.emplace_back(ascii_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
        if (colon != std::string_view::npos && ascii_lower(trim(line.substr(0, colon))) == "content-length") {
            long long len = std::strtoll(trim(line.substr(colon + 1)).c_str(), nullptr, 10);
            // The announced length serves only to reserve memory, and just when it is within the
            // limit, so a false figure cannot force a larger allocation. The actual bytes are
            // still counted in on_write.
            if (len > 0 && static_cast<unsigned long long>(len) <= st->limit()) st->received.reserve(static_cast<size_t>(len));
        }
        return size * n;
    }

    static size_t on_write(char* buf, size_t size, size_t n, void* ud) {
        auto* st = static_cast<State*>(ud);
        size_t len = size * n;
        // Checked before appending, so the stored body does not exceed the limit even for a
        // moment. A body of exactly the limit is accepted.
        if (st->received.size() + len > st->limit()) {
            st->too_large = true;
            return 0;  // ends the transfer
        }
        st->received.append(buf, len);
        return len;
    }

    TransportOptions options_;
    CURL* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpTransport> make_curl_transport(const TransportOptions& options) {
    return std::make_unique<CurlTransport>(options);
}

// ---------------------------------------------------------------- replies

const XmlElement* XmlElement::child(std::string_view n) const {
    for (const auto& c : children)
        if (c.name == n) return &c;
    return nullptr;
}

namespace {

[[noreturn]] void malformed(const char* what) { throw BackendError(std::string("malformed S3 reply: ") + what); }

// Refuses NUL, values above the Unicode range and the surrogates 0xD800 to 0xDFFF, none of which
// are valid XML characters.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) malformed("bad character reference");
    out += vesk::encode_utf8(static_cast<char32_t>(cp));
}

// A recursive-descent parser for the small part of XML that S3 replies use. Every method works at
// the shared position pos_ and leaves it behind what it consumed; anything unexpected throws
// through malformed. The reader only views the document, which must outlive it, while the
// resulting tree owns its strings.
class XmlReader {
public:
    explicit XmlReader(std::string_view doc) : s_(doc) {}

    XmlElement document() {
        if (s_.size() > MAX_XML_BODY) malformed("too large");
        skip_misc();
        if (!at("<")) malformed("no root element");
        XmlElement root = element(1);
        skip_misc();
        if (pos_ != s_.size()) malformed("text after the root element");
        return root;
    }

private:
    // Near the end substr gives a shorter piece, so the comparison simply fails. This needs pos_
    // to be no greater than the document size.
    bool at(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }

    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) pos_++;
    }

    void skip_past(std::string_view end, const char* what) {
        size_t e = s_.find(end, pos_);
        if (e == std::string_view::npos) malformed(what);
        pos_ = e + end.size();
    }

    // Declarations, processing instructions, comments and blanks between
    // elements. A document type declaration could define entities: refused.
    void skip_misc() {
        for (;;) {
            skip_ws();
            if (at("<?")) {
                skip_past("?>", "unterminated processing instruction");
            } else if (at("<!--")) {
                skip_past("-->", "unterminated comment");
            } else if (at("<!")) {
                // Returning leaves the CDATA marker unread. Outside the root it has no place, so
                // document() then fails either on the element name or on the text after the root.
                if (at("<![CDATA[")) return;
                malformed("document type declarations are not accepted");
            } else {
                return;
            }
        }
    }

    static bool name_char(char c) {
        auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '_' || c == '-' || c == '.' || c == ':' || u >= 0x80;
    }

    std::string name() {
        size_t b = pos_;
        while (pos_ < s_.size() && name_char(s_[pos_])) pos_++;
        if (pos_ == b) malformed("element name expected");
        return std::string(s_.substr(b, pos_ - b));
    }

    // Drops a namespace prefix, "s3:Key" giving "Key", so lookups work whether or not the server
    // uses prefixes.
    static std::string local(const std::string& n) {
        size_t colon = n.rfind(':');
        return colon == std::string::npos ? n : n.substr(colon + 1);
    }

    void reference(std::string& out) {
        size_t semi = s_.find(';', pos_);
        // The position is still on the ampersand, so at most 11 characters may stand between it
        // and the semicolon. "&#x10FFFF;" has a distance of 9 and passes.
        if (semi == std::string_view::npos || semi - pos_ > 12) malformed("unterminated reference");
        std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
        pos_ = semi + 1;
        if (ref == "lt") out.push_back('<');
        else if (ref == "gt") out.push_back('>');
        else if (ref == "amp") out.push_back('&');
        else if (ref == "quot") out.push_back('"');
        else if (ref == "apos") out.push_back('\'');
        else if (ref.size() >= 2 && ref[0] == '#') {
            bool hex = ref[1] == 'x';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            if (digits.empty()) malformed("bad character reference");
            uint32_t cp = 0;
            for (char c : digits) {
                int v = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
                if (v < 0) malformed("bad character reference");
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
                // Checking after every digit keeps cp at or below 0x10FFFF before the next
                // multiplication, so the 32-bit value cannot overflow however many leading zeros
                // or digits come.
                if (cp > 0x10FFFF) malformed("bad character reference");
            }
            append_utf8(out, cp);
        } else {
            malformed("unknown entity");
        }
    }

    // Checks the syntax of attributes and throws their content away, namespace declarations
    // included. Quoted values are skipped whole, so a '>' inside one does not end the tag.
    void attributes() {
        for (;;) {
            skip_ws();
            if (pos_ >= s_.size()) malformed("unterminated start tag");
            if (s_[pos_] == '>' || at("/>")) return;
            name();
            skip_ws();
            if (!at("=")) malformed("attribute without value");
            pos_++;
            skip_ws();
            if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) malformed("unquoted attribute");
            char q = s_[pos_++];
            size_t e = s_.find(q, pos_);
            if (e == std::string_view::npos) malformed("unterminated attribute");
            pos_ = e + 1;
        }
    }

    // Expects the position on '<' and leaves it after the element's end. The depth limit guards
    // the call stack, since each nesting level is one more recursion, and the element count bounds
    // the memory of wide documents.
    XmlElement element(size_t depth) {
        if (depth > MAX_XML_DEPTH) malformed("nested too deeply");
        if (++elements_ > MAX_XML_ELEMENTS) malformed("too many elements");
        pos_++;  // '<'
        XmlElement el;
        std::string full = name();
        el.name = local(full);
        attributes();
        if (at("/>")) {
            pos_ += 2;
            return el;
        }
        pos_++;  // '>'
        for (;;) {
            if (pos_ >= s_.size()) malformed("unterminated element");
            char c = s_[pos_];
            if (c == '<') {
                if (at("</")) {
                    pos_ += 2;
                    // The end tag is compared with the full name, prefix included, although only
                    // the local part is stored in the tree.
                    if (name() != full) malformed("mismatched end tag");
                    skip_ws();
                    if (!at(">")) malformed("unterminated end tag");
                    pos_++;
                    return el;
                }
                if (at("<!--")) {
                    skip_past("-->", "unterminated comment");
                } else if (at("<![CDATA[")) {
                    size_t b = pos_ + 9;
                    skip_past("]]>", "unterminated CDATA section");
                    // After skip_past the position is 3 beyond the end of the content, hence the
                    // subtraction. For "<![CDATA[ab]]>" at 0, b is 9 and pos_ is 14, which leaves
                    // 2 characters. Markup and ampersands inside are taken literally.
                    el.text.append(s_.substr(b, pos_ - 3 - b));
                } else if (at("<?")) {
                    skip_past("?>", "unterminated processing instruction");
                } else if (at("<!")) {
                    malformed("declaration inside an element");
                } else {
                    el.children.push_back(element(depth + 1));
                }
            } else if (c == '&') {
                reference(el.text);
            } else {
                size_t e = pos_;
                while (e < s_.size() && s_[e] != '<' && s_[e] != '&') e++;
                // Text is gathered in pieces: "a&amp;b" adds "a", then "&" through reference(),
                // then "b". Blanks are kept, so callers trim where they do not matter.
                el.text.append(s_.substr(pos_, e - pos_));
                pos_ = e;
            }
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    size_t elements_ = 0;
};

int64_t parse_size(const std::string& t) {
    std::string v = trim(t);
    // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the sum cannot overflow.
    // Signs are refused along with every other non-digit.
    if (v.empty() || v.size() > 18) malformed("bad size");
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') malformed("bad size");
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string text_of(const XmlElement& e, std::string_view child) {
    const XmlElement* c = e.child(child);
    return c ? c->text : std::string();
}

}  // namespace

XmlElement parse_xml(std::string_view doc) { return XmlReader(doc).document(); }

// Reads one page of a bucket listing, keeping objects and prefixes in document order and ignoring
// elements it does not know. Keys are neither trimmed, since blanks can belong to a key, nor
// percent-decoded. A missing Size counts as 0, whereas a missing or empty Key fails the whole
// page.
ListPage parse_list_page(std::string_view doc) {
    XmlElement root = parse_xml(doc);
    if (root.name != "ListBucketResult") malformed("not a listing");
    ListPage page;
    if (const XmlElement* t = root.child("IsTruncated")) {
        std::string v = ascii_lower(trim(t->text));
        if (v == "true") page.truncated = true;
        else if (v != "false") malformed("bad IsTruncated");
    }
    if (const XmlElement* t = root.child("NextContinuationToken")) page.next_token = trim(t->text);
    if (const XmlElement* t = root.child("KeyCount")) page.key_count = parse_size(t->text);
    for (const auto& c : root.children) {
        if (c.name == "Contents") {
            const XmlElement* key = c.child("Key");
            if (!key || key->text.empty()) malformed("listed object without key");
            const XmlElement* size = c.child("Size");
            page.objects.push_back({key->text, size ? parse_size(size->text) : 0});
        } else if (c.name == "CommonPrefixes") {
            const XmlElement* p = c.child("Prefix");
            if (!p || p->text.empty()) malformed("common prefix without text");
            page.prefixes.push_back(p->text);
        }
    }
    return page;
}

// Returns nullopt only for well-formed XML with another root element. An empty body or a page that
// is not XML throws, so a caller handling arbitrary error replies must expect that too. Missing
// children become empty strings.
std::optional<ErrorReply> parse_error_reply(std::string_view doc) {
    XmlElement root = parse_xml(doc);
    if (root.name != "Error") return std::nullopt;
    return ErrorReply{trim(text_of(root, "Code")), trim(text_of(root, "Message")), text_of(root, "Key")};
}

// S3 can answer a bulk delete with success while single keys failed; those failures are collected
// here. An empty result means that the reply named no failed key.
std::vector<ErrorReply> parse_delete_result(std::string_view doc) {
    XmlElement root = parse_xml(doc);
    if (root.name != "DeleteResult") malformed("not a delete result");
    std::vector<ErrorReply> out;
    for (const auto& c : root.children)
        if (c.name == "Error") out.push_back({trim(text_of(c, "Code")), trim(text_of(c, "Message")), text_of(c, "Key")});
    return out;
}

// Makes foreign text fit for messages: control characters and line breaks cannot get in, and each
// byte of a multi-byte character becomes its own '?'. Input beyond 200 bytes is cut and marked
// with "...", so the result has at most 203 characters.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (out.size() >= 200) {
            out += "...";
            break;
        }
        out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return out;
}

}  // namespace vesk::store::s3
