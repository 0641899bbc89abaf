// The bodies of the fuzz targets. Each feeds the bytes to one decoder the
// way the program does and catches exactly the errors that decoder documents
// for bad input; any other exception escapes and counts as a fault, like a
// crash, because the program would end with an internal error instead of
// the error the user should see.
#include "fuzz/targets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fuzz/memory_repository.h"
#include "vesk/archive.h"
#include "vesk/archive_extract.h"
#include "vesk/compress.h"
#include "vesk/constants.h"
#include "vesk/crypto/file_integrity.h"
#include "vesk/crypto/key.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/crypto/keymanager.h"
#include "vesk/files_cache.h"
#include "vesk/fslocking.h"
#include "vesk/legacyremote.h"
#include "vesk/legacyrepository.h"
#include "vesk/upgrade.h"
#include "vesk/fsprocessors.h"
#include "vesk/hashindex.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/ini.h"
#include "vesk/helpers/tar.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/passphrase.h"
#include "vesk/helpers/profiler.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/threads.h"
#include "vesk/hlfuse.h"
#include "vesk/item.h"
#include "vesk/item_cache.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/manifest.h"
#include "vesk/patterns.h"
#include "vesk/remote.h"
#include "vesk/remote_repository.h"
#include "vesk/repoobj.h"
#include "vesk/repository_cache.h"
#include "vesk/repository_server.h"
#include "vesk/segmentlog.h"
#include "vesk/storelocking.h"
#include "veskstore/backends/rclone.h"
#include "vesk/cockpit/panels.h"
#include "vesk/cockpit/runner.h"
#include "vesk/cockpit/style.h"
#include "vesk/version.h"
#include "veskstore/backends/s3.h"
#include "veskstore/backends/s3client.h"
#include "veskstore/backends/sftpwire.h"
#include "veskstore/store.h"

namespace vesk::fuzz {
namespace {

namespace fs = std::filesystem;
using msgpack::UnpackException;

std::string_view as_text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// A broken promise that no error explains: abort, so that both libFuzzer and
// the replay test stop here with the message.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

// Once per process: logging to nowhere (the decoders log what they reject,
// which would slow every run down), a scratch directory of our own, and key
// derivations at the minimal test costs whatever a blob asks for.
struct Process {
    fs::path scratch;
    // For files written and synced for every input: in memory where the
    // system has a file system there, so that the syncs cost nothing.
    fs::path synced;
    Process() {
        ::setenv("VESK_TESTONLY_WEAKEN_KDF", "1", 1);
        SetupLoggingOptions o;
        o.stream_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        o.level = "critical";
        setup_logging(o);
        // Progress has a logger of its own at info, for --progress; its
        // records (built, formatted and parsed again for each step of a
        // replay) would go to nowhere too.
        get_logger("vesk.output.progress").set_level(loglevel::CRITICAL);
        std::string tmpl = (fs::temp_directory_path() / "vesk-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) broken("cannot make a scratch directory");
        scratch = tmpl;
        std::string in_memory = "/dev/shm/vesk-fuzz-XXXXXX";
        synced = ::access("/dev/shm", W_OK) == 0 && ::mkdtemp(in_memory.data()) ? fs::path(in_memory) : scratch;
    }
    ~Process() {
        std::error_code ec;
        fs::remove_all(scratch, ec);
        if (synced != scratch) fs::remove_all(synced, ec);
    }
};

Process& process() {
    static Process p;
    return p;
}

// The key of a repository without encryption: ids are SHA-256 of the
// content, envelopes are the type byte and the data, so fuzzed objects reach
// the decoders behind the envelope.
KeyBase& plain_key() {
    static KeyBase* key = [] {
        auto* k = new KeyBase(key_kinds::PlaintextKey);
        k->init_ciphers();
        return k;
    }();
    return *key;
}

std::shared_ptr<KeyBase> shared_plain_key() {
    return std::shared_ptr<KeyBase>(&plain_key(), [](KeyBase*) {});
}

void write_file(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) broken("cannot write a scratch file");
    FdGuard guard(fd);
    try {
        write_all(fd, data, {.name = path.string()});
    } catch (const std::exception&) {
        broken("cannot write a scratch file");
    }
}

// The repository the targets store an input's objects in, made and opened
// once per process: a new one per input took and gave back its lock every
// time, with the lock's pause for a competing locker to show, which held
// these targets to a few dozen inputs a second. An Input puts the objects of
// one input and removes them when it goes, so that each input finds the
// repository as empty as a new one.
class InputRepository {
public:
    InputRepository() {
        // Objects straight below data/: the directories of nested levels stay
        // when emptied, and each new one looked like a leak of the input that
        // made it, which the fuzzer then looked for at length.
        const char* levels = std::getenv("VESK_STORE_DATA_LEVELS");
        const std::optional<std::string> before = levels ? std::optional<std::string>(levels) : std::nullopt;
        ::setenv("VESK_STORE_DATA_LEVELS", "0", 1);
        repo_ = memory_repository();
        if (before)
            ::setenv("VESK_STORE_DATA_LEVELS", before->c_str(), 1);
        else
            ::unsetenv("VESK_STORE_DATA_LEVELS");
        repo_->create();
        repo_->enter();
    }
    InputRepository(const InputRepository&) = delete;
    InputRepository& operator=(const InputRepository&) = delete;

    // The objects one input stores, removed when it goes.
    class Input {
    public:
        explicit Input(InputRepository& owner) : owner_(owner) {}
        Input(const Input&) = delete;
        Input& operator=(const Input&) = delete;
        ~Input() {
            // Pieces of the same content are one object.
            std::sort(stored_.begin(), stored_.end());
            stored_.erase(std::unique(stored_.begin(), stored_.end()), stored_.end());
            try {
                for (const ChunkId& id : stored_) owner_.repo_->delete_(id);
            } catch (const std::exception&) {
                broken("cannot remove the objects of an input");
            }
        }
        RepositoryBase& repo() { return *owner_.repo_; }
        ChunkId put(const RepoObj& ro, std::string_view plain, std::string_view type) {
            ChunkId id = make_chunk_id(ro.id_hash(plain));
            ObjectMeta meta;
            owner_.repo_->put(id, ro.format(id_bytes(id), meta, plain, type));
            stored_.push_back(id);
            return id;
        }

