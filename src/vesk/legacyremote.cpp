/*
 * Gives the generic remote engine what is particular to repositories of the older format. A
 * stateless policy object supplies the version table, the arguments of reads and the exception
 * types, and translates errors reported by the server into local exceptions.
 * LegacyRemoteRepository hands that policy to RemoteEngine on construction; its own methods then
 * pack their arguments, send one request and, where a result is expected, check the reply's form
 * before using it.
 */
#include "vesk/legacyremote.h"

#include <utility>

#include "vesk/fslocking.h"
#include "vesk/helpers/errors.h"
#include "vesk/legacyrepository.h"
#include "vesk/logger.h"
#include "vesk/remote.h"

namespace vesk {

using msgpack::Value;

namespace {

auto legacyremote_logger = create_logger("vesk.legacyremote");

class LegacyRemotePolicy final : public RemotePolicy {
public:
    std::string_view class_name() const override { return "LegacyRemoteRepository"; }
    // Built on the first call and returned by reference afterwards. Parameter names here have to
    // agree with the keys the requests send, such as compact and threshold in commit().
    const std::vector<GateRow>& gates() const override {
        // Servers before 2.0.0b10 do not know v1_or_v2 and open the older
        // format anyway: true (all this client sends) passes them. Before
        // 1.2.0a0 every commit compacted, and before 1.2.0a8 with the
        // threshold 0.1; those servers ignore the parameters.
        static const std::vector<GateRow> rows = {
            {"open", "1.0.0", {{"v1_or_v2", "2.0.0b10", Value(true), false}}},
            {"info", "2.0.0a3", {}},
            {"check", "1.0.0", {{"max_duration", "1.2.0a4", Value(0), false}}},
            {"commit",
             "1.0.0",
             {{"compact", "1.2.0a0", Value(true), true}, {"threshold", "1.2.0a8", Value(0.1), true}}},
            {"rollback", "1.0.0", {}},
            {"destroy", "1.0.0", {}},
            {remote::LENGTH_METHOD, "1.0.0", {}},
            {"list", "1.0.0", {}},
            {"put", "1.0.0", {}},
            {"delete", "1.0.0", {}},
            {"save_key", "1.0.0", {}},
            {"load_key", "1.0.0", {}},
            {"break_lock", "1.0.0", {}},
            {"get_manifest", "2.0.0b8", {}},
            {"put_manifest", "2.0.0b8", {}},
        };
        return rows;
    }
    bool v1_or_v2() const override { return true; }
    bool log_each_pass() const override { return false; }
    // Without raise_missing: the server's default fails a missing object,
    // so a read of a lost chunk can never pass for an empty one.
    void get_args(msgpack::Map& out, const Value& id, bool read_data, bool) const override {
        out = {{Value::str("id"), id}, {Value::str("read_data"), Value(read_data)}};
    }
    // Assignment replaces whatever the map held, as in get_args(), but here the id is the only
    // argument.
    void preload_args(msgpack::Map& out, const Value& id) const override { out = {{Value::str("id"), id}}; }

    // This and the next four functions return the exception instead of throwing it, which leaves
    // the engine to choose when and where it is raised.
    std::exception_ptr connection_closed() const override {
        return std::make_exception_ptr(legacyremote::ConnectionClosed());
    }
    std::exception_ptr connection_closed_with_hint(const std::string& hint) const override {
        return std::make_exception_ptr(legacyremote::ConnectionClosedWithHint(hint));
    }
    std::exception_ptr connection_broken(const std::string& hint) const override {
        return std::make_exception_ptr(legacyremote::ConnectionBrokenWithHint(hint));
    }
    std::exception_ptr unexpected_data(const std::string& shown) const override {
        return std::make_exception_ptr(legacyremote::UnexpectedRPCDataFormatFromServer(shown));
    }
    std::exception_ptr server_outdated(const std::string& what, const std::string& version) const override {
        return std::make_exception_ptr(LegacyRemoteRepository::RPCServerOutdated(what, version));
    }

