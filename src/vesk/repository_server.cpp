/*
 * Serves a repository to a remote client: it reads packed requests from one descriptor and writes
 * replies, log records and signs of life to another. serve() picks standard input and output or a
 * UNIX socket; serve_connection() cuts the input into requests, and handle() checks each against
 * the current allow-list and the method table before passing it to the open repository. The
 * repository sits behind ServedRepository, so the loop treats the current and the older format
 * alike. A client has to send open before any repository method, and open also switches the
 * allow-list. Background writers and the keep-alive thread write to the same channel as the
 * request loop, so whole messages go out under write_mu_.
 */
#include "vesk/repository_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "vesk/constants.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/sysinfo.h"
#include "vesk/helpers/threads.h"
#include "vesk/helpers/userdirs.h"
#include "vesk/logger.h"
#include "vesk/legacyrepository.h"
#include "vesk/logsetup.h"
#include "vesk/repository.h"
#include "vesk/version.h"
#include "veskstore/store.h"

namespace vesk {

using msgpack::Packer;
using msgpack::Value;

namespace {

auto repository_server_logger = create_logger("vesk.repository_server");

// A division by zero, raised by inject_exception("divide") so that a client
// meets a failure that is none of the program's error classes.
struct ZeroDivisionError : PlainException {
    const char* what() const noexcept override { return "division by zero"; }
};

// ---------------------------------------------------------------- the method table

Value none() { return Value(); }

// Arguments stand in the order in which filter_args matches them to what was sent. A fallback of
// std::nullopt marks a required argument, while none() is a default of nil; the two must not be
// mixed up. The table spans both formats, and the allow-lists decide which entries a client may
// call at a given moment.
const std::vector<MethodSpec>& method_table() {
    // Static because find_method returns pointers into the table and CallArgs goes on using them.
    static const std::vector<MethodSpec> table = {
        // The server's own.
        {"negotiate", {{"client_data", ArgKind::ClientData, none()}}},
        {"open",
         {{"path", ArgKind::Path, std::nullopt},
          {"create", ArgKind::Bool, Value(false)},
          {"lock_wait", ArgKind::OptNumber, none()},
          {"lock", ArgKind::Bool, Value(true)},
          {"exclusive", ArgKind::OptBool, none()},
          {"v1_or_v2", ArgKind::Bool, Value(false)}}},
        {"close", {}},
        {"inject_exception", {{"kind", ArgKind::Text, std::nullopt}}},
        // The repository's.
        {"info", {}},
        {"check", {{"repair", ArgKind::Bool, Value(false)}, {"max_duration", ArgKind::Number, Value(0)}}},
        {"commit", {{"compact", ArgKind::Bool, Value(true)}, {"threshold", ArgKind::Number, Value(0.1)}}},
        {"rollback", {}},
        {"destroy", {}},
        {remote::LENGTH_METHOD, {}},
        {"list", {{"limit", ArgKind::OptUInt, none()}, {"marker", ArgKind::OptId, none()}}},
        {"get",
         {{"id", ArgKind::Id, std::nullopt},
          {"read_data", ArgKind::Bool, Value(true)},
          {"raise_missing", ArgKind::Bool, Value(true)}}},
        {"put", {{"id", ArgKind::Id, std::nullopt}, {"data", ArgKind::Bytes, std::nullopt}}},
        {"delete", {{"id", ArgKind::Id, std::nullopt}}},
        {"save_key", {{"keydata", ArgKind::Bytes, std::nullopt}}},
        {"load_key", {}},
        {"break_lock", {}},
        {"get_manifest", {}},
        {"put_manifest", {{"data", ArgKind::Bytes, std::nullopt}}},
        {"store_list", {{"name", ArgKind::Text, std::nullopt}, {"deleted", ArgKind::Bool, Value(false)}}},
        {"store_load", {{"name", ArgKind::Text, std::nullopt}}},
        {"store_store", {{"name", ArgKind::Text, std::nullopt}, {"value", ArgKind::Bytes, std::nullopt}}},
        {"store_delete", {{"name", ArgKind::Text, std::nullopt}, {"deleted", ArgKind::Bool, Value(false)}}},
        {"store_move",
         {{"name", ArgKind::Text, std::nullopt},
          {"new_name", ArgKind::OptText, none()},
          {"delete", ArgKind::Bool, Value(false)},
          {"undelete", ArgKind::Bool, Value(false)},
          {"deleted", ArgKind::Bool, Value(false)}}},
        {"remove_stale_temporaries", {}},
    };
    return table;
}

// Judges a value that is already decoded; filter_args turns a false into an error sent to the
// client. The Opt kinds differ from their plain forms by accepting nil as well.
bool kind_matches(ArgKind kind, const Value& v) {
    switch (kind) {
        case ArgKind::ClientData: return true;
        case ArgKind::Bool: return v.is_bool();
        case ArgKind::OptBool: return v.is_nil() || v.is_bool();
        case ArgKind::Number: return v.is_int() || v.is_float();
        case ArgKind::OptNumber: return v.is_nil() || v.is_int() || v.is_float();
        // A value typed UInt passes without as_int(), which is asked only of the other integers: 0
        // passes and -1 is refused.
        case ArgKind::OptUInt: return v.is_nil() || (v.is_int() && (v.type() == Value::Type::UInt || v.as_int() >= 0));
        // An id may arrive as a text or a byte string, but its length must be exactly 32 bytes;
        // the calls to to_chunk_id further down rely on this check.
        case ArgKind::Id: return v.is_bytes_or_str() && v.as_bytes().size() == 32;
        case ArgKind::OptId: return v.is_nil() || (v.is_bytes_or_str() && v.as_bytes().size() == 32);
        case ArgKind::Bytes: return v.is_bytes_or_str();
        case ArgKind::Text: return v.is_str();
        case ArgKind::OptText: return v.is_nil() || v.is_str();
        case ArgKind::Path: return v.is_bytes_or_str();
    }
    // Reached only by a number outside the enum, which then matches nothing.
    return false;
}

// Completes the sentence "argument limit of list() must be ..." in filter_args, so each text has
// to read on from there. A new kind needs an entry both here and in kind_matches.
std::string_view kind_text(ArgKind kind) {
    switch (kind) {
        case ArgKind::ClientData: return "any value";
        case ArgKind::Bool: return "a boolean";
        case ArgKind::OptBool: return "a boolean or null";
        case ArgKind::Number: return "a number";
        case ArgKind::OptNumber: return "a number or null";
        case ArgKind::OptUInt: return "a non-negative integer or null";
        case ArgKind::Id: return "a 32-byte id";
        case ArgKind::OptId: return "a 32-byte id or null";
        case ArgKind::Bytes: return "a byte string";
        case ArgKind::Text: return "a text";
        case ArgKind::OptText: return "a text or null";
        case ArgKind::Path: return "a path";
    }
    return "a value";
}

// ---------------------------------------------------------------- methods both formats answer alike

// Answers the methods whose arguments and replies are the same for the
// current and the older format; false for any other method.
bool call_shared(RepositoryBase& repo, std::string_view name, const CallArgs& a, Packer& out) {
    // handle() has already packed the reply header into `out`, so each branch must add exactly one
    // value, nil where there is nothing to tell. The map header counts the pairs that follow it
    // and has to change with them.
    if (name == "info") {
        RepositoryInfo i = repo.info();
        out.pack_map_header(2);
        out.pack_str("id").pack_bin(i.id);
        out.pack_str("version").pack_int(i.version);
    } else if (name == "check") {
        out.pack_bool(repo.check(a.flag("repair"), a.number("max_duration")));
    } else if (name == "destroy") {
        repo.destroy();
        out.pack_nil();
    } else if (name == "get") {
        std::optional<std::string> data =
            repo.get(to_chunk_id(a.bytes("id")), GetOptions{a.flag("read_data"), a.flag("raise_missing")});
        // Without raise_missing a missing object is answered with nil, which the client can tell
        // from an object of zero bytes.
        if (data)
            out.pack_bin(*data);
        else
            out.pack_nil();
    } else if (name == "put") {
        // Written in the background, as a local create writes: the client
        // sends its puts without waiting, and every other request (a load, a
        // listing, the manifest, close) waits for the writes before it and
        // fails with the first of them that failed.
        repo.put(to_chunk_id(a.bytes("id")), a.bytes("data"), /*wait=*/false);
        out.pack_nil();
    } else if (name == "delete") {
        repo.delete_(to_chunk_id(a.bytes("id")));
        out.pack_nil();
    } else if (name == "save_key") {
        repo.save_key(a.bytes("keydata"));
        out.pack_nil();
    } else if (name == "load_key") {
        out.pack_bin(repo.load_key());
    } else if (name == "break_lock") {
        repo.break_lock();
        out.pack_nil();
    } else if (name == "get_manifest") {
        out.pack_bin(repo.get_manifest());
    } else {
        // Nothing has been packed at this point, so the caller can go on to try the methods of its
        // own format.
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the current repository

class CurrentServed : public ServedRepository {
public:
    explicit CurrentServed(std::unique_ptr<RepositoryBase> repo) : repo_(std::move(repo)) {}

    // The id returned here becomes the reply to open.
    std::string enter() override {
        repo_->enter();
        return repo_->id();
    }

    void leave(bool failed) override {
        // After an orderly close a failure is passed on, so that RepositoryServer::close can
        // report it to the client.
        if (!failed) {
            repo_->close();
            return;
        }
        try {
            repo_->close();
        } catch (...) {
            // The client is gone; a lock that vanished meanwhile is no news to anyone.
        }
    }

    // The result tells handle() who answers: true means `done` will send the reply later, perhaps
    // from another thread; false means the put still has to go through call().
    bool put_reporting(const CallArgs& a, std::function<void(std::exception_ptr)> done) override {
        return repo_->put_reporting(to_chunk_id(a.bytes("id")), a.bytes("data"), std::move(done));
    }

    void call(const MethodSpec& m, const CallArgs& a, Packer& out) override {
        std::string_view name = m.name;
        // Shared methods come first; the chain below sees only what call_shared declined.
        if (call_shared(*repo_, name, a, out)) return;
        if (name == "list") {
            std::optional<size_t> limit;
            // Clamped instead of cast directly: where size_t has 32 bits, a limit of 4294967297
            // becomes 4294967295 and does not wrap round to 1.
            if (auto l = a.opt_uint("limit")) limit = static_cast<size_t>(std::min<uint64_t>(*l, SIZE_MAX));
            std::optional<ChunkId> marker;
            // A nil marker leaves the optional unset. Otherwise kind_matches has already made sure
            // of the 32 bytes that the conversion needs.
            if (!a.get("marker").is_nil()) marker = to_chunk_id(a.bytes("marker"));
            std::vector<ObjectListEntry> entries = repo_->list(limit, marker);
            // Answered as an array of [id, size] pairs, unlike the older format, which sends bare
            // ids.
            out.pack_array_header(entries.size());
            for (const ObjectListEntry& e : entries) {
                out.pack_array_header(2);
                out.pack_bin(id_bytes(e.id));
                out.pack_uint(e.size);
            }
        } else if (name == "put_manifest") {
            repo_->put_manifest(a.bytes("data"));
            out.pack_nil();
        } else if (name == "store_list") {
            std::vector<store::ItemInfo> items = repo_->store_access().list(a.bytes("name"), a.flag("deleted"));
            out.pack_array_header(items.size());
            for (const store::ItemInfo& i : items) {
                // The four fields are told apart by position alone, so their order is part of the
                // protocol.
                out.pack_array_header(4);
                out.pack_str(i.name).pack_bool(i.exists).pack_int(i.size).pack_bool(i.directory);
            }
        } else if (name == "store_load") {
            out.pack_bin(repo_->store_access().load(a.bytes("name")));
        } else if (name == "store_store") {
            repo_->store_access().store(a.bytes("name"), a.bytes("value"));
            out.pack_nil();
        } else if (name == "store_delete") {
            repo_->store_access().delete_(a.bytes("name"), a.flag("deleted"));
            out.pack_nil();
        } else if (name == "remove_stale_temporaries") {
            // The count, or null from a repository that cannot sweep.
            if (std::optional<uint64_t> removed = repo_->remove_stale_temporaries())
                out.pack_uint(*removed);
            else
                out.pack_nil();
        } else if (name == "store_move") {
            bool del = a.flag("delete"), undel = a.flag("undelete");
            std::optional<std::string> new_name = a.opt_text("new_name");
            // The bools add up as 0 or 1: a new name together with delete gives 2, and none of the
            // three gives 0; both are refused before the store is touched.
            if (del + undel + (new_name ? 1 : 0) != 1)
                throw Error("store_move needs exactly one of new_name, delete and undelete");
            // The new name is dereferenced only when both flags are false, and the check above
            // then guarantees that it is set. `deleted` matters for a rename only.
            StoreMove how = del     ? StoreMove::soft_delete()
                            : undel ? StoreMove::undelete()
                                    : StoreMove::rename(*new_name, a.flag("deleted"));
            repo_->store_access().move(a.bytes("name"), how);
            out.pack_nil();
        } else {
            // The object count (and commit and rollback) belong to the older format only.
            throw Error("The repository does not offer " + std::string(name) + ".");
        }
    }

private:
    std::unique_ptr<RepositoryBase> repo_;
};

// ---------------------------------------------------------------- the older format

// The legacy allow-list's methods on a LegacyRepository. "list" answers ids
// only, and the object count is offered, as clients of that format expect.
class LegacyServed : public ServedRepository {
public:
    explicit LegacyServed(std::unique_ptr<LegacyRepository> repo) : repo_(std::move(repo)) {}

    std::string enter() override {
        repo_->enter();
        return repo_->id();
    }

    void leave(bool failed) override {
        if (!failed) {
            // A null exception pointer tells the repository that the work ended normally; the
            // branch below passes a real one.
            repo_->leave(nullptr);
            return;
        }
        // The client went away: what it did not commit is rolled back.
        repo_->leave(std::make_exception_ptr(Error("the client left without closing the repository")));
    }

    void call(const MethodSpec& m, const CallArgs& a, Packer& out) override {
        std::string_view name = m.name;
        // Covers the common methods, so the branches below hold just what this format answers in
        // its own way or in addition.
        if (call_shared(*repo_, name, a, out)) return;
        if (name == "commit") {
            repo_->commit(a.flag("compact"), a.number("threshold"));
            out.pack_nil();
        } else if (name == "rollback") {
            repo_->rollback();
            out.pack_nil();
        } else if (name == remote::LENGTH_METHOD) {
            out.pack_uint(repo_->length());
        } else if (name == "list") {
            std::optional<size_t> limit;
            // The same clamp as in the current format's list, against a wrap where size_t is
            // narrower than 64 bits.
            if (auto l = a.opt_uint("limit")) limit = static_cast<size_t>(std::min<uint64_t>(*l, SIZE_MAX));
            std::optional<std::string> marker;
            // The marker stays a byte string here because list_ids works on strings, not on
            // ChunkId.
            if (!a.get("marker").is_nil()) marker = a.bytes("marker");
            std::vector<std::string> ids = repo_->list_ids(limit, marker);
            out.pack_array_header(ids.size());
            for (const std::string& id : ids) out.pack_bin(id);
        } else {
            throw Error("The repository does not offer " + std::string(name) + ".");
        }
    }

private:
    std::unique_ptr<LegacyRepository> repo_;
};

// ---------------------------------------------------------------- failure reports

bool expected_failure(std::string_view msgid) {
    // Failures that are an ordinary answer to a client; reply_error sends them but keeps them out
    // of the server's own log. The comparison is exact, so a further error needs its full message
    // id in this list.
    static constexpr std::string_view expected[] = {
        "Repository.InvalidRepository",    "Repository.InvalidRepositoryConfig", "Repository.DoesNotExist",
        "Repository.AlreadyExists",        "Repository.PathAlreadyExists",       "Repository.InsufficientFreeSpaceError",
        "LegacyRepository.InvalidRepository", "LegacyRepository.InvalidRepositoryConfig",
        "LegacyRepository.DoesNotExist",   "LegacyRepository.AlreadyExists",     "LegacyRepository.PathAlreadyExists",
        "LegacyRepository.InsufficientFreeSpaceError", "PathNotAllowed"};
    return std::find(std::begin(expected), std::end(expected), msgid) != std::end(expected);
}

// Cuts at each newline and keeps empty pieces: "a\nb" gives "a" and "b", "a\n" gives "a" and an
// empty string, and an empty text gives one empty string. The result therefore has at least one
// element.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t nl = text.find('\n', pos);
        out.emplace_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

void stderr_line(const std::string& line) {
    try {
        // Line and newline go out in one call. Only OSError is swallowed below; any other
        // exception still reaches the caller.
        write_all(STDERR_FILENO, line + "\n");
    } catch (const OSError&) {
        // Nobody reads our standard error any more; serving goes on.
    }
}

// Makes path prefixes end at a component boundary. With the slash, "/srv/repo/" is no prefix of
// "/srv/repo2/", whereas without it "/srv/repo" would match.
std::string with_separator(std::string p) {
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

}  // namespace

// ---------------------------------------------------------------- declared arguments

const MethodSpec* find_method(std::string_view name) {
    // The pointer refers to the static table and stays valid for the life of the process.
    for (const MethodSpec& m : method_table())
        if (m.name == name) return &m;
    // A null result is not an error yet: handle() turns it into InvalidRPCMethod inside its own
    // error handling.
    return nullptr;
}

// Values lie in the same order as the declared arguments, so the index of the matching name is the
// index of its value.
const Value& CallArgs::get(std::string_view name) const {
    if (spec_)
        for (size_t i = 0; i < spec_->args.size() && i < values_.size(); ++i)
            if (spec_->args[i].name == name) return values_[i];
    // Reached when server code asks for a name its method does not declare, not through anything a
    // client sends. Code shared between methods must check the method before it asks for an
    // argument.
    throw ProgrammingError("argument " + std::string(name) + " is not declared");
}

// Nil becomes an unset optional, which lets the caller tell "no lock wait given" from a wait of 0.
std::optional<double> CallArgs::opt_number(std::string_view name) const {
    const Value& v = get(name);
    if (v.is_nil()) return std::nullopt;
    return v.as_number();
}

// Keeps three states apart: true, false and not given. The older format's opener passes all three
// on.
std::optional<bool> CallArgs::opt_flag(std::string_view name) const {
    const Value& v = get(name);
    if (v.is_nil()) return std::nullopt;
    return v.as_bool();
}

std::optional<uint64_t> CallArgs::opt_uint(std::string_view name) const {
    const Value& v = get(name);
    if (v.is_nil()) return std::nullopt;
    return v.as_uint();
}

std::optional<std::string> CallArgs::opt_text(std::string_view name) const {
    const Value& v = get(name);
    if (v.is_nil()) return std::nullopt;
    return v.as_bytes();
}

// Brings the sent arguments into the order of the method's table entry, one slot per declared
// name. The slots are views and not copies, so the packed request has to stay alive until
// filter_args has decoded them.
std::vector<std::string_view> declared_args(const MethodSpec& method, std::string_view packed_args) {
    std::vector<std::string_view> names;
    names.reserve(method.args.size());
    for (const ArgSpec& spec : method.args) names.push_back(spec.name);
    return remote::pick_args(packed_args, names);
}

namespace {

// negotiate's client data: of a map only "client_version" (as null when it
// is no version tuple, so that an earlier one is forgotten) and "keepalive"
// (when it is a number) are kept; any other value is accepted and read no
// further.
Value client_data_of(msgpack::Reader& r) {
    // The nil returned here is no map, so negotiate() changes no setting for such a client.
    if (r.peek_type() != Value::Type::Map) return Value();
    static constexpr std::string_view key[] = {"client_version", "keepalive"};
    // Filled by position in `key`; a view that stays empty means the field was not sent.
    std::string_view found[2];
    try {
        r.read_fields(key, found);
    } catch (const msgpack::UnpackException&) {
        // A map that cannot even be walked ends the conversation: handle() rethrows this type
        // where it would answer other errors.
        throw remote::UnexpectedRPCDataFormatFromClient(std::string(VERSION));
    }
    msgpack::Map entries;
    if (!found[0].empty()) {
        try {
            // Reading the version and converting it back means that what gets stored has already
            // passed as a version.
            entries.emplace_back(Value::str("client_version"), remote::version_to_value(remote::read_version(found[0])));
        } catch (const msgpack::UnpackException&) {
            entries.emplace_back(Value::str("client_version"), Value());
        }
    }
    if (!found[1].empty()) {
        // The type is looked at before anything is decoded, so a nested value in this field is
        // never unpacked.
        msgpack::Reader k(found[1]);
        const Value::Type t = k.peek_type();
        if (t == Value::Type::Int || t == Value::Type::Float) {
            // A number that turns out to be unreadable counts as not sent, and the interval in
            // force stays.
            try {
                entries.emplace_back(Value::str("keepalive"), k.read_value());
            } catch (const msgpack::UnpackException&) {
            }
        }
    }
    return Value(std::move(entries));
}

}  // namespace

// Pairs the sent slots with the declared arguments by position and returns one checked value for
// each declared argument, so methods never meet a gap or a wrong type. Missing and unfit arguments
// raise an Error that names the method and the argument.
CallArgs filter_args(const MethodSpec& method, const std::vector<std::string_view>& sent) {
    std::vector<Value> values;
    values.reserve(method.args.size());
    for (size_t i = 0; i < method.args.size(); ++i) {
        const ArgSpec& spec = method.args[i];
        // A list shorter than the declaration is treated as if the remaining arguments were empty,
        // that is, not sent.
        std::string_view given = i < sent.size() ? sent[i] : std::string_view();
        if (given.empty()) {
            // A sent nil does not come this way: it is a packed value with a length and must pass
            // the kind check below.
            if (!spec.fallback)
                throw Error(std::string(method.name) + "() is missing the argument " + std::string(spec.name));
            values.push_back(*spec.fallback);
            continue;
        }
        msgpack::Reader r(given);
        // Peeked before the value is read, because the error text below needs the type even when
        // the value is never decoded.
        Value::Type type = r.peek_type();
        // Client data is the one kind that may be a map, so it is handled before the scalar check
        // that would refuse it.
        if (spec.kind == ArgKind::ClientData) {
            values.push_back(client_data_of(r));
            continue;
        }
        // Every other kind is a scalar or a byte string: a value of any other
        // type is the wrong kind before anything of it is read.
        std::optional<Value> v;
        switch (type) {
            case Value::Type::Nil:
            case Value::Type::Bool:
            case Value::Type::Int:
            case Value::Type::UInt:
            case Value::Type::Float:
            case Value::Type::Str:
            case Value::Type::Bin: v = r.read_value(); break;
            default: break;
        }
        // An empty `v` means that an array, a map or another compound type was sent; otherwise the
        // decoded value has the wrong kind, such as a text given for limit.
        if (!v || !kind_matches(spec.kind, *v))
            throw Error("argument " + std::string(spec.name) + " of " + std::string(method.name) + "() must be " +
                        std::string(kind_text(spec.kind)) + ", not " + std::string(Value::type_name(type)));
        values.push_back(std::move(*v));
    }
    return CallArgs(&method, std::move(values));
}

std::unique_ptr<ServedRepository> serve_repository(std::unique_ptr<RepositoryBase> repository) {
    return std::make_unique<CurrentServed>(std::move(repository));
}

// Passes on whether the client sent `exclusive` at all, where the current format gets a plain
// bool. No permission mode goes in here; check_legacy_permissions enforces it on the server's
// side. The send_log callback lets the repository push queued records while it works.
std::unique_ptr<ServedRepository> open_legacy_repository(const OpenRequest& r) {
    OpenOptions open{.create = r.create, .exclusive = r.exclusive_sent, .lock_wait = r.lock_wait, .lock = r.lock};
    return std::make_unique<LegacyServed>(std::make_unique<LegacyRepository>(r.path, open, r.send_log));
}

std::unique_ptr<ServedRepository> open_current_repository(const OpenRequest& r) {
    OpenOptions open{.create = r.create,
                     .exclusive = r.exclusive,
                     .lock_wait = r.lock_wait,
                     .lock = r.lock,
                     .permissions = r.permissions};
    // The permission mode travels inside the options, so the repository applies it itself.
    return serve_repository(std::make_unique<Repository>(r.path, std::move(open)));
}

// ---------------------------------------------------------------- the server

const std::vector<std::string_view>& RepositoryServer::rpc_methods_current() {
    // Each name here needs an entry in method_table as well; a listed name without one is still
    // refused by handle().
    static const std::vector<std::string_view> m = {
        remote::LENGTH_METHOD, "check",      "delete",       "destroy",      "get",        "list",
        "negotiate",           "open",       "close",        "info",         "put",        "save_key",
        "load_key",            "break_lock", "inject_exception", "get_manifest", "put_manifest", "store_list",
        "store_load",          "store_store", "store_delete", "store_move", "remove_stale_temporaries"};
    return m;
}

const std::vector<std::string_view>& RepositoryServer::rpc_methods_legacy() {
    // Compared with the current list this one adds commit and rollback, and lacks put_manifest,
    // the store_ methods and remove_stale_temporaries.
    static const std::vector<std::string_view> m = {
        remote::LENGTH_METHOD, "check", "commit", "delete",   "destroy",  "get",        "list",
        "negotiate",           "open",  "close",  "info",     "put",      "rollback",   "save_key",
        "load_key",            "break_lock", "inject_exception", "get_manifest"};
    return m;
}

const std::vector<std::string_view>& RepositoryServer::rpc_methods_unopened() {
    // In force until the first open and again after each conversation, so even inject_exception is
    // refused before an open.
    static const std::vector<std::string_view> m = {"open", "close", "negotiate"};
    return m;
}

RepositoryServer::RepositoryServer(ServerOptions options)
    : options_(std::move(options)),
      open_current_(open_current_repository),
      open_legacy_(open_legacy_repository),
      rpc_methods_(&rpc_methods_unopened()) {}

// A repository still open at this point was never closed by its client, so it is let go as a
// failed one.
RepositoryServer::~RepositoryServer() { leave_failed(); }

// Takes effect with the next open; a repository that is already open is not affected.
void RepositoryServer::set_openers(RepositoryOpener current, RepositoryOpener legacy) {
    open_current_ = std::move(current);
    open_legacy_ = std::move(legacy);
}

// ---------------------------------------------------------------- operations

Value RepositoryServer::negotiate(const Value& client_data) {
    // Older clients send something other than a map; that is accepted.
    if (client_data.is_map()) {
        // Without this key an earlier version is kept. With a value that cannot be parsed,
        // including the null put in by client_data_of, the earlier version is forgotten.
        if (const Value* v = client_data.find("client_version")) {
            try {
                client_version_ = remote::version_from_value(*v);
            } catch (const msgpack::UnpackException&) {
                client_version_.reset();
            }
        }
        // The longest silence the client's idle limit allows while a
        // request runs; an unusable value leaves the default.
        if (const Value* k = client_data.find("keepalive"); k && (k->is_int() || k->is_float())) {
            // Zero, negative, infinite and NaN values change nothing. Others are brought into the
            // range from KEEPALIVE_MIN to KEEPALIVE_DEFAULT, so a client can ask for more frequent
            // signs of life but not for rarer ones than the default.
            double asked = k->as_number();
            if (std::isfinite(asked) && asked > 0)
                keepalive_interval_ = std::clamp(asked, KEEPALIVE_MIN, KEEPALIVE_DEFAULT);
        }
    }
    return Value::dict({{"server_version", remote::version_to_value(parse_version(VERSION))}});
}

// Turns a client's path into the absolute form that the restriction checks compare: symbolic links
// resolved, no dot components, no trailing slash. An empty path means the current directory.
std::string RepositoryServer::resolve_path(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path p = path.empty() ? fs::path(current_dir()) : fs::path(path);
    if (p.is_relative()) p = fs::path(current_dir()) / p;
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist, which an open with create needs.
    // Links in the existing part are followed, so the path is judged by where it leads.
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec) throw OSError(ec.value(), path);
    // Trailing slashes are cut off afterwards, from "/srv/repo/" to "/srv/repo", while the root
    // "/" keeps its only character.
    std::string out = resolved.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string RepositoryServer::open(const CallArgs& args) {
    // The class and the allow-list follow the request before the path is
    // looked at, so a refused path still leaves the list of that kind.
    legacy_ = args.flag("v1_or_v2");
    // Stays in force when the open fails further down. Later methods then pass the allow-list and
    // are answered with "No repository is open".
    rpc_methods_ = legacy_ ? &rpc_methods_legacy() : &rpc_methods_current();
    // A second open without close: the first repository is let go, not leaked with its lock.
    leave_failed();

    const std::string& path = args.bytes("path");
    repository_server_logger.debug("Resolving repository path %r", path);
    std::string resolved = resolve_path(path);
    repository_server_logger.debug("Resolved repository path to %r", resolved);
    std::string with_sep = with_separator(resolved);
    // The path must equal an allowed directory or lie below it: "/srv/a/repo/" starts with
    // "/srv/a/", "/srv/ab/" does not. A list that is set but empty refuses every path.
    if (options_.restrict_to_paths) {
        bool ok = false;
        for (const std::string& r : *options_.restrict_to_paths)
            ok = ok || with_sep.starts_with(with_separator(resolve_path(r)));
        if (!ok) throw remote::PathNotAllowed(resolved);
    }
    // Here the whole path must match, so a repository below an allowed one is refused. When both
    // options are set, both checks have to pass.
    if (options_.restrict_to_repositories) {
        bool ok = false;
        for (const std::string& r : *options_.restrict_to_repositories)
            ok = ok || with_sep == with_separator(resolve_path(r));
        if (!ok) throw remote::PathNotAllowed(resolved);
    }
    // Must run before the opener is called, so that a refused create has made nothing on disk.
    if (legacy_) check_legacy_permissions("open", args);

    OpenRequest req;
    req.path = resolved;
    req.create = args.flag("create");
    req.lock_wait = args.opt_number("lock_wait");
    req.lock = args.flag("lock");
    // Kept beside the plain bool below because the two openers differ: one wants to know whether
    // the client said anything, the other needs only yes or no.
    req.exclusive_sent = args.opt_flag("exclusive");
    req.exclusive = req.exclusive_sent.value_or(false);
    if (!legacy_) req.permissions = options_.permissions;
    // Captures this server, so the opened repository must not outlive it; the destructor lets it
    // go first.
    req.send_log = [this] { send_queued_log(); };
    std::unique_ptr<ServedRepository> repo = (legacy_ ? open_legacy_ : open_current_)(req);
    // The member is set only after enter() has succeeded. When enter() throws, the local pointer
    // destroys the object and the server is left without an open repository.
    std::string id = repo->enter();
    repository_ = std::move(repo);
    return id;
}

void RepositoryServer::close() {
    // Moved out first, so the server counts as closed however leave() ends. A close with nothing
    // open only sends the pending log.
    std::unique_ptr<ServedRepository> repo = std::move(repository_);
    // Held back until the log has gone out; rethrown at once, the error reply would overtake the
    // records that explain it.
    std::exception_ptr failure;
    if (repo) {
        try {
            repo->leave(false);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Destroyed before the flush, so that records logged by the destructor are sent too.
    repo.reset();
    // The client sees every record of the work before the answer to close.
    flush_logging();
    send_queued_log();
    // From here the failure takes the normal route through handle() and becomes the reply to
    // close.
    if (failure) std::rethrow_exception(failure);
}

// Raises one sample of each error a client must be able to rebuild. An unknown kind raises nothing
// and is answered with nil.
void RepositoryServer::inject_exception(std::string_view kind) {
    const std::string s = "test string";
    if (kind == "DoesNotExist") throw Repository::DoesNotExist(s);
    if (kind == "AlreadyExists") throw Repository::AlreadyExists(s);
    if (kind == "CheckNeeded") throw Repository::CheckNeeded(s);
    if (kind == "IntegrityError") throw IntegrityError(s);
    if (kind == "PathNotAllowed") throw remote::PathNotAllowed(std::string("foo"));
    if (kind == "ObjectNotFound") throw Repository::ObjectNotFound(FmtArg(s), FmtArg(std::string("test string2")));
    if (kind == "InvalidRPCMethod") throw remote::InvalidRPCMethod(s);
    if (kind == "divide") throw ZeroDivisionError();
}

void RepositoryServer::send_queued_log() {
    std::lock_guard g(write_mu_);
    send_queued_log_locked();
}

// The caller must hold write_mu_. Returns how many records went out, which push_keepalive takes as
// proof that the client has heard something.
size_t RepositoryServer::send_queued_log_locked() {
    // Between conversations there is no channel; the records stay queued and are not taken out and
    // lost.
    if (out_fd_ < 0) return 0;
    ServeLogQueue& q = vesk_serve_log_queue();
    Packer p;
    size_t sent = 0;
    // Taken and written under one lock: the records keep their order
    // whichever thread pushes them.
    while (std::optional<ServeLogRecord> rec = q.get_nowait()) {
        p.clear();
        remote::pack_log_push(p, *rec);
        write_locked(p);
        ++sent;
    }
    return sent;
}

std::string RepositoryServer::effective_permissions() const {
    // The server's own option wins over the environment variable, and without either nothing is
    // restricted.
    if (options_.permissions) return *options_.permissions;
    if (const char* env = std::getenv("VESK_REPO_PERMISSIONS")) return env;
    return "all";
}

// For the older format every mode other than "all" means read-only; finer modes are not told
// apart. Throws for a refused method and returns silently otherwise.
void RepositoryServer::check_legacy_permissions(std::string_view method, const CallArgs& args) const {
    std::string mode = effective_permissions();
    if (mode == "all") return;
    // The method name is tested before the flag on purpose: args.flag("repair") throws for a
    // method that does not declare it. A check without repair and an open without create count as
    // reading.
    bool changes = method == "put" || method == "delete" || method == "commit" || method == "destroy" ||
                   method == "save_key" || (method == "check" && args.flag("repair")) ||
                   (method == "open" && args.flag("create"));
    if (!changes) return;
    // Names the operation as a user knows it, so an open with create is reported as "create".
    std::string what = method == "open" ? "create" : method == "check" ? "check --repair" : std::string(method);
    throw store::PermissionDenied("Permission mode '" + mode + "' refuses '" + what +
                                  "' on a repository of the older format, which is served read-only");
}

// ---------------------------------------------------------------- the request loop

void RepositoryServer::write_message(const Packer& message) {
    std::lock_guard g(write_mu_);
    write_locked(message);
}

// The caller must hold write_mu_; the message goes out whole, so another thread's message cannot
// land in the middle of it.
void RepositoryServer::write_locked(const Packer& message) {
    write_all(out_fd_, message.buffer(), {.name = "<client>", .on_signal = nullptr});
    // Stamped after the write, for log records as well as replies, since either one shows the
    // client a living server.
    last_write_ns_ = real_clock().monotonic_ns();
}

// Converts nanoseconds to seconds: a difference of 2500000000 gives 2.5. The stamp is atomic
// because the keep-alive thread reads it without write_mu_.
double RepositoryServer::since_last_write() const {
    return static_cast<double>(real_clock().monotonic_ns() - last_write_ns_.load()) / 1e9;
}

// A false result means the channel is closed or broken, and the keep-alive thread then ends. True
// also covers the case where nothing had to be sent.
bool RepositoryServer::push_keepalive(const std::string& method, double elapsed) noexcept {
    try {
        std::lock_guard g(write_mu_);
        if (out_fd_ < 0) return false;
        // Something was written meanwhile: the client heard from us.
        if (since_last_write() < keepalive_interval_) return true;
        // What the work logged is the best sign of life; else a record that
        // the client shows only when it asked for debug output.
        if (send_queued_log_locked() > 0) return true;
        ServeLogRecord rec{"vesk.repository_server",
                           10,
                           "repository_server.cpp",
                           __LINE__,
                           "%s is still running after %d seconds",
                           {FmtArg(method), FmtArg(static_cast<int64_t>(elapsed))},
                           "keepalive"};
        Packer p;
        remote::pack_log_push(p, rec);
        write_locked(p);
        return true;
    } catch (...) {
        return false;
    }
}

// The keep-alive of one conversation: a thread that sleeps while no request
// runs, and while one runs pushes a sign of life whenever nothing was written
// for the interval.
class RepositoryServer::KeepAlive {
public:
    // Started in the constructor's body, when all members have their initial values, because run()
    // reads them at once.
    explicit KeepAlive(RepositoryServer& server) : server_(server) {
        thread_ = spawn_thread([this] { run(); });
    }
    ~KeepAlive() {
        {
            // The flag is set under the mutex, so the thread cannot test it and then fall asleep
            // past the notification. The join makes sure that nothing touches the server after
            // this object is gone.
            std::lock_guard g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

    // Called by the request loop before each request is handled, with end() as its counterpart.
    void begin(const std::string& method) {
        bool wake;
        {
            std::lock_guard g(mu_);
            method_ = method;
            since_ = real_clock().monotonic();
            busy_ = true;
            // Wakes the thread when it sleeps without a limit or would sleep past the new
            // deadline. With an interval of 10, a request at 100 is due at 110: a wait ending at
            // 105 is left alone, one ending at 120 is cut short.
            wake = idle_ || since_ + server_.keepalive_interval_ < wake_at_;
        }
        // A thread whose timed wait ends in time looks again then: a burst
        // of requests costs no wake-up each.
        if (wake) cv_.notify_all();
    }
    void end() {
        std::lock_guard g(mu_);
        // No notification: the thread sees the change when its timed wait ends, and then goes
        // idle.
        busy_ = false;
    }

private:
    // Holds mu_ throughout except while waiting and while pushing. Each wait ends in a fresh look
    // at all conditions, so an early or spurious wake-up does no harm.
    void run() {
        std::unique_lock lk(mu_);
        while (!stop_) {
            // Puts written in the background keep the client waiting as a
            // request does: a writer held up by a slow flush must not look
            // like a dead server.
            const bool writing = server_.writes_in_flight_.load() > 0;
            if (!busy_ && !writing) {
                idle_ = true;
                // Only begin() and the destructor end this wait. A background put needs no wake-up
                // of its own, since its request passed through begin().
                cv_.wait(lk);
                idle_ = false;
                continue;
            }
            double interval = server_.keepalive_interval_;
            double now = real_clock().monotonic();
            // Counts from the later of the request's start and the last write. For a request begun
            // at 100, a last write at 109, the time 112 and an interval of 10, the deadline is 119
            // and the thread sleeps for 7 seconds.
            double due = std::max(since_, now - server_.since_last_write()) + interval;
            if (now < due) {
                wake_at_ = due;
                cv_.wait_for(lk, std::chrono::duration<double>(due - now));
                wake_at_ = NEVER;
                continue;
            }
            // Copied while the mutex is held, because begin() may replace the name during the
            // push. With no request running, the work in progress can only be background puts.
            std::string method = busy_ ? method_ : std::string("put");
            double elapsed = now - since_;
            // The push can block on a slow client; holding mu_ meanwhile would stall the request
            // loop in begin() and end().
            lk.unlock();
            bool ok = server_.push_keepalive(method, elapsed);
            lk.lock();
            // A channel that failed is the request loop's to report.
            if (!ok) return;
        }
    }

    RepositoryServer& server_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Both flags are guarded by mu_, as are the other fields that begin() shares with the thread.
    bool stop_ = false, busy_ = false;
    // The thread waits without a time limit: a request must wake it.
    bool idle_ = false;
    // When its timed wait ends (NEVER: it is in none).
    static constexpr double NEVER = 1e300;
    // Read by begin() to decide on a wake-up. Outside a timed wait it lies so far ahead that
    // begin() notifies, which costs little.
    double wake_at_ = NEVER;
    std::string method_;
    // Monotonic seconds at the latest begin(). It is kept after end(), so elapsed times of
    // background puts count from the last request.
    double since_ = 0;
    std::thread thread_;
};

void RepositoryServer::leave_failed() noexcept {
    // Taken out of the member first, so a second call finds nothing and returns. The object itself
    // is destroyed when this function ends.
    std::unique_ptr<ServedRepository> repo = std::move(repository_);
    if (!repo) return;
    // Already on a failure path: the failure that got here is the one reported.
    quietly([&] { repo->leave(true); });
}

// Runs one request and sees to its reply: written at the end here, by reply_error on a failure, or
// later by reply_written for a put in the background. Only malformed input, signals and
// interrupts, or a reply that cannot be written, leave it as exceptions.
void RepositoryServer::handle(remote::Request&& req) {
    // Arguments of a known method that are not even well-formed end the
    // conversation, as a message that is no request does.
    const MethodSpec* spec = find_method(req.method);
    std::vector<std::string_view> sent;
    // Outside the try block on purpose, so that an exception from here reaches serve_connection
    // and is not turned into an error reply.
    if (spec) sent = declared_args(*spec, req.args);
    try {
        // The list depends on the open so far: a method known to the table is still refused when
        // the present kind of repository does not have it.
        if (std::find(rpc_methods_->begin(), rpc_methods_->end(), req.method) == rpc_methods_->end())
            throw remote::InvalidRPCMethod(req.method);
        if (!spec) throw remote::InvalidRPCMethod(req.method);
        CallArgs args = filter_args(*spec, sent);
        out_.clear();
        // The header goes in first and exactly one value must follow. On a failure reply_error
        // packs a message of its own instead.
        remote::begin_reply(out_, req.msgid);
        std::string_view m = spec->name;
        if (m == "negotiate") {
            out_.pack(negotiate(args.get("client_data")));
        } else if (m == "open") {
            out_.pack_bin(open(args));
        } else if (m == "close") {
            close();
            out_.pack_nil();
        } else if (m == "inject_exception") {
            inject_exception(args.bytes("kind"));
            out_.pack_nil();
        } else {
            // Happens after a close or a failed open, when the allow-list already names repository
            // methods.
            if (!repository_) throw Error("No repository is open: " + req.method + " needs an open first.");
            // The check for open is made inside open(), because the kind of repository is known
            // only there.
            if (legacy_) check_legacy_permissions(m, args);
            // The objects of a backup are written on several threads while
            // the next requests are read, as a local backup writes them;
            // each put is answered when its object is written.
            if (m == "put") {
                // Counted before it is handed over: the writer may be done
                // before put_reporting returns.
                ++writes_in_flight_;
                bool taken = false;
                try {
                    // The message id is captured by value, since the request is gone by the time a
                    // writer thread calls back.
                    taken = repository_->put_reporting(args, [this, msgid = req.msgid](std::exception_ptr failure) {
                        reply_written(msgid, failure);
                    });
                } catch (...) {
                    // After an exception the put is reported by the handlers below, so the count
                    // taken in advance has to be undone here.
                    --writes_in_flight_;
                    throw;
                }
                // The header prepared in out_ is simply dropped; the next request clears the
                // buffer.
                if (taken) return;
                // Not taken: the put runs through call() like any other method and is answered in
                // turn.
                --writes_in_flight_;
            }
            repository_->call(*spec, args, out_);
        }
    } catch (const remote::UnexpectedRPCDataFormatFromClient&) {
        throw;
    } catch (const SignalException&) {
        // The client learns why its request failed; then the server ends,
        // also when the client is gone and the reply cannot be written.
        reply_error_quietly(req.msgid, req.method);
        throw;
    } catch (const KeyboardInterrupt&) {
        reply_error_quietly(req.msgid, req.method);
        throw;
    } catch (...) {
        // The client gets the error and the conversation goes on with the next request.
        reply_error(req.msgid, req.method);
        return;
    }
    // Outside the try block, so a failed write ends the conversation and does not trigger an error
    // reply on the same broken channel.
    write_message(out_);
}

void RepositoryServer::reply_error_quietly(uint64_t msgid, std::string_view method) noexcept {
    // The channel itself failed: there is nobody left to tell.
    quietly([&] { reply_error(msgid, method); });
}

void RepositoryServer::reply_written(uint64_t msgid, std::exception_ptr failure) noexcept {
    // Counts down when the function ends, after the reply has been attempted and on each way out.
    // Until then the keep-alive treats the put as still running.
    struct Counted {
        std::atomic<int>& n;
        ~Counted() { --n; }
    } counted{writes_in_flight_};
    // A reply that cannot be written means the client is gone: the request
    // loop sees that too and ends the conversation.
    quietly([&] {
        // A packer of its own, because out_ belongs to the request loop, which may be filling it
        // at the same moment.
        Packer p;
        if (!failure) {
            remote::begin_reply(p, msgid);
            p.pack_nil();
            write_message(p);
            return;
        }
        try {
            // Thrown again to make it the current exception, which reply_error examines.
            std::rethrow_exception(failure);
        } catch (...) {
            reply_error(msgid, "put", p);
        }
    });
}

// Must be called while an exception is being handled. It sorts that exception into the fields of
// an error reply, logs it where it is unexpected, and writes the reply through `out`.
void RepositoryServer::reply_error(uint64_t msgid, std::string_view method, Packer& out) {
    remote::ErrorReply r;
    r.msgid = msgid;
    std::string msgid_text, message, type;
    bool log_it = true;
    try {
        // Rethrows the exception in flight so that the handlers below can sort it; with none in
        // flight the program would terminate. The most general handlers have to stay last, since
        // the first match wins.
        throw;
    } catch (const ErrorBase& e) {
        msgid_text = std::string(e.msgid());
        r.exception_class = e.wire_class();
        r.exception_args = e.args();
        message = e.get_message();
        r.exception_short = {message};
        r.exception_trace = e.traceback();
        type = type_name(typeid(e));
        // Only this branch can turn logging off; failures outside the program's own error classes
        // are logged whatever they are.
        log_it = !expected_failure(msgid_text);
    } catch (const store::BackendError& e) {
        r.exception_class = e.wire_class();
        r.exception_args = {FmtArg(e.message())};
        message = e.message();
        r.exception_short = {r.exception_class + ": " + message};
        type = type_name(typeid(e));
    } catch (const std::exception& e) {
        r.exception_class = wire_class_of(e);
        message = e.what();
        r.exception_args = {FmtArg(message)};
        r.exception_short = {r.exception_class + ": " + message};
        type = type_name(typeid(e));
    } catch (...) {
        r.exception_class = "Exception";
        message = "unknown failure";
        r.exception_args = {FmtArg(message)};
        r.exception_short = {r.exception_class + ": " + message};
        type = "unknown";
    }
    r.exception_full.push_back("Failure while serving " + std::string(method) + " (message " + std::to_string(msgid) +
                               "):");
    // A message of several lines becomes several entries: "Error: a\nb" is sent as "Error: a" and
    // "b".
    for (std::string& line : split_lines(r.exception_class + ": " + message)) r.exception_full.push_back(line);
    r.exception_full.push_back("Failure of type " + type);
    r.sysinfo = sysinfo();
    if (log_it) {
        std::string full;
        // The newline is put before each line but the first, so the record does not start with an
        // empty line.
        for (const std::string& l : r.exception_full) full += (full.empty() ? "" : "\n") + l;
        create_logger("").debug("%s", full);
    }
    // Removes whatever a failed method had already packed, so no half-finished reply reaches the
    // client.
    out.clear();
    remote::pack_error_reply(out, r);
    write_message(out);
}

// Runs one conversation from the first byte to the end of the input. Returning normally means that
// the client went away or closed its side; exceptions end the conversation too, and serve_socket
// decides whether the server goes on.
void RepositoryServer::serve_connection(int in_fd, int out_fd) {
    // Replies are written with blocking writes, whole; requests are read
    // only when the poll says there is something.
    int fl = ::fcntl(out_fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(out_fd, F_SETFL, fl & ~O_NONBLOCK);
    out_fd_ = out_fd;
    // In socket mode one server object serves client after client, so an interval negotiated by an
    // earlier one must not carry over.
    keepalive_interval_ = KEEPALIVE_DEFAULT;
    writes_in_flight_ = 0;
    last_write_ns_ = real_clock().monotonic_ns();
    struct Reset {
        RepositoryServer* s;
        ~Reset() {
            // Comes before the channel is withdrawn, so replies and log records produced while the
            // repository is let go can still be written. After a proper close there is nothing
            // left to do here.
            s->leave_failed();
            {
                // The lock waits for a message that is just being written before the descriptor is
                // taken away.
                std::lock_guard g(s->write_mu_);
                s->out_fd_ = -1;
            }
            s->rpc_methods_ = &rpc_methods_unopened();
            s->legacy_ = false;
        }
    } reset{this};
    // Ends before the reset: nothing is pushed once the conversation is over.
    KeepAlive keepalive(*this);
    msgpack::Unpacker unpacker = msgpack::get_limited_unpacker("server");
    // One buffer per server: a read takes up to BUFSIZE, so a burst of
    // pipelined requests is unpacked from few reads.
    if (read_buf_.size() != BUFSIZE) read_buf_.assign(BUFSIZE, '\0');
    std::string& buf = read_buf_;
    bool input_ended = false;
    for (;;) {
        // Runs before the end-of-input test, so records of the last requests still go out before
        // the loop is left.
        send_queued_log();
        if (input_ended) break;
        // With nothing to read the loop goes round again, so records logged by other threads get
        // sent even while the client is silent.
        if (!wait_readable(in_fd, 10000)) continue;
        ssize_t n = ::read(in_fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                // Gives a handled signal the chance to end the server; otherwise the read is
                // simply tried again.
                check_signals();
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == ECONNRESET) {
                // A connection reset by the client counts as an ordinary end of input, not as a
                // failure of the server.
                input_ended = true;
                continue;
            }
            throw_os_error("<client>");
        }
        if (n == 0) {
            input_ended = true;
            continue;
        }
        try {
            // The bytes may end in the middle of a request; the unpacker keeps the rest until more
            // arrives. Input beyond its limit ends the conversation.
            unpacker.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
        } catch (const msgpack::BufferFull&) {
            throw remote::UnexpectedRPCDataFormatFromClient(std::string(VERSION));
        }
        // Handles every complete request from this read before reading again, since a client may
        // send many without waiting for replies.
        for (;;) {
            std::optional<std::string_view> raw;
            try {
                raw = unpacker.next_raw();
            } catch (const msgpack::UnpackException&) {
                throw remote::UnexpectedRPCDataFormatFromClient(std::string(VERSION));
            }
            if (!raw) break;
            remote::Request req = remote::decode_request(*raw);
            keepalive.begin(req.method);
            // A guard rather than a plain call, so the keep-alive stops counting the request also
            // when handle() throws.
            struct Done {
                KeepAlive& k;
                ~Done() { k.end(); }
            } done{keepalive};
            handle(std::move(req));
        }
    }
}

// ---------------------------------------------------------------- socket mode

namespace {

// What --socket leaves behind: the socket and the process-id file, removed
// in that order when the server ends.
struct SocketFiles {
    std::string socket_path, pid_path;
    int fd = -1;
    // Set only once bind() has succeeded. Together with the empty pid_path and the negative fd it
    // makes the destructor remove just what this process created, also after a failure halfway.
    bool bound = false;
    ~SocketFiles() {
        if (fd >= 0) ::close(fd);
        if (bound) ::unlink(socket_path.c_str());
        if (!pid_path.empty()) ::unlink(pid_path.c_str());
    }
};

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero byte: on Linux, where the field holds 108
    // bytes, 107 characters pass and 108 are refused.
    if (path.size() >= sizeof(addr.sun_path)) throw Error("The socket path is too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// A file left at the socket path is removed only when it is a socket that
// no server answers: a live server keeps its socket, and a file of any other
// kind is not ours to delete.
void remove_stale_socket(const std::string& path) {
    struct stat st {};
    // Looks at the entry itself and does not follow a link, so a symbolic link at this path is
    // refused even when it points to a socket.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_os_error(path);
    }
    if (!S_ISSOCK(st.st_mode)) throw Error("There is a file at the socket path " + path + " that is not a socket.");
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) throw_os_error();
    sockaddr_un addr = socket_address(path);
    int r = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved at once, because close() may overwrite errno.
    int err = errno;
    ::close(probe);
    if (r == 0) throw Error("There is a vesk serve running for the socket file " + path + " already.");
    // A refused connection is the one sign that the socket file has no listener. Any other error,
    // such as a lack of permission, proves nothing, and the file stays.
    if (err != ECONNREFUSED) throw_os_error(err, path);
    // A file that vanished between the test and the removal is as good as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error(path);
}

}  // namespace

void RepositoryServer::serve_socket(const std::string& path) {
    // Has to come before bind(), which fails when a file exists at the path.
    remove_stale_socket(path);
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty()) ensure_dir(dir);

    // Declared before anything is created, so that its destructor cleans up on every exit by
    // exception from here on.
    SocketFiles files;
    files.socket_path = path;
    // Drops the five characters of ".sock": "/run/vesk.sock" and "/run/vesk" both lead to
    // "/run/vesk.pid".
    std::string base = path.ends_with(".sock") ? path.substr(0, path.size() - 5) : path;
    std::string pid_text = std::to_string(::getpid());
    {
        int pfd = ::open((base + ".pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (pfd < 0) throw_os_error(base + ".pid");
        // Recorded only after the open succeeded, so a file this process could not open is not
        // deleted at the end.
        files.pid_path = base + ".pid";
        try {
            write_all(pfd, pid_text, {.name = files.pid_path});
        } catch (...) {
            ::close(pfd);
            throw;
        }
        ::close(pfd);
    }

    files.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (files.fd < 0) throw_os_error();
    sockaddr_un addr = socket_address(path);
    if (::bind(files.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw_os_error(path);
    files.bound = true;
    if (::listen(files.fd, 0) != 0) throw_os_error(path);
    // Owner and group may connect; on Linux that takes write permission on the socket file.
    if (::chmod(path.c_str(), 0770) != 0) throw_os_error(path);
    stderr_line("vesk serve: PID " + pid_text + ", listening on socket " + path + " ...");

    for (;;) {
        wait_readable(files.fd);
        // Connections are served one after the other, so a further client waits until the present
        // conversation is over.
        int conn = ::accept4(files.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            // These concern an interrupted call or a client that gave up before it was accepted;
            // the listening socket itself is still good.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            throw_os_error(path);
        }
        stderr_line("Accepted a connection on socket " + path + " ...");
        try {
            // A socket carries both directions, so the same descriptor is read and written. It
            // stays open throughout the call and is closed here on each path.
            serve_connection(conn, conn);
        } catch (const SignalException&) {
            ::close(conn);
            throw;
        } catch (const KeyboardInterrupt&) {
            ::close(conn);
            throw;
        } catch (const ErrorBase& e) {
            // One client's garbage or broken connection ends only its own conversation.
            stderr_line("Connection on socket " + path + " ended: " + e.get_message());
        } catch (const std::exception& e) {
            stderr_line("Connection on socket " + path + " ended: " + e.what());
        }
        stderr_line("Finished with connection on socket " + path + " .");
        ::close(conn);
    }
}

// Standard input and output carry a single conversation, after which this returns. Socket mode
// goes on accepting clients until an exception ends it.
void RepositoryServer::serve() {
    if (options_.socket_path) {
        serve_socket(*options_.socket_path);
        return;
    }
    serve_connection(STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace vesk
