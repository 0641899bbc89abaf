// The S3/B2 back end: its URL grammar, the back-end contract against a real
// S3-compatible server (s3rver), and with an injected transport the paging,
// error replies and B2 rules that a test server does not show.
#include "veskstore/backends/s3.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "support/outcome.h"
#include "support/s3server.h"
#include "support/scratch.h"
#include "vesk/helpers/clock.h"
#include "vesk/logsetup.h"
#include "veskstore/backend_contract.h"
#include "veskstore/registry.h"

using namespace vesk::store;
using vesk::testsupport::LogCapture;
using vesk::testsupport::s3_test_server;
using vesk::testsupport::ScopedEnv;

namespace {

// Both schemes talk to the same s3rver; only the URL prefix differs. Building the factory touches
// no server, since s3_test_server() is called only inside the lambdas, so it can run while the
// suites are being registered.
contract::BackendFactory s3rver_factory(const std::string& scheme) {
    contract::BackendFactory f;
    // The name ends up in the test name through info.param.name, so it must hold only letters,
    // digits and underscores and differ from those of the other factories in the suite.
    f.name = scheme == "s3" ? "S3rver" : "B2OverS3rver";
    // The scheme is captured by value because the lambda outlives the reference passed to this
    // function.
    f.new_location = [scheme] { return s3_test_server().fresh_url(scheme); };
    f.make = [](const std::string& url) {
        auto be = get_backend(url);
        if (!be) throw std::runtime_error("no back end for " + url);
        return be;
    };
    f.cleanup = [](const std::string&) {};  // the server's data goes with it
    f.open_checks_existence = false;
    // An empty string means the server can be used; other text is the reason why it cannot.
    f.unavailable = [] {
        auto& s = s3_test_server();
        return s.available() ? std::string() : s.skip_reason();
    };
    const std::string only_sub_prefixes =
        "s3rver lists a prefix that holds only sub-prefixes (data/ over data/00/) only when its marker object "
        "exists; the same cases pass over the in-process S3 service (FakeS3)";
    for (const char* c : {"NestedItemsListInKeyOrder", "SoftDeleteAndUndelete", "ResumedListingMatchesTheWholeWalk"})
        f.known_gaps[c] = only_sub_prefixes;
    return f;
}

}  // namespace


// ---------------------------------------------------------------- URLs

TEST(S3Url, Grammar) {
    // One row of the table: a URL, whether it parses, and the parts expected from it. A null
    // profile, id or secret means that part must be absent. Refused URLs need only the first two
    // fields. The rows show that credentials are split at the first colon and then decoded, so
    // key%3Aid gives "key:id" and id:sec:ret gives the secret "sec:ret". An @ in the path
    // separates nothing, and trailing slashes shrink to one: r/sub// becomes r/sub/.
    struct Case {
        const char* url;
        bool ok;
        bool b2 = false;
        const char* profile = nullptr;
        const char* id = nullptr;
        const char* secret = nullptr;
        const char* endpoint = "";
        const char* bucket = "";
        const char* base = "";
    } cases[] = {
        {"s3:https://host:9000/bucket/repo", true, false, nullptr, nullptr, nullptr, "https://host:9000", "bucket", "repo/"},
        {"s3:myprofile@https://host/bucket/repo", true, false, "myprofile", nullptr, nullptr, "https://host", "bucket", "repo/"},
        {"b2:key%3Aid:se%2Fcr%40et@https://s3.eu.example/b/r/sub//", true, true, nullptr, "key:id", "se/cr@et",
         "https://s3.eu.example", "b", "r/sub/"},
        {"s3:id:sec:ret@http://127.0.0.1:9000/bkt/p", true, false, nullptr, "id", "sec:ret", "http://127.0.0.1:9000", "bkt", "p/"},
        {"s3:https://h/b/p@x", true, false, nullptr, nullptr, nullptr, "https://h", "b", "p@x/"},
        {"s3:id:secret@/bkt/x", false},   // no endpoint
        {"s3:/bkt/x", false},
        {"s3:https://h/bucket/", false},  // empty path
        {"s3:https://h/bucket//", false},
        {"s3:https://h/bucket", false},
        {"s3:https://h:99999/b/p", false},
        {"s3:https://h:/b/p", false},
        {"s3:https:///b/p", false},
        {"gs:https://h/b/p", false},
        {"file:///srv/repo", false},
    };
    for (const auto& c : cases) {
        auto be = get_s3_backend(c.url);
        ASSERT_EQ(be != nullptr, c.ok) << c.url;
        // A refused URL has a null back end, so nothing below may run for it.
        if (!c.ok) continue;
        // The factory hands out the general back-end type; the endpoint, bucket and base path are
        // read through S3 itself.
        auto* s3 = dynamic_cast<S3*>(be.get());
        ASSERT_NE(s3, nullptr);
        EXPECT_EQ(s3->is_b2(), c.b2) << c.url;
        EXPECT_EQ(s3->endpoint(), c.endpoint) << c.url;
        EXPECT_EQ(s3->bucket(), c.bucket) << c.url;
        EXPECT_EQ(s3->base_path(), c.base) << c.url;
        auto parts = parse_s3_url(c.url);
        ASSERT_TRUE(parts);
        // A dash stands for an absent part on both sides, so an optional and a null pointer
        // compare as plain strings, and a part that is present but empty would still be noticed.
        EXPECT_EQ(parts->profile.value_or("-"), c.profile ? c.profile : "-") << c.url;
        EXPECT_EQ(parts->access_key_id.value_or("-"), c.id ? c.id : "-") << c.url;
        EXPECT_EQ(parts->access_key_secret ? std::string(parts->access_key_secret->view()) : "-", c.secret ? c.secret : "-")
            << c.url;
    }
    // Both schemes are in the registry.
    EXPECT_NE(get_backend("s3:https://h/b/p"), nullptr);
    // The registry picks the back end by scheme, so each of the two needs its own lookup.
    EXPECT_NE(get_backend("b2:https://h/b/p"), nullptr);
}

