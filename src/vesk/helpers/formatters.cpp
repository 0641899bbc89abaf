/*
 * Parses a listing's format string once, then fills it for each archive, item or difference.
 * BaseFormatter splits the string into pieces and rejects unknown keys; the derived constructors
 * then note which costly keys are named and try the specs on sample values, so a bad format fails
 * before anything is listed. For each entry, get_item_data collects a FormatData, which
 * format_text or format_json turns into output. The key tables serve validation, samples and help
 * alike. The archive and item formatters keep state between calls (a loaded archive, digest
 * contexts), so one object must handle one entry at a time.
 */
#include "vesk/helpers/formatters.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "vesk/archive.h"
#include "vesk/constants.h"
#include "vesk/crypto/key.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/jsonout.h"
#include "vesk/helpers/parseformat.h"
#include "vesk/helpers/sizes.h"
#include "vesk/helpers/text.h"
#include "vesk/item.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace vesk {

// ---------------------------------------------------------------- text


// ---------------------------------------------------------------- values

FormatValue FormatValue::integer(int64_t v) {
    // Each factory fills the one payload member that kind_ names; the other members carry no
    // meaning and must not be read.
    FormatValue f;
    f.kind_ = Kind::Int;
    f.i_ = v;
    return f;
}

FormatValue FormatValue::text(std::string v) {
    FormatValue f;
    f.kind_ = Kind::Text;
    f.s_ = std::move(v);
    return f;
}

FormatValue FormatValue::time(DateTime v) {
    FormatValue f;
    f.kind_ = Kind::Time;
    f.t_ = v;
    return f;
}

// Control characters are escaped here, on the way to text output. The stored string stays as it
// was, and the JSON paths read that one.
FmtArg FormatValue::to_fmtarg() const {
    switch (kind_) {
        case Kind::Null: return FmtArg();
        case Kind::Int: return FmtArg(static_cast<long long>(i_));
        case Kind::Text: return FmtArg(escape_control_chars(s_));
        case Kind::Time: return OutputTimestamp(t_).to_fmtarg();
    }
    return FmtArg();
}

void FormatValue::add_to_json(Json& obj, std::string_view key) const {
    switch (kind_) {
        case Kind::Null: obj.set(std::string(key), Json()); return;
        case Kind::Int: obj.set(std::string(key), Json(static_cast<long long>(i_))); return;
        // text_to_json returns an object rather than a bare value, so its members are merged in;
        // text that is not valid UTF-8 needs a second member, as format_json shows.
        case Kind::Text: obj.update(text_to_json(key, s_)); return;
        case Kind::Time: obj.set(std::string(key), Json(OutputTimestamp(t_).isoformat())); return;
    }
}

void FormatData::set(std::string_view key, FormatValue value) {
    // A key set twice keeps its first position and takes the new value, so the members never
    // repeat and their order is that of first insertion.
    for (auto& [k, v] : items_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::string(key), std::move(value));
}

// The pointer refers to the value held in this object, and a later set of the same key overwrites
// it; use it before the data changes.
const FormatValue* FormatData::find(std::string_view key) const {
    for (const auto& [k, v] : items_)
        if (k == key) return &v;
    return nullptr;
}

Json FormatData::to_json() const {
    // format_json writes the same members without building this object, so a change to how a kind
    // is shown in JSON belongs in both.
    Json obj = Json::object();
    for (const auto& [k, v] : items_) v.add_to_json(obj, k);
    return obj;
}

std::string render_keys_help(const FormatKeyGroups& groups) {
    std::string out;
    // A blank line ends each group, the last one included. The key NL with its description gives
    // "- NL: the same as NEWLINE"; a key without a description gives only "- NL".
    for (const auto& group : groups) {
        for (const auto& k : group) {
            out += "- ";
            out += k.key;
            if (!k.description.empty()) {
                out += ": ";
                out += k.description;
            }
            out += "\n";
        }
        out += "\n";
    }
    return out;
}

std::string select_format(const std::optional<std::string>& given, bool short_form, std::string_view short_format,
                          std::string_view env_var, std::string_view default_format) {
    // A given format wins even when it is an empty string, while an environment variable that is
    // set but empty counts as unset. The short form goes before the environment, so a user's own
    // default format does not change short listings.
    if (given) return *given;
    if (short_form) return std::string(short_format);
    if (!env_var.empty()) {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* env = std::getenv(std::string(env_var).c_str());
        if (env && *env) return env;
    }
    return std::string(default_format);
}

// ---------------------------------------------------------------- BaseFormatter

struct BaseFormatter::Piece {
    // Written before the field; a piece with has_field false is literal text and nothing else.
    std::string literal;
    bool has_field = false;
    std::string name;
    std::string conversion;
    std::string spec;
    // A conversion or fields nested in the spec: formatted by the general
    // engine from the values it names.
    bool complex = false;
    // The fields named inside the spec, so that append_piece can hand their values to the general
    // engine too.
    std::vector<std::string> nested;
    // Points into static_data_ of the formatter that built the piece, so that map must stay
    // unchanged once pieces_ is filled. Null for keys whose value comes with each entry.
    const FmtArg* static_value = nullptr;
};

const FmtKwargs& BaseFormatter::fixed_keys() {
    // NUL is built as a string of length one, since "\0" read as a C string would be empty. The
    // constructor copies this map, so it is never changed through a formatter.
    static const FmtKwargs keys = {
        {"NEWLINE", FmtArg("\n")}, {"NL", FmtArg("\n")}, {"NUL", FmtArg(std::string(1, '\0'))},
        {"SPACE", FmtArg(" ")},    {"TAB", FmtArg("\t")}, {"CR", FmtArg("\r")},
        {"LF", FmtArg("\n")},
    };
    return keys;
}

