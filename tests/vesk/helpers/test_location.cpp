#include "vesk/helpers/location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/helpers/clock.h"

namespace vesk {
namespace {

std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// Keeps VESK_REPO / VESK_OTHER_REPO and the placeholder overrides of one test
// from leaking into the next.
class LocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        save("VESK_REPO", repo_);
        save("VESK_OTHER_REPO", other_);
        unsetenv("VESK_REPO");
        unsetenv("VESK_OTHER_REPO");
        replace_placeholders.reset();
    }
    void TearDown() override {
        restore("VESK_REPO", repo_);
        restore("VESK_OTHER_REPO", other_);
        replace_placeholders.reset();
    }

private:
    static void save(const char* name, std::optional<std::string>& slot) {
        const char* v = std::getenv(name);
        if (v) slot = v;
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot)
            setenv(name, slot->c_str(), 1);
        else
            unsetenv(name);
    }
    std::optional<std::string> repo_, other_;
};

struct Parsed {
    std::string text;
    std::optional<std::string> proto, user, raw_host, host;
    std::optional<int> port;
    std::string path, canonical, redacted;
    bool pass = false;
};

const std::nullopt_t none = std::nullopt;

TEST_F(LocationTest, ParsedFieldsCanonicalAndRedactedText) {
    const Parsed cases[] = {
        {"ssh://u@myhost:2222/./repo", "ssh", "u", "myhost", "myhost", 2222, "repo", "ssh://u@myhost2222/repo",
         "ssh://u@myhost:2222/./repo"},
        {"ssh://[::1]/x", "ssh", none, "[::1]", "::1", none, "x", "ssh://[::1]/x", "ssh://[::1]/x"},
        {"ssh://u@[2001:db8::1]:22/repo", "ssh", "u", "[2001:db8::1]", "2001:db8::1", 22, "repo",
         "ssh://u@[2001:db8::1]22/repo", "ssh://u@[2001:db8::1]:22/repo"},
        {"ssh://192.168.1.2/a/../b//c/", "ssh", none, "192.168.1.2", "192.168.1.2", none, "b/c",
         "ssh://192.168.1.2/b/c", "ssh://192.168.1.2/a/../b//c/"},
        {"ssh://h:0/x", "ssh", none, "h", "h", none, "x", "ssh://h/x", "ssh://h:0/x"},
        {"sftp://myhost//abs/repo", "sftp", none, "myhost", "myhost", none, "/abs/repo", "sftp://myhost//abs/repo",
         "sftp://myhost//abs/repo"},
        // two leading slashes are kept, three or more become one
        {"sftp://h///x", "sftp", none, "h", "h", none, "//x", "sftp://h///x", "sftp://h///x"},
        {"sftp://h////x", "sftp", none, "h", "h", none, "/x", "sftp://h//x", "sftp://h////x"},
        {"rclone:", "rclone", none, none, none, none, "", "rclone:", "rclone:"},
        {"rclone:remote:dir/../sub", "rclone", none, none, none, none, "remote:dir/../sub",
         "rclone:remote:dir/../sub", "rclone:remote:dir/../sub"},
        {"file:///tmp/repo/", "file", none, none, none, none, "/tmp/repo", "/tmp/repo", "file:///tmp/repo/"},
        {"socket:///run/vesk.sock", "socket", none, none, none, none, "/run/vesk.sock", "/run/vesk.sock",
         "socket:///run/vesk.sock"},
        {"s3:key:sec/ret@https://host:9000/b/d", "s3", "key", "host", "host", 9000, "b/d", "s3://key@host9000/b/d",
         "s3:key:REDACTED@https://host:9000/b/d", true},
        {"s3:profile@https://host/bucket/repo", "s3", "profile", "host", "host", none, "bucket/repo",
         "s3://profile@host/bucket/repo", "s3:profile@https://host/bucket/repo"},
        {"b2:id:secret@/bucket/p/q", "b2", "id", none, none, none, "bucket/p/q", "b2://id@/bucket/p/q",
         "b2:id:REDACTED@/bucket/p/q", true},
        {"s3:/bucket/path", "s3", none, none, none, none, "bucket/path", "s3:///bucket/path", "s3:/bucket/path"},
        {"/abs/path/../x", "file", none, none, none, none, "/abs/x", "/abs/x", "/abs/path/../x"},
        {"repo", "file", none, none, none, none, cwd() + "/repo", cwd() + "/repo", "repo"},
    };
    for (const auto& c : cases) {
        Location loc(c.text);
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(loc.valid);
        EXPECT_EQ(loc.proto, c.proto);
        EXPECT_EQ(loc.user, c.user);
        EXPECT_EQ(loc.raw_host, c.raw_host);
        EXPECT_EQ(loc.host(), c.host);
        EXPECT_EQ(loc.port, c.port);
        EXPECT_EQ(loc.path, c.path);
        EXPECT_EQ(loc.has_pass, c.pass);
        EXPECT_EQ(loc.canonical_path(), c.canonical);
        EXPECT_EQ(loc.redacted(), c.redacted);
        EXPECT_EQ(loc.raw, c.text);
        EXPECT_EQ(loc.processed, c.text);
        if (c.pass) {
            EXPECT_EQ(loc.str().find("sec"), std::string::npos) << loc.str();
            EXPECT_EQ(loc.canonical_path().find("sec"), std::string::npos);
        }
    }
}