    private:
        InputRepository& owner_;
        std::vector<ChunkId> stored_;
    };

private:
    std::unique_ptr<RepositoryBase> repo_;
};

// The one of this process, shared by the targets (the manifest is the only
// thing an input leaves behind: the next manifest input replaces it).
InputRepository& input_repository() {
    static InputRepository* repo = new InputRepository;  // never closed, like the process's key
    return *repo;
}

}  // namespace

// ---------------------------------------------------------------- MessagePack

int fuzz_msgpack(const uint8_t* data, size_t size) {
    process();
    std::string_view in = as_text(data, size);
    for (bool stable : {false, true}) {
        msgpack::UnpackOptions o;
        o.stable_maps = stable;
        try {
            // What was read packs again and reads back as the same value
            // (compared packed: a NaN is not equal to itself).
            std::string again = msgpack::packb(msgpack::unpackb(in, o));
            if (msgpack::packb(msgpack::unpackb(again, o)) != again) broken("a value reads back differently");
        } catch (const UnpackException&) {
        }
    }
    // The typed cursor: skipping and reading agree on where a value ends.
    try {
        msgpack::Reader a(in), b(in);
        while (!a.at_end()) {
            std::string_view raw = a.read_raw();
            b.skip();
            if (a.position() != b.position()) broken("skip and read_raw disagree");
            msgpack::Reader c(raw);
            (void)c.read_value();
            if (!c.at_end()) broken("a raw value holds more than one value");
        }
    } catch (const UnpackException&) {
    }
    return 0;
}

int fuzz_msgpack_stream(const uint8_t* data, size_t size) {
    process();
    // The first byte picks the unpacker and the size of the pieces fed.
    if (size < 1) return 0;
    static constexpr std::string_view kinds[] = {"server", "client", "manifest", "archive", "key"};
    std::string_view kind = kinds[data[0] % std::size(kinds)];
    size_t piece = 1 + (data[0] >> 3);
    std::string_view in = as_text(data + 1, size - 1);
    msgpack::Unpacker u = msgpack::get_limited_unpacker(kind);
    msgpack::Unpacker raw = msgpack::get_limited_unpacker(kind);
    try {
        for (size_t pos = 0; pos < in.size(); pos += piece) {
            std::string_view p = in.substr(pos, piece);
            u.feed(p);
            raw.feed(p);
            for (;;) {
                std::optional<msgpack::Value> v = u.next();
                std::optional<std::string_view> r = raw.next_raw();
                if (v.has_value() != r.has_value()) broken("next and next_raw disagree");
                if (!v) break;
                if (msgpack::packb(msgpack::unpackb(*r, u.options())) != msgpack::packb(*v))
                    broken("next_raw is not the value next gave");
            }
        }
    } catch (const UnpackException&) {
    } catch (const msgpack::BufferFull&) {
    }
    return 0;
}

// ---------------------------------------------------------------- records

int fuzz_item(const uint8_t* data, size_t size) {
    process();
    std::string_view in = as_text(data, size);
    try {
        Item item = Item::unpack(in);
        // Written in the current form, the item reads back unchanged.
        if (!(Item::unpack(item.packb()) == item)) broken("an item reads back differently");
        if (!(Item::from_value(item.as_dict()) == item)) broken("an item's map differs from its packing");
        (void)item.get_size();
        (void)item.get_size(true);
    } catch (const UnpackException&) {
    }
    try {
        std::vector<std::string> unknown;
        (void)Item::unpack(in, &unknown);
    } catch (const UnpackException&) {
    }
    return 0;
}

int fuzz_archive_item(const uint8_t* data, size_t size) {
    process();
    std::string_view in = as_text(data, size);
    try {
        const std::string packed = ArchiveItem::unpack(in).packb();
        if (ArchiveItem::unpack(packed).packb() != packed) broken("archive metadata reads back differently");
    } catch (const UnpackException&) {
    }
    try {
        (void)ArchiveItem::from_dict(plain_key().unpack_archive(in));
    } catch (const UnpackException&) {
    }
    return 0;
}

int fuzz_manifest_item(const uint8_t* data, size_t size) {
    process();
    std::string_view in = as_text(data, size);
    try {
        const std::string packed = ManifestItem::unpack(in).packb();
        if (ManifestItem::unpack(packed).packb() != packed) broken("a manifest reads back differently");
    } catch (const UnpackException&) {
    }
    try {
        (void)ManifestItem::from_dict(plain_key().unpack_manifest(in));
    } catch (const UnpackException&) {
    } catch (const UnsupportedManifestError&) {
    }
    return 0;
}

int fuzz_key_record(const uint8_t* data, size_t size) {
    process();
    std::string_view in = as_text(data, size);
    try {
        Key k = Key::unpack(in);
        if (!(Key::unpack(k.packb()) == k)) broken("a key record reads back differently");
    } catch (const UnpackException&) {
    }
    try {
        EncryptedKey k = EncryptedKey::unpack(in);
        if (!(EncryptedKey::unpack(k.packb()) == k)) broken("an encrypted key record reads back differently");
    } catch (const UnpackException&) {
    }
    return 0;
}

// ---------------------------------------------------------------- repository objects

int fuzz_repoobj(const uint8_t* data, size_t size) {
    process();
    std::string_view obj = as_text(data, size);
    KeyBase& key = plain_key();
    // No id: the id check after decompression would stop every mutated
    // object; the decoders before it are what is fuzzed here.
    const std::string_view id;
    RepoObj ro(key);
    try {
        (void)ro.parse_meta(id, obj, ROBJ_DONTCARE);
    } catch (const IntegrityError&) {
    } catch (const UnpackException&) {
    }
    for (auto [decompress, want_compressed] : {std::pair{true, false}, {true, true}, {false, true}}) {
        try {
            std::string buf;
            ParsedView pv = ro.parse_view(id, obj, ROBJ_DONTCARE, buf, decompress, want_compressed);
            if (decompress && !want_compressed && pv.meta.size && *pv.meta.size != pv.data.size())
                broken("a decompressed object does not have the size its meta claims");
        } catch (const IntegrityError&) {
        } catch (const UnpackException&) {
        }
    }
    RepoObj1 ro1(key);
    for (auto [decompress, want_compressed] : {std::pair{true, false}, {false, true}}) {
        try {
            (void)ro1.parse(id, obj, ROBJ_DONTCARE, decompress, want_compressed);
        } catch (const IntegrityError&) {
        } catch (const UnpackException&) {
        }
    }
    try {
        (void)ObjHeader::unpack(obj);
    } catch (const IntegrityError&) {
    }
    return 0;
}

int fuzz_decompress(const uint8_t* data, size_t size) {
    process();
    // Byte 0 below 0x80: the compressor (ctype), byte 1 its level, bytes
    // 2..4 the size the meta claims (up to 1 MiB), the rest the compressed
    // data. From 0x80 on: the rest is data of the older layout, whose
    // two-byte header names its compressor and whose size is bounded only
    // by the largest object (slow to reject, hence not tried for every input).
    if (size < 1) return 0;
    if (data[0] & 0x80) {
        std::string_view legacy = as_text(data + 1, size - 1);
        try {
            CompressorPtr c = compressor_for(detect_compressor(legacy.substr(0, 2)), /*legacy_mode=*/true);
            std::string buf;
            std::string_view out = c->decompress(nullptr, legacy, buf);
            if (out.size() > MAX_DATA_SIZE) broken("legacy data decompressed beyond the largest object");
        } catch (const IntegrityError&) {
        }
        return 0;
    }
    if (size < 5) return 0;
    std::string_view in = as_text(data + 5, size - 5);
    ObjectMeta meta;
    meta.ctype = data[0];
    meta.clevel = data[1];
    meta.size = uint64_t{data[2]} | uint64_t{data[3]} << 8 | uint64_t{data[4] & 0x0fu} << 16;
    meta.csize = in.size();
    const char two[2] = {static_cast<char>(data[0]), static_cast<char>(data[1])};
    try {
        CompressorPtr c = compressor_for(detect_compressor(std::string_view(two, 2)));
        std::string buf;
        std::string_view out = c->decompress(&meta, in, buf);
        if (out.size() != *meta.size) broken("decompressed data does not have the size the meta claims");
    } catch (const IntegrityError&) {
    }
    return 0;
}

// ---------------------------------------------------------------- manifest

int fuzz_manifest(const uint8_t* data, size_t size) {
    process();
    std::string_view in = as_text(data, size);
    // The input replaces the manifest of the one before.
    InputRepository::Input stored(input_repository());
    stored.repo().put_manifest(in);
    for (ObjectLayout layout : {ObjectLayout::Current, ObjectLayout::V1}) {
        try {
            auto m = Manifest::load(stored.repo(), {Manifest::Operation::READ, Manifest::Operation::WRITE},
                                    shared_plain_key(), false, layout);
            (void)m->last_timestamp();
            (void)m->get_all_mandatory_features();
            (void)m->archives().names();
        } catch (const ErrorBase&) {
        } catch (const UnpackException&) {
        }
    }
    return 0;
}

// ---------------------------------------------------------------- archives

std::span<const std::string_view> archive_contents() {
    static constexpr std::string_view contents[] = {
        "hello, world\n",
        "a second file, with a line that is a little longer than the first one\n",
        "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
        "#!/bin/sh\necho fuzz\n",
    };
    return contents;
}

namespace {

// What an archive needs of a manifest: the key, the object formatter, the
// repository, and the one archive the target made.
class OneArchiveManifest : public ArchiveManifest {
public:
    OneArchiveManifest(KeyBase& key, RepositoryBase& repo, const ChunkId& id) : key_(key), ro_(key), repo_(repo), id_(id) {}
    KeyBase& key() override { return key_; }
    const RepoObj& repo_objs() override { return ro_; }
    RepositoryBase& repository() override { return repo_; }
    std::optional<ChunkId> archive_id(std::string_view name) override {
        return name == "fuzz" ? std::optional<ChunkId>(id_) : std::nullopt;
    }
    bool archive_exists(const ChunkId& id, bool) override { return id == id_; }
    void create_archive(std::string_view, const ChunkId&, const DateTime&, bool) override {}
    void delete_archive(const ChunkId&) override {}
    bool undelete_archive(const ChunkId&) override { return false; }
    void write() override {}

private:
    KeyBase& key_;
    RepoObj ro_;
    RepositoryBase& repo_;
    ChunkId id_;
};

// The archive "fuzz" whose item stream is `stream`, stored as two chunks (cut
// in the middle, so that items also span chunks), with well-formed metadata
// and item pointers, beside chunks of the contents archive_contents() lists.
ChunkId put_fuzz_archive(InputRepository::Input& repo, KeyBase& key, const RepoObj& ro, std::string_view stream) {
    for (std::string_view content : archive_contents()) repo.put(ro, content, ROBJ_FILE_STREAM);
    std::vector<ChunkId> parts;
    for (std::string_view part : {stream.substr(0, stream.size() / 2), stream.substr(stream.size() / 2)})
        if (!part.empty()) parts.push_back(repo.put(ro, part, ROBJ_ARCHIVE_STREAM));
    msgpack::Packer p;
    p.pack_array_header(parts.size());
    for (const ChunkId& id : parts) p.pack_bin(std::span<const uint8_t>(id));
    ChunkId ptrs = repo.put(ro, p.buffer(), ROBJ_ARCHIVE_CHUNKIDS);
    ArchiveItem meta;
    meta.version = 2;
    meta.name = "fuzz";
    meta.time = "2024-01-02T03:04:05.000000+00:00";
    meta.item_ptrs = std::vector<std::string>{std::string(id_bytes(ptrs))};
    meta.cmdline = std::vector<std::string>{"vesk", "create"};
    return repo.put(ro, key.pack_metadata(meta.as_dict()), ROBJ_ARCHIVE_META);
}

bool hlfuse_fuzz_result_ok(int64_t rc) { return rc <= 0 && rc >= -4095; }

}  // namespace

int fuzz_hlfuse(const uint8_t* data, size_t size) {
    process();
    // The first byte picks the view (bit 0: versions) and the strip count
    // (bits 1-2); the rest is the archive's item stream. The whole tree is
    // then walked as the kernel would: every listed name looked up, every
    // entry's attributes, links, extended attributes and contents read.
    if (size < 1) return 0;
    const bool versions = (data[0] & 1) != 0;
    const int64_t strip = (data[0] >> 1) & 3;
    std::string_view in = as_text(data + 1, size - 1);
    KeyBase& key = plain_key();
    RepoObj ro(key);
    InputRepository::Input stored(input_repository());
    RepositoryBase& repo = stored.repo();
    const ChunkId archive_id = put_fuzz_archive(stored, key, ro, in);
    OneArchiveManifest manifest(key, repo, archive_id);
    FuseBackendArgs args;
    args.strip_components = strip;
    args.list_archives = [&] {
        ArchiveInfo info;
        info.name = "fuzz";
        info.id = std::string(id_bytes(archive_id));
        return std::vector<ArchiveInfo>{info};
    };
    hlfuse::FuseBackend fs(manifest, std::move(args), repo, 2);
    fs.versions = versions;
    try {
        fs._create_filesystem();
    } catch (const ErrorBase&) {
        // The versions view reads the archive now; a broken stream ends there.
    }
    std::vector<std::string> todo{"/"};
    std::string buf(4096, '\0'), text;
    while (!todo.empty()) {
        const std::string dir = std::move(todo.back());
        todo.pop_back();
        std::vector<std::string> names;
        size_t listed = 0;
        const int rc = fs.readdir(dir, [&](std::string_view name, const hlfuse::Stat&, int64_t offset) {
            if (offset != 0) broken("a listing offset other than 0");
            if (listed++ >= 2) names.emplace_back(name);
            return true;
        });
        if (!hlfuse_fuzz_result_ok(rc)) broken("readdir answered with something else than 0 or -errno");
        for (const std::string& name : names) {
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
                name.find('\0') != std::string::npos)
                broken("a listed name the kernel must never see");
            const std::string path = (dir == "/" ? "" : dir) + "/" + name;
            hlfuse::Stat st;
            const int ga = fs.getattr(path, st);
            if (!hlfuse_fuzz_result_ok(ga)) broken("getattr answered with something else than 0 or -errno");
            if (ga != 0) continue;
            if (S_ISDIR(st.mode)) todo.push_back(path);
            if (!hlfuse_fuzz_result_ok(fs.readlink(path, text)) || !hlfuse_fuzz_result_ok(fs.listxattr(path, text)) ||
                !hlfuse_fuzz_result_ok(fs.getxattr(path, "user.x", text)))
                broken("an attribute call answered with something else than 0 or -errno");
            uint64_t fh = 0;
            if (fs.open(path, O_RDONLY, fh) != 0) continue;
            for (int64_t off : {int64_t{0}, int64_t{3}, st.size > 0 ? st.size - 1 : 0}) {
                const int64_t n = fs.read(path, buf, off, fh);
                if (n > static_cast<int64_t>(buf.size()) || n < -4095) broken("read answered out of range");
            }
            fs.release(path, fh);
        }
    }
    init_ec_warnings();
    return 0;
}