std::string BaseFormatter::keys_help() {
    // A list written by hand beside fixed_keys: a key added there is accepted in formats, but
    // shows up in the help only when it is added here too.
    return render_keys_help({{{"NEWLINE", "a line end (\\n)"},
                              {"NL", "the same as NEWLINE"},
                              {"NUL", "a NUL byte, to end names for xargs -0 and the like"},
                              {"SPACE", "a blank"},
                              {"TAB", "a tabulator"},
                              {"CR", "a carriage return (\\r)"},
                              {"LF", "a line feed (\\n)"}}});
}

// The list of keys is read only while the constructor runs, so the temporary list that the derived
// classes pass is enough. Names in the format must be either in static_data_ or in that list;
// anything else raises InvalidFormat.
BaseFormatter::BaseFormatter(std::string format, FmtKwargs static_data, const std::vector<std::string_view>& keys)
    : format_(std::move(format)), static_data_(fixed_keys()) {
    // An entry with the name of a fixed key replaces it. All entries have to be in place before
    // the pieces are built, because the pieces keep pointers to them.
    for (auto& [k, v] : static_data) static_data_[k] = std::move(v);
    auto known = [&](std::string_view name) {
        if (static_data_.count(name)) return true;
        for (auto k : keys)
            if (k == name) return true;
        return false;
    };
    // The same wrapper parses the format and the specs nested in it. A syntax error in a spec is
    // therefore reported with the whole format, which is the text the user typed.
    auto parse = [&](std::string_view text) {
        try {
            return parse_format(text);
        } catch (const FormatError& e) {
            throw InvalidFormat(format_, e.msg);
        }
    };
    // FormatKeyError is built only for its message. Recording the name here means that a key used
    // only inside a spec also counts as named, so the derived formatters compute its value.
    auto require = [&](const std::string& name) {
        if (!known(name)) throw InvalidFormat(format_, FormatKeyError(name).msg);
        format_keys_.insert(name);
    };
    for (auto& fp : parse(format_)) {
        Piece p;
        p.literal = std::move(fp.literal);
        p.has_field = fp.has_field;
        if (fp.has_field) {
            require(fp.name);
            p.name = std::move(fp.name);
            p.conversion = std::move(fp.conversion);
            p.spec = std::move(fp.spec);
            // In "{path:<{num_chunks}}" the spec is "<{num_chunks}": parsing it gives the literal
            // "<" and the field num_chunks. The literal is dropped here because append_piece later
            // uses the whole spec again; only the name is kept, after require has accepted it.
            if (p.spec.find('{') != std::string::npos) {
                for (auto& nested : parse(p.spec)) {
                    if (!nested.has_field) continue;
                    require(nested.name);
                    p.nested.push_back(std::move(nested.name));
                }
                p.complex = true;
            }
            // format_value takes a value and a spec but no conversion, so a conversion needs the
            // general engine even when the spec is plain.
            if (!p.conversion.empty()) p.complex = true;
            auto it = static_data_.find(p.name);
            if (it != static_data_.end()) p.static_value = &it->second;
        }
        pieces_.push_back(std::move(p));
    }
}

BaseFormatter::~BaseFormatter() = default;

void BaseFormatter::check_specs(const FormatData& sample) const {
    // Formatting the sample and dropping the text makes a spec that does not suit its key's type
    // fail in the constructor. The sample must hold each key the format names, as append_piece
    // treats an absent value as an error.
    std::string scratch;
    append_text(scratch, sample);
}

void BaseFormatter::append_piece(std::string& out, const Piece& p, const FormatData& data) const {
    // Static data goes first, in line with the constructor, where a static value also takes
    // precedence for a name that is in the key list as well.
    auto value_of = [&](const std::string& name) -> FmtArg {
        auto it = static_data_.find(name);
        if (it != static_data_.end()) return it->second;
        const FormatValue* v = data.find(name);
        if (!v) throw InvalidFormat(format_, FormatKeyError(name).msg);
        return v->to_fmtarg();
    };
    try {
        if (p.complex) {
            FmtKwargs kw;
            kw[p.name] = value_of(p.name);
            for (const auto& n : p.nested) kw[n] = value_of(n);
            // Puts the field back together for the engine: name path and spec "<{num_chunks}"
            // become "{path:<{num_chunks}}". The argument map holds just the values this one field
            // needs, not the whole entry.
            std::string tmpl = "{" + p.name;
            if (!p.conversion.empty()) tmpl += "!" + p.conversion;
            if (!p.spec.empty()) tmpl += ":" + p.spec;
            tmpl += "}";
            out += vesk::format(tmpl, {}, kw, true);
            return;
        }
        if (p.static_value) {
            out += format_value(*p.static_value, p.spec);
            return;
        }
        const FormatValue* v = data.find(p.name);
        if (!v) throw InvalidFormat(format_, FormatKeyError(p.name).msg);
        if (p.spec.empty()) {
            // the common fields without a spec, without building a value
            if (v->kind() == FormatValue::Kind::Text) {
                // Escaped just as to_fmtarg does it, so that a field reads the same with and
                // without a spec.
                out += escape_control_chars(v->as_text());
                return;
            }
            if (v->kind() == FormatValue::Kind::Int) {
                out += std::to_string(v->as_int());
                return;
            }
        }
        // Reached by each value that has a spec, and by times and nulls without one, which have no
        // shortcut above.
        out += format_value(v->to_fmtarg(), p.spec);
    } catch (const FormatError& e) {
        // The engine's message does not say which field of the format it was working on, so the
        // key is put in front of it. ValueError gets the same treatment below, leaving callers one
        // error class for a format that cannot be applied.
        throw InvalidFormat(format_, "key '" + p.name + "': " + e.msg);
    } catch (const ValueError& e) {
        throw InvalidFormat(format_, "key '" + p.name + "': " + e.what());
    }
}