TEST_F(LocationTest, TextForms) {
    Location ssh("ssh://u@myhost:2222/./repo");
    EXPECT_EQ(ssh.str(), "proto='ssh', user='u', pass=None, host='myhost', port=2222, path='repo'");
    EXPECT_EQ(ssh.repr(), "Location(" + ssh.str() + ")");
    Location s3("s3:key:secret@https://host:9000/b/d");
    EXPECT_EQ(s3.str(), "proto='s3', user='key', pass='REDACTED', host='host', port=9000, path='b/d'");
    // the text form is what messages show for "{}"
    EXPECT_EQ(format("Repository {} does not exist.", {s3}),
              "Repository proto='s3', user='key', pass='REDACTED', host='host', port=9000, path='b/d' does not "
              "exist.");
    EXPECT_EQ(Location().str(), "proto=None, user=None, pass=None, host=None, port=None, path=None");
}

TEST_F(LocationTest, InvalidFormsAreRefusedWithoutShowingSecrets) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"//x", "Invalid location format: \"//x\""},
        {"s3:nobucket", "Invalid location format: \"s3:nobucket\""},
        {"s3:/bucket", "Invalid location format: \"s3:/bucket\""},
        {"s3:/bucket/", "Invalid location format: \"s3:/bucket/\""},
        {"ssh://host", "Invalid location format: \"ssh://host\""},
        {"ssh://host/", "Invalid location format: \"ssh://host/\""},
        {"ssh://h:abc/x", "Invalid location format: \"ssh://h:abc/x\""},
        {"ssh://h]/x", "Invalid location format: \"ssh://h]/x\""},
        {"ssh://[zz]/x", "Invalid location format: \"ssh://[zz]/x\""},
        {"file://relative", "Invalid location format: \"file://relative\""},
        {"file:///", "Invalid location format: \"file:///\""},
        {"sftp://u:pw@h/x", "Invalid location format: \"sftp://u:REDACTED@h/x\""},
        {"s3:key:secret@nobucket", "Invalid location format: \"s3:key:REDACTED@nobucket\""},
        {"ssh://h:70000/x", "Invalid port 70000 in location: \"ssh://h:70000/x\""},
        {"ssh://-oProxyCommand=evil/x",
         "Invalid location format: \"ssh://-oProxyCommand=evil/x\" (a user or host must not begin with \"-\")"},
        {"sftp://-u@h/x", "Invalid location format: \"sftp://-u@h/x\" (a user or host must not begin with \"-\")"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(testsupport::throws<ValueError>(
            [&] { Location loc(c.text); },
            [&](const ValueError& e) { EXPECT_EQ(std::string(e.what()), c.message); })) << "accepted: " << c.text;
    }
}

TEST_F(LocationTest, EmptyTextTakesTheEnvironment) {
    Location none_given("");
    EXPECT_FALSE(none_given.valid);
    EXPECT_FALSE(none_given.proto);

    setenv("VESK_REPO", "", 1);
    EXPECT_FALSE(Location("").valid);

    setenv("VESK_REPO", "ssh://h/main", 1);
    setenv("VESK_OTHER_REPO", "/srv/other", 1);
    Location main_repo("");
    EXPECT_TRUE(main_repo.valid);
    EXPECT_EQ(main_repo.canonical_path(), "ssh://h/main");
    EXPECT_EQ(main_repo.raw, "ssh://h/main");
    Location other("", {}, true);
    EXPECT_EQ(other.repo_env_var, "VESK_OTHER_REPO");
    EXPECT_EQ(other.path, "/srv/other");
}

