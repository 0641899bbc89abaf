/*
 * Checks which repository object is built for a location and a format, and what that object then
 * says and does. Most tests are tables: a location string is parsed, the factory builds an object
 * or refuses, and the outcome is compared by class name, error text or traits. Building alone
 * opens nothing, so made-up hosts and paths serve there. Only the test of the open options enters
 * repositories, in scratch directories.
 */
#include "vesk/repository_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/legacyremote.h"
#include "vesk/legacyrepository.h"
#include "vesk/logsetup.h"

using namespace vesk;
using vesk::testsupport::error_of;
using vesk::testsupport::TempDir;

namespace {

// The class a built repository has, as text, so that one table row says it.
std::string kind_of(RepositoryBase& repo) {
    // The first cast that succeeds decides, so a class derived from another one tested here has to
    // stand before it.
    if (dynamic_cast<LegacyRemoteRepository*>(&repo)) return "older, served";
    if (dynamic_cast<LegacyRepository*>(&repo)) return "older, local";
    if (dynamic_cast<RemoteRepository*>(&repo)) return "served";
    if (dynamic_cast<Repository*>(&repo)) return "store";
    return "unknown";
}

}  // namespace

TEST(RepositoryFactory, EachLocationGetsItsKind) {
    struct Case {
        std::string location;
        RepositoryFormat format;
        // The kind built, or the refusal.
        std::string outcome;
    } cases[] = {
        {"/srv/repo", RepositoryFormat::Current, "store"},
        {"file:///srv/repo", RepositoryFormat::Current, "store"},
        {"sftp://user@host/srv/repo", RepositoryFormat::Current, "store"},
        {"s3:key:secret@https://host:9000/b/d", RepositoryFormat::Current, "store"},
        {"ssh://user@host/srv/repo", RepositoryFormat::Current, "served"},
        {"socket:///srv/repo", RepositoryFormat::Current, "served"},
        {"/srv/old", RepositoryFormat::Older, "older, local"},
        {"file:///srv/old", RepositoryFormat::Older, "older, local"},
        {"ssh://user@host/srv/old", RepositoryFormat::Older, "older, served"},
        {"socket:///srv/old", RepositoryFormat::Older, "older, served"},
        {"sftp://user@host/srv/old", RepositoryFormat::Older,
         "Error: --from-vesk1 needs a local path or a file:// location, not sftp://user@host/srv/old."},
        // The refusal names the location without its secret.
        {"s3:key:secret@https://host:9000/b/d", RepositoryFormat::Older,
         "Error: --from-vesk1 needs a local path or a file:// location, not s3:key:REDACTED@https://host:9000/b/d."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        std::unique_ptr<RepositoryBase> repo;
        // If the factory throws, the assignment never happens, repo stays null and outcome keeps
        // the error text. If it builds something, the text is replaced by the kind, so one column
        // covers both results.
        std::string outcome = error_of([&] { repo = make_repository(Location(c.location), {}, {}, c.format); });
        if (repo) outcome = kind_of(*repo);
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST(RepositoryFactory, ReachFollowsTheProtocol) {
    const struct {
        const char* location;
        RepositoryReach reach;
    } cases[] = {
        {"/srv/repo", RepositoryReach::Store},           {"file:///srv/repo", RepositoryReach::Store},
        {"sftp://h/srv/repo", RepositoryReach::Store},   {"rclone:remote:repo", RepositoryReach::Store},
        {"ssh://h/srv/repo", RepositoryReach::Server},   {"socket:///srv/repo", RepositoryReach::Server},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        // No format is passed: the reach depends on the location alone, so it can be asked before
        // anything is known of the repository.
        EXPECT_EQ(repository_reach(Location(c.location)), c.reach);
    }
}

// The open options reach the repository built: what enter() does follows them.
TEST(RepositoryFactory, TheOpenOptionsReachTheRepository) {
    setup_logging();
    TempDir dir("factory");
    const Location location("file://" + dir / "repo");
    // Without create, a missing repository is noticed when it is entered. The same location with
    // create succeeds just below.
    EXPECT_EQ(error_of([&] { make_repository(location, {})->enter(); }),
              "Repository " + location.str() + " does not exist.");
    auto made = make_repository(location, {.create = true, .exclusive = true});
    RepositoryGuard guard(*made);
    EXPECT_EQ(made->version(), Repository::VERSION);
    guard.close();

    TempDir old("factory-older");
    // The empty third argument keeps its default so that the format can be given. The version
    // differs by format: 2 here, Repository::VERSION above.
    auto older = make_repository(Location("file://" + old / "repo"), {.create = true, .exclusive = true}, {},
                                 RepositoryFormat::Older);
    older->enter();
    EXPECT_EQ(older->version(), 2);
    older->close();
}

// What each kind says of itself: the callers that behave by kind ask this.
TEST(RepositoryFactory, EachKindSaysWhatItIs) {
    const struct {
        const char* location;
        RepositoryFormat format;
        RepositoryTraits traits;
    } cases[] = {
        {"/srv/repo", RepositoryFormat::Current, {.concurrent_reads = true}},
        {"sftp://user@host/srv/repo", RepositoryFormat::Current, {.concurrent_reads = true}},
        {"ssh://user@host/srv/repo", RepositoryFormat::Current, {.remote = true}},
        {"/srv/old", RepositoryFormat::Older, {.legacy_format = true}},
        {"socket:///srv/old", RepositoryFormat::Older, {.remote = true, .legacy_format = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        // Traits are asked of an object that was never entered. The comparison covers the whole
        // struct, so a row also checks the fields it leaves at their defaults, such as
        // concurrent_reads for a served repository.
        EXPECT_EQ(make_repository(Location(c.location), {}, {}, c.format)->traits(), c.traits);
    }
}
