// JSON output of command results: text and bytes as JSON values, the dump
// and print of a result, the repository and envelope that most commands'
// output shares, and stored metadata made printable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/helpers/json.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/time.h"

namespace vesk {

// For JSON output: {key: text} when the text is valid UTF-8, else
// {key: remove_surrogates(text), key + "_b64": Base64 of the exact bytes}.
Json text_to_json(std::string_view key, std::string_view text);
// {key + "_b64": Base64 of the bytes}.
Json binary_to_json(std::string_view key, std::string_view bytes);

// JSON text of a command result: keys of every map sorted, four blanks of
// indentation per level, non-ASCII escaped as \uXXXX.
std::string json_dump(const Json& obj);
// json_dump and a newline on standard output (stdout_wrapper).
void json_print(const Json& obj);

// A repository in JSON: {"id": hex id, "location": canonical location}.
Json repository_json(std::string_view id_hex, std::string_view location_canonical);

// What basic_json_data needs from the manifest and its key.
struct ManifestJson {
    std::string repository_id_hex;
    std::string location;  // canonical text (Location::canonical_path)
    DateTime last_modified;
    std::string mode;                    // the key's mode name
    std::optional<std::string> keyfile;  // path of the key file, when it is stored in one
};
// The envelope of most commands' JSON output: `extra` extended with
// "repository" (id, location, last_modified), "encryption" (mode and, for key
// files, keyfile) and, when a cache is given, "cache" {"path": its directory}.
Json basic_json_data(const ManifestJson& manifest, const std::optional<std::string>& cache_path = std::nullopt,
                     Json extra = Json::object());

// Unpacked stored metadata made printable as JSON (the debug commands): maps
// keep their order and their keys become text; byte strings become their
// UTF-8 text, or, when they start with the byte 0x7F or are not valid UTF-8,
// U+007F followed by their hex text; timestamps become integer nanoseconds;
// arrays become lists, recursively.
Json prepare_dump_dict(const msgpack::Value& value);

}  // namespace vesk
