#include "vesk/repository_factory.h"

#include <memory>
#include <string>

#include "vesk/helpers/errors.h"
#include "vesk/legacyremote.h"
#include "vesk/legacyrepository.h"

namespace vesk {

RepositoryReach repository_reach(const Location& location) {
    const std::string proto = location.proto.value_or("file");
    return proto == "ssh" || proto == "socket" ? RepositoryReach::Server : RepositoryReach::Store;
}

std::unique_ptr<RepositoryBase> make_repository(const Location& location, const OpenOptions& open,
                                                const RemoteOptions& remote, RepositoryFormat format) {
    const bool served = repository_reach(location) == RepositoryReach::Server;
    if (format == RepositoryFormat::Older) {
        // A `vesk serve` opens the older format for this client.
        if (served) return std::make_unique<LegacyRemoteRepository>(location, open, remote);
        // The older format lives in a local directory only: the path of an
        // sftp, rclone, s3 or b2 location is not one on this machine.
        if (location.proto.value_or("file") != "file")
            throw Error("--from-vesk1 needs a local path or a file:// location, not " + location.redacted() + ".");
        return std::make_unique<LegacyRepository>(location.path, open);
    }
    if (served) return std::make_unique<RemoteRepository>(location, open, remote);
    return std::make_unique<Repository>(location, open);
}

}  // namespace vesk