void BaseFormatter::append_text(std::string& out, const FormatData& data) const {
    // Appends without clearing, so a caller can gather many entries in one buffer; after an
    // exception the buffer may hold part of an entry. No line end is added: a text format has to
    // name NL or contain one.
    for (const auto& p : pieces_) {
        out += p.literal;
        if (p.has_field) append_piece(out, p, data);
    }
}

std::string BaseFormatter::format_text(const FormatData& data) const {
    std::string out;
    append_text(out, data);
    return out;
}

namespace {

// Text as a JSON string literal: plain printable ASCII as it is, anything
// else by the JSON writer (escapes, \uXXXX for non-ASCII).
void append_json_text(std::string& out, std::string_view text) {
    // The first byte outside plain ASCII, or one that JSON escapes, hands the whole text to
    // json_quote, so nothing may be written to the buffer before the scan has finished. Empty text
    // passes the scan and gives a pair of quotes.
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            out += json_quote(text);
            return;
        }
    }
    out.push_back('"');
    out += text;
    out.push_back('"');
}

}  // namespace

std::string BaseFormatter::format_json(const FormatData& data, bool sort) {
    // One object of plain members, written directly: the same text as the
    // JSON writer gives for FormatData::to_json, without building it.
    struct Member {
        std::string key;
        std::string value;  // JSON text
    };
    std::vector<Member> members;
    // The two spare places are for _b64 members; more of them only make the vector grow.
    members.reserve(data.size() + 2);
    for (const auto& [key, v] : data.items()) {
        Member m{key, {}};
        switch (v.kind()) {
            case FormatValue::Kind::Null: m.value = "null"; break;
            case FormatValue::Kind::Int: m.value = std::to_string(v.as_int()); break;
            case FormatValue::Kind::Time: append_json_text(m.value, OutputTimestamp(v.as_time()).isoformat()); break;
            case FormatValue::Kind::Text:
                if (is_valid_utf8(v.as_text())) {
                    append_json_text(m.value, v.as_text());
                } else {
                    // JSON text must be valid Unicode, so other bytes are given twice: a path with
                    // a stray byte yields "path", a readable form with that byte replaced, and
                    // "path_b64", the exact bytes in base64. The readable member is pushed first,
                    // and m is then reused for the second, which the common push below stores.
                    append_json_text(m.value, remove_surrogates(v.as_text()));
                    members.push_back(std::move(m));
                    m = Member{key + "_b64", {}};
                    append_json_text(m.value, base64_encode(v.as_text()));
                }
                break;
        }
        members.push_back(std::move(m));
    }
    // Compares the keys byte by byte, with _b64 members sorted like any other. Without sorting,
    // members keep the order in which get_item_data added them.
    if (sort)
        std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ", ";
        append_json_text(out, members[i].key);
        out += ": ";
        out += members[i].value;
    }
    // A JSON entry ends its own line, unlike a text entry.
    out += "}\n";
    return out;
}