int fuzz_item_cache(const uint8_t* data, size_t size) {
    process();
    // The first byte picks the size of the item-stream chunks (0: one chunk),
    // so that items lie inside chunks, span them, or end in none; the rest
    // is the stream. The last of at most MAX_CHUNKS chunks holds what is
    // left: hundreds of chunks of a byte show the cache nothing that 32 do
    // not, and held the target to a few dozen inputs a second.
    constexpr size_t MAX_CHUNKS = 32;
    if (size < 1) return 0;
    const size_t piece = data[0] == 0 ? size : data[0];
    std::string_view in = as_text(data + 1, size - 1);
    RepoObj ro(plain_key());
    InputRepository::Input stored(input_repository());
    std::vector<ChunkId> stream;
    for (size_t pos = 0; pos < in.size(); pos += piece) {
        const size_t take = stream.size() + 1 == MAX_CHUNKS ? std::string_view::npos : piece;
        stream.push_back(stored.put(ro, in.substr(pos, take), ROBJ_ARCHIVE_STREAM));
        if (take == std::string_view::npos) break;
    }
    CacheIfRemoteOptions opts;
    opts.decrypted_cache = &ro;
    std::unique_ptr<RepositoryNoCache> decrypted = cache_if_remote(stored.repo(), std::move(opts));
    ItemCache cache(*decrypted);
    std::vector<ItemCache::Entry> got;
    try {
        auto items = cache.iter_archive_items(stream);
        while (auto e = items.next()) got.push_back(std::move(*e));
    } catch (const IntegrityError&) {
    }
    for (const ItemCache::Entry& e : got)
        if (!(cache.get(e.inode) == e.item)) broken("an item loads back different from what the stream gave");
    if (cache.direct_items + cache.indirect_items != got.size()) broken("entries and items disagree");
    return 0;
}

