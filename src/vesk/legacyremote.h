// The remote client of the older repository format: a repository of
// configuration version 1 or 2 behind a `vesk serve`, reached over SSH or a
// UNIX socket exactly as the current client reaches its own (it runs the one
// engine of vesk/remote_repository.h with a policy of its own). The server
// opens a LegacyRepository for it ("open" always asks for the older format)
// and serves it by its legacy allow-list. The program only reads through it:
// the manifest, the key, archives and chunks of a transfer source.
//
//   LegacyRemoteRepository repo(Location("ssh://host//srv/old"), {.lock_wait = 1.0}, options);
//   repo.enter();                          // connect, negotiate, open, info
//   auto objects = repo.get_many(ids);     // pipelined, up to 100 in flight
//   repo.close();
//
// What differs from the current client:
// - Its protocol errors are classes of its own (namespace legacyremote):
//   the same names, bases and exit codes as the current client's, three of
//   them with texts that end with a period; a handler of one family never
//   catches the other.
// - Server errors are rebuilt as LegacyRepository's, the lock errors as the
//   file-system lock's (vesk/fslocking.h); a few the client has no class for
//   come as RemoteRepository::RPCError, reported like any server error.
// - A missing object always fails (LegacyRepository.ObjectNotFound at its
//   position), whatever the caller passed as raise_missing: "get" is sent
//   without it, so the server's default applies. An item stream or a file's
//   content read through it fails instead of being filled with zeros.
// - Leaving its scope with a failure sends "rollback" (within the engine's
//   30 s grace) before "close", so that the server-side repository drops any
//   transaction. A rollback that fails or times out never replaces the
//   failure that ended the scope, and the channel is closed in every case.
// - No store operations (programming errors); list() answers ids only (the
//   sizes are 0); commit, rollback and the object count are offered.
//
// Single-threaded, like the engine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/remote_repository.h"

namespace vesk {

namespace legacyremote {

VESK_ERROR_CLASS(ConnectionClosed, Error, "Connection closed by remote host.", 80, false);
VESK_ERROR_CLASS(ConnectionClosedWithHint, ConnectionClosed, "Connection closed by remote host. {}", 81, false);
VESK_ERROR_CLASS(InvalidRPCMethod, Error, "RPC method {} is not valid.", 82, false);
VESK_ERROR_CLASS(PathNotAllowed, Error, "Repository path not allowed: {}.", 83, false);
// (the received bytes, shown by remote::format_unexpected_data)
VESK_ERROR_CLASS(UnexpectedRPCDataFormatFromServer, Error, "Got unexpected RPC data format from server:\n{}", 86,
                 false);
VESK_ERROR_CLASS(ConnectionBrokenWithHint, Error, "Connection to remote host is broken. {}", 87, false);

}  // namespace legacyremote

class LegacyRemoteRepository : public RemoteEngine {
public:
    // (what, required version text); raised before anything is sent.
    class RPCServerOutdated : public Error {
    public:
        using Error::Error;
        std::string_view message_template() const override {
            return "Vesk server is too old for {}. Required version {}";
        }
        int exit_mcode() const override { return 84; }
        std::string_view msgid() const override { return "LegacyRemoteRepository.RPCServerOutdated"; }
        std::string method() const;
        std::string required_version() const;
    };

    // `lock_wait` nothing: the server waits for the lock without limit.
    // Connects nothing (see enter()).
    explicit LegacyRemoteRepository(const Location& location, const OpenOptions& open = {}, RemoteOptions options = {});
    // Seam for tests: a scripted server on the given descriptors.
    LegacyRemoteRepository(const Location& location, Channel channel, const OpenOptions& open = {},
                           RemoteOptions options = {});
    ~LegacyRemoteRepository() override;

    RepositoryTraits traits() const override { return {.remote = true, .legacy_format = true}; }

    // Ids only: the older format's listing has no sizes (they are 0).
    std::vector<ObjectListEntry> list(std::optional<size_t> limit = std::nullopt,
                                      const std::optional<ChunkId>& marker = std::nullopt) override;
    void commit(bool compact = true, double threshold = 0.1);
    void rollback();
    // The number of objects in the repository.
    size_t length();

    // Not of this format: every operation raises ProgrammingError.
    StoreAccess& store_access() override;

protected:
    void leave_after_failure() noexcept override;
};

}  // namespace vesk
