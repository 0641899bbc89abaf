// A repository in an S3 bucket, seen from outside: made, backed up into,
// checked and extracted from over a real S3-compatible server (s3rver), with
// the URL's secret in no output, --debug included.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/s3server.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;
using vesk::testsupport::read_file;
using vesk::testsupport::s3_test_server;

namespace {

// The secret as the URL spells it and as it is once decoded.
const std::string SECRET_URL = "Top%2BSecret%2FValue";
const std::string SECRET = "Top+Secret/Value";

class S3Repository : public E2ETest {
protected:
    void SetUp() override {
        auto& srv = s3_test_server();
        if (!srv.available()) GTEST_SKIP() << srv.skip_reason();
        // s3rver checks no signature: any secret is let in.
        url_ = srv.fresh_url();
        url_.replace(url_.find(":S3RVER@"), 8, ":" + SECRET_URL + "@");
        base_ = url_.substr(url_.rfind('/') + 1);
    }
    RunOptions opts() const {
        return RunOptions()
            .with_env("VESK_REPO", url_)
            .with_env("VESK_STORE_DATA_LEVELS", "1")
            .with_env("VESK_PASSPHRASE", "s3 test passphrase")
            .with_env("VESK_TESTONLY_WEAKEN_KDF", "1")
            .with_cwd(env.dir());
    }
    RunResult run(const std::vector<std::string>& args) {
        RunResult r = vesk(args, opts());
        for (const std::string& s : {SECRET, SECRET_URL}) {
            EXPECT_FALSE(contains(r.out, s)) << r;
            EXPECT_FALSE(contains(r.err, s)) << r;
        }
        return r;
    }
    // The data objects s3rver keeps for our base path.
    size_t stored_data_objects() const {
        size_t n = 0;
        fs::path dir = fs::path(s3_test_server().log_path()).parent_path() / "data" / "bkt" / base_ / "data";
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename().string().ends_with("._S3rver_object")) n++;
        return n;
    }
    std::string url_, base_;
};

}  // namespace

TEST_F(S3Repository, CreateBackUpCheckExtract) {
    env.write_file("src/small", "hello");
    std::string big(700000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    env.write_file("src/sub/big", big);
    env.write_file("src/sub/empty", "");

    auto r = run({"repo-create", "-e", "repokey-aes-ocb"});
    ASSERT_EQ(r.exit_code, 0) << r;
    r = run({"--debug", "create", "a1", "src"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "REDACTED")) << r;  // the store's URL in the debug log

    r = run({"--info", "check"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "Checked " + std::to_string(stored_data_objects()) + " repository objects, 0 errors."))
        << r << "stored: " << stored_data_objects();
    EXPECT_TRUE(contains(r.err, "Archive consistency check complete, no problems found.")) << r;

    fs::create_directories(env.dir() + "/out");
    RunOptions o = opts();
    o.cwd = env.dir() + "/out";
    r = vesk({"--debug", "extract", "a1"}, o);
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_FALSE(contains(r.err, SECRET) || contains(r.err, SECRET_URL)) << r;
    EXPECT_EQ(read_file(env.dir() + "/out/src/small"), "hello");
    EXPECT_EQ(read_file(env.dir() + "/out/src/sub/big"), big);
    EXPECT_TRUE(fs::exists(env.dir() + "/out/src/sub/empty"));

    // A second repo-create finds the repository and names it redacted.
    r = run({"repo-create", "-e", "none"});
    EXPECT_EQ(r.exit_code, 10) << r;
    EXPECT_TRUE(contains(r.err, "A repository already exists at s3:S3RVER:REDACTED@" + s3_test_server().endpoint())) << r;
}

TEST_F(S3Repository, UrlsWithoutEndpointAreRefusedRedacted) {
    for (const std::string& url : {"s3:id:" + SECRET_URL + "@/bkt/x", "b2:id:" + SECRET_URL + "@bkt/x"}) {
        RunOptions o = opts();
        o.env["VESK_REPO"] = url;
        RunResult r = vesk({"--debug", "repo-info"}, o);
        EXPECT_EQ(r.exit_code, 2) << r;
        EXPECT_TRUE(contains(r.err, "id:REDACTED@")) << r;
        EXPECT_FALSE(contains(r.out + r.err, SECRET_URL) || contains(r.out + r.err, SECRET)) << r;
    }
}