int fuzz_archive(const uint8_t* data, size_t size) {
    process();
    // The input is an item stream, stored as two chunks (cut in the middle,
    // so that items also span chunks) of an archive whose metadata and item
    // pointers are well formed; the archive is then read and extracted into
    // a scratch directory as the extract command does it.
    std::string_view in = as_text(data, size);
    KeyBase& key = plain_key();
    RepoObj ro(key);
    InputRepository::Input stored(input_repository());
    const ChunkId archive_id = put_fuzz_archive(stored, key, ro, in);

    const fs::path dest = process().scratch / "extract";
    std::error_code ec;
    fs::remove_all(dest, ec);
    fs::create_directory(dest);
    try {
        OneArchiveManifest manifest(key, stored.repo(), archive_id);
        ArchiveOptions opts;
        // File flags could make the scratch directory impossible to remove
        // (immutable files); everything else is restored.
        opts.noflags = true;
        Archive archive(manifest, archive_id, nullptr, opts);
        ArchiveExtractor ex(archive, dest.string());
        ExtractHardLinks hlm;
        std::vector<Item> dirs;
        auto items = archive.iter_items();
        while (auto it = items.next()) {
            // Device nodes of real disks are not made on the fuzzing machine.
            if (it->mode && (S_ISBLK(*it->mode) || S_ISCHR(*it->mode))) continue;
            ExtractOptions o;
            o.hlm = &hlm;
            if (it->mode && S_ISDIR(*it->mode)) {
                dirs.push_back(*it);
                o.restore_attrs = false;
            }
            try {
                ex.extract_item(*it, o);
            } catch (const BackupError&) {
            }
        }
        while (!dirs.empty()) {
            try {
                ex.extract_item(dirs.back());
            } catch (const BackupError&) {
            }
            dirs.pop_back();
        }
    } catch (const ErrorBase&) {
    } catch (const UnpackException&) {
    } catch (const OSError&) {
    }
    init_ec_warnings();
    fs::remove_all(dest, ec);
    return 0;
}

// ---------------------------------------------------------------- chunk index