namespace {

using Kind = FormatValue::Kind;

// One row of a key table. The kind decides which sample value the specs are tried on, so it must
// match what get_item_data stores for the key; otherwise a format could pass the constructor and
// fail at the first entry.
struct KeyDef {
    std::string_view key;
    Kind kind;
    std::string_view description;
};

// A sample of every key, for checking specs once.
FormatData sample_of(const std::vector<std::vector<KeyDef>>& groups) {
    FormatData d;
    for (const auto& g : groups) {
        for (const auto& k : g) {
            switch (k.kind) {
                // The values themselves do not matter, only their types. The default branch serves
                // text, the one other kind the tables use.
                case Kind::Int: d.set(k.key, FormatValue::integer(0)); break;
                case Kind::Time: d.set(k.key, FormatValue::time(DateTime())); break;
                default: d.set(k.key, FormatValue::text("")); break;
            }
        }
    }
    return d;
}

// The views refer to the literals in the static tables, so they stay valid after the vector is
// gone.
std::vector<std::string_view> keys_of(const std::vector<std::vector<KeyDef>>& groups) {
    std::vector<std::string_view> keys;
    for (const auto& g : groups)
        for (const auto& k : g) keys.push_back(k.key);
    return keys;
}

std::string help_of(const std::vector<std::vector<KeyDef>>& groups) {
    FormatKeyGroups h;
    // The grouping is carried over, so the blank lines of the help text follow the groups of the
    // table.
    for (const auto& g : groups) {
        h.emplace_back();
        for (const auto& k : g) h.back().push_back({k.key, k.description});
    }
    return render_keys_help(h);
}

// The result follows the order of the list passed in, not that of the format, and holds a key once
// even when the format names it repeatedly. It asks the parsed format, so it can run only after
// the BaseFormatter part has been constructed.
std::vector<std::string_view> named_among(const BaseFormatter& f, const std::vector<std::string_view>& keys) {
    std::vector<std::string_view> used;
    for (auto k : keys)
        if (f.names(k)) used.push_back(k);
    return used;
}

// ---------------------------------------------------------------- archive keys

const std::vector<std::vector<KeyDef>>& archive_key_groups() {
    // Listing a key here makes the constructor accept it, so get_item_data has to set it as well;
    // without that, append_piece raises InvalidFormat at the first archive.
    static const std::vector<std::vector<KeyDef>> groups = {
        {{"archive", Kind::Text, "the name of the archive"},
         {"name", Kind::Text, "the same as archive"},
         {"comment", Kind::Text, "its comment (empty when it has none)"},
         {"id", Kind::Text, "the archive id (64 hex digits)"},
         {"tags", Kind::Text, "its tags, sorted and joined by commas"}},
        {{"start", Kind::Time, "when its creation started"},
         {"time", Kind::Time, "the same as start"},
         {"end", Kind::Time, "when its creation ended"},
         {"command_line", Kind::Text, "the command that created it"}},
        {{"hostname", Kind::Text, "the host it was created on"},
         {"username", Kind::Text, "the user who created it"}},
        {{"size", Kind::Int, "bytes of file data and metadata, before compression and deduplication"},
         {"nfiles", Kind::Int, "the number of files in it"}},
    };
    return groups;
}

// ---------------------------------------------------------------- item keys

const std::vector<std::vector<KeyDef>>& item_key_groups() {
    // archivename and archiveid appear here for the help and the samples, although in text output
    // their values come from static data. All digest keys must also be in hash_keys, or they would
    // never be computed.
    static const std::vector<std::vector<KeyDef>> groups = {
        {{"type", Kind::Text, "the type letter of the mode (- file, d directory, l link, ...)"},
         {"mode", Kind::Text, "the mode as ls shows it"},
         {"uid", Kind::Int, "the numeric owner (null when not stored)"},
         {"gid", Kind::Int, "the numeric group (null when not stored)"},
         {"user", Kind::Text, "the owner's name, else its id"},
         {"group", Kind::Text, "the group's name, else its id"},
         {"path", Kind::Text, "the path in the archive"},
         {"target", Kind::Text, "what a symbolic link points to"},
         {"hlid", Kind::Text, "equal for the hard links of one file"},
         {"inode", Kind::Int, "the stored inode number"},
         {"flags", Kind::Int, "the stored file flags"}},
        {{"size", Kind::Int, "the size of the content"}, {"num_chunks", Kind::Int, "how many chunks the content has"}},
        {{"mtime", Kind::Time, "modification time"},
         {"ctime", Kind::Time, "change time (the modification time when not stored)"},
         {"atime", Kind::Time, "access time (the modification time when not stored)"},
         {"isomtime", Kind::Text, "modification time in ISO 8601, can be padded"},
         {"isoctime", Kind::Text, "change time in ISO 8601, can be padded"},
         {"isoatime", Kind::Text, "access time in ISO 8601, can be padded"}},
        {{"blake2b", Kind::Text, "BLAKE2b-512 of the content"},
         {"blake2s", Kind::Text, "BLAKE2s-256 of the content"},
         {"md5", Kind::Text, "MD5 of the content"},
         {"sha1", Kind::Text, "SHA-1 of the content"},
         {"sha224", Kind::Text, "SHA-224 of the content"},
         {"sha256", Kind::Text, "SHA-256 of the content"},
         {"sha384", Kind::Text, "SHA-384 of the content"},
         {"sha3_224", Kind::Text, "SHA3-224 of the content"},
         {"sha3_256", Kind::Text, "SHA3-256 of the content"},
         {"sha3_384", Kind::Text, "SHA3-384 of the content"},
         {"sha3_512", Kind::Text, "SHA3-512 of the content"},
         {"sha512", Kind::Text, "SHA-512 of the content"},
         {"xxh64", Kind::Text, "XXH64 of the content (a checksum, not a cryptographic hash)"}},
        {{"archiveid", Kind::Text, "the archive id (64 hex digits)"},
         {"archivename", Kind::Text, "the name of the archive"},
         {"extra", Kind::Text, "\" -> \" and the target for symbolic links, else empty"}},
    };
    return groups;
}

// ---------------------------------------------------------------- diff keys

const std::vector<std::vector<KeyDef>>& diff_key_groups() {
    // All kinds are text, times included, because a change is rendered as a finished string before
    // it is formatted. Specs can therefore pad or cut these values but not apply a time format.
    static const std::vector<std::vector<KeyDef>> groups = {
        {{"path", Kind::Text, "the path in the archives"},
         {"change", Kind::Text, "every change shown, joined by blanks"}},
        {{"content", Kind::Text, "the content change: bytes added and removed, or added or removed with its size"},
         {"mode", Kind::Text, "the mode change: [old -> new]"},
         {"type", Kind::Text, "the file type change: [old -> new]"},
         {"owner", Kind::Text, "user and group both changed: [user:group -> user:group]"},
         {"group", Kind::Text, "the group change: [old -> new]"},
         {"user", Kind::Text, "the user change: [old -> new]"}},
        {{"link", Kind::Text, "a symbolic link added, removed or changed"},
         {"directory", Kind::Text, "a directory added or removed"},
         {"blkdev", Kind::Text, "a block device added, removed or changed"},
         {"chrdev", Kind::Text, "a character device added, removed or changed"},
         {"fifo", Kind::Text, "a FIFO added or removed"}},
        {{"mtime", Kind::Text, "the modification time change: [mtime: old -> new]"},
         {"ctime", Kind::Text, "the change time change: [ctime: old -> new]"},
         {"isomtime", Kind::Text, "the same as mtime with the times in ISO 8601"},
         {"isoctime", Kind::Text, "the same as ctime with the times in ISO 8601"}},
    };
    return groups;
}

// OpenSSL's name of each digest key (xxh64 is not OpenSSL's).
constexpr std::pair<std::string_view, const char*> EVP_DIGESTS[] = {
    {"blake2b", "BLAKE2b512"}, {"blake2s", "BLAKE2s256"}, {"md5", "MD5"},           {"sha1", "SHA1"},
    {"sha224", "SHA224"},      {"sha256", "SHA256"},      {"sha384", "SHA384"},     {"sha3_224", "SHA3-224"},
    {"sha3_256", "SHA3-256"},  {"sha3_384", "SHA3-384"},  {"sha3_512", "SHA3-512"}, {"sha512", "SHA512"},
};

}  // namespace

// ---------------------------------------------------------------- ArchiveFormatter

const std::vector<std::string_view>& ArchiveFormatter::call_keys() {
    // The keys whose values come from the archive itself and not from its list entry. A format
    // that names none of them is listed without loading a single archive.
    static const std::vector<std::string_view> keys = {"comment",  "tags",     "end",  "command_line",
                                                       "hostname", "username", "size", "nfiles"};
    return keys;
}

std::string ArchiveFormatter::keys_help() { return help_of(archive_key_groups()); }