TEST_F(LocationTest, KeyFileNames) {
    EXPECT_EQ(Location("ssh://u@my-host/home/u/repo").key_file_basename(), "my_host__home_u_repo");
    EXPECT_EQ(Location("ssh://[::1]:22//srv/r/").key_file_basename(), "__1___srv_r");
    EXPECT_EQ(Location("/tmp/my repo/").key_file_basename(), "_tmp_my_repo");
    EXPECT_EQ(Location("rclone:remote:x").key_file_basename(), "remote_x");
    // only ASCII letters and digits survive, one "_" per character
    EXPECT_EQ(Location("/tmp/caf\xc3\xa9.\xff").key_file_basename(), "_tmp_caf___");
    std::string long_path = "/" + std::string(200, 'a');
    EXPECT_EQ(Location(long_path).key_file_basename(), "_" + std::string(119, 'a'));
    EXPECT_EQ(Location("/r").to_key_filename("/home/u/.config/vesk/keys"), "/home/u/.config/vesk/keys/_r");
    testsupport::TempDir dir("keys");
    testsupport::ScopedEnv keys("VESK_KEYS_DIR", dir.path());
    EXPECT_EQ(Location("ssh://h/r").to_key_filename(), dir / "h__r");
}

TEST_F(LocationTest, PlaceholdersAndTimestamp) {
    // 2024-05-01 10:00:00 UTC
    FakeClock clock(int64_t{1714557600} * 1000000);
    ScopedClock use_clock(clock);
    Location loc("/backups/{utcnow:%Y-%m-%d_%H}");
    EXPECT_EQ(loc.raw, "/backups/{utcnow:%Y-%m-%d_%H}");
    EXPECT_EQ(loc.processed, "/backups/2024-05-01_10");
    EXPECT_EQ(loc.path, "/backups/2024-05-01_10");

    Location later = loc.with_timestamp(DateTime::from_civil(2001, 2, 3, 4, 5, 6, 0, 3600));
    EXPECT_EQ(later.path, "/backups/2001-02-03_03");
    EXPECT_EQ(later.raw, loc.raw);

    EXPECT_THROW(Location("/backups/{nosuch}"), InvalidPlaceholder);
}

TEST_F(LocationTest, Validator) {
    auto any = location_validator();
    EXPECT_EQ(any("ssh://h/x").proto, "ssh");
    auto local = location_validator("file");
    auto remote = location_validator("ssh");
    const struct {
        std::function<Location(const std::string&)>* v;
        const char* text;
        const char* message;
    } cases[] = {
        {&local, "ssh://h/x", "\"ssh://h/x\": Repository must be local"},
        {&remote, "/tmp/x", "\"/tmp/x\": Repository must be remote"},
        {&any, "//x", "Invalid location format: \"//x\""},
        {&any, "s3:k:secret@x", "Invalid location format: \"s3:k:REDACTED@x\""},
        {&any, "/x/{nope}", "Invalid placeholder \"nope\" in string: /x/{nope}"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(testsupport::throws<ArgumentTypeError>(
            [&] { (*c.v)(c.text); },
            [&](const ArgumentTypeError& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            })) << "accepted: " << c.text;
    }
    EXPECT_EQ(local("/tmp/x").path, "/tmp/x");
}

TEST(RedactLocation, HidesSecretsInAnyText) {
    EXPECT_EQ(redact_location("s3:id:secret@https://h/b/p"), "s3:id:REDACTED@https://h/b/p");
    EXPECT_EQ(redact_location("b2:id:se:cr:et@/b/p"), "b2:id:REDACTED@/b/p");
    EXPECT_EQ(redact_location("s3:profile@https://h/b/p"), "s3:profile@https://h/b/p");
    EXPECT_EQ(redact_location("sftp://user:pw@host/x"), "sftp://user:REDACTED@host/x");
    EXPECT_EQ(redact_location("ssh://user@host:22/x"), "ssh://user@host:22/x");
    EXPECT_EQ(redact_location("/plain/path"), "/plain/path");
}

class PlaceholderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "XXX-2", 1);
        tzset();
        replace_placeholders.reset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
        replace_placeholders.reset();
    }
    FakeClock clock_{int64_t{1714557600} * 1000000};  // 2024-05-01 10:00:00 UTC
    ScopedClock use_clock_{clock_};
};