namespace {

// A store namespace "cache/" in memory, for the piece functions.
class PieceRepository : public ChunkIndexRepository {
public:
    std::map<std::string, std::string, std::less<>> items;
    std::vector<std::string> store_list(std::string_view ns) override {
        std::vector<std::string> out;
        const std::string prefix = std::string(ns) + "/";
        for (const auto& [name, value] : items)
            if (name.starts_with(prefix)) out.push_back(name.substr(prefix.size()));
        return out;
    }
    std::optional<std::string> store_load(std::string_view name) override {
        auto it = items.find(name);
        return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void store_store(std::string_view name, std::string_view value) override { items[std::string(name)] = value; }
    bool store_delete(std::string_view name) override { return items.erase(std::string(name)) > 0; }
    void wait_stored() override {}
    std::vector<std::string> list_ids(size_t, const std::optional<std::string>&) override { return {}; }
};

}  // namespace

int fuzz_chunkindex(const uint8_t* data, size_t size) {
    process();
    std::span<const uint8_t> in(data, size);
    try {
        ChunkIndex index = ChunkIndex::read(in);
        // The serialisation is deterministic: what was read writes the same bytes.
        if (index.write() != as_text(data, size)) broken("a chunk index writes other bytes than it was read from");
        ChunkIndex::validate(in);
        ChunkIndex merged;
        merged.merge_ids(in);
        if (merged.size() != index.size()) broken("merge_ids and read disagree");
    } catch (const ChunkIndexFormatError&) {
    }
    try {
        ChunkIndex::validate(in);
    } catch (const ChunkIndexFormatError&) {
    }
    // As a piece in the repository: stored under its digest, read back, and
    // built into the repository's index with another piece.
    PieceRepository repo;
    const std::string digest = chunkindex_digest(as_text(data, size));
    repo.items["cache/chunks." + digest] = std::string(as_text(data, size));
    repo.items["cache/chunks.0000000000000000"] = std::string(as_text(data, size));
    try {
        (void)read_chunkindex_from_repo_cache(repo, digest);
        (void)build_chunkindex_from_repo(repo, false, true);
    } catch (const ChunkIndexFormatError&) {
    }
    return 0;
}

// ---------------------------------------------------------------- files cache

int fuzz_files_cache(const uint8_t* data, size_t size) {
    process();
    // The chunk index knows the contents the seed archives hold, so that the
    // entries of a real files cache are taken in.
    ChunkIndex chunks;
    for (std::string_view content : archive_contents())
        chunks.set(plain_key().id_hash(content), ChunkIndexEntry{ChunkIndex::F_USED, 0});
    const fs::path dir = process().scratch / "cache";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string name = files_cache_name("fuzz");
    write_file(dir / name, as_text(data, size));
    FilesCache::Context ctx;
    ctx.chunks = [&chunks]() -> ChunkIndex& { return chunks; };
    ctx.key = &plain_key();
    ctx.cache_dir = dir.string();
    try {
        FilesCache cache(ctx, std::string(FILES_CACHE_MODE_DEFAULT), "fuzz", int64_t{1700000000} * 1000000000);
        FilesCacheMap& map = cache.files();
        std::vector<std::string> keys;
        map.for_each([&](const FilesCacheMap::Record& r) {
            keys.emplace_back(reinterpret_cast<const char*>(r.key), FilesCacheMap::KEY_SIZE);
        });
        for (const auto& k : keys) (void)cache.entry(k);
        (void)cache.write();
    } catch (const ErrorBase&) {
    } catch (const OSError&) {
    }
    fs::remove(dir / name, ec);
    return 0;
}

// ---------------------------------------------------------------- integrity records

int fuzz_integrity(const uint8_t* data, size_t size) {
    process();
    // The record of a small file that is then read with it.
    const std::string record(as_text(data, size));
    const fs::path path = process().scratch / "checked";
    try {
        if (!IntegrityCheckedFile::parse_integrity_data(path.string(), record)) return 0;
        write_file(path, "integrity-checked content\n");
        IntegrityCheckedFile f(path.string(), false, std::nullopt, record);
        (void)f.read();
        f.close();
    } catch (const FileIntegrityError&) {
    } catch (const OSError&) {
    }
    return 0;
}

// ---------------------------------------------------------------- text formats

int fuzz_ini(const uint8_t* data, size_t size) {
    process();
    try {
        IniFile ini = IniFile::parse(as_text(data, size), "fuzz.ini");
        // Written out, the file reads back with the same sections and values.
        IniFile again = IniFile::parse(ini.to_string(), "fuzz.ini");
        if (again.sections() != ini.sections()) broken("INI sections read back differently");
        for (const auto& s : ini.sections()) {
            if (again.items(s) != ini.items(s)) broken("INI values read back differently");
            for (const auto& [k, v] : ini.items(s)) {
                try {
                    (void)ini.get_int(s, k);
                } catch (const IniError&) {
                }
                try {
                    (void)ini.get_bool(s, k);
                } catch (const IniError&) {
                }
            }
        }
    } catch (const IniError&) {
    }
    return 0;
}

namespace {

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        lines.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

int fuzz_patterns(const uint8_t* data, size_t size) {
    process();
    const std::vector<std::string> lines = lines_of(as_text(data, size));
    static const std::vector<std::string> paths = {
        "", "a", "home/user/file.txt", "home/user/.cache/x", "etc/passwd", "tmp/a b/c\xff", "x/y/z/w",
    };
    try {
        std::vector<std::string> roots;
        std::vector<CmdTuple> commands;
        (void)load_pattern_file(lines, roots, commands);
        PatternMatcher m(false);
        m.add_inclexcl(commands);
        m.add_includepaths(roots);
        for (const auto& p : paths) (void)m.match(p);
        for (const auto& p : roots) (void)m.match(p);
        (void)m.get_unmatched_include_patterns();
    } catch (const ErrorBase&) {
    } catch (const ValueError&) {
    }
    try {
        std::vector<CmdTuple> excludes;
        load_exclude_file(lines, excludes);
        PatternMatcher m(true);
        m.add_inclexcl(excludes);
        for (const auto& p : paths) (void)m.match(p);
    } catch (const ErrorBase&) {
    } catch (const ValueError&) {
    }
    return 0;
}

int fuzz_location(const uint8_t* data, size_t size) {
    process();
    // Locations come from the command line, VESK_REPO and the cache config
    // (the previous location of a repository).
    try {
        Location loc(as_text(data, size));
        if (loc.proto) {
            (void)loc.canonical_path();
            (void)loc.str();
        }
    } catch (const ErrorBase&) {
    } catch (const ValueError&) {
    }
    // The object-store back end reads its own parts out of the URL.
    if (auto url = store::parse_s3_url(as_text(data, size))) {
        if (url->endpoint.empty() || url->bucket.empty() || url->path.empty()) broken("an S3 URL with an empty part");
    }
    (void)store::redact_url(as_text(data, size));
    return 0;
}

namespace {

// Answers every request with the same reply: a listing that claims to go on
// must still end.
class OneReplyTransport : public store::s3::HttpTransport {
public:
    OneReplyTransport(long status, std::string_view body) : status_(status), body_(body) {}
    store::s3::HttpResponse perform(const store::s3::HttpRequest&, size_t max_body) override {
        if (++calls_ > 1000) broken("a listing that does not end");
        if (body_.size() > max_body) throw store::BackendError("too large");
        store::s3::HttpResponse r;
        r.status = status_;
        r.body = std::string(body_);
        return r;
    }

private:
    long status_;
    std::string_view body_;
    int calls_ = 0;
};

}  // namespace

int fuzz_s3_list(const uint8_t* data, size_t size) {
    process();
    const std::string_view doc = as_text(data, size);
    try {
        (void)store::s3::parse_list_page(doc);
    } catch (const store::BackendError&) {
    }
    // The same bytes as the reply to a listing of the back end: names it
    // yields are plain names of the directory.
    try {
        store::S3 be(*store::parse_s3_url("s3:id:secret@http://fuzz/bkt/repo"),
                     std::make_unique<OneReplyTransport>(200, doc));
        be.open();
        auto seq = be.list("ns");
        while (auto item = seq->next())
            if (item->name.empty() || item->name.find('/') != std::string::npos) broken("a listed name with a slash");
    } catch (const store::BackendError&) {
    }
    return 0;
}

int fuzz_s3_error(const uint8_t* data, size_t size) {
    process();
    const std::string_view doc = as_text(data, size);
    try {
        (void)store::s3::parse_error_reply(doc);
    } catch (const store::BackendError&) {
    }
    // As the body of a refusal and of a copy's "200 OK".
    for (long status : {403L, 200L}) {
        try {
            store::S3 be(*store::parse_s3_url("s3:id:secret@http://fuzz/bkt/repo"),
                         std::make_unique<OneReplyTransport>(status, doc));
            be.open();
            be.move("ns/a", "ns/b");
        } catch (const store::BackendError& e) {
            if (std::string_view(e.what()).find("secret") != std::string_view::npos && doc.find("secret") == std::string_view::npos)
                broken("the secret in an error text");
        }
    }
    return 0;
}

int fuzz_s3_delete(const uint8_t* data, size_t size) {
    process();
    try {
        (void)store::s3::parse_delete_result(as_text(data, size));
    } catch (const store::BackendError&) {
    }
    return 0;
}

// ---------------------------------------------------------------- key blobs

int fuzz_keyblob(const uint8_t* data, size_t size) {
    process();
    std::optional<std::string> outer = decode_key_blob(as_text(data, size));
    if (!outer) return 0;
    try {
        // Every blob is opened: the derivations run weakened (see Process),
        // while the bounds on what a blob asks for are still checked.
        std::optional<low_level::SecretBytes> inner = decrypt_key_file(*outer, Passphrase(KEYBLOB_PASSPHRASE));
        if (inner) (void)Key::unpack(inner->view());
    } catch (const UnpackException&) {
    } catch (const ErrorBase&) {
    }
    return 0;
}

// ---------------------------------------------------------------- key imports

// The two import forms of a key backup for one fixed repository: the input
// as a key file text, and its lines as the answers of the paper-key entry.
int fuzz_key_import(const uint8_t* data, size_t size) {
    process();
    static const std::string repository_id(32, '\x5a');
    const std::string_view text = as_text(data, size);
    try {
        (void)parse_key_file_text(text, repository_id, "fuzz", "fuzz");
    } catch (const ErrorBase&) {
    }
    size_t pos = 0;
    PaperKeyIO io;
    io.input = [&]() -> std::optional<std::string> {
        if (pos >= text.size()) return std::nullopt;
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string line(text.substr(pos, nl - pos));
        pos = nl + 1;
        return line;
    };
    io.output = [](std::string_view) {};
    try {
        if (auto blob = read_paper_key(repository_id, io)) (void)key_blob_text_valid(*blob);
    } catch (const ErrorBase&) {
    }
    return 0;
}

// ---------------------------------------------------------------- locks

int fuzz_lock(const uint8_t* data, size_t size) {
    process();
    // A lock object of another holder, read by a process that lists the locks.
    static store::Store* st = [] {
        const fs::path dir = process().scratch / "lockstore";
        auto* s = new store::Store("file://" + dir.string(), store::Levels{{"locks/", {0}}});
        s->create();
        s->open();
        return s;
    }();
    std::string_view value = as_text(data, size);
    const std::string name = "locks/" + storelocking::lock_key(value);
    st->store(name, value);
    try {
        storelocking::LockTiming timing;
        timing.owner_alive = [](const storelocking::OwnerId&) { return true; };
        storelocking::Lock lock(*st, false, 0, 1800, storelocking::OwnerId{"fuzz@1", 1, 0}, timing);
        (void)lock.get_locks();
        (void)lock.get_locks(true, true);
    } catch (const ErrorBase&) {
    }
    try {
        st->delete_(name);
    } catch (const store::ObjectNotFound&) {
    }
    return 0;
}

// ---------------------------------------------------------------- the older format

int fuzz_segment(const uint8_t* data, size_t size) {
    // The bytes as segment 0 of a repository of the older format.
    static const fs::path repo = [] {
        const fs::path p = process().scratch / "legacy";
        fs::create_directories(p / "data" / "0");
        return p;
    }();
    const std::string file = (repo / "data" / "0" / "0").string();
    write_file(file, as_text(data, size));
    segmentlog::LoggedIO io(repo.string(), 1 << 20, 1000);
    for (bool read_data : {true, false}) {
        try {
            auto entries = io.iter_objects(0, read_data);
            while (auto e = entries.next()) {
                if (e->tag != segmentlog::TAG_PUT2 && e->tag != segmentlog::TAG_PUT) continue;
                // A single read of an entry the iteration found gives the same value.
                const std::optional<std::string> expected =
                    e->value ? std::optional<std::string>(std::string(*e->value)) : std::nullopt;
                const std::string key(e->key);
                const uint64_t offset = e->offset;
                if (io.read(0, offset, key, read_data) != expected) broken("a segment entry reads back differently");
            }
        } catch (const IntegrityError&) {
        }
    }
    (void)io.is_committed_segment(0);
    io.recover_segment(0, file);
    // Whatever the damage, the recovered segment reads back cleanly.
    try {
        auto entries = io.iter_objects(0, true);
        while (entries.next()) {
        }
    } catch (const IntegrityError&) {
        broken("a recovered segment does not read back");
    }
    return 0;
}

namespace {

// A repository of the older format with one committed transaction (2) and
// its pristine index, hints and integrity files.
struct LegacyFilesRepo {
    fs::path path;
    std::string files[3];
    static constexpr const char* NAMES[3] = {"hints.2", "index.2", "integrity.2"};
    static std::string value_of(int i) { return "object " + std::to_string(i); }
    static ChunkId id_of(int i) {
        ChunkId id{};
        id[0] = static_cast<uint8_t>(i + 1);
        return id;
    }
    LegacyFilesRepo() {
        path = process().synced / "legacy-files";
        LegacyRepository repo(path.string(), {.create = true, .exclusive = true});
        repo.enter();
        for (int i = 0; i < 3; ++i) repo.put(id_of(i), value_of(i));
        repo.commit();
        repo.leave(nullptr);
        for (int i = 0; i < 3; ++i) files[i] = read_whole_file((path / NAMES[i]).string());
    }
};

LegacyFilesRepo& legacy_files_repo() {
    static LegacyFilesRepo r;
    return r;
}

}  // namespace

std::vector<std::string> legacy_files_seeds() {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) out.push_back(std::string(1, static_cast<char>(i)) + legacy_files_repo().files[i]);
    return out;
}

int fuzz_legacy_files(const uint8_t* data, size_t size) {
    LegacyFilesRepo& r = legacy_files_repo();
    if (size == 0) return 0;
    // Back to the committed state: the log is as written, the files are the
    // pristine ones but for the fuzzed one.
    for (const auto& e : fs::directory_iterator(r.path)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with("index.") || n.starts_with("hints.") || n.starts_with("integrity.")) fs::remove(e.path());
    }
    const size_t which = data[0] % 3;
    for (size_t i = 0; i < 3; ++i)
        write_file(r.path / LegacyFilesRepo::NAMES[i],
                   i == which ? as_text(data + 1, size - 1) : std::string_view(r.files[i]));
    // Without its lock: no input touches it (the roster has a target of its
    // own), and taking and giving it back wrote and synced the roster files
    // several times an input.
    LegacyRepository repo(r.path.string(), {.exclusive = std::nullopt, .lock = false});
    repo.enter();
    bool readable = false;
    try {
        (void)repo.info();
        repo.prepare_txn(repo.get_transaction_id());
        repo.rollback();
        readable = true;
    } catch (const ErrorBase&) {
    } catch (const OSError&) {
    } catch (const ValueError&) {
    }
    if (readable) {
        // Whatever was damaged was rebuilt from the log or read as it was.
        for (int i = 0; i < 3; ++i)
            if (repo.get(LegacyFilesRepo::id_of(i), GetOptions{true, false}) != LegacyFilesRepo::value_of(i))
                broken("an object of the log is lost after damaged index files");
    }
    repo.leave(nullptr);
    return 0;
}

