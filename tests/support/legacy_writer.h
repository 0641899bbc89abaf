// Writes repositories of the older formats for tests: version 1 (the older
// object layout: one envelope of compressed data with a two-byte header) and
// version 2 (segment log, current object layout), with a plaintext key or an
// AES-CTR repository key (config "key", a PBKDF2 blob), holding archives of
// version 1 metadata: naive UTC times, "cmdline" lists, four-number chunker
// parameters and a full "items" list.
//
//   LegacyWriter w(path, 1, LegacyKeyMode::Plaintext);
//   auto chunks = w.put_content(content, 4096, LegacyChunkForm::Lz4);
//   Item file = ...; file.chunks = chunks;
//   w.add_archive({.name = "a", .items = {file}});
//   w.finish();                      // manifest, commit, config version
//
// Built on LegacyRepository and RepoObj1; the AES-CTR envelopes are made here
// only (the program reads them, it never writes them).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/crypto/key.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/item.h"
#include "vesk/legacyrepository.h"

namespace vesk::testsupport {

enum class LegacyKeyMode { Plaintext, AesCtrRepoKey };

// The compressed form of a stored content chunk (older layout; in the
// current layout of version 2 the same compressor with the meta's ctype).
enum class LegacyChunkForm { Lz4, Zlib, ObfuscatedLz4, None };

struct LegacyArchiveSpec {
    std::string name;
    std::string time = "2020-01-02T03:04:05.000000";
    std::optional<std::string> time_end = "2020-01-02T03:04:06.000000";
    std::optional<std::vector<std::string>> cmdline = std::vector<std::string>{"vesk", "create", "::a b", "/data"};
    std::optional<std::vector<std::string>> recreate_cmdline;
    // The older four-number form unless set.
    msgpack::Value chunker_params = msgpack::Value::array({19, 23, 21, 4095});
    std::string hostname = "oldhost", username = "olduser";
    std::optional<std::string> comment;
    std::vector<Item> items;
    // Keys that no item of this version has, added to the item of that index.
    std::vector<std::pair<size_t, std::string>> unknown_item_keys;
};

class LegacyWriter {
public:
    static constexpr std::string_view PASSPHRASE = "legacy-pass";

    LegacyWriter(std::string path, int version, LegacyKeyMode mode);
    ~LegacyWriter();
    LegacyWriter(const LegacyWriter&) = delete;
    LegacyWriter& operator=(const LegacyWriter&) = delete;

    KeyBase& key() { return *key_; }
    int version() const { return version_; }

    // Stores data as one content chunk in that form (once per id).
    ChunkListEntry put_chunk(std::string_view data, LegacyChunkForm form = LegacyChunkForm::Lz4);
    // Pieces of at most piece bytes, each stored as put_chunk does.
    std::vector<ChunkListEntry> put_content(std::string_view data, size_t piece,
                                            LegacyChunkForm form = LegacyChunkForm::Lz4);
    // The stored compressed form of a chunk put here (what the object's
    // envelope holds in the older layout).
    static std::string compressed_form(std::string_view data, LegacyChunkForm form);
    // Removes a stored object (a damaged source).
    void drop(const ChunkId& id);

    // Stores the item stream and metadata; returns the archive id.
    std::string add_archive(const LegacyArchiveSpec& spec);
    // Manifest, commit; the config says the version.
    void finish();

private:
    std::string format(std::string_view id, std::string_view data, std::string_view ro_type,
                       LegacyChunkForm form = LegacyChunkForm::Lz4);

    std::string path_;
    int version_;
    std::unique_ptr<LegacyRepository> repo_;
    std::unique_ptr<KeyBase> key_;
    // Formats objects for an AES-CTR key_, whose envelopes are then sealed
    // as the older writer did (the key classes only read that mode).
    std::unique_ptr<KeyBase> plain_;
    StableDict archives_;
    std::set<std::string> stored_;
    bool finished_ = false;
};

}  // namespace vesk::testsupport