ArchiveFormatter::ArchiveFormatter(std::string format, Loader load)
    : BaseFormatter(std::move(format), {}, keys_of(archive_key_groups())), load_(std::move(load)) {
    // Needs the parsed format, so it follows the base class. The check below works on sample
    // values alone and never calls load_.
    used_call_keys_ = named_among(*this, call_keys());
    check_specs(sample_of(archive_key_groups()));
}

ArchiveFormatter::~ArchiveFormatter() = default;

Archive* ArchiveFormatter::archive_of(const ArchiveInfo& info) {
    // A cache of one entry: repeated calls for the same id reuse the archive. The missing flag
    // makes a failed look-up count as an answer too, so it is not tried again. The returned
    // pointer lasts until a call with another id.
    if (archive_id_ == info.id) return archive_missing_ ? nullptr : archive_.get();
    archive_.reset();
    // Cleared before loading, because load_ may throw: with the old id still in place, the next
    // call for it would return null as though that archive had been loaded.
    archive_id_.clear();
    // A listed entry without its metadata object is listed with empty values
    // rather than ending the listing.
    archive_ = load_(info);
    archive_missing_ = !archive_;
    archive_id_ = info.id;
    return archive_.get();
}

FormatData ArchiveFormatter::get_item_data(const ArchiveInfo& info, bool) {
    FormatData d;
    // These five values come with the list entry and cost nothing, so they are set whether or not
    // the format names them; JSON output thus always has them.
    d.set("name", FormatValue::text(info.name));
    d.set("archive", FormatValue::text(info.name));
    d.set("id", FormatValue::text(bin_to_hex(info.id)));
    d.set("time", FormatValue::time(info.ts));
    d.set("start", FormatValue::time(info.ts));
    // Returning here is what spares the load; beyond this point the archive is fetched.
    if (used_call_keys_.empty()) return d;
    Archive* a = archive_of(info);
    const ArchiveItem* m = a ? &a->metadata() : nullptr;
    for (auto key : used_call_keys_) {
        if (key == "comment") {
            d.set(key, FormatValue::text(a ? a->comment() : std::string()));
        } else if (key == "tags") {
            std::string joined;
            if (a) {
                for (const auto& t : a->tags()) {
                    // The comma goes before each tag but the first, so the tags a and b give "a,b"
                    // and an archive without tags gives empty text. The order is the one that
                    // tags() delivers.
                    if (!joined.empty()) joined.push_back(',');
                    joined += t;
                }
            }
            d.set(key, FormatValue::text(std::move(joined)));
        } else if (key == "end") {
            // A time has no empty form, so a missing archive shows its start time as its end.
            d.set(key, FormatValue::time(a ? a->ts_end() : info.ts));
        } else if (key == "command_line") {
            std::string cl;
            // The command stored as one line is preferred; the argument list is joined into a line
            // only when there is none.
            if (m && m->command_line)
                cl = *m->command_line;
            else if (m && m->cmdline)
                cl = join_cmd(*m->cmdline);
            d.set(key, FormatValue::text(std::move(cl)));
        } else if (key == "hostname") {
            d.set(key, FormatValue::text(m ? m->hostname.value_or("") : ""));
        } else if (key == "username") {
            d.set(key, FormatValue::text(m ? m->username.value_or("") : ""));
        } else if (key == "size") {
            // A missing archive and a size that was not stored both show as 0, which keeps the
            // value a number for specs and JSON.
            d.set(key, FormatValue::integer(m ? m->size.value_or(0) : 0));
        } else if (key == "nfiles") {
            d.set(key, FormatValue::integer(m ? m->nfiles.value_or(0) : 0));
        }
    }
    return d;
}

std::string ArchiveFormatter::format_item(const ArchiveInfo& info, bool jsonline, bool sort) {
    FormatData d = get_item_data(info, jsonline);
    return jsonline ? format_json(d, sort) : format_text(d);
}

// ---------------------------------------------------------------- ItemFormatter

struct ItemFormatter::Digests {
    // One digest in use. ctx belongs to Digests, whose destructor frees it; md points to a
    // description owned by OpenSSL and is not freed.
    struct Evp {
        std::string_view key;
        const EVP_MD* md = nullptr;
        EVP_MD_CTX* ctx = nullptr;
    };
    std::vector<Evp> evp;
    XXH64_state_t* xxh = nullptr;

    Digests() = default;
    // A copy would free the same contexts a second time.
    Digests(const Digests&) = delete;
    Digests& operator=(const Digests&) = delete;
    ~Digests() {
        for (auto& e : evp) EVP_MD_CTX_free(e.ctx);
        if (xxh) XXH64_freeState(xxh);
    }
};

const std::vector<std::string_view>& ItemFormatter::hash_keys() {
    // Has to agree with EVP_DIGESTS plus xxh64: a digest missing from that table would be accepted
    // but never given a value.
    static const std::vector<std::string_view> keys = {"blake2b",  "blake2s",  "md5",      "sha1",     "sha224",
                                                       "sha256",   "sha384",   "sha3_224", "sha3_256", "sha3_384",
                                                       "sha3_512", "sha512",   "xxh64"};
    return keys;
}

const std::vector<std::string_view>& ItemFormatter::call_keys() {
    // get_item_data tests the first eight by name and takes anything else in this list for a
    // digest, so a new key that is no digest needs a branch of its own there.
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> k = {"size",     "num_chunks", "mtime",   "ctime",
                                           "atime",    "isomtime",   "isoctime", "isoatime"};
        for (auto h : hash_keys()) k.push_back(h);
        return k;
    }();
    return keys;
}

std::string ItemFormatter::keys_help() { return help_of(item_key_groups()); }

// Takes the name, the id and the content reader from the archive. The constructor it calls also
// works without an archive, and an empty reader is enough until a digest has to read content.
ItemFormatter::ItemFormatter(Archive& archive, std::string format)
    : ItemFormatter(archive.name(), archive.fpr(), std::move(format), archive.pipeline().content_fetcher()) {}