int fuzz_fs_roster(const uint8_t* data, size_t size) {
    process();
    auto roster = fslocking::parse_roster(as_text(data, size));
    if (roster) {
        auto again = fslocking::parse_roster(fslocking::roster_json(*roster));
        if (!again || *again != *roster) broken("a roster reads back differently");
    }
    return 0;
}

// ---------------------------------------------------------------- rclone replies

int fuzz_rclone_reply(const uint8_t* data, size_t size) {
    process();
    // What the rclone daemon answers (version, stat and list replies, with
    // and without times) and the lines of its standard error, where its
    // port is announced.
    std::string_view text = as_text(data, size);
    try {
        (void)store::rclone_reply::parse_version(text);
    } catch (const store::BackendError&) {
    }
    try {
        (void)store::rclone_reply::parse_stat(text, "ns/item");
    } catch (const store::BackendError&) {
    }
    try {
        for (const store::ItemInfo& i : store::rclone_reply::parse_list(text))
            if (i.size < 0) abort();  // a size is never negative, not even a directory's
    } catch (const store::BackendError&) {
    }
    try {
        for (const auto& e : store::rclone_reply::parse_timed_list(text))
            if (e.info.size < 0 || (e.mtime_us && *e.mtime_us <= 0)) abort();
    } catch (const store::BackendError&) {
    }
    (void)store::rclone_reply::parse_listen_port(text);
    return 0;
}

// ---------------------------------------------------------------- SFTP replies

int fuzz_sftp(const uint8_t* data, size_t size) {
    // What an SFTP server sends back: a stream of packets, each decoded the
    // way the client decodes a reply of its type. The framer is fed in
    // pieces, as reads from the ssh pipe arrive.
    namespace sftp = store::sftp;
    try {
        sftp::PacketFramer framer(64 * 1024);
        std::string_view in = as_text(data, size);
        size_t piece = in.empty() ? 1 : static_cast<unsigned char>(in[0]) % 61 + 1;
        size_t pos = 0;
        while (pos < in.size()) {
            size_t n = std::min(piece, in.size() - pos);
            framer.feed(in.substr(pos, n));
            pos += n;
            while (auto pk = framer.next()) {
                switch (pk->type) {
                    case sftp::FXP_VERSION: (void)sftp::decode_version(pk->body).has_extension("limits@openssh.com"); break;
                    case sftp::FXP_STATUS: (void)sftp::decode_status(pk->body); break;
                    case sftp::FXP_HANDLE:
                        if (sftp::decode_handle(pk->body).size() > sftp::MAX_HANDLE) broken("handle over its bound");
                        break;
                    case sftp::FXP_DATA:
                        if (sftp::decode_data(pk->body, 4096).size() > 4096) broken("DATA over the read length");
                        break;
                    case sftp::FXP_NAME: (void)sftp::decode_names(pk->body); break;
                    case sftp::FXP_ATTRS: (void)sftp::decode_attrs(pk->body); break;
                    case sftp::FXP_EXTENDED_REPLY: (void)sftp::decode_limits(pk->body); break;
                    default: break;
                }
            }
        }
    } catch (const sftp::ProtocolError&) {
    }
    return 0;
}

// ---------------------------------------------------------------- the table

// ---------------------------------------------------------------- the repository protocol

