// The store back end for a path inside a bucket of an S3-compatible object
// storage, B2 included (through its S3-compatible interface):
//
//   s3:[PROFILE@ | KEYID:SECRET@]SCHEME://HOST[:PORT]/BUCKET/PATH
//   b2:...                                   (the same, with B2's rules)
//
// Items are objects whose keys are the base path (PATH with one trailing
// "/") plus the item name. Directories are implicit in the keys; one made
// explicitly (mkdir, create) is an empty marker object whose key ends in "/".
//
// Requests are path-style ("/BUCKET/KEY"), signed with AWS Signature Version
// 4, and go over one kept-alive connection per back end. open() and close()
// only set a flag: whether the bucket and path exist shows at the first
// request. move() is a copy and a delete, so an interruption between the two
// leaves both objects. B2 gets no checksum headers (x-amz-checksum-*,
// x-amz-sdk-checksum-algorithm) on any request; Content-MD5 goes only where
// the protocol demands it (DeleteObjects).
//
// The access key secret, the session token and the signatures appear in no
// error text and no log line; redact_url() shows such a URL with the secret
// replaced by "REDACTED".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "veskstore/backends/s3client.h"
#include "veskstore/backend.h"

namespace vesk::store {

// The parts of an S3/B2 URL. The access key id and secret are
// percent-decoded.
struct S3Url {
    bool is_b2 = false;
    std::optional<std::string> profile;
    std::optional<std::string> access_key_id;
    std::optional<SecretBytes> access_key_secret;
    std::string endpoint;  // SCHEME://HOST[:PORT]
    std::string bucket;
    std::string path;      // as given, non-empty
};

// An error reply of the S3 service ("a client error"): its code (the
// service's, such as "NoSuchKey", or the HTTP status for a reply without
// body, such as "404") and the text "An error occurred (CODE) when calling
// the OPERATION operation: MESSAGE".
class S3ClientError : public BackendError {
public:
    S3ClientError(long status, std::string code, const std::string& operation, const std::string& message);
    long status() const { return status_; }
    const std::string& code() const { return code_; }

private:
    long status_;
    std::string code_;
};

// The parts of a URL of the grammar above, or nothing (another scheme, no
// endpoint, an empty bucket or path).
std::optional<S3Url> parse_s3_url(std::string_view url);

class S3 : public BackendBase {
public:
    // With no transport given, libcurl's (CA file from AWS_CA_BUNDLE).
    // Credentials and region are looked up at the first request, so that a
    // back end can be made (and its URL checked) without them.
    explicit S3(S3Url url, std::unique_ptr<s3::HttpTransport> transport = nullptr);
    ~S3() override;

    const std::string& bucket() const { return url_.bucket; }
    const std::string& base_path() const { return base_path_; }
    const std::string& endpoint() const { return url_.endpoint; }
    bool is_b2() const { return url_.is_b2; }

    void create() override;
    void destroy() override;
    void open() override;
    void close() override;
    bool is_open() const override { return opened_; }

    void mkdir(const std::string& name) override;
    void rmdir(const std::string& name) override;
    ItemInfo info(const std::string& name) override;
    std::string load(const std::string& name, std::optional<uint64_t> size = std::nullopt,
                     uint64_t offset = 0) override;
    void store(const std::string& name, std::string_view value) override;
    void delete_(const std::string& name) override;
    void move(const std::string& curr_name, const std::string& new_name) override;
    std::unique_ptr<ItemInfoSeq> list(const std::string& name) override;

    // One ListObjectsV2 call (used by the listing sequence).
    s3::ListPage list_page(const std::string& prefix, bool delimited, int max_keys,
                           const std::optional<std::string>& token);

private:
    struct Reply;
    Reply request(const char* operation, const std::string& method, const std::string& key, s3::Query query,
                  s3::Headers headers, std::string_view body, size_t max_body);
    void ensure_credentials();
    void check_open() const;
    void check_closed() const;
    bool is_empty_below(const std::string& prefix, const std::string* own_marker);
    void put_object(const std::string& key, std::string_view body);
    void delete_keys(const std::vector<std::string>& keys);

    S3Url url_;
    std::string base_path_;
    std::string host_header_;
    std::unique_ptr<s3::HttpTransport> transport_;
    std::optional<s3::Credentials> creds_;
    std::string region_;
    bool opened_ = false;
    std::mutex mu_;  // one request at a time on the one connection
};

// The back end for an s3: or b2: URL of the grammar above, or nothing.
std::unique_ptr<BackendBase> get_s3_backend(const std::string& url);

}  // namespace vesk::store
