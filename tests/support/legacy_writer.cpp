/*
 * Writes a repository of the older format step by step. Chunks and archives are stored as they are
 * handed in, while the list of archives grows in memory; finish() writes that list into the
 * manifest, commits and leaves, so it has to come last. Objects of all kinds pass through
 * format(), which picks the layout by version and adds the AES-CTR envelope if the key needs one.
 */
#include "support/legacy_writer.h"

#include <stdexcept>
#include <utility>

#include "support/older_envelopes.h"
#include "support/scratch.h"
#include "vesk/compress.h"
#include "vesk/constants.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/endian.h"
#include "vesk/helpers/ini.h"
#include "vesk/helpers/passphrase.h"
#include "vesk/repoobj.h"

namespace vesk::testsupport {

namespace {

// Item-stream pieces are small, so that items straddle object boundaries.
constexpr size_t LEGACY_STREAM_PIECE = 200;

CompressorPtr current_compressor(LegacyChunkForm form) {
    switch (form) {
        case LegacyChunkForm::Lz4: return get_compressor("lz4");
        case LegacyChunkForm::Zlib: return get_compressor("zlib");
        case LegacyChunkForm::None: return get_compressor("none");
        case LegacyChunkForm::ObfuscatedLz4: break;
    }
    throw std::invalid_argument("no such chunk form for the current layout in this writer");
}

}  // namespace

LegacyWriter::LegacyWriter(std::string path, int version, LegacyKeyMode mode)
    : path_(std::move(path)), version_(version), archives_(StableDict::KeyKind::Text) {
    // Checked before the repository is created, so a wrong version leaves nothing on disk.
    if (version != 1 && version != 2) throw std::invalid_argument("legacy versions are 1 and 2");
    repo_ = std::make_unique<LegacyRepository>(path_, OpenOptions{.create = true, .exclusive = true});
    repo_->enter();
    if (mode == LegacyKeyMode::Plaintext) {
        key_ = std::make_unique<KeyBase>(key_kinds::PlaintextKey);
        key_->init_from_random_data();
        key_->init_ciphers();
    } else {
        key_ = std::make_unique<KeyBase>(key_kinds::RepoKey);
        key_->init_from_random_data();
        // The key takes the id of the repository just created, which is why the repository is made
        // and entered before the key. It is then saved under PASSPHRASE, so a test can unlock it
        // with the same constant.
        key_->set_repository_id(repo_->id());
        FlexiKey storage(*repo_);
        storage.save(*key_, storage.get_new_target(key_->kind()), Passphrase(std::string(PASSPHRASE)),
                     "sha256");
        key_->init_ciphers();
    }
    // Used by format() to lay out an object in the clear before key_ seals it.
    plain_ = std::make_unique<KeyBase>(key_kinds::PlaintextKey);
    plain_->init_ciphers();
}

LegacyWriter::~LegacyWriter() {
    if (!finished_ && repo_) {
        try {
            // Without finish() the repository is left with an error instead of nullptr. Whatever
            // leave() throws is swallowed, because an exception escaping a destructor ends the
            // program.
            repo_->leave(std::make_exception_ptr(std::runtime_error("not finished")));
        } catch (...) {
        }
    }
}

std::string LegacyWriter::compressed_form(std::string_view data, LegacyChunkForm form) {
    ObjectMeta meta;
    switch (form) {
        case LegacyChunkForm::Lz4: return get_compressor("lz4", true)->compress(meta, data);
        case LegacyChunkForm::None: return get_compressor("none", true)->compress(meta, data);
        case LegacyChunkForm::Zlib: return get_compressor("zlib_legacy", true)->compress(meta, data);
        case LegacyChunkForm::ObfuscatedLz4: {
            // header, inner length (big-endian), inner legacy data, padding
            const std::string inner = get_compressor("lz4", true)->compress(meta, data);
            // Six bytes come first: the compressor id, a level byte and the inner length in bytes
            // 2 to 5. The length lets a reader tell the inner data from the padding, which is 17
            // to 39 bytes long. For 100 bytes of data the padding is 17 + 100 % 23 = 25, so an
            // inner part of 60 bytes gives 6 + 60 + 25 = 91 in all.
            std::string out(6, '\0');
            out[0] = static_cast<char>(compressor_id::OBFUSCATE);
            out[1] = static_cast<char>(110);
            put_be32(out.data() + 2, static_cast<uint32_t>(inner.size()));
            out += inner;
            out.append(17 + data.size() % 23, '\0');
            return out;
        }
    }
    throw std::invalid_argument("no such chunk form");
}

std::string LegacyWriter::format(std::string_view id, std::string_view data, std::string_view ro_type,
                                 LegacyChunkForm form) {
    ObjectMeta meta;
    // With an AES-CTR key the object is first laid out by the plaintext key and then encrypted by
    // the helpers of older_envelopes.h. Any other key writes the object directly.
    const bool sealed = key_->kind().is_aes_ctr();
    KeyBase& writer = sealed ? *plain_ : *key_;
    if (version_ == 1) {
        std::string obj = RepoObj1(writer).format_compressed(id, meta, compressed_form(data, form), ro_type);
        // The first byte of the plaintext object is cut off, so the envelope is made around what
        // follows it. In version 2 the whole object is handed over instead.
        return sealed ? aes_ctr_envelope(*key_, id, std::string_view(obj).substr(1)) : obj;
    }
    RepoObj ro(writer);
    ro.compressor = current_compressor(form);
    std::string obj = ro.format(id, meta, data, ro_type);
    return sealed ? aes_ctr_object(*key_, obj) : obj;
}

ChunkListEntry LegacyWriter::put_chunk(std::string_view data, LegacyChunkForm form) {
    const std::string id = key_->id_hash(data);
    // The id depends on the data alone, not on the form: the same data put again in another form
    // keeps the object stored first. The caller gets a full entry either way.
    if (stored_.insert(id).second) repo_->put(make_chunk_id(id), format(id, data, ROBJ_FILE_STREAM, form));
    return ChunkListEntry(id, data.size());
}

// Cuts the data into pieces of `piece` bytes, the last one shorter: 10 bytes with a piece of 4
// give 4, 4 and 2. Empty data gives an empty list. `piece` must be at least 1, since the position
// advances by it.
std::vector<ChunkListEntry> LegacyWriter::put_content(std::string_view data, size_t piece, LegacyChunkForm form) {
    std::vector<ChunkListEntry> out;
    for (size_t pos = 0; pos < data.size(); pos += piece) out.push_back(put_chunk(data.substr(pos, piece), form));
    return out;
}

void LegacyWriter::drop(const ChunkId& id) {
    repo_->delete_(id);
    // Forgetting the id lets a later put_chunk() of the same data store it again; otherwise it
    // would return an entry for an object that is gone.
    stored_.erase(std::string(id_bytes(id)));
}

std::string LegacyWriter::add_archive(const LegacyArchiveSpec& spec) {
    msgpack::Packer p;
    for (size_t i = 0; i < spec.items.size(); ++i) {
        msgpack::Value v = spec.items[i].as_dict();
        // Adds keys to the packed dictionary rather than to the item, so an item can carry keys
        // that its own type does not produce. The index counts from 0 in the archive's item list.
        for (const auto& [index, key] : spec.unknown_item_keys)
            if (index == i) v.as_map().emplace_back(msgpack::Value::str(key), msgpack::Value::str("old value"));
        p.pack(v);
    }
    const std::string stream(p.buffer());
    std::vector<std::string> stream_ids;
    // The cut ignores where items end: a stream of 450 bytes becomes objects of 200, 200 and 50.
    // The ids are collected in stream order, which is needed to join the pieces again.
    for (size_t pos = 0; pos < stream.size(); pos += LEGACY_STREAM_PIECE) {
        const std::string_view piece = std::string_view(stream).substr(pos, LEGACY_STREAM_PIECE);
        const std::string id = key_->id_hash(piece);
        repo_->put(make_chunk_id(id), format(id, piece, ROBJ_ARCHIVE_STREAM));
        stream_ids.push_back(id);
    }
    ArchiveItem meta;
    meta.version = 1;
    meta.name = spec.name;
    meta.items = stream_ids;
    meta.cmdline = spec.cmdline;
    meta.recreate_cmdline = spec.recreate_cmdline;
    meta.hostname = spec.hostname;
    meta.username = spec.username;
    meta.time = spec.time;
    meta.time_end = spec.time_end;
    meta.chunker_params = spec.chunker_params;
    meta.comment = spec.comment;
    const std::string data = key_->pack_metadata(meta.as_dict());
    const std::string id = key_->id_hash(data);
    repo_->put(make_chunk_id(id), format(id, data, ROBJ_ARCHIVE_META));
    // Links the chain a reader follows: the manifest entry names the metadata object, and that
    // object lists the stream pieces. The entry reaches the disk only with finish().
    archives_.set(spec.name, msgpack::Value::dict({{"id", msgpack::Value::bin(id)},
                                                   {"time", msgpack::Value::str(spec.time)}}));
    return id;
}

void LegacyWriter::finish() {
    ManifestItem m;
    m.version = 1;
    m.archives = archives_;
    m.timestamp = "2020-02-03T04:05:06.000000";
    m.config = StableDict();
    const std::string data = key_->pack_metadata(m.as_dict());
    repo_->put_manifest(format(std::string(32, '\0'), data, ROBJ_MANIFEST));
    repo_->commit();
    repo_->leave(nullptr);
    // Set once everything above has succeeded. If a step throws, the flag stays false and the
    // destructor leaves the repository with an error.
    finished_ = true;
    if (version_ == 1) {
        IniFile cfg = IniFile::read_file(path_ + "/config", IniFile::OptionCase::Fold);
        cfg.set("repository", "version", "1");
        write_file(path_ + "/config", cfg.to_string());
    }
}

}  // namespace vesk::testsupport
