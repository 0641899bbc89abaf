#include "vesk/upgrade.h"

#include <algorithm>
#include <cstring>

#include "vesk/constants.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/endian.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk {

namespace {

auto upgrade_logger = create_logger("vesk.upgrade");

// An older compressed form too short or too long for what its header says.
[[noreturn]] void bad_legacy_chunk(std::string_view detail) {
    throw IntegrityError("invalid compressed chunk of the older format: " + std::string(detail));
}

// The compressed form without its two-byte header (or, old zlib data, whole),
// with the compressor id it is stored under now.
std::pair<int, std::string_view> strip_legacy_header(std::string_view data) {
    if (zlib_legacy_detect(data)) return {compressor_id::ZLIB, data};
    if (data.size() < 2) bad_legacy_chunk("shorter than its header");
    const auto ctype = static_cast<uint8_t>(data[0]);
    if (ctype == compressor_id::OBFUSCATE || ctype == compressor_id::AUTO) bad_legacy_chunk("nested wrapper");
    return {ctype, data.substr(2)};
}

// The metadata keys that both upgraders take over as they are.
void copy_keys(const StableDict& from, StableDict& to, std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys)
        if (const msgpack::Value* v = from.find(k)) to.set(k, *v);
}

// Whether a time text ends in a UTC offset ("+00:00", "-05:30", "Z").
bool has_utc_offset(std::string_view t) {
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) return true;
    if (t.size() < 6) return false;
    std::string_view tail = t.substr(t.size() - 6);
    return (tail[0] == '+' || tail[0] == '-') && tail[3] == ':';
}

}  // namespace

const std::array<std::string_view, 20> UPGRADED_ITEM_KEYS = {
    "gid",   "uid",   "hlid",   "mode",   "path",     "rdev",     "size",      "user",       "atime",       "ctime",
    "group", "mtime", "chunks", "xattrs", "acl_nfs4", "bsdflags", "birthtime", "acl_access", "acl_default", "acl_extended"};

std::string with_utc_offset(std::string_view time) {
    if (has_utc_offset(time)) return std::string(time);
    return std::string(time) + "+00:00";
}

// ---------------------------------------------------------------- NoOp

StableDict UpgraderNoOp::upgrade_archive_metadata(const ArchiveItem& metadata) {
    const StableDict source = metadata.as_dict();
    StableDict out;
    copy_keys(source, out,
              {"command_line", "hostname", "username", "time", "time_end", "comment", "chunker_params",
               "recreate_command_line", "tags"});
    if (chunker_params_) out.set("chunker_params", chunker_params_value(*chunker_params_));
    return out;
}

// ---------------------------------------------------------------- From12To20

void UpgraderFrom12To20::new_archive(Archive* archive) {
    archive_ = archive;
    hlm_ = {};
}

Item UpgraderFrom12To20::upgrade_item(Item item) {
    const auto mode = static_cast<uint32_t>(item.mode.value_or(0));
    const bool has_source = item.source.has_value();
    if (vesk1_hardlink_master(item.hardlink_master, has_source, mode)) {
        std::string hlid = hardlink_id_from_path(item.path.value_or(""));
        hlm_.remember(hlid, item.chunks);
        item.hlid = std::move(hlid);
    } else if (vesk1_hardlink_slave(has_source, mode)) {
        std::string hlid = hardlink_id_from_path(*item.source);
        const auto* chunks = hlm_.retrieve(hlid);
        if (!chunks) {
            // The group's first member is not in this archive (or was a part
            // file, which is not transferred): its content cannot be had.
            upgrade_logger.warning("%s: hard link to %s, whose content is not in the archive",
                                   item.path.value_or(""), *item.source);
            set_ec(EXIT_WARNING);
        } else if (*chunks) {
            if (!archive_) throw ProgrammingError("upgrade_item needs the destination archive");
            for (const ChunkListEntry& c : **chunks) cache_.reuse_chunk(c.id, c.size, archive_->stats());
            item.chunks = **chunks;
        }
        item.hlid = std::move(hlid);
        item.source.reset();
    }

    Item out;
    for (std::string_view key : UPGRADED_ITEM_KEYS)
        if (auto v = item.get(key)) out.set(key, *v);
    // The older formats kept a symbolic link's target in "source"; an item
    // of a newer source may have its "target" already.
    if (item.target)
        out.target = item.target;
    else if (item.source)
        out.target = item.source;
    if (out.user && out.user->empty()) out.user.reset();
    if (out.group && out.group->empty()) out.group.reset();
    out.memorize_size(/*from_chunks=*/out.chunks.has_value());

    for (std::string_view key : REQUIRED_ITEM_KEYS)
        if (!out.contains(key))
            throw InternalError("transfer: item " + out.path.value_or("(without path)") + " lacks the key " +
                                std::string(key) + " after the upgrade");
    return out;
}