int fuzz_rpc_server(const uint8_t* data, size_t size) {
    process();
    // One conversation: the bytes are everything a client sent before it
    // closed its side. The server serves repositories over the in-memory
    // back end below one admitted path; replies go nowhere.
    static RepositoryServer* server = [] {
        ::setenv("VESK_SHOW_SYSINFO", "no", 1);
        ServerOptions o;
        o.restrict_to_paths = std::vector<std::string>{"/fuzz-repositories"};
        auto* s = new RepositoryServer(std::move(o));
        RepositoryOpener memory = [](const OpenRequest&) {
            std::unique_ptr<RepositoryBase> repo = memory_repository();
            repo->create();
            return serve_repository(std::move(repo));
        };
        s->set_openers(memory, memory);
        return s;
    }();
    static const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int in = ::memfd_create("rpc-in", MFD_CLOEXEC);
    if (in < 0 || out < 0) broken("cannot make the conversation's files");
    for (size_t pos = 0; pos < size;) {
        ssize_t n = ::write(in, data + pos, size - pos);
        if (n <= 0) broken("cannot write the conversation");
        pos += static_cast<size_t>(n);
    }
    ::lseek(in, 0, SEEK_SET);
    try {
        server->serve_connection(in, out);
    } catch (const remote::UnexpectedRPCDataFormatFromClient&) {
    }
    ::close(in);
    if (server->has_repository()) broken("a conversation ended with its repository still open");
    return 0;
}

namespace {

// Runs `client` on one end of a socket pair; on the other end a thread plays
// the server, answering every request the client sends with the values of
// `in` in turn: log pushes (maps with "l") as they come, up to and with the
// next value of any other kind, which counts as the request's reply. Once no
// further value can be read from `in` (its end, an incomplete or a malformed
// value) it writes the rest as it stands and ends its side. A server answers
// only what was asked: replies written ahead of their requests would be
// replies to no request, and the conversation would end at its first read.
void rpc_conversation(std::string_view in, const std::function<void(int)>& client) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    std::thread server = spawn_thread([fd = sv[1], in] {
        auto send_all = [fd](std::string_view bytes) {
            while (!bytes.empty()) {
                ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n <= 0) return false;
                bytes.remove_prefix(static_cast<size_t>(n));
            }
            return true;
        };
        auto is_push = [](std::string_view raw) {
            msgpack::Unpacker one = msgpack::get_limited_unpacker("client");
            one.feed(raw);
            std::optional<msgpack::Value> v = one.next();
            return v && v->is_map() && v->find("l");
        };
        msgpack::Unpacker replies = msgpack::get_limited_unpacker("client");
        bool fed = true;
        try {
            replies.feed(in);
        } catch (const msgpack::BufferFull&) {
            fed = false;
        }
        msgpack::Unpacker requests = msgpack::get_limited_unpacker("server");
        size_t owed = 0;
        bool done = false;
        char buf[65536];
        while (!done) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;  // the client went away
            try {
                requests.feed(std::string_view(buf, static_cast<size_t>(n)));
                while (requests.next()) ++owed;
                while (!done && owed > 0) {
                    std::optional<std::string_view> value;
                    if (fed) value = replies.next_raw();
                    if (!value) {
                        send_all(fed ? in.substr(in.size() - replies.buffered()) : in);
                        done = true;
                        break;
                    }
                    done = !send_all(*value);
                    if (!is_push(*value)) --owed;
                }
            } catch (const UnpackException&) {
                send_all(in.substr(in.size() - replies.buffered()));
                done = true;
            } catch (const msgpack::BufferFull&) {
                done = true;
            }
        }
        ::shutdown(fd, SHUT_WR);
    });
    client(sv[0]);
    ::shutdown(sv[1], SHUT_RDWR);
    server.join();
    ::close(sv[1]);
}

}  // namespace

int fuzz_rpc_client(const uint8_t* data, size_t size) {
    process();
    // What a client reads from a server: replies, error replies, log pushes.
    std::string_view in = as_text(data, size);
    msgpack::Unpacker u = msgpack::get_limited_unpacker("client");
    (void)remote::format_unexpected_data(in);
    try {
        u.feed(in);
        while (std::optional<std::string_view> raw = u.next_raw()) {
            std::optional<remote::ServerMessage> m = remote::decode_server_message(*raw);
            if (!m) continue;
            if (auto* r = std::get_if<remote::Reply>(&*m)) {
                if (r->result.type_name() == "map") {
                    static constexpr std::string_view key[] = {"server_version"};
                    std::string_view sv[1];
                    msgpack::Reader(r->result.packed).read_fields(key, sv);
                    if (!sv[0].empty()) (void)format_version(remote::read_version(sv[0]));
                }
            } else if (auto* p = std::get_if<remote::LogPush>(&*m)) {
                (void)p->message();
            } else if (auto* e = std::get_if<remote::ReceivedError>(&*m)) {
                for (size_t i = 0; i < e->exception_args_count && i < 3; ++i) (void)e->exception_arg(i).str();
            }
        }
    } catch (const UnpackException&) {
    } catch (const msgpack::BufferFull&) {
    }
    // The same bytes as a whole conversation: the client's handshake and a
    // few operations read them, then the connection ends.
    rpc_conversation(in, [](int fd) {
        RemoteRepository repo(Location("ssh://fuzz/repo"), RemoteRepository::Channel{fd, fd, -1});
        try {
            repo.enter();
            ChunkId a{}, b{};
            b.fill(1);
            auto seq = repo.get_many({a, b, a}, {.raise_missing = false});
            while (seq->next()) {
            }
            (void)repo.list(10);
            (void)repo.store_access().list("archives");
            repo.put(a, "data", false);
            while (repo.async_response()) {
            }
            repo.close();
        } catch (const ErrorBase&) {
        } catch (const RPCErrorBase&) {
        } catch (const OSError&) {
        }
        try {
            repo.close();
        } catch (...) {
        }
    });
    return 0;
}

int fuzz_rpc_legacy_client(const uint8_t* data, size_t size) {
    process();
    // What the older format's client reads from a server, as a whole
    // conversation: the handshake, preloaded and plain object reads, the
    // listing of ids, the object count, manifest and key, then a scope that
    // ends with a failure (rollback, close).
    rpc_conversation(as_text(data, size), [](int fd) {
        LegacyRemoteRepository repo(Location("ssh://fuzz/old"), RemoteEngine::Channel{fd, fd, -1});
        try {
            RepositoryGuard guard(repo);
            ChunkId a{}, b{};
            b.fill(1);
            repo.preload({b});
            auto seq = repo.get_many({a, b}, {.is_preloaded = false});
            while (seq->next()) {
            }
            (void)repo.list(10);
            (void)repo.length();
            (void)repo.get_manifest();
            (void)repo.load_key();
            throw Error("the conversation ends with a failure");
        } catch (const ErrorBase&) {
        } catch (const RPCErrorBase&) {
        } catch (const OSError&) {
        }
        try {
            repo.close();
        } catch (...) {
        }
    });
    return 0;
}

namespace {

// Reads every member and its content of a stream; each member goes to `fn`.
void read_tar_stream(std::string_view in, bool ignore_zeros,
                     const std::function<void(const tar::TarMember&, const std::string&)>& fn) {
    size_t pos = 0;
    tar::TarReader reader(
        [&](char* buf, size_t n) {
            // Small, uneven pieces, as a pipe delivers them.
            size_t take = std::min({n, in.size() - pos, size_t{700}});
            if (take) std::memcpy(buf, in.data() + pos, take);
            pos += take;
            return take;
        },
        ignore_zeros);
    while (auto m = reader.next()) {
        std::string content;
        char buf[4096];
        // Content beyond what the input holds ends in an error on the way.
        while (size_t n = reader.read_data(buf, sizeof buf)) content.append(buf, n);
        fn(*m, content);
    }
}

}  // namespace

