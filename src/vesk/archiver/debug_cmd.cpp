/*
 * Low-level commands for looking into a repository and changing single objects in it: dumping
 * archives, the manifest and stored objects, searching decrypted content, and getting, putting or
 * deleting objects by id. A command is a parser builder and a do_ handler; where it takes
 * positionals, a small options struct reads them, and a check_options function does the same reads
 * ahead of the handler. Handlers take the manifest or the repository from the wrapper in Args. The
 * dump and search commands over the whole repository do without the manifest and identify the key
 * from the first listed object. Output passes through helpers that pick the file mode by whether
 * the content is decrypted.
 */
#include "vesk/archiver/debug_cmd.h"

#include "vesk/archiver/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/constants.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/hashindex.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/jsonout.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/profiler.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/helpers/sysinfo.h"
#include "vesk/item_pointers.h"
#include "vesk/manifest.h"
#include "vesk/platform/base.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"
#include "veskstore/store.h"

namespace vesk::archiver {

namespace {

void name_arg(ArgumentParser& p) {
    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("specify the archive name");
}

// The id stays plain text at parse time; the handlers of the commands that use this pass it to
// debug_checked_id before they touch the repository or a file.
void id_arg(ArgumentParser& p, const char* help = "hex object ID") {
    p.add_argument("id").metavar("ID").help(help);
}

// The id of a command line argument: 64 hex digits, else CommandError
// naming it (before anything is read or written).
ChunkId debug_checked_id(const std::string& hex_id) {
    try {
        return to_chunk_id(hex_to_bin(hex_id, 32));
    } catch (const ValueError& e) {
        throw CommandError("object id " + hex_id + " is invalid [" + std::string(e.what()) + "].");
    }
}

// A file named on the command line that cannot be read or written ends the
// command with the system's message (exit code 2), as a pattern file does:
// a missing input or a full disk is the user's to mend, not a fault worth a
// traceback.
template <class F>
auto on_named_file(F&& f) -> decltype(f()) {
    // Only OSError is translated, so other exceptions pass through unchanged. The return type
    // follows f, which lets the same wrapper serve lambdas that return a value and lambdas that
    // return nothing.
    try {
        return f();
    } catch (const OSError& e) {
        throw Error(e.what());
    }
}

// The limit is handed on to read_whole_file; the default sets no practical bound, so callers
// reading input of a known maximum size should pass their own.
std::string debug_read_file(const std::string& path, size_t limit = SIZE_MAX) {
    return on_named_file([&] { return read_whole_file(path, limit); });
}

// A file for decrypted content: only the owner may read it, whatever the
// umask, also when it existed before with a wider mode (and a new one is
// never readable by others, not even until the mode is set).
FdGuard debug_private_file(const std::string& path, bool nofollow = false) {
    // The mode given to open counts only when the file is created. With nofollow, open fails if
    // the last path component is a symbolic link, instead of truncating and filling the link's
    // target.
    FdGuard fd(os_open(O_WRONLY | O_CREAT | O_TRUNC | (nofollow ? O_NOFOLLOW : 0), path, -1, {}, false, 0600));
    // This narrows a file that existed before. It has to come before the first write, while the
    // truncated file is still empty, so that no decrypted byte lands in a file with a wider mode.
    if (::fchmod(fd.get(), 0600) != 0) throw OSError(errno, path);
    return fd;
}

// Closing explicitly matters because some file systems report a failed write only at close. The
// guard gives up the descriptor first, so its destructor cannot close the same number a second
// time, even when close fails.
void debug_close(FdGuard& fd, const std::string& path) {
    if (::close(fd.release()) != 0) throw OSError(errno, path);
}

// Open, write and close share one on_named_file, so a failure in any of them ends the command with
// the system's message. The file is truncated at open, so a failed write leaves it incomplete,
// with the old content gone.
void debug_write_private(const std::string& path, std::string_view data, bool nofollow = false) {
    on_named_file([&] {
        FdGuard fd = debug_private_file(path, nofollow);
        write_all(fd.get(), data, {.name = path});
        debug_close(fd, path);
    });
}

// A file of data that is encrypted or not secret (a stored object, a
// profile): the usual mode of an output file, 0666 less the umask.
void debug_write_plain(const std::string& path, std::string_view data) {
    on_named_file([&] {
        // No mode is forced here, so a file that existed before keeps the permissions it had.
        FdGuard fd(os_open(O_WRONLY | O_CREAT | O_TRUNC, path));
        write_all(fd.get(), data, {.name = path});
        debug_close(fd, path);
    });
}

// Output to PATH, or to standard output for "-", written piece by piece.
class DebugOutput {
public:
    // For "-" the guard stays empty, and that emptiness is what write and close test to choose
    // standard output. A file is opened, and truncated, right here, so construct this only once
    // the content is known to be obtainable.
    explicit DebugOutput(const std::string& path) : path_(path) {
        if (path != "-") fd_ = on_named_file([&] { return debug_private_file(path); });
    }
    void write(std::string_view text) {
        if (fd_)
            on_named_file([&] { write_all(fd_.get(), text, {.name = path_}); });
        else
            write_stdout(text);
    }
    // Call this after the last write: it is where a late write error surfaces. No write may follow
    // it, because the guard is then empty, which means standard output.
    void close() {
        if (fd_) on_named_file([&] { debug_close(fd_, path_); });
    }

private:
    std::string path_;
    FdGuard fd_;
};

Json::DumpOptions debug_indented() {
    Json::DumpOptions o;
    // With an indent, a line break follows the comma, so the separator is a bare comma that leaves
    // no blank at the line end. Escaping non-ASCII characters keeps the dump readable on any
    // terminal.
    o.indent = 4;
    o.item_sep = ",";
    o.ensure_ascii = true;
    return o;
}

// The value as indented JSON, each line shifted right by four blanks.
std::string debug_shifted_json(const msgpack::Value& value) {
    const std::string text = prepare_dump_dict(value).dump(debug_indented());
    std::string out = "    ";
    // The extra eighth is an estimate of the added blanks; the string still grows if short lines
    // need more.
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        out += c;
        // JSON strings carry line breaks in escaped form, so a raw newline here is layout and the
        // shift cannot alter a value. The text gets no newline at its end, which lets callers
        // append ",\n" directly.
        if (c == '\n') out += "    ";
    }
    return out;
}

// Quotes and escapes one string, for the parts of a document that dump-archive writes by hand: an
// archive name holding a quote mark still gives valid JSON.
std::string debug_json_string(std::string_view text) { return Json(std::string(text)).dump(); }

// The local Wrapped ends with this function, so the manifest must be owned elsewhere for the
// returned reference to stay good. A missing manifest means the command was registered without it,
// which is a programming error and not the user's; what names the command in that message.
Manifest& debug_manifest(const Args& args, std::string_view what) {
    Wrapped w = wrapped(args);
    if (!w.manifest) throw ProgrammingError(std::string(what) + ": needs the manifest");
    return *w.manifest;
}

RepositoryBase& debug_repository(const Args& args, std::string_view what) {
    Wrapped w = wrapped(args);
    if (!w.repository) throw ProgrammingError(std::string(what) + ": needs the repository");
    return *w.repository;
}

// The key of a repository opened without its manifest, identified from the
// first listed object; nothing when the repository holds no object.
struct DebugKey {
    // The order of the members matters: the key is made from a pointer to storage, and repo_objs
    // from the key, so destruction in reverse order takes the dependents first. Holding them by
    // pointer keeps their addresses unchanged when the struct is moved.
    std::unique_ptr<FlexiKey> storage;
    std::unique_ptr<KeyBase> key;
    std::unique_ptr<RepoObj> repo_objs;
};

std::optional<DebugKey> debug_key_from_first_object(RepositoryBase& repository) {
    std::vector<ObjectListEntry> first = repository.list(1);
    // Without an object there is nothing to identify the key by, and also nothing to decrypt; the
    // callers then skip their loop and just print "Done."
    if (first.empty()) return std::nullopt;
    DebugKey k;
    const std::optional<std::string> obj = repository.get(first.front().id);
    k.storage = std::make_unique<FlexiKey>(repository);
    k.key = key_factory(k.storage.get(), obj ? *obj : std::string());
    k.repo_objs = std::make_unique<RepoObj>(*k.key);
    return k;
}

// Every object of the repository in listing order, fetched through the
// pipelined get_many one listing page at a time; calls each(i, id, object).
void debug_each_object(RepositoryBase& repository,
                       const std::function<void(size_t, const ChunkId&, const std::string&)>& each) {
    // Counts across pages, so the callback sees 0, 1, 2 and so on through the whole repository,
    // not restarting with a page.
    size_t i = 0;
    std::optional<ChunkId> marker;
    while (true) {
        std::vector<ObjectListEntry> page = repository.list(LIST_SCAN_LIMIT, marker);
        if (page.empty()) break;
        std::vector<ChunkId> ids;
        ids.reserve(page.size());
        for (const auto& e : page) ids.push_back(e.id);
        // The last id of this page is where the next listing continues. It must be saved before
        // the vector is moved into get_many below.
        marker = ids.back();
        auto objects = repository.get_many(std::move(ids));
        while (auto fetched = objects->next()) {
            // Gives a Ctrl-C the chance to end a long run between two objects.
            check_signals();
            // A listed object without data, for example one deleted since the listing, ends the
            // run instead of being skipped silently.
            if (!fetched->data) throw Repository::ObjectNotFound(fetched->id, repository.location().str());
            // The object belongs to this loop step: a callback that needs bytes later has to copy
            // them, as ObjectSearcher does with its tail.
            each(i++, fetched->id, *fetched->data);
        }
        // A page shorter than the limit is the last one, which saves a further listing. If the
        // last page happens to be exactly full, the next listing comes back empty and the check at
        // the top ends the loop.
        if (page.size() < LIST_SCAN_LIMIT) break;
    }
}

// The metadata map of a JSON file as a MessagePack map (text as text).
msgpack::Value debug_json_to_value(const Json& j) {
    // One overload for each kind of JSON value; std::visit fails to compile if an alternative has
    // none. Signed and unsigned integers are kept apart so that numbers above the signed 64-bit
    // range survive.
    struct Visit {
        msgpack::Value operator()(std::nullptr_t) const { return {}; }
        msgpack::Value operator()(bool b) const { return msgpack::Value(b); }
        msgpack::Value operator()(int64_t i) const { return msgpack::Value(static_cast<long long>(i)); }
        msgpack::Value operator()(uint64_t u) const { return msgpack::Value(static_cast<unsigned long long>(u)); }
        msgpack::Value operator()(double d) const { return msgpack::Value(d); }
        msgpack::Value operator()(const std::string& s) const { return msgpack::Value::str(s); }
        msgpack::Value operator()(const Json::Array& a) const {
            msgpack::Array out;
            // Arrays and objects recurse through debug_json_to_value, so the depth of the
            // recursion follows the nesting of the document.
            for (const Json& e : a) out.push_back(debug_json_to_value(e));
            return msgpack::Value(std::move(out));
        }
        msgpack::Value operator()(const Json::Object& o) const {
            msgpack::Map out;
            for (const auto& [k, v] : o) out.emplace_back(msgpack::Value::str(k), debug_json_to_value(v));
            return msgpack::Value(std::move(out));
        }
    };
    return std::visit(Visit{}, j.value());
}

// The options of the debug commands, by the positionals they take.
struct DebugArchiveOptions {  // dump-archive-items
    std::string name;
    static DebugArchiveOptions from(const Args& args) { return {args.get_str("name")}; }
};
struct DebugDumpArchiveOptions {
    std::string name, path;
    static DebugDumpArchiveOptions from(const Args& args) { return {args.get_str("name"), args.get_str("path")}; }
};
struct DebugPathOptions {  // dump-manifest, id-hash
    std::string path;
    static DebugPathOptions from(const Args& args) { return {args.get_str("path")}; }
};
struct DebugSearchOptions {
    std::string wanted;
    static DebugSearchOptions from(const Args& args) { return {args.get_str("wanted")}; }
};
struct DebugIdPathOptions {  // get-obj, put-obj
    std::string id, path;
    static DebugIdPathOptions from(const Args& args) { return {args.get_str("id"), args.get_str("path")}; }
};
struct DebugObjectFilesOptions {  // parse-obj, format-obj
    // All four fields are strings and from fills them by position, so its list must keep this
    // order; a swap would compile and mix up the files. The order of the positionals on the
    // command line differs between parse-obj and format-obj, which does no harm because the values
    // are looked up by name.
    std::string id, object_path, json_path, binary_path;
    static DebugObjectFilesOptions from(const Args& args) {
        return {args.get_str("id"), args.get_str("object_path"), args.get_str("json_path"),
                args.get_str("binary_path")};
    }
};
struct DebugDeleteObjOptions {
    std::vector<std::string> ids;
    static DebugDeleteObjOptions from(const Args& args) { return {args.get_list("ids")}; }
};
struct DebugConvertProfileOptions {
    std::string input, output;
    static DebugConvertProfileOptions from(const Args& args) {
        return {args.get_str("input"), args.get_str("output")};
    }
};

}  // namespace

