// Repository locations and placeholders.
//
// A location text (--repo, --other-repo, VESK_REPO, VESK_OTHER_REPO) is
// expanded for placeholders once and parsed into protocol, user, host, port
// and path. Five forms are understood, tried in this order:
//
//   ssh://[user@]host[:port]/path    sftp://[user@]host[:port]/path
//       host: a name, an IPv4 address or an IPv6 address in brackets;
//       /path is relative to the server's start directory, //path absolute
//   rclone:remote:path
//   file:///abs/path                 socket:///abs/path
//   s3:[profile@ | key-id:secret@][scheme://host[:port]]/bucket/path
//   b2:... (the same)
//   any other text not beginning with "//": a local path
//
// Secrets in a location (the access key secret of an s3/b2 location) never
// appear in a text meant for people: use redacted() / redact_location() for
// every message, log line and report that shows a location text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"

namespace vesk {

// ---------------------------------------------------------------- placeholders

// A placeholder's value failed to format with the spec given for it.
// PlaceholderError(format, map text, failure kind, failure text).
VESK_ERROR_CLASS(PlaceholderError, Error, "Formatting Error: \"{}\".format({}): {}({})", 5, false);
// A placeholder that does not exist, or one written with a conversion ("!r").
// InvalidPlaceholder(name, format).
VESK_ERROR_CLASS(InvalidPlaceholder, PlaceholderError, "Invalid placeholder \"{}\" in string: {}", 6, false);

// A time as a placeholder value: without a spec it prints as
// "%Y-%m-%dT%H:%M:%S", with one the spec is a strftime format.
class DatetimeWrapper {
public:
    explicit DatetimeWrapper(DateTime dt) : dt_(dt) {}
    const DateTime& dt() const { return dt_; }
    std::string format(std::string_view spec) const;
    FmtArg to_fmtarg() const;

private:
    DateTime dt_;
};

// Placeholder values by key, in order (the order shows in PlaceholderError).
using PlaceholderMap = std::vector<std::pair<std::string, FmtArg>>;

// Expands every "{key}" / "{key:spec}" of `format` from `data` in one pass
// ("{{" and "}}" are literal braces; the result is not scanned again).
// A field whose whole name is not a key, or that has a conversion:
// InvalidPlaceholder. An unbalanced brace, or a value that does not suit its
// spec: PlaceholderError.
std::string format_line(std::string_view format, const PlaceholderMap& data);

// The placeholder values as they are now: pid, fqdn, reverse-fqdn, hostname,
// now, utcnow, unixtime, user, uuid4, veskversion, veskmajor, veskminor,
// veskpatch.
PlaceholderMap placeholder_data();

// The process-wide expander: call it with a text (and per-call overrides,
// which win over the lasting ones) to expand its placeholders.
class PlaceholderReplacer {
public:
    std::string operator()(std::string_view text, const PlaceholderMap& overrides = {}) const;
    // A lasting override of one key (the command frame overrides "now" and
    // "utcnow" from --timestamp).
    void override(std::string key, FmtArg value);
    // Drops every lasting override.
    void reset();
    // The map an expansion would use now.
    PlaceholderMap data(const PlaceholderMap& overrides = {}) const;

private:
    PlaceholderMap overrides_;
};
extern PlaceholderReplacer replace_placeholders;

// The overrides of "now" (the time as given) and "utcnow" (the same in UTC)
// for a --timestamp value.
PlaceholderMap timestamp_overrides(const DateTime& ts);
// Sets them as lasting overrides of replace_placeholders.
void override_timestamp(const DateTime& ts);

// ---------------------------------------------------------------- locations

class Location {
public:
    // Not valid: no location given.
    Location() = default;
    // Parses at once. An empty text takes the value of VESK_REPO (or
    // VESK_OTHER_REPO with `other`); when that is unset or empty too, the
    // location stays not valid and nothing is raised. A text that matches no
    // form: ValueError "Invalid location format: "...""; a placeholder
    // failure: InvalidPlaceholder / PlaceholderError.
    explicit Location(std::string_view text, const PlaceholderMap& overrides = {}, bool other = false);

    // Sets raw, expands placeholders into processed and parses it.
    void parse(std::string_view text, const PlaceholderMap& overrides = {});

    // "ssh", "sftp", "file", "socket", "rclone", "s3" or "b2"; absent when not valid.
    std::optional<std::string> proto;
    // ssh/sftp user, or s3/b2 profile or access key id.
    std::optional<std::string> user;
    // True when an s3/b2 location carries an access key secret (not kept here).
    bool has_pass = false;
    // The host as written (an IPv6 address keeps its brackets).
    std::optional<std::string> raw_host;
    // 1..65535, absent when not given (or given as 0).
    std::optional<int> port;
    std::string path;
    std::string raw;        // as given, before placeholder expansion
    std::string processed;  // after expansion (the s3/b2 back end reads it)
    bool valid = false;
    std::string repo_env_var = "VESK_REPO";

    // raw_host without the brackets of an IPv6 address.
    std::optional<std::string> host() const;

    // The canonical text: the path for file and socket, "rclone:" and the path,
    // else proto://[user@][host][port]/path with the port's digits directly
    // after the host (ssh://u@myhost2222/repo). Security records compare it.
    std::string canonical_path() const;

    // The key file name for this location: the path (trailing "/" removed) and,
    // except for file, socket and rclone, the host before it with "__", every
    // character but ASCII letters, digits and "_" replaced by "_", at most 120
    // characters.
    std::string key_file_basename() const;
    // That name inside the key files directory (get_keys_dir(), created when
    // missing), or inside `keys_dir`.
    std::string to_key_filename() const;
    std::string to_key_filename(std::string_view keys_dir) const;

    // The location parsed again from raw with "now" and "utcnow" standing at `ts`.
    Location with_timestamp(const DateTime& ts) const;

    // The processed text with any secret shown as "REDACTED": the form to show
    // a location text in messages, logs and reports.
    std::string redacted() const;

    // The text form: proto='ssh', user='u', pass=None, host='h', port=22,
    // path='repo' (pass is 'REDACTED' when a secret was given).
    std::string str() const;
    // "Location(" + str() + ")".
    std::string repr() const;
    FmtArg to_fmtarg() const;

private:
    bool parse_ssh_sftp(std::string_view text);
    bool parse_rclone(std::string_view text);
    bool parse_file_socket(std::string_view text);
    bool parse_s3(std::string_view text);
    bool parse_local(std::string_view text);
    void clear_fields();
    // Where the secret sits in `processed`, when there is one.
    size_t secret_pos_ = 0, secret_len_ = 0;
};

// A location text with its secrets replaced by "REDACTED", for texts that may
// not parse (error messages, command lines): the secret of an s3/b2 location
// and the password of a scheme://user:password@host form.
std::string redact_location(std::string_view text);

// The argument type of --repo / --other-repo: parses the text (as the other
// repository with `other`); a failure becomes ArgumentTypeError with the same
// message; with `proto` "file", a location of another protocol fails with
// "\"text\": Repository must be local", with another `proto` one that differs
// fails with "\"text\": Repository must be remote".
std::function<Location(const std::string&)> location_validator(std::optional<std::string> proto = std::nullopt,
                                                               bool other = false);

}  // namespace vesk
