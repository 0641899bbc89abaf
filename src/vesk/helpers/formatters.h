// Formatters of listing lines: they turn one archive (repo-list, prune), one
// item (list) or one difference (diff) into a text line through a format the
// user gives, or into one JSON object.
//
// A format is text with fields "{key}" or "{key:spec}" ("{{" and "}}" are
// literal braces). The spec is the usual one (fill, alignment, sign, width,
// precision, type); for timestamps it is a strftime pattern instead, so they
// cannot be padded (the iso keys are text and can). Line ends come only from
// the format ({NL}). A format is user input: it is parsed and checked once,
// when the formatter is built, and a malformed format, an unknown key or a
// spec that does not suit its key is InvalidFormat (exit 2) before any line
// is written.
//
// Text lines never carry control characters that came from an archive (a
// path with an escape sequence must not reach a terminal raw): control
// characters of archived text are shown as backslash escapes ("\n", "\x1b")
// and bytes that are not UTF-8 as "?". JSON objects carry the exact text:
// "?" for undecodable bytes plus a "<key>_b64" member with the bytes.
#pragma once

#include <functional>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/helpers/chunkstream.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"

namespace vesk {

class Archive;
class Item;
class ItemDiff;
class Manifest;
struct ArchiveInfo;

// escape_control_chars (vesk/helpers/text.h) makes archived text fit for a text line.

// One value of a formatted object.
class FormatValue {
public:
    enum class Kind { Null, Int, Text, Time };

    FormatValue() = default;  // null
    static FormatValue null() { return {}; }
    static FormatValue integer(int64_t v);
    // Raw bytes (paths and names keep the bytes they were archived with).
    static FormatValue text(std::string v);
    static FormatValue time(DateTime v);

    Kind kind() const { return kind_; }
    int64_t as_int() const { return i_; }
    const std::string& as_text() const { return s_; }
    const DateTime& as_time() const { return t_; }

    // The value in a text line: text escaped (escape_control_chars), a time
    // as OutputTimestamp (a spec is its strftime pattern), null as "None".
    FmtArg to_fmtarg() const;
    // Sets the member `key` of a JSON object: text in its JSON-safe form
    // (text_to_json), a time as ISO 8601 in local time, null as null.
    void add_to_json(Json& obj, std::string_view key) const;

private:
    Kind kind_ = Kind::Null;
    int64_t i_ = 0;
    std::string s_;
    DateTime t_;
};

// The values of one formatted object, in the order they were set.
class FormatData {
public:
    FormatData() = default;
    explicit FormatData(size_t expected) { items_.reserve(expected); }
    // Sets a value (replacing one of the same key, which keeps its place).
    void set(std::string_view key, FormatValue value);
    // Appends a value of a key that is not set yet.
    void add(std::string_view key, FormatValue value) { items_.emplace_back(std::string(key), std::move(value)); }
    const FormatValue* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    const std::vector<std::pair<std::string, FormatValue>>& items() const { return items_; }
    size_t size() const { return items_.size(); }
    // One JSON object of every value (add_to_json), in this order.
    Json to_json() const;

private:
    std::vector<std::pair<std::string, FormatValue>> items_;
};

// A key of a formatter with its description for the help.
struct FormatKeyHelp {
    std::string_view key;
    std::string_view description;
};
using FormatKeyGroups = std::vector<std::vector<FormatKeyHelp>>;

// The help text of key groups: one line per key, "- " and the key, then
// ": " and its description when it has one; a blank line after each group.
std::string render_keys_help(const FormatKeyGroups& groups);

// The format a command uses: the given --format; else the short form when
// --short is set; else the environment variable when it is set and not
// empty; else the default.
std::string select_format(const std::optional<std::string>& given, bool short_form, std::string_view short_format,
                          std::string_view env_var, std::string_view default_format);

// The common part of all formatters: the parsed format, the static data
// (the fixed keys and values that are the same for every line), text lines
// and JSON lines.
class BaseFormatter {
public:
    // The fixed keys, available in every format: NEWLINE and NL ("\n"), LF,
    // CR, TAB, SPACE, NUL.
    static const FmtKwargs& fixed_keys();
    static std::string keys_help();

    virtual ~BaseFormatter();
    BaseFormatter(const BaseFormatter&) = delete;
    BaseFormatter& operator=(const BaseFormatter&) = delete;

    // The format as given.
    const std::string& format() const { return format_; }
    // The static data: the fixed keys and those of the formatter; their
    // values are used as they are (archived text among them is escaped by
    // the formatter that adds it).
    const FmtKwargs& static_data() const { return static_data_; }
    // Every key that the format names (fields nested in specs included).
    const std::set<std::string, std::less<>>& format_keys() const { return format_keys_; }
    bool names(std::string_view key) const { return format_keys_.count(key) != 0; }

    // The text line of one object's data (appended to `out`). A value whose
    // spec does not suit it (such as "{uid:d}" for an item without uid) is
    // InvalidFormat.
    void append_text(std::string& out, const FormatData& data) const;
    std::string format_text(const FormatData& data) const;
    // One JSON object of the data and "\n": separators ", " and ": ",
    // non-ASCII escaped, keys sorted with `sort`.
    static std::string format_json(const FormatData& data, bool sort);

protected:
    // Parses the format and checks it: every key it names must be among
    // the static data or `keys` (InvalidFormat naming the first one that is
    // not). Subclasses then call check_specs with a sample of their values.
    BaseFormatter(std::string format, FmtKwargs static_data, const std::vector<std::string_view>& keys);
    // Formats a sample once, so that a spec that can never suit its key
    // fails now rather than in the middle of a listing.
    void check_specs(const FormatData& sample) const;

private:
    struct Piece;
    void append_piece(std::string& out, const Piece& p, const FormatData& data) const;

