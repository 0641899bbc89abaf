// The S3 protocol pieces: the request signer against AWS's published
// examples and against python3-botocore's signer, the XML reader's bounds,
// and where credentials and the region come from.
#include "veskstore/backends/s3client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/outcome.h"
#include "support/scratch.h"

using namespace vesk::store;
using namespace vesk::store::s3;
using vesk::testsupport::ScopedEnv;
using vesk::testsupport::TempDir;
using vesk::testsupport::write_file;

namespace {

Credentials example_credentials() {
    Credentials c;
    c.access_key_id = "AKIAIOSFODNN7EXAMPLE";
    c.secret_access_key = std::string_view("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    return c;
}

const std::string EMPTY_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

TEST(S3Signer, KnownAnswersOfTheS3Documentation) {
    const std::string host = "examplebucket.s3.amazonaws.com";
    const std::string date = "20130524T000000Z";
    struct Case {
        const char* what;
        SignInput in;
        const char* signature;
    } cases[] = {
        {"GET object with range",
         {"GET", "/test.txt", {}, {{"Host", host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", EMPTY_HASH}, {"x-amz-date", date}}, EMPTY_HASH},
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object",
         {"PUT",
          "/test$file.text",
          {},
          {{"Host", host},
           {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
           {"x-amz-date", date},
           {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
           {"x-amz-content-sha256", sha256_hex("Welcome to Amazon S3.")}},
          sha256_hex("Welcome to Amazon S3.")},
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket lifecycle",
         {"GET", "/", {{"lifecycle", ""}}, {{"Host", host}, {"x-amz-content-sha256", EMPTY_HASH}, {"x-amz-date", date}}, EMPTY_HASH},
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET bucket listing",
         {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {{"Host", host}, {"x-amz-content-sha256", EMPTY_HASH}, {"x-amz-date", date}}, EMPTY_HASH},
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        Signed s = sign_v4(c.in, example_credentials(), "us-east-1", date);
        EXPECT_EQ(s.signature, c.signature) << c.what << "\n" << s.canonical_request;
        EXPECT_EQ(s.authorization.find("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                                       "SignedHeaders="),
                  0u)
            << c.what;
        EXPECT_EQ(s.authorization.find("wJalr"), std::string::npos);
    }
}

TEST(S3Signer, EncodingOfKeysAndQueries) {
    EXPECT_EQ(uri_encode("/bkt/a b/+=&%~._-/ü", true), "/bkt/a%20b/%2B%3D%26%25~._-/%C3%BC");
    EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
    EXPECT_EQ(canonical_query({{"prefix", "a/b c"}, {"delete", ""}, {"list-type", "2"}}),
              "delete=&list-type=2&prefix=a%2Fb%20c");
    EXPECT_EQ(percent_decode("a%2Fb%zz%4"), "a/b%zz%4");
    EXPECT_EQ(amz_date(1369353600LL * 1000000000LL), "20130524T000000Z");
}

// Awkward keys, queries and headers, signed by botocore and by us.
TEST(S3Signer, AgreesWithBotocore) {
    if (std::system("/usr/bin/python3 -c 'import botocore.auth' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-botocore is not installed (scripts/install-deps.sh installs it)";
    struct Case {
        std::string method, path;
        Query query;
        Headers headers;
        std::string body, token;
    };
    const std::vector<Case> cases = {
        {"GET", "/bkt/repo/data/00/0011", {}, {}, "", ""},
        {"PUT", "/bkt/a key with spaces/+plus=eq&amp", {}, {{"Content-Type", "application/octet-stream"}}, "body", ""},
        {"PUT", "/bkt/percent%41/tilde~/star*(paren)!'", {}, {}, std::string("\0\1\2", 3), "session/token+="},
        {"GET", "/bkt", {{"list-type", "2"}, {"prefix", "repo/data/ab c/"}, {"delimiter", "/"}, {"max-keys", "1000"}}, {}, "", ""},
        {"GET", "/bkt", {{"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=="}, {"list-type", "2"}}, {}, "", ""},
        {"POST", "/bkt", {{"delete", ""}}, {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, "<Delete/>", ""},
        {"PUT", "/bkt/double//slash/\xc3\xa9t\xc3\xa9", {}, {{"x-amz-copy-source", "/bkt/src key"}, {"X-Amz-Meta-Spaced", "  a   b  "}}, "", ""},
        {"GET", "/bkt/k", {{"a", "1"}, {"a", "0"}, {"B", "x"}, {"_", "~"}}, {{"Range", "bytes=5-"}}, "", ""},
    };
    TempDir dir("botocore");
    std::string in;
    auto line = [&](const std::string& s) {
        in += vesk::store::s3::hex_lower(s) + "\n";
    };
    const std::string date = "20240229T235959Z";
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        Headers h = c.headers;
        h.emplace_back("host", "127.0.0.1:9000");
        h.emplace_back("x-amz-date", date);
        std::string hash = sha256_hex(c.body);
        h.emplace_back("x-amz-content-sha256", hash);
        if (!c.token.empty()) h.emplace_back("x-amz-security-token", c.token);
        Credentials cr = example_credentials();
        cr.session_token = std::string_view(c.token);
        ours.push_back(sign_v4({c.method, c.path, c.query, h, hash}, cr, "eu-central-1", date).signature);
        line(c.method);
        line(c.path);
        std::string q;
        for (const auto& [k, v] : c.query) q += hex_lower(k) + "=" + hex_lower(v) + ",";
        in += q + "\n";
        std::string hs;
        for (const auto& [k, v] : h) hs += hex_lower(k) + "=" + hex_lower(v) + ",";
        in += hs + "\n";
    }
    write_file(dir / "in", in);
    write_file(dir / "sign.py", R"(
import sys, urllib.parse
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
def pairs(s):
    out = []
    for p in s.strip().split(',')[:-1] if s.strip() else []:
        k, v = p.split('=')
        out.append((bytes.fromhex(k).decode('utf-8', 'surrogateescape'), bytes.fromhex(v).decode('utf-8', 'surrogateescape')))
    return out
lines = open(sys.argv[1]).read().split('\n')
creds = Credentials('AKIAIOSFODNN7EXAMPLE', 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY')
for i in range(0, len(lines) - 1, 4):
    method = bytes.fromhex(lines[i]).decode()
    path = bytes.fromhex(lines[i + 1])
    params = pairs(lines[i + 2])
    headers = pairs(lines[i + 3])
    url = 'http://127.0.0.1:9000' + urllib.parse.quote(path, safe='/~')
    req = AWSRequest(method=method, url=url, params=params, headers=dict(headers))
    req.context['timestamp'] = '20240229T235959Z'
    auth = S3SigV4Auth(creds, 's3', 'eu-central-1')
    cr = auth.canonical_request(req)
    sts = auth.string_to_sign(req, cr)
    print(auth.signature(sts, req))
)");
    std::string cmd = "/usr/bin/python3 " + (dir / "sign.py") + " " + (dir / "in") + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << out;
    std::vector<std::string> theirs;
    size_t start = 0;
    while (start < out.size()) {
        size_t e = out.find('\n', start);
        theirs.push_back(out.substr(start, e - start));
        start = e == std::string::npos ? out.size() : e + 1;
    }
    ASSERT_EQ(theirs.size(), ours.size()) << out;
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << cases[i].method << " " << cases[i].path;
}

TEST(S3Replies, ListingPages) {
    ListPage p = parse_list_page(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>bkt</Name><Prefix>r/</Prefix><KeyCount>2</KeyCount><MaxKeys>1000</MaxKeys>
  <IsTruncated>true</IsTruncated><NextContinuationToken>tok&amp;en</NextContinuationToken>
  <Contents><Key>r/a&lt;&#x41;&#66;</Key><Size>12</Size><ETag>&quot;x&quot;</ETag></Contents>
  <Contents><Key><![CDATA[r/b&c]]></Key><Size>0</Size></Contents>
  <CommonPrefixes><Prefix>r/d/</Prefix></CommonPrefixes>
  <!-- a comment -->
</ListBucketResult>)");
    EXPECT_TRUE(p.truncated);
    EXPECT_EQ(p.next_token, "tok&en");
    EXPECT_EQ(p.key_count, 2);
    ASSERT_EQ(p.objects.size(), 2u);
    EXPECT_EQ(p.objects[0].key, "r/a<AB");
    EXPECT_EQ(p.objects[0].size, 12);
    EXPECT_EQ(p.objects[1].key, "r/b&c");
    EXPECT_EQ(p.prefixes, std::vector<std::string>{"r/d/"});
}

TEST(S3Replies, ErrorsAndDeleteResults) {
    auto e = parse_error_reply("<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "NoSuchKey");
    EXPECT_EQ(e->message, "The specified key does not exist.");
    EXPECT_FALSE(parse_error_reply("<CopyObjectResult><LastModified>x</LastModified></CopyObjectResult>"));
    auto d = parse_delete_result(R"(<DeleteResult><Deleted><Key>a</Key></Deleted>
        <Error><Key>b</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>)");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].key, "b");
    EXPECT_EQ(d[0].code, "AccessDenied");
    EXPECT_TRUE(parse_delete_result("<DeleteResult/>").empty());
    EXPECT_EQ(printable("a\nb\x01\xff"), "a?b??");
    EXPECT_EQ(printable(std::string(500, 'x')).size(), 203u);
}

TEST(S3Replies, MalformedOrHostileDocumentsAreBackendErrors) {
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "<a>";
    std::string many = "<ListBucketResult>";
    for (size_t i = 0; i < MAX_XML_ELEMENTS; ++i) many += "<x/>";
    many += "</ListBucketResult>";
    const std::vector<std::string> bad = {
        "",
        "not xml",
        "<ListBucketResult>",
        "<ListBucketResult></Other>",
        "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>k</Key><Size>99999999999999999999</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><IsTruncated>maybe</IsTruncated></ListBucketResult>",
        "<!DOCTYPE x [<!ENTITY a \"aaaa\">]><ListBucketResult>&a;</ListBucketResult>",
        "<ListBucketResult>&unknown;</ListBucketResult>",
        "<ListBucketResult>&#0;</ListBucketResult>",
        "<ListBucketResult>&#xD800;</ListBucketResult>",
        "<ListBucketResult>&#x110000;</ListBucketResult>",
        "<ListBucketResult a=b></ListBucketResult>",
        "<ListBucketResult/><second/>",
        "<Error><Code>x</Code></Error>",  // not a listing
        deep,
        many,
        "<ListBucketResult><!-- unterminated",
        "<ListBucketResult><![CDATA[ unterminated",
    };
    for (const auto& doc : bad) {
        EXPECT_TRUE(vesk::testsupport::throws<BackendError>(
            [&] { parse_list_page(doc); },
            [&](const BackendError& e) {
                EXPECT_EQ(std::string(e.what()).rfind("malformed S3 reply: ", 0), 0u) << e.what();
            })) << "accepted: " << doc.substr(0, 100);
    }
    EXPECT_THROW(parse_delete_result("<Other/>"), BackendError);
    EXPECT_THROW(parse_error_reply("<Error>"), BackendError);
}

class S3Credentials : public ::testing::Test {
protected:
    TempDir dir{"aws"};
    ScopedEnv home{"HOME", dir.path()};
    ScopedEnv id{"AWS_ACCESS_KEY_ID", std::nullopt};
    ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", std::nullopt};
    ScopedEnv token{"AWS_SESSION_TOKEN", std::nullopt};
    ScopedEnv profile{"AWS_PROFILE", std::nullopt};
    ScopedEnv region{"AWS_REGION", std::nullopt};
    ScopedEnv default_region{"AWS_DEFAULT_REGION", std::nullopt};
    ScopedEnv creds_file{"AWS_SHARED_CREDENTIALS_FILE", std::nullopt};
    ScopedEnv config_file{"AWS_CONFIG_FILE", std::nullopt};
};

TEST_F(S3Credentials, TheChainInItsOrder) {
    write_file(dir / ".aws/credentials",
               "# comment\n[default]\naws_access_key_id = DEFID\naws_secret_access_key = defsecret\n\n"
               "[work]\naws_access_key_id=WORKID\naws_secret_access_key=worksecret\naws_session_token = worktoken\n");
    write_file(dir / ".aws/config", "[default]\nregion = eu-west-1\n[profile work]\nregion = ap-south-1\n"
                                    "[profile cfgonly]\naws_access_key_id = CFGID\naws_secret_access_key = cfgsecret\n");
    vesk::SecretBytes url_secret(std::string_view("urlsecret"));

    Credentials c = resolve_credentials(std::string("work"), std::string("URLID"), &url_secret);
    EXPECT_EQ(c.access_key_id, "WORKID");  // the profile comes first
    EXPECT_EQ(c.session_token.view(), "worktoken");
    EXPECT_EQ(resolve_credentials(std::string("cfgonly"), std::nullopt, nullptr).access_key_id, "CFGID");
    c = resolve_credentials(std::nullopt, std::string("URLID"), &url_secret);
    EXPECT_EQ(c.access_key_id, "URLID");
    EXPECT_EQ(c.secret_access_key.view(), "urlsecret");
    EXPECT_EQ(resolve_credentials(std::nullopt, std::nullopt, nullptr).access_key_id, "DEFID");
    {
        ScopedEnv p("AWS_PROFILE", "work");
        EXPECT_EQ(resolve_credentials(std::nullopt, std::nullopt, nullptr).access_key_id, "WORKID");
        EXPECT_EQ(resolve_region(std::nullopt), "ap-south-1");
    }
    {
        ScopedEnv i("AWS_ACCESS_KEY_ID", "ENVID"), s("AWS_SECRET_ACCESS_KEY", "envsecret"), t("AWS_SESSION_TOKEN", "envtok");
        c = resolve_credentials(std::nullopt, std::nullopt, nullptr);
        EXPECT_EQ(c.access_key_id, "ENVID");
        EXPECT_EQ(c.session_token.view(), "envtok");
    }
    EXPECT_EQ(resolve_region(std::nullopt), "eu-west-1");
    EXPECT_EQ(resolve_region(std::string("work")), "ap-south-1");
    {
        ScopedEnv r("AWS_DEFAULT_REGION", "us-west-2");
        EXPECT_EQ(resolve_region(std::string("work")), "us-west-2");
        ScopedEnv r2("AWS_REGION", "ca-central-1");
        EXPECT_EQ(resolve_region(std::string("work")), "ca-central-1");
    }
    EXPECT_TRUE(vesk::testsupport::throws<BackendError>(
        [&] { resolve_credentials(std::string("nosuch"), std::nullopt, nullptr); },
        [&](const BackendError& e) { EXPECT_NE(std::string(e.what()).find("nosuch"), std::string::npos); }));
}

TEST_F(S3Credentials, OtherFilesOrNoneAtAll) {
    EXPECT_EQ(resolve_region(std::nullopt), "us-east-1");
    EXPECT_TRUE(vesk::testsupport::throws<BackendError>(
        [&] { resolve_credentials(std::nullopt, std::nullopt, nullptr); },
        [&](const BackendError& e) { EXPECT_NE(std::string(e.what()).find("No S3 credentials"), std::string::npos); }));
    // A malformed file is read past, and no line of it shows in an error.
    write_file(dir / "creds", "garbage line with secret SEKRIT\n[x]\naws_access_key_id = X\n");
    ScopedEnv f("AWS_SHARED_CREDENTIALS_FILE", dir / "creds");
    EXPECT_TRUE(vesk::testsupport::throws<BackendError>(
        [&] { resolve_credentials(std::string("x"), std::nullopt, nullptr); },
        [&](const BackendError& e) { EXPECT_EQ(std::string(e.what()).find("SEKRIT"), std::string::npos); }));
    write_file(dir / "creds", "[x]\naws_access_key_id = X\naws_secret_access_key = Y\n");
    write_file(dir / "cfg", "[profile x]\nregion = sa-east-1\n");
    ScopedEnv g("AWS_CONFIG_FILE", dir / "cfg");
    EXPECT_EQ(resolve_credentials(std::string("x"), std::nullopt, nullptr).access_key_id, "X");
    EXPECT_EQ(resolve_region(std::string("x")), "sa-east-1");
}
