#include "vesk/helpers/jsonout.h"

#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {

Json text_to_json(std::string_view key, std::string_view text) {
    Json j = Json::object();
    if (is_valid_utf8(text)) {
        j.set(std::string(key), Json(text));
    } else {
        j.set(std::string(key), Json(remove_surrogates(text)));
        j.set(std::string(key) + "_b64", Json(base64_encode(text)));
    }
    return j;
}

Json binary_to_json(std::string_view key, std::string_view bytes) {
    Json j = Json::object();
    j.set(std::string(key) + "_b64", Json(base64_encode(bytes)));
    return j;
}

std::string json_dump(const Json& obj) {
    Json::DumpOptions o;
    o.indent = 4;
    o.sort_keys = true;
    o.ensure_ascii = true;
    return obj.dump(o);
}

void json_print(const Json& obj) {
    // through the program's standard-output writer, so that the order with
    // other output holds and a reader that went away ends it quietly
    std::string text = json_dump(obj);
    text.push_back('\n');
    stdout_wrapper().write(text);
    stdout_wrapper().flush();
}

Json repository_json(std::string_view id_hex, std::string_view location_canonical) {
    return Json::obj({{"id", Json(id_hex)}, {"location", Json(location_canonical)}});
}

Json basic_json_data(const ManifestJson& manifest, const std::optional<std::string>& cache_path, Json extra) {
    Json data = extra.is_object() ? std::move(extra) : Json::object();
    Json repo = repository_json(manifest.repository_id_hex, manifest.location);
    repo.set("last_modified", Json(OutputTimestamp(manifest.last_modified)));
    data.set("repository", std::move(repo));
    Json enc = Json::obj({{"mode", Json(manifest.mode)}});
    if (manifest.keyfile) enc.set("keyfile", Json(*manifest.keyfile));
    data.set("encryption", std::move(enc));
    if (cache_path) data.set("cache", Json::obj({{"path", Json(*cache_path)}}));
    return data;
}

namespace {

std::string dump_bytes(std::string_view b) {
    // GCC 12 reports an overlapping copy inside std::string's inlined code here
    // (-Wrestrict): there is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    if ((!b.empty() && b[0] == '\x7f') || !is_valid_utf8(b)) return "\x7f" + bin_to_hex(b);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return std::string(b);
}

std::string dump_key(const msgpack::Value& k) {
    using T = msgpack::Value::Type;
    switch (k.type()) {
        case T::Str:
        case T::Bin: return dump_bytes(k.as_bytes());
        case T::Int: return std::to_string(k.as_int());
        case T::UInt: return std::to_string(k.as_uint());
        case T::Bool: return k.as_bool() ? "true" : "false";
        case T::Nil: return "null";
        case T::Float: return float_repr(k.as_double());
        // GCC 12 reports an overlapping copy inside std::string's inlined code here
        // (-Wrestrict): there is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        default: return "\x7f" + bin_to_hex(msgpack::packb(k));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
}

Json dump_value(const msgpack::Value& v, int depth) {
    using T = msgpack::Value::Type;
    // Unpacked values are depth-limited already; this only keeps a hand-made
    // value from exhausting the stack.
    if (depth > 1000) throw ValueError("nesting too deep to dump");
    switch (v.type()) {
        case T::Nil: return Json();
        case T::Bool: return Json(v.as_bool());
        case T::Int: return Json(v.as_int());
        case T::UInt: return Json(static_cast<unsigned long long>(v.as_uint()));
        case T::Float: return Json(v.as_double());
        case T::Str: return Json(v.as_str());
        case T::Bin: return Json(dump_bytes(v.as_bin()));
        case T::Timestamp: return Json(msgpack::timestamp_to_int(v.as_timestamp()));
        case T::Array: {
            Json out = Json::array();
            for (const auto& e : v.as_array()) out.push_back(dump_value(e, depth + 1));
            return out;
        }
        case T::Map: {
            // members by position: two keys that give the same text stay two members
            Json::Object members;
            for (const auto& [k, e] : v.as_map()) members.emplace_back(dump_key(k), dump_value(e, depth + 1));
            return Json(std::move(members));
        }
        case T::Ext: {
            const auto& x = v.as_ext();
            // GCC 12 reports an overlapping copy inside std::string's inlined code here
            // (-Wrestrict): there is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
            return Json::obj({{"ext_type", static_cast<int>(x.type)}, {"data", Json("\x7f" + bin_to_hex(x.data))}});
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        }
    }
    return Json();
}

}  // namespace

Json prepare_dump_dict(const msgpack::Value& value) { return dump_value(value, 0); }

}  // namespace vesk
