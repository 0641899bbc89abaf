// What the key-value store asks of a back end: the contract every back end
// (veskstore/backends/) implements, the errors it raises, the names it
// accepts (validate_name), the listing sequence it returns and what it can do
// beyond the contract. The store (veskstore/store.h) adds nesting, soft
// deletion and statistics on top; the registry (veskstore/registry.h) picks
// a back end by URL. A back end includes this header only, so that the store
// may know the back ends without the back ends knowing the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/helpers/errors.h"

namespace vesk::store {

inline constexpr std::string_view VESKSTORE_VERSION = "0.3.0";

inline constexpr std::string_view ROOTNS = "";         // the root namespace
inline constexpr std::string_view TMP_SUFFIX = ".tmp";  // unfinished uploads; never listed
inline constexpr std::string_view DEL_SUFFIX = ".del";  // soft-deleted items
inline constexpr size_t MAX_NAME_LENGTH = 100;          // after nesting and suffix

// One listed or probed item. The field order is the wire order: the
// repository server sends it as the array [name, exists, size, directory].
struct ItemInfo {
    std::string name;     // the last path component
    bool exists = false;
    int64_t size = 0;     // bytes; 0 for directories and missing items
    bool directory = false;
    bool operator==(const ItemInfo&) const = default;
};

// ---------------------------------------------------------------- errors

// Back-end failures. They are not the program's `Error`s and carry no exit
// code: one that escapes is reported as an unexpected error (exit code 2).
// class_name() is the bare class name a server reports to its client.
class BackendError : public PlainException {
public:
    BackendError() = default;
    explicit BackendError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    virtual const char* class_name() const noexcept { return "BackendError"; }
    std::string wire_class() const override { return class_name(); }

private:
    std::string message_;
};

#define VESK_BACKEND_ERROR_CLASS(NAME, BASE)                                  \
    class NAME : public BASE {                                                \
    public:                                                                   \
        using BASE::BASE;                                                     \
        const char* class_name() const noexcept override { return #NAME; }    \
    }

VESK_BACKEND_ERROR_CLASS(BackendURLInvalid, BackendError);     // no back end accepts the URL
VESK_BACKEND_ERROR_CLASS(NoBackendGiven, BackendError);        // neither back end nor URL
VESK_BACKEND_ERROR_CLASS(BackendAlreadyExists, BackendError);  // create finds a non-empty storage
VESK_BACKEND_ERROR_CLASS(BackendDoesNotExist, BackendError);   // open/destroy find no storage
VESK_BACKEND_ERROR_CLASS(BackendMustNotBeOpen, BackendError);  // create/destroy/open while open
VESK_BACKEND_ERROR_CLASS(BackendMustBeOpen, BackendError);     // item operation or close while closed
VESK_BACKEND_ERROR_CLASS(ObjectNotFound, BackendError);        // text: the name
VESK_BACKEND_ERROR_CLASS(PermissionDenied, BackendError);      // the permission map refuses

// A name that validate_name refuses (a value error).
class InvalidName : public ValueError {
public:
    using ValueError::ValueError;
};

// Checks a back-end name, in this order: at most MAX_NAME_LENGTH characters,
// plain ASCII, relative and without "..", no NUL, no backslash or blank,
// lower case. The empty name (the storage root) is valid. Throws InvalidName.
void validate_name(std::string_view name);

// ---------------------------------------------------------------- listings

// A lazy sequence of listing records: next() gives the following record, or
// nothing at the end (and from then on).
class ItemInfoSeq {
public:
    virtual ~ItemInfoSeq() = default;
    virtual std::optional<ItemInfo> next() = 0;
};

// A listing that was read completely up front.
class VectorItemInfoSeq : public ItemInfoSeq {
public:
    explicit VectorItemInfoSeq(std::vector<ItemInfo> items) : items_(std::move(items)) {}
    std::optional<ItemInfo> next() override {
        if (pos_ >= items_.size()) return std::nullopt;
        return std::move(items_[pos_++]);
    }

private:
    std::vector<ItemInfo> items_;
    size_t pos_ = 0;
};

// Drains a sequence into a vector.
std::vector<ItemInfo> collect(ItemInfoSeq& seq);

// ---------------------------------------------------------------- back ends

// Path (a name or a prefix of one, without trailing "/"; "" is the root) to
// permission letters: "l" list, "r" read, "w" write new, "W" write and
// overwrite, "D" delete. Only the file back end enforces it.
using Permissions = std::map<std::string, std::string, std::less<>>;

// How a load_async ended: `error` is null when it succeeded, and then `data`
// holds what was loaded.
using LoadDone = std::function<void(std::exception_ptr error, std::string data)>;

// What a back end offers beyond the contract, so that callers adapt to the
// storage without knowing which back end they hold.
struct BackendCapabilities {
    // The storage is this directory of the local file system (an absolute
    // path): a caller may look at it and its parents directly, for example
    // to remove what a failed create made above it.
    std::optional<std::string> local_path;
    // Stores of different items may run on several threads at once, and gain
    // from it (each is mostly system-call time).
    bool parallel_writes = false;
    // Loads of different items may run on several threads at once (also
    // while other operations run), and gain from it.
    bool parallel_reads = false;
    // store_async lets a store go on after it returns, and many of them at
    // once gain from it (each mostly waits for a server's replies).
    bool async_stores = false;
    // load_async lets a load go on after it returns, and many of them at
    // once gain from it (each mostly waits for a server's replies).
    bool async_loads = false;
    // set_durable_dirs is honoured.
    bool durable_dirs = false;
    // set_permissions is enforced.
    bool permissions = false;
};

// The contract every back end implements. Names are relative to the storage
// root ("" is the root itself) and pass validate_name before anything else.
// A back end that is destroyed while open closes itself (never throwing).
class BackendBase {
public:
    virtual ~BackendBase() = default;