UpgradedChunk UpgraderFrom12To20::convert_legacy_chunk(ObjectMeta meta, std::string_view data, std::string& buf) {
    meta.clevel = NO_LEVEL;
    if (!data.empty() && static_cast<uint8_t>(data[0]) == compressor_id::OBFUSCATE && !zlib_legacy_detect(data)) {
        // header (2), inner length (4, big-endian), inner data, padding
        if (data.size() < 6) bad_legacy_chunk("obfuscated data shorter than its header");
        const uint32_t csize = get_be32(data.data() + 2);
        if (csize > data.size() - 6) bad_legacy_chunk("obfuscated inner length beyond the data");
        auto [ctype, inner] = strip_legacy_header(data.substr(6, csize));
        const size_t padding = data.size() - 6 - csize;
        buf.resize(inner.size() + padding);
        if (!inner.empty()) std::memcpy(buf.data(), inner.data(), inner.size());
        std::memset(buf.data() + inner.size(), 0, padding);
        meta.ctype = ctype;
        meta.psize = inner.size();
        meta.csize = buf.size();
        return {std::move(meta), std::string_view(buf)};
    }
    auto [ctype, rest] = strip_legacy_header(data);
    meta.ctype = ctype;
    meta.csize = rest.size();
    meta.psize.reset();
    return {std::move(meta), rest};
}

UpgradedChunk UpgraderFrom12To20::upgrade_compressed_chunk(ObjectMeta meta, std::string_view data, std::string& buf) {
    // A version 2 source stores the current layout: ctype and clevel are in
    // the meta and the data has no header to cut.
    if (!legacy_chunks_) return {std::move(meta), data};
    return convert_legacy_chunk(std::move(meta), data, buf);
}

StableDict UpgraderFrom12To20::upgrade_archive_metadata(const ArchiveItem& metadata) {
    const StableDict source = metadata.as_dict();
    StableDict out;
    copy_keys(source, out, {"hostname", "username", "comment", "chunker_params", "tags"});
    if (chunker_params_) {
        out.set("chunker_params", chunker_params_value(*chunker_params_));
    } else if (const msgpack::Value* cp = out.find("chunker_params");
               cp && cp->is_array() && cp->as_array().size() == 4 && cp->as_array()[0].is_int()) {
        msgpack::Array prefixed;
        prefixed.reserve(5);
        prefixed.push_back(msgpack::Value::str(CH_BUZHASH));
        for (const auto& v : cp->as_array()) prefixed.push_back(v);
        out.set("chunker_params", msgpack::Value(std::move(prefixed)));
    }
    if (metadata.time) out.set("time", msgpack::Value::str(with_utc_offset(*metadata.time)));
    if (metadata.time_end) out.set("time_end", msgpack::Value::str(with_utc_offset(*metadata.time_end)));
    // A version 2 source may have the text forms already: they are kept
    // unless the list form is there to make them from.
    if (metadata.cmdline)
        out.set("command_line", msgpack::Value::str(join_cmd(*metadata.cmdline)));
    else if (metadata.command_line)
        out.set("command_line", msgpack::Value::str(*metadata.command_line));
    if (metadata.recreate_cmdline)
        out.set("recreate_command_line", msgpack::Value::str(join_cmd(*metadata.recreate_cmdline)));
    else if (metadata.recreate_command_line)
        out.set("recreate_command_line", msgpack::Value::str(*metadata.recreate_command_line));
    // The older formats had no tags; a source that has them keeps them.
    if (!out.contains("tags")) out.set("tags", msgpack::Value(msgpack::Array{}));
    return out;
}

}  // namespace vesk