// The base class is initialised before the members, so it still sees the archive name that
// archive_name_ then takes over. The static copy is escaped because static values skip to_fmtarg;
// the member keeps the raw name for JSON.
ItemFormatter::ItemFormatter(std::string archive_name, std::string archive_id_hex, std::string format,
                             ChunkFetcher fetch)
    : BaseFormatter(std::move(format),
                    {{"archivename", FmtArg(escape_control_chars(archive_name))}, {"archiveid", FmtArg(archive_id_hex)}},
                    keys_of(item_key_groups())),
      archive_name_(std::move(archive_name)),
      archive_id_hex_(std::move(archive_id_hex)),
      fetch_(std::move(fetch)),
      digests_(std::make_unique<Digests>()) {
    used_call_keys_ = named_among(*this, call_keys());
    // Answers once per format what would otherwise be a look-up by name for each item and key.
    for (size_t k = 0; k < BASE_KEYS; ++k) text_needs_[k] = names(base_keys()[k]);
    // Either flag makes get_item_data convert the stored nanoseconds; a format without times skips
    // that work for all items.
    for (auto k : used_call_keys_) {
        if (k == "mtime" || k == "ctime" || k == "atime") needs_times_ = true;
        if (k == "isomtime" || k == "isoctime" || k == "isoatime") needs_iso_times_ = true;
    }
    for (const auto& [key, name] : EVP_DIGESTS) {
        if (!names(key)) continue;
        const EVP_MD* md = EVP_get_digestbyname(name);
        EVP_MD_CTX* ctx = md ? EVP_MD_CTX_new() : nullptr;
        // A null context means either that OpenSSL does not offer the digest or that it could not
        // allocate one. Contexts made in earlier rounds already belong to digests_, so throwing
        // here releases them.
        if (!ctx) throw Error(std::string("The digest ") + name + " is not available.");
        digests_->evp.push_back({key, md, ctx});
    }
    if (names("xxh64")) {
        digests_->xxh = XXH64_createState();
        if (!digests_->xxh) throw std::bad_alloc();
    }
    check_specs(sample_of(item_key_groups()));
}

ItemFormatter::~ItemFormatter() = default;

void ItemFormatter::add_digests(FormatData& data, const Item& item) {
    Digests& dg = *digests_;
    // Without a digest in the format, the content of the item is never read.
    if (dg.evp.empty() && !dg.xxh) return;
    if (!item.chunks) {
        // no content (directories, links, devices)
        for (const auto& e : dg.evp) data.add(e.key, FormatValue::text(""));
        if (dg.xxh) data.add("xxh64", FormatValue::text(""));
        return;
    }
    // The contexts are reused for all items, so each needs a fresh start: the previous item
    // finished them, or left them half fed if reading its content threw.
    for (auto& e : dg.evp)
        if (EVP_DigestInit_ex(e.ctx, e.md, nullptr) != 1) throw Error("Cannot start a content digest.");
    if (dg.xxh) XXH64_reset(dg.xxh, 0);
    // An empty list skips the reader but not the digests, unlike an absent one. An empty file thus
    // shows the digest of no bytes, for md5 d41d8cd98f00b204e9800998ecf8427e, while a directory
    // shows empty text.
    if (!item.chunks->empty()) {
        if (!fetch_) throw ProgrammingError("ItemFormatter: no content reader for digests");
        auto chunks = fetch_(*item.chunks, ROBJ_FILE_STREAM);
        // Each piece feeds all the digests before the next one is fetched, so the content is read
        // once however many are named, and only a piece at a time is held here.
        while (auto piece = chunks->next()) {
            for (auto& e : dg.evp)
                if (EVP_DigestUpdate(e.ctx, piece->data(), piece->size()) != 1)
                    throw Error("Cannot compute a content digest.");
            if (dg.xxh) XXH64_update(dg.xxh, piece->data(), piece->size());
        }
    }
    for (auto& e : dg.evp) {
        unsigned char md[EVP_MAX_MD_SIZE];
        // Set by the call to the digest's real length: SHA-256 uses 32 bytes of the buffer, which
        // become 64 hex digits.
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(e.ctx, md, &len) != 1) throw Error("Cannot compute a content digest.");
        data.add(e.key, FormatValue::text(bin_to_hex(std::string_view(reinterpret_cast<const char*>(md), len))));
    }
    if (dg.xxh) {
        XXH64_canonical_t c;
        // The canonical form puts the highest byte first, so the 16 hex digits are the same on
        // machines of either byte order.
        XXH64_canonicalFromHash(&c, XXH64_digest(dg.xxh));
        data.add("xxh64", FormatValue::text(bin_to_hex(std::string_view(reinterpret_cast<const char*>(c.digest),
                                                                         sizeof c.digest))));
    }
}

const std::array<std::string_view, ItemFormatter::BASE_KEYS>& ItemFormatter::base_keys() {
    // Indexed by BaseKey, so the order here must match that enumeration; a swapped pair would put
    // values under the wrong names.
    static const std::array<std::string_view, BASE_KEYS> keys = {"path", "target", "extra", "hlid",  "type",  "mode",
                                                                 "uid",  "gid",    "user",  "group", "flags", "inode"};
    return keys;
}

