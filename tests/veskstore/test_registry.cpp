/*
 * Follows a URL from its scheme, through the registered factories, to the back end that a Store is
 * built on. CapabilityProbe stands in for a real back end: it reports chosen capabilities and
 * writes the permissions it gets into a shared slot, which a test can still read once the store
 * owns the probe. Registrations outlive the call that makes them and are shared by get_backend()
 * and the Store constructor, so the tests register under a scheme of their own and leave "file"
 * alone.
 */
#include "veskstore/registry.h"

#include <gtest/gtest.h>

#include <optional>

#include "veskstore/store.h"
#include "support/outcome.h"

using namespace vesk::store;

namespace {

// A back end that only says what it can do and remembers the permissions it
// was given; the store's construction needs nothing more.
class CapabilityProbe : public BackendBase {
public:
    explicit CapabilityProbe(BackendCapabilities caps) : caps_(std::move(caps)) {}
    BackendCapabilities capabilities() const override { return caps_; }
    // Writes through the shared pointer, so the optional stays empty until this call comes. That
    // lets a test tell "never called" from "called with no permissions".
    void set_permissions(Permissions permissions) override { *given_ = std::move(permissions); }
    // Shared with the test, as the store owns the back end.
    std::shared_ptr<std::optional<Permissions>> given() const { return given_; }

    void create() override { unused(); }
    void destroy() override { unused(); }
    void open() override { unused(); }
    void close() override { unused(); }
    bool is_open() const override { return false; }
    void mkdir(const std::string&) override { unused(); }
    void rmdir(const std::string&) override { unused(); }
    ItemInfo info(const std::string&) override { unused(); }
    std::string load(const std::string&, std::optional<uint64_t>, uint64_t) override { unused(); }
    void store(const std::string&, std::string_view) override { unused(); }
    void delete_(const std::string&) override { unused(); }
    void move(const std::string&, const std::string&) override { unused(); }
    std::unique_ptr<ItemInfoSeq> list(const std::string&) override { unused(); }

private:
    // Being [[noreturn]], it lets overrides with a result, such as info() and load(), call it
    // without a return statement. A store that reached one of them would end the test with this
    // exception.
    [[noreturn]] static void unused() { throw std::logic_error("not used by these tests"); }
    BackendCapabilities caps_;
    std::shared_ptr<std::optional<Permissions>> given_ = std::make_shared<std::optional<Permissions>>();
};

}  // namespace

// In these cases a scheme starts with a lowercase letter and goes on with lowercase letters,
// digits, "+", "." or "-" up to the first ":". So "relative/path:x" has none because of its "/",
// and "1file:x" none because of its leading digit.
TEST(Registry, SchemeOfAUrl) {
    struct Case {
        const char* url;
        const char* scheme;
    } cases[] = {
        {"file:///srv/repo", "file"},
        {"sftp://user@host:22/srv/repo", "sftp"},
        {"rclone:remote:path", "rclone"},
        {"s3:key:secret@https://host/bucket/path", "s3"},
        {"b2:profile@https://host/bucket/path", "b2"},
        {"a1+b.c-d:rest", "a1+b.c-d"},
        // No scheme: plain paths, and texts whose part before ":" is none.
        {"/srv/repo", ""},
        {"relative/path:x", ""},
        {"File:///srv/repo", ""},
        {"1file:x", ""},
        {":x", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
}

TEST(Registry, BuiltInFileBackEnd) {
    auto schemes = registered_schemes();
    EXPECT_NE(std::find(schemes.begin(), schemes.end(), "file"), schemes.end());
    auto be = get_backend("file:///srv/repo");
    ASSERT_NE(be, nullptr);
    BackendCapabilities caps = be->capabilities();
    EXPECT_EQ(caps.local_path, "/srv/repo");
    EXPECT_TRUE(caps.parallel_writes);
    EXPECT_TRUE(caps.durable_dirs);
    EXPECT_TRUE(caps.permissions);
    // A URL its factory refuses, a scheme nobody serves, and no scheme at all.
    for (const char* url : {"file://host/srv/repo", "nope://x", "/srv/repo", "srv/repo"})
        EXPECT_EQ(get_backend(url), nullptr) << url;
}

TEST(Registry, RegisteredFactoryServesTheStore) {
    std::vector<std::string> asked;
    // The lambda keeps a reference to the local `asked`. The second registration below takes its
    // place in the registry before that vector goes out of scope.
    register_backend("test-probe", [&](const std::string& url) -> std::unique_ptr<BackendBase> {
        asked.push_back(url);
        if (url == "test-probe:refused") return nullptr;
        return std::make_unique<CapabilityProbe>(BackendCapabilities{});
    });
    Store s("test-probe:one", Levels{{"data/", {0}}});
    EXPECT_EQ(asked, std::vector<std::string>{"test-probe:one"});
    EXPECT_FALSE(s.backend().capabilities().local_path);
    // A factory refuses a URL by returning null. get_backend() passes the null on, while the Store
    // constructor turns it into this exception.
    EXPECT_TRUE(vesk::testsupport::throws<BackendURLInvalid>(
        [&] { Store refused("test-probe:refused", Levels{{"data/", {0}}}); },
        [&](const BackendURLInvalid& e) {
            EXPECT_EQ(e.message(), "Invalid or unsupported Backend Storage URL: test-probe:refused");
        }));
    // A later registration replaces the earlier one.
    register_backend("test-probe", [](const std::string&) { return std::unique_ptr<BackendBase>(); });
    EXPECT_EQ(get_backend("test-probe:one"), nullptr);
    // Still two, from "test-probe:one" and "test-probe:refused": the lookup just above went to the
    // new factory, which records nothing.
    EXPECT_EQ(asked.size(), 2u);
}

TEST(Registry, PermissionsGoOnlyToABackEndThatEnforcesThem) {
    const Permissions perms{{"", "lr"}, {"data", "lrw"}};
    for (bool enforces : {false, true}) {
        BackendCapabilities caps;
        caps.permissions = enforces;
        auto be = std::make_unique<CapabilityProbe>(caps);
        // Taken before the move below, which leaves `be` null.
        auto given = be->given();
        Store s(std::nullopt, std::move(be), Levels{{"data/", {0}}}, perms);
        EXPECT_EQ(*given, enforces ? std::optional<Permissions>(perms) : std::nullopt);
    }
}

TEST(Registry, HooksOfMissingCapabilitiesRefuseRatherThanPretend) {
    CapabilityProbe probe{BackendCapabilities{}};
    // The qualified call skips the probe's own override and runs the base class version, which has
    // to throw.
    EXPECT_THROW(probe.BackendBase::set_durable_dirs({"config"}), BackendError);
    EXPECT_THROW(probe.BackendBase::set_permissions({{"", "r"}}), BackendError);
}