TEST_F(PlaceholderTest, KeysAndSpecs) {
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"{now}", "2024-05-01T12:00:00"},
        {"{now:%Y}", "2024"},
        {"{utcnow}", "2024-05-01T10:00:00"},
        {"{utcnow:%H%M %z}", "1000 +0000"},
        {"{unixtime}", "1714557600"},
        {"{pid}", std::to_string(getpid())},
        {"{pid:x}", format("{:x}", {static_cast<long long>(getpid())})},
        {"{pid:>12}", format("{:>12}", {static_cast<long long>(getpid())})},
        {"{veskversion} {veskmajor} {veskminor} {veskpatch}", "2.0.0b20 2 2.0 2.0.0"},
        {"{{now}} {{{now:%m}}}", "{now} {05}"},
        {"no placeholders", "no placeholders"},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_placeholders(c.text), c.expected) << c.text;

    std::string host = replace_placeholders("{hostname}");
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find('.'), std::string::npos);
    std::string fqdn = replace_placeholders("{fqdn}");
    std::string rev = replace_placeholders("{reverse-fqdn}");
    EXPECT_EQ(rev.size(), fqdn.size());
    EXPECT_FALSE(replace_placeholders("{user}").empty());
    std::string u = replace_placeholders("{uuid4}");
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(u, replace_placeholders("{uuid4}"));
}

TEST_F(PlaceholderTest, Failures) {
    const struct {
        const char* text;
        int code;
        const char* message_start;
    } cases[] = {
        {"x{nope}", 6, "Invalid placeholder \"nope\" in string: x{nope}"},
        {"{now!r}", 6, "Invalid placeholder \"now\" in string: {now!r}"},
        {"{now.year}", 6, "Invalid placeholder \"now.year\" in string: {now.year}"},
        {"{}", 6, "Invalid placeholder \"\" in string: {}"},
        {"{pid:%Y}", 5, "Formatting Error: \"{pid:%Y}\".format({'pid': "},
        {"{hostname:d}", 5, "Formatting Error: \"{hostname:d}\".format({'pid': "},
        {"{now", 5, "Formatting Error: \"{now\".format({'pid': "},
        {"now}", 5, "Formatting Error: \"now}\".format({'pid': "},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(testsupport::throws<PlaceholderError>(
            [&] { replace_placeholders(c.text); },
            [&](const PlaceholderError& e) {
                EXPECT_EQ(e.exit_mcode(), c.code) << c.text;
                EXPECT_EQ(e.get_message().rfind(c.message_start, 0), 0u) << e.get_message();
            })) << "no error for " << c.text;
    }
    try {
        replace_placeholders("{pid:%Y}");
    } catch (const PlaceholderError& e) {
        std::string m = e.get_message();
        EXPECT_NE(m.find("'veskpatch': '2.0.0'}): ValueError("), std::string::npos) << m;
        EXPECT_EQ(m.back(), ')');
    }
}

TEST_F(PlaceholderTest, OverridesAndOneExpansion) {
    DateTime ts = DateTime::from_civil(2001, 2, 3, 4, 5, 6, 0, 3600);
    override_timestamp(ts);
    EXPECT_EQ(replace_placeholders("{now} {utcnow}"), "2001-02-03T04:05:06 2001-02-03T03:05:06");
    // the same in every expansion of the run
    EXPECT_EQ(replace_placeholders("{now}"), replace_placeholders("{now}"));
    // a call's own overrides win over the lasting ones
    EXPECT_EQ(replace_placeholders("{now:%Y}", {{"now", DatetimeWrapper(DateTime::from_civil(1999, 1, 1))}}),
              "1999");
    // values are not expanded again
    replace_placeholders.override("hostname", FmtArg("{pid}"));
    EXPECT_EQ(replace_placeholders("{hostname}"), "{pid}");
    replace_placeholders.reset();
    EXPECT_EQ(replace_placeholders("{now}"), "2024-05-01T12:00:00");
}

}  // namespace
}  // namespace vesk