int fuzz_tar(const uint8_t* data, size_t size) {
    process();
    if (size < 1) return 0;
    std::vector<std::pair<tar::TarMember, std::string>> members;
    try {
        read_tar_stream(as_text(data + 1, size - 1), data[0] & 1, [&](const tar::TarMember& m, const std::string& c) {
            members.emplace_back(m, c);
        });
    } catch (const Error&) {
        return 0;
    }
    // Written again, the members read back with the same fields.
    std::string out;
    tar::TarWriter writer([&](std::string_view d) { out.append(d); }, tar::TarFormat::Pax);
    for (const auto& [m, content] : members) {
        tar::TarMember copy = m;
        copy.size = static_cast<int64_t>(content.size());
        writer.begin_member(copy);
        writer.write_data(content);
        writer.end_member();
    }
    writer.close();
    size_t i = 0;
    try {
        read_tar_stream(out, false, [&](const tar::TarMember& m, const std::string& content) {
            if (i >= members.size()) broken("tar: more members read back than written");
            const tar::TarMember& a = members[i].first;
            if (m.name != a.name || m.linkname != a.linkname || m.type != a.type || m.mode != a.mode ||
                m.uid != a.uid || m.gid != a.gid || m.uname != a.uname || m.gname != a.gname ||
                m.devmajor != a.devmajor || m.devminor != a.devminor || content != members[i].second)
                broken("tar: a member read back differently");
            ++i;
        });
    } catch (const Error&) {
        broken("tar: a written stream does not read back");
    }
    if (i != members.size()) broken("tar: fewer members read back than written");
    return 0;
}

int fuzz_tar_member(const uint8_t* data, size_t size) {
    process();
    try {
        read_tar_stream(as_text(data, size), true, [](const tar::TarMember& m, const std::string&) {
            try {
                Item item = tar_member_to_item(m, m.type == tar::DIRTYPE ? S_IFDIR : S_IFREG);
                if (!item.path || item.path->empty() || item.path->front() == '/') broken("tar: unsafe item path");
                (void)item.packb();
            } catch (const Error&) {
            }
        });
    } catch (const Error&) {
    }
    return 0;
}

int fuzz_cockpit_output(const uint8_t* data, size_t size) {
    // Cut into lines, counted and shown: every line must read back as the
    // text it was (made safe), never as markup, whatever the bytes.
    std::string_view in(reinterpret_cast<const char*>(data), size);
    cockpit::StatusPanel status;
    cockpit::StandardLog log(status);
    cockpit::LineSplitter splitter;
    auto on_line = [&](std::string&& line) {
        log.add_line(line);
        std::string safe = cockpit::sanitize_controls(line);
        if (cockpit::plain_text(cockpit::escape_markup(safe)) != safe) std::abort();
        for (char c : safe)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) std::abort();
    };
    // In two pieces, as reads may cut a line anywhere.
    splitter.feed(in.substr(0, size / 2), on_line);
    splitter.feed(in.substr(size / 2), on_line);
    splitter.finish(on_line);
    cockpit::MemoryCanvas canvas(40, 5);
    log.set_rect({0, 0, 40, 5});
    log.draw(canvas, cockpit::StyleSheet());
    return 0;
}

std::span<const FuzzTarget> fuzz_targets() {
    static constexpr FuzzTarget targets[] = {
        {"msgpack", fuzz_msgpack},
        {"msgpack_stream", fuzz_msgpack_stream},
        {"item", fuzz_item},
        {"archive_item", fuzz_archive_item},
        {"manifest_item", fuzz_manifest_item},
        {"key_record", fuzz_key_record},
        {"manifest", fuzz_manifest},
        {"archive", fuzz_archive},
        {"item_cache", fuzz_item_cache},
        {"hlfuse", fuzz_hlfuse},
        {"repoobj", fuzz_repoobj},
        {"decompress", fuzz_decompress},
        {"chunkindex", fuzz_chunkindex},
        {"upgrade_chunk", fuzz_upgrade_chunk},
        {"files_cache", fuzz_files_cache},
        {"integrity", fuzz_integrity},
        {"ini", fuzz_ini},
        {"patterns", fuzz_patterns},
        {"keyblob", fuzz_keyblob},
        {"key_import", fuzz_key_import},
        {"location", fuzz_location},
        {"lock", fuzz_lock},
        {"segment", fuzz_segment},
        {"legacy_files", fuzz_legacy_files},
        {"fs_roster", fuzz_fs_roster},
        {"s3_list", fuzz_s3_list},
        {"s3_error", fuzz_s3_error},
        {"s3_delete", fuzz_s3_delete},
        {"rclone_reply", fuzz_rclone_reply},
        {"sftp", fuzz_sftp},
        {"rpc_server", fuzz_rpc_server},
        {"rpc_client", fuzz_rpc_client},
        {"rpc_legacy_client", fuzz_rpc_legacy_client},
        {"tar", fuzz_tar},
        {"tar_member", fuzz_tar_member},
        {"profile", fuzz_profile},
        {"cockpit_output", fuzz_cockpit_output},
    };
    return targets;
}

int fuzz_upgrade_chunk(const uint8_t* data, size_t size) {
    process();
    const std::string_view old = as_text(data, size);
    std::string buf;
    UpgradedChunk u;
    try {
        u = UpgraderFrom12To20::convert_legacy_chunk(ObjectMeta{}, old, buf);
    } catch (const IntegrityError&) {
        return 0;
    }
    if (!u.meta.ctype || !u.meta.clevel || !u.meta.csize || *u.meta.csize != u.data.size())
        broken("a converted chunk lacks its type, level or size");
    const uint64_t psize = u.meta.psize.value_or(u.data.size());
    if (psize > u.data.size()) broken("a converted chunk's psize is beyond its data");
    std::string plain_buf, new_buf;
    std::string_view plain;
    try {
        if (old.size() < 2 && !zlib_legacy_detect(old)) return 0;
        plain = compressor_for(detect_compressor(old.substr(0, 2)), /*legacy_mode=*/true)->decompress(nullptr, old, plain_buf);
    } catch (const IntegrityError&) {
        return 0;  // not readable before either: transfer stops at the parse
    }
    ObjectMeta meta = u.meta;
    meta.size = plain.size();
    const char two[2] = {static_cast<char>(*u.meta.ctype), static_cast<char>(*u.meta.clevel)};
    std::string_view again;
    try {
        again = compressor_for(detect_compressor(std::string_view(two, 2)))->decompress(&meta, u.data.substr(0, psize), new_buf);
    } catch (const IntegrityError&) {
        broken("a readable older chunk converted to an unreadable one");
    }
    if (again != plain) broken("a converted chunk decompresses to other content");
    return 0;
}

int fuzz_profile(const uint8_t* data, size_t size) {
    process();
    try {
        ProfileData p = ProfileData::unpack(as_text(data, size), "fuzz");
        // A profile that reads converts, and reads back as it was written.
        (void)p.to_callgrind();
        const std::string packed = p.packb();
        if (ProfileData::unpack(packed, "fuzz").packb() != packed) broken("profile read back differently");
    } catch (const Error&) {
    }
    return 0;
}

const FuzzTarget* find_fuzz_target(std::string_view name) {
    for (const FuzzTarget& t : fuzz_targets())
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace vesk::fuzz