FormatData ItemFormatter::get_item_data(const Item& item, bool jsonline) {
    // Room for the base keys, the named call keys and the two archive keys that JSON may add.
    FormatData d(BASE_KEYS + used_call_keys_.size() + 2);
    // JSON gets all base keys except extra, which only serves to print " -> target" after a path;
    // text gets just the keys its format names. The costlier call keys are computed only when
    // named, in both forms.
    auto need = [&](BaseKey k) { return k == EXTRA ? !jsonline && text_needs_[k] : jsonline || text_needs_[k]; };
    const auto& keys = base_keys();
    const int64_t mode = item.mode.value_or(0);
    std::string mode_text;
    // Computed once for both keys that need it.
    if (need(TYPE) || need(MODE)) mode_text = filemode_text(mode);
    if (need(PATH)) d.add(keys[PATH], FormatValue::text(item.path.value_or("")));
    if (need(TARGET)) d.add(keys[TARGET], FormatValue::text(item.target.value_or("")));
    if (need(EXTRA)) {
        std::string extra;
        // Both conditions count: a target stored with an item that is not a symbolic link leaves
        // extra empty.
        if (S_ISLNK(static_cast<mode_t>(mode)) && item.target) extra = " -> " + *item.target;
        d.add(keys[EXTRA], FormatValue::text(std::move(extra)));
    }
    if (need(HLID)) d.add(keys[HLID], FormatValue::text(item.hlid ? bin_to_hex(*item.hlid) : std::string()));
    // Has to come before the next line, which moves mode_text away. From "drwxr-xr-x" it takes
    // "d".
    if (need(TYPE)) d.add(keys[TYPE], FormatValue::text(mode_text.substr(0, 1)));
    if (need(MODE)) d.add(keys[MODE], FormatValue::text(std::move(mode_text)));
    // An id that was not stored becomes null rather than 0, since 0 is a valid id, that of root.
    auto number = [](const std::optional<int64_t>& v) { return v ? FormatValue::integer(*v) : FormatValue::null(); };
    if (need(UID)) d.add(keys[UID], number(item.uid));
    if (need(GID)) d.add(keys[GID], number(item.gid));
    // A stored name wins, an id of 1000 without a name gives "1000", and with neither the text is
    // empty. The value is text in each case, as the key table says.
    auto owner = [](const std::optional<std::string>& name, const std::optional<int64_t>& id) {
        if (name) return FormatValue::text(*name);
        return FormatValue::text(id ? std::to_string(*id) : std::string());
    };
    if (need(USER)) d.add(keys[USER], owner(item.user, item.uid));
    if (need(GROUP)) d.add(keys[GROUP], owner(item.group, item.gid));
    if (need(FLAGS)) d.add(keys[FLAGS], number(item.bsdflags));
    if (need(INODE)) d.add(keys[INODE], number(item.inode));

    if (!used_call_keys_.empty()) {
        DateTime mtime, ctime, atime;
        if (needs_times_ || needs_iso_times_) {
            // A modification time that was not stored counts as 0 and, through the two lines
            // below, also stands in for the other times.
            mtime = DateTime::from_ns(item.mtime.value_or(0));
            // A missing or zero change or access time shows the modification time.
            ctime = item.ctime && *item.ctime ? DateTime::from_ns(*item.ctime) : mtime;
            atime = item.atime && *item.atime ? DateTime::from_ns(*item.atime) : mtime;
        }
        // The first digest key in the loop makes add_digests set all the digests named; the flag
        // keeps the later ones from reading the content again. With md5 and sha256 named, md5
        // triggers the call and sha256 is passed over.
        bool digested = false;
        for (auto key : used_call_keys_) {
            if (key == "size") {
                d.add(key, FormatValue::integer(item.get_size()));
            } else if (key == "num_chunks") {
                d.add(key, FormatValue::integer(item.chunks ? static_cast<int64_t>(item.chunks->size()) : 0));
            } else if (key == "mtime") {
                d.add(key, FormatValue::time(mtime));
            } else if (key == "ctime") {
                d.add(key, FormatValue::time(ctime));
            } else if (key == "atime") {
                d.add(key, FormatValue::time(atime));
            } else if (key == "isomtime") {
                // Stored as text and not as a time, so a spec pads the finished string instead of
                // being taken for a time format.
                d.add(key, FormatValue::text(OutputTimestamp(mtime).isoformat()));
            } else if (key == "isoctime") {
                d.add(key, FormatValue::text(OutputTimestamp(ctime).isoformat()));
            } else if (key == "isoatime") {
                d.add(key, FormatValue::text(OutputTimestamp(atime).isoformat()));
            } else if (!digested) {
                // every digest named, in one pass over the content
                add_digests(d, item);
                digested = true;
            }
        }
    }
    // Text output takes these two from the static data. JSON is written from the FormatData alone,
    // so they are added here, with the name in its raw form.
    if (jsonline) {
        if (names("archivename")) d.add("archivename", FormatValue::text(archive_name_));
        if (names("archiveid")) d.add("archiveid", FormatValue::text(archive_id_hex_));
    }
    return d;
}

void ItemFormatter::append_item(std::string& out, const Item& item, bool jsonline, bool sort) {
    FormatData d = get_item_data(item, jsonline);
    if (jsonline)
        out += format_json(d, sort);
    else
        append_text(out, d);
}

std::string ItemFormatter::format_item(const Item& item, bool jsonline, bool sort) {
    std::string out;
    append_item(out, item, jsonline, sort);
    return out;
}

// ---------------------------------------------------------------- DiffFormatter