    // Picks the local type by the exact class name the server sent, so callers can catch the same
    // types as for a local repository. An unmatched name falls through to RPCError, which takes
    // over the whole report. The move has to stay in that last statement, because cls and arg()
    // still read from e before it.
    std::exception_ptr rebuild(remote::ReceivedError&& e, const Location& location) const override {
        const std::string& cls = e.exception_class;
        // A server may send fewer arguments than a type needs, and the missing ones become empty
        // text: LockFailed with one argument gets that one and "".
        auto arg = [&](size_t i) -> FmtArg {
            return i < e.exception_args_count ? e.exception_arg(i) : FmtArg(std::string());
        };
        // Errors about the repository itself show the location as this client knows it, not a path
        // from the server. Errors about some other path, such as ParentPathDoesNotExist, keep the
        // server's argument.
        const std::string& where = location.processed;
        if (cls == "Error") return std::make_exception_ptr(Error(arg(0)));
        if (cls == "ErrorWithTraceback") return std::make_exception_ptr(ErrorWithTraceback(arg(0)));
        if (cls == "IntegrityError") return std::make_exception_ptr(IntegrityError(arg(0)));
        if (cls == "DoesNotExist") return std::make_exception_ptr(LegacyRepository::DoesNotExist(where));
        if (cls == "AlreadyExists") return std::make_exception_ptr(LegacyRepository::AlreadyExists(where));
        if (cls == "CheckNeeded") return std::make_exception_ptr(LegacyRepository::CheckNeeded(where));
        if (cls == "PathPermissionDenied")
            return std::make_exception_ptr(LegacyRepository::PathPermissionDenied(arg(0)));
        if (cls == "ParentPathDoesNotExist")
            return std::make_exception_ptr(LegacyRepository::ParentPathDoesNotExist(arg(0)));
        if (cls == "ObjectNotFound")
            return std::make_exception_ptr(LegacyRepository::ObjectNotFound(arg(0), FmtArg(where)));
        if (cls == "PathNotAllowed") return std::make_exception_ptr(legacyremote::PathNotAllowed(arg(0)));
        if (cls == "InvalidRPCMethod") return std::make_exception_ptr(legacyremote::InvalidRPCMethod(arg(0)));
        // The older format's lock lives in the file system beside its data.
        if (cls == "LockTimeout") return std::make_exception_ptr(fslocking::LockTimeout(arg(0)));
        if (cls == "LockFailed") return std::make_exception_ptr(fslocking::LockFailed(arg(0), arg(1)));
        if (cls == "NotLocked") return std::make_exception_ptr(fslocking::NotLocked(arg(0)));
        if (cls == "NotMyLock") return std::make_exception_ptr(fslocking::NotMyLock(arg(0)));
        // InvalidRepository, PathAlreadyExists, NoManifestError,
        // InsufficientFreeSpaceError, InvalidRepositoryConfig and whatever
        // else: the server's own report.
        return std::make_exception_ptr(RemoteEngine::RPCError(std::move(e)));
    }
};

// One instance serves all repositories, as it has no state; its static lifetime keeps the
// reference given to the engine valid.
const LegacyRemotePolicy legacy_remote_policy;

// Keeps the given order and does not look for duplicate keys. The elements of an initializer list
// are const, so each value is copied into the call.
RemoteEngine::Call legacy_args(std::initializer_list<std::pair<std::string_view, Value>> args) {
    RemoteEngine::Call c;
    for (const auto& [k, v] : args) c.args.emplace_back(Value::str(k), v);
    return c;
}

// The older format has no store below the objects.
std::string no_remote_store(std::string_view op) {
    return "LegacyRemoteRepository has no " + std::string(op) + ": the older format has no store";
}

}  // namespace

// Depends on the argument order used by server_outdated(): the method or parameter text first, the
// required version second. Both accessors return empty text when their argument is absent.
std::string LegacyRemoteRepository::RPCServerOutdated::method() const {
    return args_.empty() ? std::string() : args_[0].str();
}

std::string LegacyRemoteRepository::RPCServerOutdated::required_version() const {
    return args_.size() < 2 ? std::string() : args_[1].str();
}

LegacyRemoteRepository::LegacyRemoteRepository(const Location& location, const OpenOptions& open,
                                               RemoteOptions options)
    : RemoteEngine(legacy_remote_policy, location, open, std::move(options)) {}

// Uses a channel supplied by the caller, under the same policy as the constructor above.
LegacyRemoteRepository::LegacyRemoteRepository(const Location& location, Channel channel, const OpenOptions& open,
                                               RemoteOptions options)
    : RemoteEngine(legacy_remote_policy, location, channel, open, std::move(options)) {}

LegacyRemoteRepository::~LegacyRemoteRepository() = default;

// Being noexcept, it would end the process if anything escaped. rollback() is a request and can
// fail, and logging that failure can throw too, hence quietly() inside the handler.
void LegacyRemoteRepository::leave_after_failure() noexcept {
    // The server-side repository drops what the failed work left in its
    // transaction. Whatever becomes of this request, the failure that ended
    // the scope is the one reported, and the channel is closed after it.
    try {
        rollback();
    } catch (...) {
        // The failure that ended the scope is the one reported.
        quietly([&] { legacyremote_logger.debug("rollback after a failure did not complete"); });
    }
}

std::vector<ObjectListEntry> LegacyRemoteRepository::list(std::optional<size_t> limit,
                                                          const std::optional<ChunkId>& marker) {
    // An absent marker is sent as an empty Value, as an absent limit is below, so both keys are
    // present in each request.
    Value m =
        marker ? Value::bin(std::string_view(reinterpret_cast<const char*>(marker->data()), marker->size())) : Value();
    // The 34 bytes are the two-byte msgpack header of a short binary plus the 32 bytes of the id.
    // Only an id is read per entry, so the second member of ObjectListEntry is set to 0.
    remote::Result r =
        request("list", legacy_args({{"limit", limit ? Value(static_cast<unsigned long long>(*limit)) : Value()},
                                     {"marker", std::move(m)}}));
    // An id packs to 34 bytes.
    return reply_array<ObjectListEntry>(r, 34, "a listing entry of the wrong form",
                                        [&](msgpack::Reader& e) { return ObjectListEntry{reply_id(e), 0}; });
}

// Both parameters are sent whatever their values; the gates table says which server versions know
// them.
void LegacyRemoteRepository::commit(bool compact, double threshold) {
    request("commit", legacy_args({{"compact", Value(compact)}, {"threshold", Value(threshold)}}));
}

void LegacyRemoteRepository::rollback() { request("rollback", Call{}); }

size_t LegacyRemoteRepository::length() {
    Value r = request(remote::LENGTH_METHOD, Call{}).value;
    // The sign is tested only for the signed type, since an unsigned value may be too large for
    // as_int(). Without the test, a reply of -1 could turn into a huge count. The conversion below
    // relies on bad_reply() not returning.
    if (!r.is_int() || (r.type() == Value::Type::Int && r.as_int() < 0))
        bad_reply("an object count that is not a natural number");
    return static_cast<size_t>(r.as_uint());
}

// The shared object is created on the first call. It gets no_remote_store() as a function, so the
// message can name the operation that was refused.
StoreAccess& LegacyRemoteRepository::store_access() {
    static RefusingStoreAccess none(no_remote_store);
    return none;
}

}  // namespace vesk