    // Whether the store makes all nesting directories at create().
    virtual bool precreate_dirs() const { return false; }

    virtual BackendCapabilities capabilities() const { return {}; }
    // Items below these top-level directories (for example "config" and
    // "keys") must survive a crash however the other items are written. Only
    // for a back end with the durable_dirs capability: the others raise
    // BackendError rather than pretend.
    virtual void set_durable_dirs(std::vector<std::string> dirs);
    // Restricts what may be listed, read, written, overwritten and deleted
    // (an empty map: everything is allowed). Only for a back end with the
    // permissions capability: the others raise BackendError rather than
    // leave the storage open while the caller believes it restricted.
    virtual void set_permissions(Permissions permissions);

    // Makes the storage; BackendAlreadyExists if it exists and holds anything;
    // BackendMustNotBeOpen if open.
    virtual void create() = 0;
    // Removes the storage with all its contents; BackendDoesNotExist if missing.
    virtual void destroy() = 0;
    // Starts using an existing storage; BackendDoesNotExist if missing.
    virtual void open() = 0;
    // Stops using it; BackendMustBeOpen if not open.
    virtual void close() = 0;
    virtual bool is_open() const = 0;

    // Makes a directory with missing parents; an existing one is no error.
    virtual void mkdir(const std::string& name) = 0;
    // Removes an empty directory; ObjectNotFound if missing.
    virtual void rmdir(const std::string& name) = 0;
    // Information about a name; a missing one gives exists false, not an error.
    virtual ItemInfo info(const std::string& name) = 0;
    // The bytes from `offset`, at most `size` of them (to the end without);
    // ObjectNotFound if missing.
    virtual std::string load(const std::string& name, std::optional<uint64_t> size = std::nullopt,
                             uint64_t offset = 0) = 0;
    // Writes the whole value, creating or replacing the item; readers never
    // see a partly written value. Missing parent directories are made.
    virtual void store(const std::string& name, std::string_view value) = 0;
    // store, but with the async_stores capability the store may still be
    // going on when this returns: until wait_stores returned, the item may
    // or may not be there yet (or be there in part, under a name that list
    // never yields). The value is the back end's from here. The default
    // stores before it returns. A failure of such a store is raised by a
    // later store_async or wait_stores, once.
    virtual void store_async(const std::string& name, std::string value);
    // Waits until every store_async has ended, and raises the first failure
    // of one that was not raised yet. With `wait` false it only looks at
    // those that ended by now (and lets the others go on).
    virtual void wait_stores(bool wait = true);
    // load, but with the async_loads capability the load may still be going
    // on when this returns. `done` runs once it ended, with load's outcome:
    // the exception load would throw, or `head` followed by the bytes (so
    // that a load of the rest of an item keeps one buffer). It runs on
    // whichever thread then waits in wait_loads (or in load_async), with the
    // back end's own lock held: it must not call the back end. The default
    // loads before it returns and runs `done` itself.
    virtual void load_async(const std::string& name, std::optional<uint64_t> size, uint64_t offset, LoadDone done,
                            std::string head = {});
    // Moves the loads of load_async on until `until()` holds. `until` is
    // looked at whenever one of them ends, under the same lock as `done`.
    // An exception is what ended the wait (the connection failed, say); the
    // loads it ended got it through their `done`. The default returns at
    // once: its loads ended in load_async.
    virtual void wait_loads(const std::function<bool()>& until);
    // Removes the item; ObjectNotFound if missing.
    virtual void delete_(const std::string& name) = 0;
    // Renames, replacing the target; missing parents of the target are made;
    // ObjectNotFound (the source name) if the source is missing.
    virtual void move(const std::string& curr_name, const std::string& new_name) = 0;
    // The direct children of a directory, sorted by name, without names that
    // end in ".tmp". ObjectNotFound (thrown by list itself) if it is missing.
    virtual std::unique_ptr<ItemInfoSeq> list(const std::string& name) = 0;
    // Makes every item stored so far durable: once it returns, a crash or a
    // power loss loses none of them. Callers do this before they store an
    // item that names others (an archive, an index of objects), so that what
    // it names survives whenever it does. The default does nothing: for back
    // ends whose stores are durable when they return, or that cannot offer
    // more.
    virtual void sync() {}
    // Removes what stores cut short by a crash left in the directory `name`
    // and below: temporaries of the stores' own naming (is_store_temporary
    // of veskstore/utils.h) last modified more than `max_age` seconds ago. A
    // younger one may still be renamed over its item by a writer that is
    // running, so it stays, as does everything else; a temporary the
    // storage does not let this process delete stays too. A missing
    // directory holds none. `each_directory` runs before each directory is
    // read, so that a long walk can keep a lock fresh (it may throw to end
    // the walk). Returns how many were removed. The default removes
    // nothing: for back ends that write no temporaries (objects replaced
    // whole, or a storage in memory).
    virtual uint64_t remove_stale_temporaries(const std::string& name, double max_age,
                                              const std::function<void()>& each_directory = {});
    // Around a fork after which the new process goes on with this back end
    // (a mount going to the background). before_fork lets go of what the new
    // process could not use: threads, and helper processes tied to this
    // process or its threads. after_fork, in whichever process goes on,
    // takes them up again; a second call does nothing. The defaults keep
    // everything, for back ends whose files, sockets or pipes serve the new
    // process as they are.
    virtual void before_fork() {}
    virtual void after_fork() {}
};

// The URL as it may be shown: an access key secret in an S3 or B2 URL is
// replaced by "REDACTED".
std::string redact_url(std::string_view url);

}  // namespace vesk::store