// The three URLs fail for different reasons: no endpoint, an empty path, and text that is no
// endpoint at all. The error quotes the URL each time, so the credentials must be masked even when
// the rest could not be parsed.
TEST(S3Url, RefusedAndShownUrlsHideTheSecret) {
    for (const std::string url : {"s3:id:TOPSECRET@/bkt/x", "b2:id:TOPSECRET@https://h/b/", "s3:id:TOPSECRET@nonsense"}) {
        EXPECT_TRUE(vesk::testsupport::throws<BackendURLInvalid>(
            [&] { Store st(url, Levels{{"data/", {0}}}); },
            [&](const BackendURLInvalid& e) {
                std::string msg = e.what();
                EXPECT_EQ(msg.find("TOPSECRET"), std::string::npos) << msg;
                // The id stays readable, which shows that the URL was masked and not simply left
                // out of the message.
                EXPECT_NE(msg.find("id:REDACTED@"), std::string::npos) << msg;
            })) << url;
    }
    // This URL is valid, so the constructor must accept it without contacting a server; repr() is
    // then checked as another place where the URL is shown.
    Store st("s3:id:TOPSECRET@http://127.0.0.1:1/b/p", Levels{{"data/", {0}}});
    EXPECT_EQ(st.repr().find("TOPSECRET"), std::string::npos) << st.repr();
    EXPECT_EQ(redact_url("s3:id:TOPSECRET@http://h/b/p"), "s3:id:REDACTED@http://h/b/p");
}

// ---------------------------------------------------------------- an injected transport

namespace {

// An S3 service in memory, close enough to the real one for the back end:
// max-keys counts objects and common prefixes, pages follow an opaque
// continuation token. `hook` may answer a request in its place.
struct FakeS3 {
    // The sorted order matters: list() relies on it to find keys of one common prefix next to each
    // other and to resume after a given key.
    std::map<std::string, std::string> objects;  // key -> value
    // Each request is logged before it is answered, including those the hook answers. Its text
    // goes to `bodies` at the same position, which holds only until a test clears `requests`
    // alone.
    std::vector<s3::HttpRequest> requests;       // what was sent (body not kept)
    std::vector<std::string> bodies;
    // Returning nullopt lets the normal handling go on. The hook gets the decoded key without the
    // bucket, and an empty key means a request on the bucket itself.
    std::function<std::optional<s3::HttpResponse>(const s3::HttpRequest&, const std::string& key,
                                                  const std::map<std::string, std::string>& query)>
        hook;

