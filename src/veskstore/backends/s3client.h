// The S3 protocol as the S3/B2 back end speaks it: request signing (AWS
// Signature Version 4), credentials and region from the URL, the environment
// and the shared AWS files, an HTTP transport that tests can replace, and
// bounded readers of the XML replies.
//
// Everything here treats replies as outside bytes: bodies are limited in
// size before they are read, the XML reader expands no entities beyond the
// five predefined ones and character references, refuses document type
// declarations, and limits depth and element count. A malformed reply is a
// BackendError, never a crash.
//
// Secrets (the access key secret, the session token, derived signing keys,
// signatures) never enter an error text or a log line. The transport never
// logs request headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/helpers/secret.h"
#include "veskstore/backend.h"

namespace vesk::store::s3 {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Query = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- encoding

// RFC 3986 percent-encoding: unreserved characters stay, every other byte
// becomes %XX (upper-case hex); with keep_slash "/" stays too.
std::string uri_encode(std::string_view s, bool keep_slash);
// "%XX" escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);
std::string hex_lower(std::string_view bytes);
std::string sha256_hex(std::string_view data);
std::string md5_base64(std::string_view data);
// "20130524T000000Z" for nanoseconds since the epoch.
std::string amz_date(int64_t wall_ns);

// ---------------------------------------------------------------- signing

struct Credentials {
    std::string access_key_id;
    SecretBytes secret_access_key;
    SecretBytes session_token;  // empty: none
};

struct SignInput {
    std::string method;
    std::string path;     // raw (unencoded) path, "/" + bucket + "/" + key
    Query query;          // raw names and values, any order
    Headers headers;      // must hold host, x-amz-date, x-amz-content-sha256
    std::string payload_hash;
};

struct Signed {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signed_headers;  // "host;x-amz-date;..."
    std::string signature;       // hex
    std::string authorization;   // the Authorization header's value
};

// Signs a request for the service "s3" in `region` at `date` (amz_date form).
// Every given header is signed; names are compared in lower case.
Signed sign_v4(const SignInput& in, const Credentials& creds, std::string_view region, std::string_view date);

// The canonical query: names and values encoded, sorted by name then value,
// "name=value" joined by "&".
std::string canonical_query(const Query& query);

// ---------------------------------------------------------------- credentials

// Where credentials come from, in this order: the named profile; else the
// key id and secret when both are given; else AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN); else the profile named by
// AWS_PROFILE, or "default", of the shared files (~/.aws/credentials and
// ~/.aws/config, or AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE).
// Nothing found: BackendError. Network credential sources (instance
// metadata, single sign-on, credential processes) are not consulted.
Credentials resolve_credentials(const std::optional<std::string>& profile,
                                const std::optional<std::string>& access_key_id, const SecretBytes* secret);

// AWS_REGION, AWS_DEFAULT_REGION, the region of the profile (the URL's, or
// AWS_PROFILE, or "default") in the config file, else "us-east-1".
std::string resolve_region(const std::optional<std::string>& profile);

// ---------------------------------------------------------------- transport

struct HttpRequest {
    std::string method;  // GET, HEAD, PUT, POST, DELETE
    std::string url;     // endpoint, encoded path and canonical query
    Headers headers;
    std::string_view body;  // must stay valid for the call
};

struct HttpResponse {
    long status = 0;
    Headers headers;  // names in lower case
    std::string body;
    const std::string* header(std::string_view lower_name) const;
};

// Bodies beyond these are refused (BackendError): a reply is read whole into
// memory, so a server must not be able to make it unbounded.
inline constexpr size_t MAX_ERROR_BODY = 64 * 1024;
inline constexpr size_t MAX_XML_BODY = 16 * 1024 * 1024;

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Sends one request and reads the reply; a body of a success status
    // (below 300) longer than max_body, or of any other status longer than
    // MAX_ERROR_BODY, is a BackendError, as are network failures and
    // timeouts. The text of an error never holds a header.
    virtual HttpResponse perform(const HttpRequest& request, size_t max_body) = 0;
};

struct TransportOptions {
    std::optional<std::string> ca_file;  // AWS_CA_BUNDLE
    long connect_timeout_s = 30;
    // A transfer slower than one byte per second for this long is stalled.
    long stall_timeout_s = 60;
};

// One libcurl handle, whose connection is kept alive between requests. TLS
// peers and host names are always verified. Not for several threads at once.
std::unique_ptr<HttpTransport> make_curl_transport(const TransportOptions& options);

// ---------------------------------------------------------------- replies

// A parsed XML element: local name (without namespace prefix), its text
// (entities decoded) and child elements. Attributes are read past.
struct XmlElement {
    std::string name;
    std::string text;
    std::vector<XmlElement> children;
    const XmlElement* child(std::string_view name) const;
};

inline constexpr size_t MAX_XML_DEPTH = 16;
inline constexpr size_t MAX_XML_ELEMENTS = 200000;

// The root element of a document; BackendError when malformed or beyond the
// bounds above.
XmlElement parse_xml(std::string_view doc);

struct ListedObject {
    std::string key;
    int64_t size = 0;
};

struct ListPage {
    bool truncated = false;
    std::optional<std::string> next_token;
    std::optional<int64_t> key_count;
    std::vector<ListedObject> objects;
    std::vector<std::string> prefixes;
};

// A ListObjectsV2 reply (root ListBucketResult).
ListPage parse_list_page(std::string_view doc);

struct ErrorReply {
    std::string code;
    std::string message;
    std::string key;  // DeleteObjects: the key it refers to
};

// An error document (root Error): its code and message; nothing when the
// root is another element. BackendError when malformed.
std::optional<ErrorReply> parse_error_reply(std::string_view doc);

// The per-key errors of a DeleteObjects reply (root DeleteResult).
std::vector<ErrorReply> parse_delete_result(std::string_view doc);

// Text from a reply made fit to show: printable ASCII only, at most 200
// characters.
std::string printable(std::string_view s);

}  // namespace vesk::store::s3
