// The one way from a location to an unopened repository object: which kind of
// repository a location names, and the object of that kind built with the
// given open options.
//
//   auto repo = make_repository(Location("ssh://backup@host/srv/repo"), {.exclusive = true}, remote);
//   RepositoryGuard guard(*repo);         // connects, opens, takes the lock
//
// Callers that behave differently by kind ask the built object's traits()
// (vesk/repository.h), never its class.
#pragma once

#include <memory>

#include "vesk/helpers/location.h"
#include "vesk/remote_repository.h"
#include "vesk/repository.h"

namespace vesk {

// Where a location's repository lives, as far as choosing its client goes.
enum class RepositoryReach {
    // In a store this process reaches itself: a plain path, "file", "sftp",
    // "rclone", "s3" and "b2" locations.
    Store,
    // Behind a `vesk serve` reached through SSH ("ssh") or a UNIX socket
    // ("socket").
    Server,
};
RepositoryReach repository_reach(const Location& location);

// The repository format to open.
enum class RepositoryFormat { Current, Older };

// The unopened repository for `location` (nothing is touched before enter()
// or open()). The older format lives in a local directory or behind a server;
// any other location of it is an Error naming the location (redacted).
// `remote` says how to reach a server; a store ignores it.
std::unique_ptr<RepositoryBase> make_repository(const Location& location, const OpenOptions& open,
                                                const RemoteOptions& remote = {},
                                                RepositoryFormat format = RepositoryFormat::Current);

}  // namespace vesk