    static s3::HttpResponse reply(long status, std::string body = {}) {
        s3::HttpResponse r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    // The message repeats the code, so a test can tell whether the back end took its text from the
    // XML or from the bare status.
    static s3::HttpResponse error(long status, const std::string& code) {
        return reply(status, "<Error><Code>" + code + "</Code><Message>message of " + code + "</Message></Error>");
    }

    // Answers one request in a fixed order: log it, split the URL, check the bucket, offer it to
    // the hook, then choose by method and key. Bucket requests are listings or batch deletes; the
    // others act on one object.
    s3::HttpResponse serve(const s3::HttpRequest& req) {
        requests.push_back(req);
        // The logged copy outlives the call, so it drops the body and the text is copied into
        // `bodies` instead.
        requests.back().body = {};
        bodies.emplace_back(req.body);
        std::string rest = req.url.substr(std::string("http://fake").size());
        size_t q = rest.find('?');
        std::string path = s3::percent_decode(rest.substr(0, q));
        std::map<std::string, std::string> query;
        if (q != std::string::npos) {
            std::string qs = rest.substr(q + 1);
            size_t start = 0;
            // Pairs are split before they are decoded, so an encoded & or = inside a value does
            // not cut it: prefix=repo%2Fd%2F gives "repo/d/". The last pair has no & after it and
            // ends the loop.
            while (start <= qs.size()) {
                size_t amp = qs.find('&', start);
                std::string pair = qs.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
                size_t eq = pair.find('=');
                // A parameter without = is stored with an empty value.
                query[s3::percent_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : s3::percent_decode(pair.substr(eq + 1));
                if (amp == std::string::npos) break;
                start = amp + 1;
            }
        }
        if (path.rfind("/bkt", 0) != 0) return error(404, "NoSuchBucket");
        // Five is the length of "/bkt/": "/bkt/repo/x" gives "repo/x", while "/bkt" and "/bkt/"
        // both give the empty key.
        std::string key = path.size() > 5 ? path.substr(5) : "";
        // The hook comes before all object handling, so a request it answers changes nothing in
        // `objects`.
        if (hook)
            if (auto r = hook(req, key, query)) return *r;
        // Names are compared exactly, so the back end has to send its header names in lower case
        // to be understood here.
        auto header = [&](const std::string& n) -> std::optional<std::string> {
            for (const auto& [k, v] : req.headers)
                if (k == n) return v;
            return std::nullopt;
        };
        if (key.empty() && req.method == "GET") return list(query);
        // A POST on the bucket is a batch delete. The keys are picked out by searching for their
        // tags, and a key that does not exist is passed over. The reply names no errors, which
        // means that all were deleted.
        if (key.empty() && req.method == "POST") {
            std::string b(req.body), out = "<DeleteResult>";
            size_t at = 0;
            while ((at = b.find("<Key>", at)) != std::string::npos) {
                size_t e = b.find("</Key>", at);
                objects.erase(b.substr(at + 5, e - at - 5));
                at = e;
            }
            return reply(200, out + "</DeleteResult>");
        }
        auto it = objects.find(key);
        if (req.method == "PUT") {
            if (auto src = header("x-amz-copy-source")) {
                // The copy source is an encoded path with the bucket in front, so it is decoded
                // first and then loses its five leading characters.
                auto s = objects.find(s3::percent_decode(*src).substr(5));
                if (s == objects.end()) return error(404, "NoSuchKey");
                // Inserting into a std::map leaves other iterators valid, so `s` can still be read
                // when `key` is new. Copying a key onto itself works too.
                objects[key] = s->second;
                return reply(200, "<CopyObjectResult><ETag>x</ETag></CopyObjectResult>");
            }
            objects[key] = std::string(req.body);
            return reply(200);
        }
        // The answer is 204 whether or not the key existed, so a back end that must report a
        // missing item has to find that out by another request.
        if (req.method == "DELETE") {
            objects.erase(key);
            return reply(204);
        }
        // A HEAD reply has no body in HTTP, so the back end has only the status to go by; other
        // methods get the XML error.
        if (it == objects.end()) return req.method == "HEAD" ? reply(404) : error(404, "NoSuchKey");
        if (req.method == "HEAD") {
            auto r = reply(200);
            r.headers.emplace_back("content-length", std::to_string(it->second.size()));
            return r;
        }
        // Range ends are inclusive. For "bytes=8-10" over ten bytes, a is 8 and b is 10; substr
        // asks for three bytes and is cut to the two that exist.
        if (auto range = header("range")) {
            uint64_t a = std::stoull(range->substr(6)), b = std::stoull(range->substr(range->find('-') + 1));
            // A start at or past the end is an error in S3, not an empty part. For an empty object
            // this holds for offset 0 as well.
            if (a >= it->second.size()) return error(416, "InvalidRange");
            return reply(206, it->second.substr(a, b - a + 1));
        }
        return reply(200, it->second);
    }

    // Builds one page in two passes: first all objects under the prefix are folded into entries,
    // then up to max-keys entries after the token are written out. The query is taken by non-const
    // reference because operator[] adds missing parameters as empty strings.
    s3::HttpResponse list(std::map<std::string, std::string>& q) {
        const std::string prefix = q["prefix"], delim = q["delimiter"];
        // There is no default: a listing request without max-keys makes stoul throw.
        size_t max = std::stoul(q["max-keys"]);
        std::string after = q.count("continuation-token") ? q["continuation-token"] : "";
        std::vector<std::pair<std::string, bool>> entries;  // key or prefix
        for (const auto& [k, v] : objects) {
            if (k.compare(0, prefix.size(), prefix) != 0) continue;
            // The search starts after the prefix, so only deeper delimiters count. With prefix
            // "repo/d/", the key "repo/d/1000/x" folds to "repo/d/1000/".
            size_t d = delim.empty() ? std::string::npos : k.find(delim, prefix.size());
            if (d != std::string::npos) {
                std::string p = k.substr(0, d + 1);
                // Comparing with the last entry is enough to drop repeats, because the keys are
                // sorted and those sharing a prefix are neighbours.
                if (entries.empty() || entries.back().first != p) entries.emplace_back(p, true);
            } else {
                entries.emplace_back(k, false);
            }
        }
        std::string body = "<ListBucketResult>", contents, prefixes;
        size_t n = 0;
        bool truncated = false;
        std::string last;
        for (const auto& [k, is_prefix] : entries) {
            // The token is the last entry of the page before, so everything up to and including it
            // is skipped. This works for prefixes as well as for keys.
            if (!after.empty() && k <= after) continue;
            // Tested before the entry is counted, so a page is truncated only if another entry
            // really follows: exactly max entries give one full, final page.
            if (n == max) {
                truncated = true;
                break;
            }
            n++;
            last = k;
            // Objects and prefixes leave in separate groups, so the key order across the two
            // cannot be read off the reply.
            if (is_prefix) prefixes += "<CommonPrefixes><Prefix>" + k + "</Prefix></CommonPrefixes>";
            else contents += "<Contents><Key>" + k + "</Key><Size>" + std::to_string(objects[k].size()) + "</Size></Contents>";
        }
        body += "<KeyCount>" + std::to_string(n) + "</KeyCount><IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>";
        if (truncated) body += "<NextContinuationToken>" + last + "</NextContinuationToken>";
        return reply(200, body + contents + prefixes + "</ListBucketResult>");
    }

    // Counts logged requests of one method whose URL contains the given text; the empty default
    // matches every URL. The URL is searched in its encoded form.
    size_t count(const std::string& method, const std::string& url_part = "") const {
        size_t n = 0;
        for (const auto& r : requests) n += r.method == method && r.url.find(url_part) != std::string::npos;
        return n;
    }
};

// Passes requests straight to a FakeS3. Ownership is shared, so a test can look at the objects and
// requests while the back end owns the transport. The reply bound in the second argument is
// ignored here.
class FakeTransport : public s3::HttpTransport {
public:
    explicit FakeTransport(std::shared_ptr<FakeS3> s) : s_(std::move(s)) {}
    s3::HttpResponse perform(const s3::HttpRequest& request, size_t) override { return s_->serve(request); }

private:
    std::shared_ptr<FakeS3> s_;
};

// The contract over the in-process service too: listings of nested
// directories there follow the real service's rules.
contract::BackendFactory fake_factory() {
    // One service serves all cases from this factory, so a second back end made for the same URL
    // finds the objects of the first.
    static auto shared = std::make_shared<FakeS3>();
    static int counter = 0;
    contract::BackendFactory f;
    f.name = "FakeS3";
    // Each location gets its own base path (t1, t2 and so on), so objects left by one case are not
    // seen by the next.
    f.new_location = [] { return "s3:K:S@http://fake/bkt/t" + std::to_string(++counter); };
    f.make = [](const std::string& url) -> std::unique_ptr<BackendBase> {
        return std::make_unique<S3>(*parse_s3_url(url), std::make_unique<FakeTransport>(shared));
    };
    // Only the logs are dropped, which keeps them from growing over the whole suite; the objects
    // stay.
    f.cleanup = [](const std::string&) { shared->requests.clear(); shared->bodies.clear(); };
    f.open_checks_existence = false;
    return f;
}

// Gives each test its own empty service and a fake clock. Tests change `fake->objects` directly to
// set up what the server holds, and read `fake->requests` to see what the back end sent.
class S3Fake : public ::testing::Test {
protected:
    void SetUp() override { vesk::setup_logging(); }
    std::unique_ptr<S3> make(const std::string& scheme = "s3") {
        // The secret is encoded in the URL, and its tail "SECRET" reads the same encoded or
        // decoded, so one search finds a leak of either form.
        auto url = parse_s3_url(scheme + ":KEYID:THE%2FSECRET@http://fake/bkt/repo");
        return std::make_unique<S3>(std::move(*url), std::make_unique<FakeTransport>(fake));
    }
    // Creating and opening send requests of their own, so tests that count requests clear the log
    // afterwards or look for a specific URL part.
    std::unique_ptr<S3> opened(const std::string& scheme = "s3") {
        auto be = make(scheme);
        be->create();
        be->open();
        return be;
    }
    std::shared_ptr<FakeS3> fake = std::make_shared<FakeS3>();
    // Retries pause on this clock: the cases that retry take no real time.
    vesk::FakeClock fake_clock{1'765'000'000'000'000};
    // Declared after fake_clock so that it is destroyed first and the clock is still alive when it
    // is taken out of use.
    vesk::ScopedClock use_clock{fake_clock};
};

}  // namespace

// With 1000 keys to a page, 2500 objects need three requests (1000, 1000 and 500). The set of
// names proves that no page was repeated or overlapped another.
TEST_F(S3Fake, ListingPagesComeOnceEach) {
    auto be = opened();
    for (int i = 0; i < 2500; ++i) fake->objects["repo/ns/" + std::to_string(100000 + i)] = "v";
    fake->requests.clear();
    auto items = collect(*be->list("ns"));
    EXPECT_EQ(fake->count("GET", "list-type=2"), 3u);
    ASSERT_EQ(items.size(), 2500u);
    std::set<std::string> names;
    for (const auto& i : items) names.insert(i.name);
    EXPECT_EQ(names.size(), 2500u);
}

// The first page holds only prefixes and the second only names that the listing skips, so neither
// gives an ordinary item. The back end has to go on by the token, not by what it yielded: 1000
// directories and "u" come out of three requests, two of which carry a token.
TEST_F(S3Fake, PagesEndingInPrefixesOrSkippedNamesMoveOn) {
    auto be = opened();
    // max-keys 1000 over 1000 prefixes, then 1000 temporaries, then items.
    for (int i = 0; i < 1000; ++i) fake->objects["repo/d/" + std::to_string(1000 + i) + "/x"] = "";
    for (int i = 0; i < 1000; ++i) fake->objects["repo/d/t" + std::to_string(1000 + i) + ".tmp"] = "";
    fake->objects["repo/d/u"] = "uu";
    auto items = collect(*be->list("d"));
    ASSERT_EQ(items.size(), 1001u);
    EXPECT_EQ(items.back(), (ItemInfo{"u", true, 2, false}));
    EXPECT_TRUE(items.front().directory);
    EXPECT_EQ(fake->count("GET", "continuation-token="), 2u);
}

TEST_F(S3Fake, AnEmptyPageIsJudgedByWhatItHolds) {
    auto be = opened();
    // A server that counts only objects in KeyCount: a page of prefixes
    // says 0 and is still a directory that exists.
    fake->objects["repo/data/00/x"] = "x";
    fake->hook = [](const s3::HttpRequest& r, const std::string& key, const auto&) -> std::optional<s3::HttpResponse> {
        // The & at the end of the pattern makes it match only this directory's prefix and not one
        // below it.
        if (key.empty() && r.method == "GET" && r.url.find("prefix=repo%2Fdata%2F&") != std::string::npos)
            return FakeS3::reply(200, "<ListBucketResult><KeyCount>0</KeyCount><IsTruncated>false</IsTruncated>"
                                      "<CommonPrefixes><Prefix>repo/data/00/</Prefix></CommonPrefixes></ListBucketResult>");
        return std::nullopt;
    };
    EXPECT_EQ(contract::names_of(collect(*be->list("data"))), std::vector<std::string>{"00"});
    // The first page is fetched by list() itself, so a missing directory throws here, before
    // anything is iterated.
    EXPECT_THROW(be->list("nothing"), ObjectNotFound);
    // A later empty page ends the listing without error.
    fake->hook = [n = 0](const s3::HttpRequest& r, const std::string& key, const auto&) mutable -> std::optional<s3::HttpResponse> {
        if (!key.empty() || r.method != "GET") return std::nullopt;
        // The counter lives in the hook and counts only bucket listings: the first gets a
        // truncated page with a token, each later one an empty final page.
        if (n++ == 0)
            return FakeS3::reply(200, "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t</NextContinuationToken>"
                                      "<Contents><Key>repo/e/a</Key><Size>1</Size></Contents></ListBucketResult>");
        return FakeS3::reply(200, "<ListBucketResult><KeyCount>0</KeyCount><IsTruncated>false</IsTruncated></ListBucketResult>");
    };
    EXPECT_EQ(contract::names_of(collect(*be->list("e"))), std::vector<std::string>{"a"});
}

// S3 can answer 200 and still report a failure in the body. The copy inside move() and the batch
// delete inside destroy() both have to read the body before they count as done.
TEST_F(S3Fake, ErrorRepliesInsideSuccesses) {
    auto be = opened();
    be->store("ns/a", "1");
    be->store("ns/b", "2");
    // DeleteObjects answers 200 and lists the keys it did not delete.
    fake->hook = [](const s3::HttpRequest& r, const std::string& key, const auto&) -> std::optional<s3::HttpResponse> {
        if (key.empty() && r.method == "POST")
            return FakeS3::reply(200, "<DeleteResult><Deleted><Key>repo/ns/a</Key></Deleted><Error><Key>repo/ns/b</Key>"
                                      "<Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>");
        // Only the copy's target is matched, so loading the source afterwards still reaches the
        // stored object.
        if (r.method == "PUT" && key == "repo/ns/c")
            return FakeS3::reply(200, "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>");
        return std::nullopt;
    };
    EXPECT_TRUE(vesk::testsupport::throws<BackendError>(
        [&] { be->move("ns/a", "ns/c"); },
        [&](const BackendError& e) {
            EXPECT_NE(std::string(e.what()).find("InternalError"), std::string::npos) << e.what();
        }));
    EXPECT_EQ(be->load("ns/a"), "1");  // the source stays when the copy failed
    // Here as in the other tests, destroy() is called only on a back end that is not open.
    be->close();
    EXPECT_TRUE(vesk::testsupport::throws<BackendError>(
        [&] { be->destroy(); },
        [&](const BackendError& e) {
            std::string msg = e.what();
            EXPECT_EQ(msg.rfind("S3 error: ", 0), 0u) << msg;
            // The message must name the key and the code, since the reply also lists a key that
            // was deleted.
            EXPECT_NE(msg.find("repo/ns/b"), std::string::npos) << msg;
            EXPECT_NE(msg.find("AccessDenied"), std::string::npos) << msg;
        }));
}

// load() takes the size first and the offset second: (3, 8) reads bytes 8 to 10 of ten and gives
// the two that exist. Reading past the end gives an empty string, not an error.
TEST_F(S3Fake, LoadsOfNothingAndPastTheEnd) {
    auto be = opened();
    be->store("ns/item", "0123456789");
    // Drops the requests of the setup, so an empty log below proves that a size of zero is
    // answered without asking the server.
    fake->requests.clear();
    EXPECT_EQ(be->load("ns/item", 0, 0), "");
    EXPECT_EQ(be->load("ns/item", 0, 5), "");
    EXPECT_TRUE(fake->requests.empty());
    EXPECT_EQ(be->load("ns/item", 5, 20), "");  // 416
    EXPECT_EQ(be->load("ns/item", std::nullopt, 10), "");  // HEAD says there is nothing
    EXPECT_EQ(be->load("ns/item", 3, 8), "89");
    EXPECT_EQ(be->load("ns/item", UINT64_MAX, 3), "3456789");  // no overflow of the range's end
    // A server that ignores the range: the back end cuts the part out.
    fake->hook = [&](const s3::HttpRequest& r, const std::string& key, const auto&) -> std::optional<s3::HttpResponse> {
        // The whole object comes back with status 200 instead of 206. For size 3 at offset 2 the
        // back end must cut "234" from "0123456789" itself, and offset 20 must still give nothing.
        if (r.method == "GET" && !key.empty()) return FakeS3::reply(200, fake->objects[key]);
        return std::nullopt;
    };
    EXPECT_EQ(be->load("ns/item", 3, 2), "234");
    EXPECT_EQ(be->load("ns/item", 3, 20), "");
}

TEST_F(S3Fake, ClientErrorsAndMalformedRepliesBecomeBackendErrors) {
    auto be = opened();
    be->store("ns/item", "x");
    struct Case {
        const char* what;
        s3::HttpResponse reply;
        std::function<void()> op;
        const char* expected;  // start of the message
    };
    // The refused delete names HeadObject because delete_ looks for the item first and fails
    // there. A reply without an XML code falls back to the status number, as with 403 and 502. In
    // the last row the listed prefix is the directory itself, which would leave an entry with an
    // empty name.
    const Case cases[] = {
        {"refused delete", FakeS3::error(403, "AccessDenied"), [&] { be->delete_("ns/item"); },
         "S3 error: An error occurred (AccessDenied) when calling the HeadObject operation: message of AccessDenied"},
        {"refused head", FakeS3::reply(403), [&] { be->info("ns/item"); },
         "S3 error: An error occurred (403) when calling the HeadObject operation: HTTP status 403"},
        {"refused load", FakeS3::error(500, "InternalError"), [&] { be->load("ns/item"); },
         "An error occurred (InternalError) when calling the GetObject operation"},
        {"refused store", FakeS3::error(403, "AccessDenied"), [&] { be->store("ns/item", "y"); },
         "An error occurred (AccessDenied) when calling the PutObject operation"},
        {"html error page", FakeS3::reply(502, "<html><body>Bad Gateway"), [&] { be->store("ns/item", "y"); },
         "An error occurred (502) when calling the PutObject operation"},
        {"malformed listing", FakeS3::reply(200, "<ListBucketResult><Contents>"), [&] { be->list("ns"); },
         "malformed S3 reply"},
        {"listing of other keys", FakeS3::reply(200, "<ListBucketResult><Contents><Key>elsewhere</Key></Contents></ListBucketResult>"),
         [&] { be->list("ns"); }, "malformed S3 reply: listed key outside the prefix"},
        {"truncated listing without token", FakeS3::reply(200, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"),
         [&] { be->list("ns"); }, "malformed S3 reply: a truncated listing"},
        {"escaping prefix", FakeS3::reply(200, "<ListBucketResult><CommonPrefixes><Prefix>repo/ns/</Prefix></CommonPrefixes></ListBucketResult>"),
         [&] { be->list("ns"); }, "malformed S3 reply: listed prefix outside"},
    };
    for (const auto& c : cases) {
        // Every request gets the same reply, so an operation that retries meets the same error
        // each time and still ends in it.
        fake->hook = [&](const s3::HttpRequest&, const std::string&, const auto&) { return std::optional(c.reply); };
        try {
            c.op();
            ADD_FAILURE() << c.what;
        } catch (const ObjectNotFound& e) {
            // A separate handler, because a refusal or a broken reply must not look like a missing
            // object: callers could take that as proof that the item is absent.
            ADD_FAILURE() << c.what << ": " << e.what();
        } catch (const BackendError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << c.what << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
        }
    }
}

TEST_F(S3Fake, TransientServerErrorsAreRetriedAFewTimes) {
    auto be = opened();
    be->store("ns/item", "x");
    // Two "try again" replies, then the server answers: the load succeeds.
    int left = 2;
    fake->hook = [&](const s3::HttpRequest&, const std::string&, const auto&) -> std::optional<s3::HttpResponse> {
        if (left-- > 0) return FakeS3::error(500, "InternalError");
        return std::nullopt;
    };
    EXPECT_EQ(be->load("ns/item"), "x");
    // One pause for each failed attempt, the second four times the first. The third attempt
    // succeeds, so no pause follows it.
    EXPECT_EQ(fake_clock.sleeps(), (std::vector<double>{0.2, 0.8}));

    // A server that keeps failing: five attempts, then its error.
    struct Case {
        s3::HttpResponse reply;
        size_t attempts;
    };
    const Case cases[] = {
        {FakeS3::error(503, "SlowDown"), 5},
        {FakeS3::reply(504), 5},
        {FakeS3::error(403, "AccessDenied"), 1},  // not a transient refusal
        {FakeS3::error(404, "NoSuchKey"), 1},
    };
    for (const auto& c : cases) {
        // Counts every request of the operation, so the expected numbers hold only while store()
        // sends a single PUT for each attempt.
        size_t sent = 0;
        fake->hook = [&](const s3::HttpRequest&, const std::string&, const auto&) {
            ++sent;
            return std::optional(c.reply);
        };
        EXPECT_ANY_THROW(be->store("ns/item", "y"));
        EXPECT_EQ(sent, c.attempts) << c.reply.status;
    }
    // An empty hook hands requests back to the service. The item still holds "x" because the
    // refused stores were answered before they could write.
    fake->hook = nullptr;
    EXPECT_EQ(be->load("ns/item"), "x");
}

TEST_F(S3Fake, CreateAndDestroyJudgeTheBasePath) {
    {
        // The service knows only /bkt, so this path gets NoSuchBucket, which create() must turn
        // into its own error naming the bucket.
        auto url = parse_s3_url("s3:K:S@http://fake/nobucket/repo");
        S3 be(std::move(*url), std::make_unique<FakeTransport>(fake));
        EXPECT_TRUE(vesk::testsupport::throws<BackendDoesNotExist>(
            [&] { be.create(); },
            [&](const BackendDoesNotExist& e) { EXPECT_STREQ(e.what(), "S3 bucket does not exist: nobucket"); }));
    }
    auto be = make();
    EXPECT_THROW(be->destroy(), BackendDoesNotExist);
    fake->objects["repo/"] = "";  // a marker left by an undone creation
    be->create();
    // An object besides the marker makes the base path count as in use, so a second create() must
    // refuse it.
    fake->objects["repo/x"] = "";
    EXPECT_TRUE(vesk::testsupport::throws<BackendAlreadyExists>(
        [&] { be->create(); },
        [&](const BackendAlreadyExists& e) { EXPECT_STREQ(e.what(), "Backend already exists: repo/"); }));
    for (int i = 0; i < 1500; ++i) fake->objects["repo/d/" + std::to_string(i)] = "";
    // Lies outside the base path and must be the one object left after destroy().
    fake->objects["other/keep"] = "";
    be->destroy();
    EXPECT_EQ(fake->objects.size(), 1u);
    // S3 takes at most 1000 keys in one DeleteObjects call, so the roughly 1500 keys need two.
    EXPECT_EQ(fake->count("POST", "?delete="), 2u);
}

// A move is a copy followed by a delete of the source, so with equal names the delete would remove
// the only copy. No DELETE may be sent, yet a missing item must still be reported.
TEST_F(S3Fake, MovingAnItemOntoItselfKeepsIt) {
    auto be = opened();
    be->store("ns/a", "keep");
    be->move("ns/a", "ns/a");
    EXPECT_EQ(be->load("ns/a"), "keep");
    EXPECT_THROW(be->move("ns/missing", "ns/missing"), ObjectNotFound);
    EXPECT_EQ(fake->count("DELETE"), 0u);
}

// A directory is a marker object whose key ends in a slash. rmdir() must look at the items as well
// as the marker: an item alone keeps the directory in being, and with neither left it is not
// found.
TEST_F(S3Fake, DirectoriesAndTheirMarkers) {
    auto be = opened();
    be->mkdir("d/e");
    EXPECT_TRUE(fake->objects.count("repo/d/e/"));
    EXPECT_TRUE(be->info("d/e").directory);
    fake->objects["repo/d/e/item"] = "";
    EXPECT_THROW(be->rmdir("d/e"), BackendError);
    fake->objects.erase("repo/d/e/");
    // An item without marker still makes the directory non-empty.
    EXPECT_TRUE(vesk::testsupport::throws<BackendError>(
        [&] { be->rmdir("d/e"); },
        [&](const BackendError& e) { EXPECT_STREQ(e.what(), "Directory not empty: d/e"); }));
    fake->objects.erase("repo/d/e/item");
    EXPECT_THROW(be->rmdir("d/e"), ObjectNotFound);
}

TEST_F(S3Fake, RequestsAreSignedAndB2GetsNoChecksumHeaders) {
    for (const std::string scheme : {"s3", "b2"}) {
        // Replaced before opened(), which hands the current service to the transport. Each scheme
        // thus starts with an empty base path and a log of its own requests.
        fake = std::make_shared<FakeS3>();
        auto be = opened(scheme);
        be->store("ns/a", "data");
        be->load("ns/a");
        be->move("ns/a", "ns/b");
        be->close();
        be->destroy();
        for (const auto& r : fake->requests) {
            std::set<std::string> names;
            for (const auto& [n, v] : r.headers) names.insert(n);
            for (const char* h : {"host", "x-amz-date", "x-amz-content-sha256", "authorization"})
                EXPECT_TRUE(names.count(h)) << scheme << " " << r.method << " " << h;
            // Checked for both schemes: no checksum headers of the newer SDK kind, and content-md5
            // on nothing but the batch delete.
            for (const auto& n : names) {
                EXPECT_NE(n.rfind("x-amz-checksum-", 0), 0u) << scheme << " " << r.method;
                EXPECT_NE(n, "x-amz-sdk-checksum-algorithm") << scheme;
                if (n == "content-md5") {
                    EXPECT_EQ(r.method, "POST") << scheme;
                }
            }
            for (const auto& [n, v] : r.headers) EXPECT_EQ(v.find("SECRET"), std::string::npos) << n;
        }
        // The few keys left fit in one batch, so destroy() accounts for the only POST.
        EXPECT_EQ(fake->count("POST"), 1u);
        for (const auto& r : fake->requests)
            if (r.method == "POST") {
                // The opposite check to the one above: the batch delete must carry content-md5,
                // not merely be allowed to.
                bool md5 = false;
                for (const auto& [n, v] : r.headers) md5 |= n == "content-md5";
                EXPECT_TRUE(md5) << scheme;
            }
    }
}

TEST_F(S3Fake, SessionTokensAreSentAndNeverLogged) {
    // The URL used below holds no credentials, so the back end has to take all three values from
    // the environment.
    ScopedEnv id("AWS_ACCESS_KEY_ID", "ENVKEY"), secret("AWS_SECRET_ACCESS_KEY", "ENVSECRETVALUE"),
        token("AWS_SESSION_TOKEN", "SESSIONTOKENVALUE");
    LogCapture logs;
    auto url = parse_s3_url("s3:http://fake/bkt/repo");
    S3 be(std::move(*url), std::make_unique<FakeTransport>(fake));
    be.create();
    be.open();
    be.store("ns/a", "x");
    bool sent = false;
    // Looks at the last request sent, by which time the credentials have been through create, open
    // and store.
    for (const auto& [n, v] : fake->requests.back().headers) sent |= n == "x-amz-security-token" && v == "SESSIONTOKENVALUE";
    EXPECT_TRUE(sent);
    for (const auto& [n, v] : fake->requests.back().headers)
        if (n == "authorization") {
            // The key id is public and belongs in the authorization header; this shows that it
            // came from the environment.
            EXPECT_NE(v.find("Credential=ENVKEY/"), std::string::npos);
        }
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("SESSIONTOKENVALUE"), std::string::npos) << line;
        EXPECT_EQ(line.find("ENVSECRETVALUE"), std::string::npos) << line;
        EXPECT_EQ(line.find("Signature="), std::string::npos) << line;
    }
}

namespace vesk::store::contract {
// Stands in the contract's own namespace because the macro names the test suite without
// qualification. The B2 rules run against the same server as S3, and the in-memory service covers
// the cases that are known gaps with s3rver.
INSTANTIATE_TEST_SUITE_P(S3, BackendContract, ::testing::Values(s3rver_factory("s3"), s3rver_factory("b2"), fake_factory()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(S3, StoreOverBackend, ::testing::Values(s3rver_factory("s3"), s3rver_factory("b2"), fake_factory()),
                         [](const auto& info) { return info.param.name; });
}  // namespace vesk::store::contract

// ---------------------------------------------------------------- the real transport

TEST(S3Transport, AStalledServerEndsInAnError) {
    // A listening socket that never answers: the request must give up.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() below reads back
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections for a listening socket even though accept() is not called.
    // The client therefore connects at once, and it is the stall timeout of one second that has to
    // end the request.
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    s3::TransportOptions o;
    o.connect_timeout_s = 2;
    o.stall_timeout_s = 1;
    auto t = s3::make_curl_transport(o);
    // sin_port is in network byte order and must be converted before it goes into the URL.
    s3::HttpRequest req{"GET", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/bkt/k", {}, {}};
    EXPECT_TRUE(vesk::testsupport::throws<BackendError>(
        [&] { t->perform(req, 100); },
        [&](const BackendError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("S3 request failed: ", 0), 0u) << e.what();
        }));
    ::close(fd);
}

TEST(S3Transport, RepliesBeyondTheirBoundAreRefused) {
    auto& srv = s3_test_server();
    if (!srv.available()) GTEST_SKIP() << srv.skip_reason();
    vesk::setup_logging();
    auto be = get_backend(srv.fresh_url());
    be->create();
    be->open();
    be->store("big", std::string(100000, 'x'));
    // The last ten of 100000 bytes: size 10 at offset 99990 ends exactly at the end of the object.
    EXPECT_EQ(be->load("big", 10, 99990), std::string(10, 'x'));
    auto t = s3::make_curl_transport({});
    // An unsigned request: s3rver checks no signature, so it serves it.
    s3::HttpRequest req{"GET", srv.endpoint() + "/bkt/" + dynamic_cast<S3&>(*be).base_path() + "big",
                        {{"x-amz-content-sha256", s3::sha256_hex("")}}, {}};
    // The bound is inclusive: a body of exactly 100000 bytes passes with a bound of 100000 and is
    // refused with 99999.
    EXPECT_EQ(t->perform(req, 100000).body.size(), 100000u);
    EXPECT_THROW(t->perform(req, 99999), BackendError);
}

TEST(S3Server, NoSecretInTheDebugLog) {
    auto& srv = s3_test_server();
    if (!srv.available()) GTEST_SKIP() << srv.skip_reason();
    LogCapture logs;
    // s3rver checks no signature, so any secret gets in.
    std::string url = srv.fresh_url();
    // Eight is the length of ":S3RVER@". The new secret has an encoded slash, and searching the
    // log for "Very" finds it in either form.
    url.replace(url.find(":S3RVER@"), 8, ":Very%2FSecret@");
    auto be = get_backend(url);
    be->create();
    be->open();
    be->store("ns/a", "x");
    EXPECT_EQ(be->load("ns/a"), "x");
    // A failing request is included so that what is logged for errors is searched too.
    EXPECT_THROW(be->load("ns/missing"), ObjectNotFound);
    collect(*be->list("ns"));
    be->close();
    be->destroy();
    // Shows that requests were really logged and captured; without it, the two checks below would
    // also pass on an empty log.
    EXPECT_TRUE(logs.contains("S3 PUT")) << logs.all();
    EXPECT_FALSE(logs.contains("Very")) << logs.all();
    EXPECT_FALSE(logs.contains("Signature")) << logs.all();
}