// Printable ASCII as it is, every other byte as \xNN.
std::string debug_escaped_bytes(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    // The unsigned type matters: a plain char may be negative for bytes from 0x80 up, and would
    // then print as more than two hex digits.
    for (unsigned char c : data) {
        // A backslash counts as printable and stays single, so the result is meant for reading,
        // not for turning back into bytes. For example, the bytes 41 0a 7f become A\x0a\x7f.
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            // Exactly room for the backslash, the x, two digits and the terminating zero.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Turns the argument into the raw bytes to look for: hex:123abc gives the three bytes 12 3a bc,
// and str:foobar gives the six bytes of the text. Another prefix, malformed hex or an empty term
// ends in the same CommandError.
std::string parse_search_term(std::string_view wanted) {
    static constexpr std::string_view bad = "search term needs to be hex:123abc or str:foobar style";
    std::string term;
    if (wanted.starts_with("hex:")) {
        try {
            term = hex_to_bin(wanted.substr(4));
        } catch (const ValueError&) {
            throw CommandError(std::string(bad));
        }
    } else if (wanted.starts_with("str:")) {
        term = std::string(wanted.substr(4));
    } else {
        throw CommandError(std::string(bad));
    }
    // "hex:" and "str:" alone get this far. ObjectSearcher relies on a term of at least one byte:
    // it computes the length minus one, and it steps by the length while counting, which would not
    // advance for an empty term.
    if (term.empty()) throw CommandError(std::string(bad));
    return term;
}

// The term must not be empty; parse_search_term sees to that. Finished lines go to print without a
// newline, so the caller decides where they end up.
ObjectSearcher::ObjectSearcher(std::string term, std::function<void(std::string_view)> print)
    : term_(std::move(term)), print_(std::move(print)) {}

// Prints one match with up to 32 bytes of context on both sides, first in hex and then escaped, as
// "label: before term after == before term after". The term must really stand at pos in data,
// since term_ is printed in its place.
void ObjectSearcher::finding(std::string_view label, std::string_view data, size_t pos) const {
    constexpr size_t context = 32;
    // Stops the context at the start of the data: a match at 100 begins its context at 68, one at
    // 10 begins at 0 and has ten bytes before it. At the other end substr does the cutting.
    const size_t start = pos >= context ? pos - context : 0;
    const std::string_view before = data.substr(start, pos - start);
    const std::string_view after = data.substr(pos + term_.size(), context);
    std::string line(label);
    line += ": " + bin_to_hex(before) + " " + bin_to_hex(term_) + " " + bin_to_hex(after) + " == " +
            debug_escaped_bytes(before) + " " + debug_escaped_bytes(term_) + " " + debug_escaped_bytes(after);
    print_(line);
}

// Objects must be fed in repository order, because a term may have been cut in two by chunking and
// is also looked for across the border between one object and the next. State for that is the tail
// and the id of the previous object.
void ObjectSearcher::feed(size_t i, const ChunkId& id, std::string_view data) {
    const size_t n = term_.size();
    const std::string hex_id = id_hex(id);
    // A term of one byte cannot span a border, and the first object has no predecessor.
    if (n >= 2 && have_previous_) {
        // Only an occurrence that spans the boundary can lie in the n-1
        // bytes before it and the n-1 after it.
        const std::string_view prev = previous_tail_;
        // For a six-byte term this takes the last five bytes of the previous object, or fewer if
        // it was shorter, and joins them to the first five of this one. Neither half can hold six
        // bytes, so a hit must cross the border.
        const std::string_view prev_near = prev.substr(prev.size() - std::min(prev.size(), n - 1));
        std::string boundary(prev_near);
        boundary.append(data.substr(0, n - 1));
        if (boundary.find(term_) != std::string::npos) {
            std::string window(prev);
            window.append(data.substr(0, n - 1 + 32));
            const size_t pos = window.find(term_);
            finding(std::to_string(i) + " " + previous_hex_ + " | " + hex_id, window, pos);
        }
    }
    size_t pos = data.find(term_);
    if (pos != std::string_view::npos) {
        size_t count = 0;
        // Counts without overlap by stepping past the whole match: "aa" in "aaaa" is found at 0
        // and 2 and gives #2. The line printed below shows the context of the first match only.
        for (size_t at = pos; at != std::string_view::npos; at = data.find(term_, at + n)) ++count;
        finding(std::to_string(i) + " " + hex_id + " #" + std::to_string(count), data, pos);
    }
    // Keep what the next boundary search needs and no more.
    const size_t keep = std::min(data.size(), n - 1 + 32);
    // The tail is copied because the view may point into a buffer that the caller reuses for the
    // next object.
    previous_tail_.assign(data.substr(data.size() - keep));
    previous_hex_ = hex_id;
    have_previous_ = true;
}

void build_parser_debug_info(ArgumentParser& p) {
    p.description = "Displays system information for debugging and bug reports.";
    p.epilog = R"(This command displays some system information that might be useful for bug
reports and debugging problems. If a traceback happens, this information is
already appended at the end of the traceback.
)";
}
void do_debug_info(Archiver&, Args&) {
    const platform::ProcessId pid = platform::get_process_id();
    write_stdout(sysinfo());
    // Host, process and thread are printed in the form of a tuple, such as ('myhost', 4711, 0).
    write_stdout("Process ID: ('" + pid.host + "', " + std::to_string(pid.pid) + ", " + std::to_string(pid.thread) +
                 ")\n");
}

void build_parser_debug_dump_archive_items(ArgumentParser& p) {
    p.description = "Dumps (decrypted, decompressed) archive item metadata (not data).";
    p.epilog = "This command dumps raw (but decrypted and decompressed) archive items (only metadata) to files.\n";
    name_arg(p);
}
// Does the reads the handler will do and drops the result, so the one thing that can come of it is
// an exception; the repository is not touched.
void check_options_debug_dump_archive_items(const Args& args) { (void)DebugArchiveOptions::from(args); }
void do_debug_dump_archive_items(Archiver&, Args& args) {
    const DebugArchiveOptions given = DebugArchiveOptions::from(args);
    Manifest& manifest = debug_manifest(args, "debug dump-archive-items");
    const ArchiveInfo info = manifest.archives().get_one({given.name});
    Archive archive(manifest, to_chunk_id(info.id));
    RepositoryBase& repository = manifest.repository();
    const std::vector<ChunkId> ids = archive_get_items(archive.metadata(), manifest.repo_objs(), repository);
    // This delivers the item stream's chunks in the order of ids, which is what the numbers in the
    // file names stand for.
    auto objects = repository.get_many(ids);
    size_t i = 0;
    while (auto fetched = objects->next()) {
        check_signals();
        if (!fetched->data) throw Repository::ObjectNotFound(fetched->id, repository.location().str());
        const std::string data =
            manifest.repo_objs().parse(id_bytes(fetched->id), *fetched->data, ROBJ_ARCHIVE_STREAM).second;
        char number[32];
        // The zero-padded number makes the files sort in stream order. An item may begin in one
        // chunk and end in the next, so they have to be joined in that order before decoding. Six
        // digits are a minimum width; larger numbers simply get longer.
        std::snprintf(number, sizeof number, "%06zu", i++);
        const std::string filename = std::string(number) + "_" + id_hex(fetched->id) + ".items";
        write_stdout("Dumping " + filename + "\n");
        // The name is generated and lands in the current directory, so a symbolic link already
        // there under that name makes the dump fail instead of being followed.
        debug_write_private(filename, data, true);
    }
    write_stdout("Done.\n");
}

void build_parser_debug_dump_archive(ArgumentParser& p) {
    p.description = "Dumps decoded archive metadata (not data).";
    p.epilog = "This command dumps all metadata of an archive in a decoded form to a file.\n";
    name_arg(p);
    p.add_argument("path").metavar("PATH").help("file to dump data into");
}
void check_options_debug_dump_archive(const Args& args) { (void)DebugDumpArchiveOptions::from(args); }
void do_debug_dump_archive(Archiver&, Args& args) {
    const DebugDumpArchiveOptions given = DebugDumpArchiveOptions::from(args);
    Manifest& manifest = debug_manifest(args, "debug dump-archive");
    const std::string name = given.name;
    const ArchiveInfo info = manifest.archives().get_one({name});
    const std::optional<ArchiveSummary> entry = manifest.archives().get_by_id_raw(info.id);
    if (!entry) throw Archive::DoesNotExist(name);
    RepositoryBase& repository = manifest.repository();
    const RepoObj& repo_objs = manifest.repo_objs();
    // An absent field becomes a nil value and so stays in the dump as null, distinguishable from
    // an empty string or a zero.
    auto optional_str = [](const std::optional<std::string>& v) { return v ? msgpack::Value::str(*v) : msgpack::Value(); };
    auto optional_int = [](const std::optional<int64_t>& v) { return v ? msgpack::Value(*v) : msgpack::Value(); };
    msgpack::Array tags;
    for (const auto& t : entry->tags) tags.push_back(msgpack::Value::str(t));
    const msgpack::Value entry_value = msgpack::Value::dict({
        {"id", msgpack::Value::bin(entry->id)},
        {"name", msgpack::Value::str(entry->name)},
        {"time", msgpack::Value::str(entry->time)},
        {"exists", msgpack::Value(entry->exists)},
        {"username", optional_str(entry->username)},
        {"hostname", optional_str(entry->hostname)},
        {"size", optional_int(entry->size)},
        {"nfiles", optional_int(entry->nfiles)},
        {"comment", optional_str(entry->comment)},
        {"tags", msgpack::Value(std::move(tags))},
    });
    const ChunkId archive_id = to_chunk_id(info.id);
    const std::optional<std::string> meta_obj = repository.get(archive_id);
    const msgpack::Value meta = msgpack::unpackb(repo_objs.parse(info.id, *meta_obj, ROBJ_ARCHIVE_META).second,
                                                 msgpack::limited_options("archive"));
    // The item maps are dumped as stored: unknown keys stay visible.
    Archive archive(manifest, archive_id);
    const std::vector<ChunkId> stream = archive_get_items(archive.metadata(), repo_objs, repository);

    // The output is opened only now, after the lookups and the decoding of the metadata: if one of
    // those fails, an existing file at the path is left as it was.
    DebugOutput out(given.path);
    // The outer object is put together by hand so that items can be written as they are decoded;
    // an archive with millions of them need not fit into memory as one JSON value.
    out.write("{\n");
    out.write("    " + debug_json_string("_name") + ": " + debug_json_string(name) + ",\n");
    out.write("    " + debug_json_string("_manifest_entry") + ":\n" + debug_shifted_json(entry_value) + ",\n");
    out.write("    " + debug_json_string("_meta") + ":\n" + debug_shifted_json(meta) + ",\n");
    out.write("    " + debug_json_string("_items") + ": [\n");
    // One unpacker serves the whole stream, because chunk borders fall anywhere: it holds the
    // beginning of an item until a later chunk completes it.
    msgpack::Unpacker unpacker(msgpack::limited_options("archive"));
    bool first = true;
    auto objects = repository.get_many(stream);
    while (auto fetched = objects->next()) {
        check_signals();
        if (!fetched->data) throw Repository::ObjectNotFound(fetched->id, repository.location().str());
        const std::string data = repo_objs.parse(id_bytes(fetched->id), *fetched->data, ROBJ_ARCHIVE_STREAM).second;
        try {
            unpacker.feed(data);
            while (auto item = unpacker.next()) {
                // Written before an item, not after it, so no comma is left over after the last
                // one.
                if (!first) out.write(",\n");
                first = false;
                out.write(debug_shifted_json(*item));
            }
        } catch (const msgpack::UnpackException& e) {
            throw IntegrityError("archive item stream is malformed: " + e.detail());
        }
    }
    // Bytes still waiting after the last chunk belong to an item that was cut off. The items
    // before it have been written by then, but the closing brackets have not, so the output is not
    // a complete JSON document.
    if (unpacker.buffered() != 0) throw IntegrityError("archive item stream ends inside an item");
    out.write("\n    ]\n}\n");
    out.close();
}

void build_parser_debug_dump_manifest(ArgumentParser& p) {
    p.description = "Dumps decoded repository manifest.";
    p.epilog = "This command dumps manifest metadata of a repository in a decoded form to a file.\n";
    p.add_argument("path").metavar("PATH").help("file to dump data into");
}
void check_options_debug_dump_manifest(const Args& args) { (void)DebugPathOptions::from(args); }
void do_debug_dump_manifest(Archiver&, Args& args) {
    const DebugPathOptions given = DebugPathOptions::from(args);
    Manifest& manifest = debug_manifest(args, "debug dump-manifest");
    const std::string cdata = manifest.repository().get_manifest();
    const std::string data = manifest.repo_objs().parse(Manifest::MANIFEST_ID(), cdata, ROBJ_MANIFEST).second;
    msgpack::Value value;
    try {
        // Decoding comes before the output is opened, so a malformed manifest does not cost the
        // user an existing file at that path.
        value = msgpack::unpackb(data, msgpack::limited_options("manifest"));
    } catch (const msgpack::UnpackException& e) {
        throw IntegrityError("manifest is malformed: " + e.detail());
    }
    DebugOutput out(given.path);
    Json::DumpOptions o = debug_indented();
    out.write(prepare_dump_dict(value).dump(o));
    out.close();
}

void build_parser_debug_dump_repo_objs(ArgumentParser& p) {
    p.description = "Dumps (decrypted, decompressed) repository objects.";
    p.epilog = "This command dumps raw (but decrypted and decompressed) repo objects to files.\n";
}
void do_debug_dump_repo_objs(Archiver&, Args& args) {
    RepositoryBase& repository = debug_repository(args, "debug dump-repo-objs");
    std::optional<DebugKey> key = debug_key_from_first_object(repository);
    if (key) {
        debug_each_object(repository, [&](size_t, const ChunkId& id, const std::string& obj) {
            // The listing yields objects of different types, so no particular type is asked for.
            const std::string data = key->repo_objs->parse(id_bytes(id), obj, ROBJ_DONTCARE).second;
            const std::string filename = id_hex(id) + ".obj";
            write_stdout("Dumping " + filename + "\n");
            debug_write_private(filename, data, true);
        });
    }
    write_stdout("Done.\n");
}

void build_parser_debug_search_repo_objs(ArgumentParser& p) {
    p.description = "Searches for byte sequences in repository objects; the repository index MUST be current/correct.";
    p.epilog = "This command searches raw (but decrypted and decompressed) repo objects for a specific bytes sequence.\n";
    p.add_argument("wanted").metavar("WANTED").help("term to search the repo for, either hex:123abc or str:foobar");
}
void check_options_debug_search_repo_objs(const Args& args) { (void)DebugSearchOptions::from(args); }
void do_debug_search_repo_objs(Archiver&, Args& args) {
    const DebugSearchOptions given = DebugSearchOptions::from(args);
    // The term is parsed first, so a mistyped one is reported before any object is fetched.
    std::string term = parse_search_term(given.wanted);
    RepositoryBase& repository = debug_repository(args, "debug search-repo-objs");
    std::optional<DebugKey> key = debug_key_from_first_object(repository);
    if (key) {
        ObjectSearcher searcher(std::move(term), [](std::string_view line) { write_stdout(std::string(line) + "\n"); });
        // One buffer for the whole run spares an allocation for each object. The parsed view may
        // point into it and holds only until the next parse_view, which is why feed copies what it
        // keeps.
        std::string buf;
        debug_each_object(repository, [&](size_t i, const ChunkId& id, const std::string& obj) {
            const ParsedView parsed = key->repo_objs->parse_view(id_bytes(id), obj, ROBJ_DONTCARE, buf);
            searcher.feed(i, id, parsed.data);
            // The index starts at 0, so the first message comes at i = 9999 and reads "10000
            // objects processed."
            if ((i + 1) % 10000 == 0) write_stdout(std::to_string(i + 1) + " objects processed.\n");
        });
    }
    write_stdout("Done.\n");
}

void build_parser_debug_get_obj(ArgumentParser& p) {
    p.description = "Gets object contents from the repository and writes them to a file.";
    p.epilog = "This command gets an object from the repository.\n";
    id_arg(p, "hex object ID to get from the repo");
    p.add_argument("path").metavar("PATH").help("file to write object data into");
}
void check_options_debug_get_obj(const Args& args) { (void)DebugIdPathOptions::from(args); }
void do_debug_get_obj(Archiver&, Args& args) {
    const DebugIdPathOptions given = DebugIdPathOptions::from(args);
    const std::string hex_id = given.id;
    const ChunkId id = debug_checked_id(hex_id);
    RepositoryBase& repository = debug_repository(args, "debug get-obj");
    std::optional<std::string> data;
    try {
        // A missing object shows as an empty result or as one of the two exceptions caught below;
        // both ways leave data empty and meet in the one check that follows.
        data = repository.get(id);
    } catch (const Repository::ObjectNotFound&) {
    } catch (const store::ObjectNotFound&) {
    }
    // Raised before the output file is opened, so asking for an unknown id does not truncate an
    // existing file.
    if (!data) throw RTError("object " + hex_id + " not found.");
    debug_write_plain(given.path, *data);
    write_stdout("object " + hex_id + " fetched.\n");
}

void build_parser_debug_id_hash(ArgumentParser& p) {
    p.description = "Computes id-hash for file contents.";
    p.epilog = "This command computes the id-hash for some file content.\n";
    p.add_argument("path").metavar("PATH").help("content for which the id-hash shall get computed");
}
void check_options_debug_id_hash(const Args& args) { (void)DebugPathOptions::from(args); }
void do_debug_id_hash(Archiver&, Args& args) {
    const DebugPathOptions given = DebugPathOptions::from(args);
    Manifest& manifest = debug_manifest(args, "debug id-hash");
    const std::string data = debug_read_file(given.path);
    // The hash comes from the repository's own RepoObj, which is why a command that just reads a
    // local file needs the manifest.
    write_stdout(bin_to_hex(manifest.repo_objs().id_hash(data)) + "\n");
}

void build_parser_debug_parse_obj(ArgumentParser& p) {
    p.description = "Parses a Vesk object file into a metadata dict and data (decrypting, decompressing).";
    p.epilog = "This command parses the object file into metadata (as json) and uncompressed data.\n";
    id_arg(p, "hex object ID to get from the repo");
    // The order of these calls is the order on the command line, and format-obj has a different
    // one: there the object file comes last, being the output.
    p.add_argument("object_path").metavar("OBJECT_PATH").help("path of the object file to parse data from");
    p.add_argument("binary_path").metavar("BINARY_PATH").help("path of the file to write uncompressed data into");
    p.add_argument("json_path").metavar("JSON_PATH").help("path of the json file to write metadata into");
}
void check_options_debug_parse_obj(const Args& args) { (void)DebugObjectFilesOptions::from(args); }
void do_debug_parse_obj(Archiver&, Args& args) {
    const DebugObjectFilesOptions given = DebugObjectFilesOptions::from(args);
    const ChunkId id = debug_checked_id(given.id);
    Manifest& manifest = debug_manifest(args, "debug parse-obj");
    const std::string obj = debug_read_file(given.object_path);
    // The object comes from the file and not from the repository, which only supplies what is
    // needed to decode it. The id has to be given because the file holds just the object's bytes.
    auto [meta, data] = manifest.repo_objs().parse(id_bytes(id), obj, ROBJ_DONTCARE);
    // The metadata is written before the data, so if writing the data fails, the JSON file is
    // already there.
    debug_write_private(given.json_path, prepare_dump_dict(meta.to_value()).dump());
    debug_write_private(given.binary_path, data);
}

void build_parser_debug_format_obj(ArgumentParser& p) {
    p.description = "Formats file and metadata into a Vesk object file.";
    p.epilog = "This command formats the file and metadata into objectfile.\n";
    id_arg(p, "hex object ID to get from the repo");
    p.add_argument("binary_path").metavar("BINARY_PATH").help("path of the file to convert into an object file");
    p.add_argument("json_path").metavar("JSON_PATH").help("path of the json file to read metadata from");
    p.add_argument("-C", "--compression").dest("compression").metavar("COMPRESSION")
        .type(argtypes::compression_spec()).default_value("lz4").highlander()
        .help("select compression algorithm, see the output of the \"vesk help compression\" command for details.");
    p.add_argument("object_path").metavar("OBJECT_PATH")
        .help("path of the object file to write compressed encrypted data into");
}
void check_options_debug_format_obj(const Args& args) { (void)DebugObjectFilesOptions::from(args); }
void do_debug_format_obj(Archiver&, Args& args) {
    const DebugObjectFilesOptions given = DebugObjectFilesOptions::from(args);
    const ChunkId id = debug_checked_id(given.id);
    Manifest& manifest = debug_manifest(args, "debug format-obj");
    const std::string data = debug_read_file(given.binary_path);
    const std::string json_path = given.json_path;
    ObjectMeta meta;
    try {
        // The metadata file may have at most 1 << 20 bytes, that is 1 MiB. Text that is not JSON
        // and JSON of the wrong shape end in the same kind of message, which names the file; a
        // file that cannot be read has its own from debug_read_file.
        meta = ObjectMeta::from_value(debug_json_to_value(parse_json(debug_read_file(json_path, 1 << 20))));
    } catch (const msgpack::UnpackException& e) {
        throw Error(json_path + ": not an object metadata map: " + e.detail());
    } catch (const ValueError& e) {
        throw Error(json_path + ": not an object metadata map: " + std::string(e.what()));
    }
    // The object is formatted as ROBJ_FILE_STREAM whatever type it was parsed from, so output of
    // parse-obj for an archive or manifest object does not come back as its old type.
    debug_write_plain(given.object_path,
                      manifest.repo_objs().format(id_bytes(id), meta, data, ROBJ_FILE_STREAM));
}

void build_parser_debug_put_obj(ArgumentParser& p) {
    p.description = "Puts file contents into the repository.";
    p.epilog = "This command puts an object into the repository.\n";
    id_arg(p, "hex object ID to put into the repo");
    p.add_argument("path").metavar("PATH").help("file to read and create object from");
}
void check_options_debug_put_obj(const Args& args) { (void)DebugIdPathOptions::from(args); }
void do_debug_put_obj(Archiver&, Args& args) {
    const DebugIdPathOptions given = DebugIdPathOptions::from(args);
    const std::string hex_id = given.id;
    const ChunkId id = debug_checked_id(hex_id);
    RepositoryBase& repository = debug_repository(args, "debug put-obj");
    // Reading comes before the put, so an unreadable file leaves the repository unchanged.
    const std::string data = debug_read_file(given.path, MAX_OBJECT_SIZE);
    // The bytes are handed over as they are, without encrypting or compressing them here: the file
    // has to hold a finished object for this id, such as debug format-obj writes.
    repository.put(id, data);
    write_stdout("object " + hex_id + " put.\n");
}

void build_parser_debug_delete_obj(ArgumentParser& p) {
    p.description = "Deletes the objects with the given IDs from the repository.";
    p.epilog = "This command deletes objects from the repository.\n";
    p.add_argument("ids").metavar("IDs").nargs(argparse::Nargs::one_or_more())
        .help("hex object ID(s) to delete from the repo");
}
void check_options_debug_delete_obj(const Args& args) { (void)DebugDeleteObjOptions::from(args); }
void do_debug_delete_obj(Archiver&, Args& args) {
    const DebugDeleteObjOptions given = DebugDeleteObjOptions::from(args);
    RepositoryBase& repository = debug_repository(args, "debug delete-obj");
    bool index_dropped = false;
    for (const std::string& hex_id : given.ids) {
        ChunkId id;
        try {
            id = to_chunk_id(hex_to_bin(hex_id, 32));
        } catch (const ValueError&) {
            // Unlike debug_checked_id, a bad id is reported and skipped, so the valid ones in the
            // same call are still handled.
            write_stdout("object id " + hex_id + " is invalid.\n");
            continue;
        }
        // A cached chunk index naming the deleted object would make the next
        // backup reference it instead of storing the chunk again: drop the
        // pieces before the first delete; the next user rebuilds the index
        // from the listing.
        if (!index_dropped) {
            // The inner scope ends the access before the delete below. This runs once per command,
            // and a list of nothing but invalid ids leaves the cached index alone.
            ChunkIndexAccess access(repository);
            delete_chunkindex_cache(access);
            index_dropped = true;
        }
        bool found = true;
        try {
            repository.delete_(id);
        } catch (const Repository::ObjectNotFound&) {
            // A missing object is a normal outcome here: it gets its own message, and the loop
            // goes on with the next id.
            found = false;
        } catch (const store::ObjectNotFound&) {
            found = false;
        }
        write_stdout("object " + hex_id + (found ? " deleted.\n" : " not found.\n"));
    }
    write_stdout("Done.\n");
}

void build_parser_debug_convert_profile(ArgumentParser& p) {
    p.description = "Converts a Vesk profile dump into the profiler tools' own format.";
    p.epilog = "Convert a Vesk profile (written by --debug-profile) to the profiler tools' format.\n";
    p.add_argument("input").metavar("INPUT").help("Vesk profile");
    p.add_argument("output").metavar("OUTPUT").help("Output file");
}
void check_options_debug_convert_profile(const Args& args) { (void)DebugConvertProfileOptions::from(args); }
void do_debug_convert_profile(Archiver&, Args& args) {
    const DebugConvertProfileOptions given = DebugConvertProfileOptions::from(args);
    const std::string input = given.input;
    const std::string output = given.output;
    // The profile is read and unpacked completely before the output is opened, so a damaged input
    // leaves an existing output file untouched.
    const ProfileData profile = ProfileData::unpack(debug_read_file(input, MAX_PROFILE_SIZE), input);
    // The conversion runs before debug_write_plain opens the file, since arguments are evaluated
    // first.
    debug_write_plain(output, profile.to_callgrind());
}

}  // namespace vesk::archiver