namespace {

// The changes `change` joins, in this order.
constexpr std::array<std::string_view, 13> DIFF_CHANGE_ORDER = {
    "content", "mode", "type", "owner", "group", "user", "link", "directory", "blkdev", "chrdev", "fifo", "mtime",
    "ctime"};

std::string rjust(std::string text, size_t width) {
    // The width counts bytes, and text that is already as long is returned whole, never cut.
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

std::string ljust(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// Sizes in decimal units whatever --iec says: the columns are made for them.
std::string content_text(const DiffChange& c) {
    // The widths add up to 27 for each form: "added: " is 7 and 20 follow, "removed: " is 9 and 18
    // follow. A diff_type of "modified" gives 10 with its colon and blank, then 8, a blank and 8.
    // Changing one width breaks the columns.
    if (c.diff_type == "added") return "added: " + rjust(format_file_size(static_cast<double>(c.added.value_or(0))), 20);
    if (c.diff_type == "removed")
        return "removed: " + rjust(format_file_size(static_cast<double>(c.removed.value_or(0))), 18);
    // Both counts are needed for the pair of numbers below, so one missing count is enough to end
    // up here.
    if (!c.added || !c.removed) return c.diff_type + ":  (can't get size)";
    // The removed count is negated, so the second number reads as a loss beside the gain.
    return c.diff_type + ": " + rjust(format_file_size(static_cast<double>(*c.added), 1, true), 8) + " " +
           rjust(format_file_size(static_cast<double>(-*c.removed), 1, true), 8);
}

std::string value_text(const std::optional<DiffChange::Value>& v, bool iso) {
    // An absent side leaves its place empty, so a change from nothing to x reads "[ -> x]". A pair
    // is an owner and prints as "root:wheel"; what is neither a string nor a pair is taken to be a
    // timestamp.
    if (!v) return "";
    if (auto s = std::get_if<std::string>(&*v)) return *s;
    if (auto p = std::get_if<std::pair<std::string, std::string>>(&*v)) return p->first + ":" + p->second;
    const auto& t = std::get<OutputTimestamp>(*v);
    return iso ? t.isoformat() : format_time(t.ts());
}

// The text of one key from its change; `key` may be an iso key.
std::string change_text(std::string_view key, const DiffChange& c) {
    if (key == "content") return content_text(c);
    if (key == "mtime" || key == "ctime" || key == "isomtime" || key == "isoctime") {
        const bool iso = key.substr(0, 3) == "iso";
        // Uses the name of the change and not the key, so isomtime is labelled "mtime" as well.
        return "[" + c.name + ": " + value_text(c.item1, iso) + " -> " + value_text(c.item2, iso) + "]";
    }
    if (ItemDiff::is_metadata_change(key))
        return "[" + value_text(c.item1, false) + " -> " + value_text(c.item2, false) + "]";
    // Padded to the 27 columns of content_text, so that entries with and without content changes
    // line up.
    return ljust(c.diff_type, 27);  // link, directory, blkdev, chrdev, fifo
}

// Returns the first match as a pointer into the caller's vector, or null when the item has no such
// change.
const DiffChange* find_change(const std::vector<DiffChange>& changes, std::string_view name) {
    for (const auto& c : changes)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace

const std::vector<std::string_view>& DiffFormatter::call_keys() {
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> k(DIFF_CHANGE_ORDER.begin(), DIFF_CHANGE_ORDER.end());
        k.push_back("isomtime");
        k.push_back("isoctime");
        return k;
    }();
    return keys;
}

std::string DiffFormatter::keys_help() { return help_of(diff_key_groups()); }

// An empty format stands for CONTENT_ONLY_FORMAT whether or not content_only is set.
DiffFormatter::DiffFormatter(std::string format, bool content_only)
    : BaseFormatter(format.empty() ? std::string(CONTENT_ONLY_FORMAT) : std::move(format), {},
                    keys_of(diff_key_groups())),
      content_only_(content_only) {
    for (auto k : named_among(*this, call_keys())) {
        // Changes are known by their plain names, so an iso key is judged by the one it renders:
        // isomtime counts as mtime. Keys dropped by content_only remain valid in the format, and
        // get_item_data gives them empty text.
        std::string_view base = k == "isomtime" ? "mtime" : k == "isoctime" ? "ctime" : k;
        if (content_only_ && ItemDiff::is_metadata_change(base)) continue;
        used_call_keys_.push_back(k);
    }
    check_specs(sample_of(diff_key_groups()));
}

DiffFormatter::~DiffFormatter() = default;

FormatData DiffFormatter::get_item_data(ItemDiff& diff) {
    const auto& changes = diff.changes();
    FormatData d(used_call_keys_.size() + 2);
    for (auto key : used_call_keys_) {
        // The plain name finds the change, while the key itself goes to change_text, where it
        // selects ISO 8601 or the usual time form.
        std::string_view base = key == "isomtime" ? "mtime" : key == "isoctime" ? "ctime" : key;
        const DiffChange* c = find_change(changes, base);
        d.add(key, FormatValue::text(c ? change_text(key, *c) : std::string()));
    }
    // Keys not computed (not named, or metadata under content_only) are
    // empty, so that a format naming them still formats.
    for (auto key : call_keys())
        if (names(key) && !d.contains(key)) d.add(key, FormatValue::text(""));
    std::string all;
    // Joins the changes in the fixed order, whatever order the diff or the format has, with one
    // blank between them. The iso keys are not in that order, so no time appears twice.
    for (auto name : DIFF_CHANGE_ORDER) {
        if (content_only_ && ItemDiff::is_metadata_change(name)) continue;
        const DiffChange* c = find_change(changes, name);
        if (!c) continue;
        std::string text = change_text(name, *c);
        if (text.empty()) continue;
        if (!all.empty()) all.push_back(' ');
        all += text;
    }
    d.add("change", FormatValue::text(std::move(all)));
    d.add("path", FormatValue::text(diff.path()));
    return d;
}

std::string DiffFormatter::json_line(ItemDiff& diff) {
    Json list = Json::array();
    // Neither the format nor content_only_ plays a part here: the line carries all that
    // diff.changes() holds, each as its own object.
    for (const auto& c : diff.changes()) list.push_back(c.to_dict());
    Json obj = Json::object();
    obj.set("changes", std::move(list));
    obj.update(text_to_json("path", diff.path()));
    Json::DumpOptions o;
    // Sorted keys put "changes" before "path" and make the order of members independent of how the
    // objects were built.
    o.sort_keys = true;
    return obj.dump(o) + "\n";
}

std::string DiffFormatter::format_item(ItemDiff& diff, bool jsonline) {
    if (jsonline) return json_line(diff);
    return format_text(get_item_data(diff));
}

}  // namespace vesk