    std::string format_;
    FmtKwargs static_data_;
    std::set<std::string, std::less<>> format_keys_;
    std::vector<Piece> pieces_;
};

// One line per archive (repo-list, prune). The archive's metadata is loaded
// only when the format names a key that needs it, once per archive.
class ArchiveFormatter : public BaseFormatter {
public:
    // Keys that need the archive loaded.
    static const std::vector<std::string_view>& call_keys();
    static std::string keys_help();

    // Loads the archive of a listing entry; nullptr when its metadata object
    // cannot be found.
    using Loader = std::function<std::unique_ptr<Archive>(const ArchiveInfo& info)>;

    // `load` is called only for the computed keys, once per archive.
    ArchiveFormatter(std::string format, Loader load);
    ~ArchiveFormatter() override;

    // name, archive, id, time and start always; the computed keys that the
    // format names. An archive whose metadata cannot be found gives empty
    // computed values (its listing goes on).
    FormatData get_item_data(const ArchiveInfo& info, bool jsonline = false);
    // The text line, or with jsonline one JSON object and "\n".
    std::string format_item(const ArchiveInfo& info, bool jsonline = false, bool sort = false);

    // The computed keys that the format names.
    const std::vector<std::string_view>& used_call_keys() const { return used_call_keys_; }

private:
    Archive* archive_of(const ArchiveInfo& info);

    Loader load_;
    std::vector<std::string_view> used_call_keys_;
    std::unique_ptr<Archive> archive_;
    std::string archive_id_;  // id of archive_ (32 bytes); empty: none loaded
    bool archive_missing_ = false;
};

// One line per item of one archive (list). The static data holds
// "archivename" and "archiveid". Computed keys (sizes, times, digests) are
// worked out only when the format names them; digests read the item's
// content once for all the algorithms named.
class ItemFormatter : public BaseFormatter {
public:
    // Keys computed only when the format names them.
    static const std::vector<std::string_view>& call_keys();
    // The digest keys: blake2b, blake2s, md5, sha1, sha224, sha256, sha384,
    // sha3_224, sha3_256, sha3_384, sha3_512, sha512, xxh64.
    static const std::vector<std::string_view>& hash_keys();
    static std::string keys_help();

    // Items of `archive`; content is read through its download pipeline.
    ItemFormatter(Archive& archive, std::string format);
    // Items of an archive given by name and hex id, content read through
    // `fetch` (file content objects).
    ItemFormatter(std::string archive_name, std::string archive_id_hex, std::string format, ChunkFetcher fetch);
    ~ItemFormatter() override;

    // The data of one item. JSON lines: path, target, hlid, type, mode, uid,
    // gid, user, group, flags, inode, the computed keys the format names,
    // and archivename and archiveid when named. Text lines: only what the
    // format names (extra among them), since nothing else is shown.
    FormatData get_item_data(const Item& item, bool jsonline = false);
    // The text line, or with jsonline one JSON object and "\n", appended.
    void append_item(std::string& out, const Item& item, bool jsonline = false, bool sort = false);
    std::string format_item(const Item& item, bool jsonline = false, bool sort = false);

private:
    struct Digests;
    void add_digests(FormatData& data, const Item& item);

    // The keys that are always there, in the order they are added.
    enum BaseKey { PATH, TARGET, EXTRA, HLID, TYPE, MODE, UID, GID, USER, GROUP, FLAGS, INODE, BASE_KEYS };
    static const std::array<std::string_view, BASE_KEYS>& base_keys();

    std::string archive_name_, archive_id_hex_;
    ChunkFetcher fetch_;
    std::vector<std::string_view> used_call_keys_;
    std::unique_ptr<Digests> digests_;
    bool needs_times_ = false, needs_iso_times_ = false;
    // Which base keys a text line names (a JSON line has them all).
    std::array<bool, BASE_KEYS> text_needs_{};
};

// One line per difference between two archives (diff). Every key but path
// and change is computed only when the format names it; a key whose change
// is not among the difference's changes is empty text.
class DiffFormatter : public BaseFormatter {
public:
    // The format of --content-only, and of an empty format.
    static constexpr std::string_view CONTENT_ONLY_FORMAT =
        "{content}{link}{directory}{blkdev}{chrdev}{fifo} {path}{NL}";

    // The computed keys: content, mode, type, owner, group, user, link,
    // directory, blkdev, chrdev, fifo, mtime, ctime, isomtime, isoctime.
    static const std::vector<std::string_view>& call_keys();
    static std::string keys_help();

    // An empty format is CONTENT_ONLY_FORMAT. content_only leaves the
    // metadata changes (mode, type, owner, group, user, times) out of every
    // key, change among them.
    explicit DiffFormatter(std::string format, bool content_only = false);
    ~DiffFormatter() override;

    // path, change and the computed keys the format names, from the
    // difference's changes as they are (callers drop those they do not show
    // with ItemDiff::set_changes first).
    FormatData get_item_data(ItemDiff& diff);
    // The text line; with jsonline instead one JSON object and "\n":
    // {"changes": [the changes' JSON forms], "path": ...}, keys sorted at
    // every level, separators ", " and ": ", non-ASCII escaped.
    std::string format_item(ItemDiff& diff, bool jsonline = false);
    static std::string json_line(ItemDiff& diff);

    bool content_only() const { return content_only_; }
    const std::vector<std::string_view>& used_call_keys() const { return used_call_keys_; }

private:
    bool content_only_;
    std::vector<std::string_view> used_call_keys_;
};

}  // namespace vesk
