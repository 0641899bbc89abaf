// Writes the seed inputs of the fuzz targets from what the program itself
// writes (scripts/fuzz-seeds.sh drives it):
//
//   vesk_fuzz_seeds tree DIR
//       a small source tree to back up: files whose contents are the ones the
//       archive target's repository holds, a link, a hard link, a FIFO, an
//       empty directory;
//   vesk_fuzz_seeds from-repo REPO CACHE KEYREPO OUT
//       seeds from a repository without encryption (REPO, its objects and
//       chunk index pieces), its cache directory (CACHE: files cache, cache
//       config, integrity records) and a repository with a passphrase key
//       (KEYREPO: the key blob), each target's seeds in OUT/<target>/;
//       plus seeds made by the program's writers where no repository holds
//       such data (every compressor, chunk indexes with entries, locks).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "vesk/compress.h"
#include "vesk/helpers/endian.h"
#include "vesk/constants.h"
#include "vesk/crypto/key.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/crypto/keymanager.h"
#include "vesk/fslocking.h"
#include "vesk/hashindex.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/ini.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/passphrase.h"
#include "vesk/helpers/profiler.h"
#include "vesk/item.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/helpers/tar.h"
#include "vesk/helpers/text.h"
#include "vesk/repoobj.h"
#include "vesk/remote.h"
#include "vesk/repository.h"
#include "vesk/segmentlog.h"
#include "vesk/storelocking.h"
#include "veskstore/backends/sftpwire.h"
#include "vesk/version.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

fs::path out_dir;
std::set<std::string> written;

// One seed, named after a digest of its bytes so that equal seeds are one file.
void seed(std::string_view target, std::string_view bytes) {
    const fs::path dir = out_dir / std::string(target);
    fs::create_directories(dir);
    const std::string name = chunkindex_digest(bytes);
    if (!written.insert(std::string(target) + "/" + name).second) return;
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

int make_tree(const fs::path& dir) {
    fs::create_directories(dir / "sub" / "empty");
    auto contents = fuzz::archive_contents();
    for (size_t i = 0; i < contents.size(); ++i)
        write_text(dir / (i % 2 ? "sub" : ".") / ("file" + std::to_string(i)), contents[i]);
    ::chmod((dir / "file2").c_str(), 0755);
    fs::create_symlink("sub/file1", dir / "link");
    fs::create_hard_link(dir / "file0", dir / "sub" / "hardlink");
    if (::mkfifo((dir / "fifo").c_str(), 0644) != 0) std::perror("mkfifo");
    return 0;
}

// The decompress target's input: ctype, clevel, size (3 bytes), data.
std::string decompress_seed(const ObjectMeta& meta, std::string_view cdata) {
    std::string s;
    s += static_cast<char>(meta.ctype.value_or(0));
    s += static_cast<char>(meta.clevel.value_or(0));
    uint64_t size = meta.size.value_or(0);
    for (int i = 0; i < 3; ++i) s += static_cast<char>((size >> (8 * i)) & 0xff);
    s += cdata;
    return s;
}

void from_repository(const fs::path& path, KeyBase& key) {
    Repository repo(path.string());
    RepositoryGuard guard(repo);
    RepoObj ro(key);
    // The manifest object and its plaintext.
    const std::string manifest = repo.get_manifest();
    seed("manifest", manifest);
    seed("repoobj", manifest);
    const std::string mplain = ro.parse(manifest_id(), manifest, ROBJ_MANIFEST).second;
    seed("manifest_item", mplain);
    seed("msgpack", mplain);
    // Every object: whole, its compressed data, its plaintext by type.
    auto lister = repo_lister(repo);
    while (auto e = lister.next()) {
        const std::string obj = *repo.get(e->id);
        const std::string_view id = id_bytes(e->id);
        seed("repoobj", obj);
        auto [smeta, cdata] = ro.parse(id, obj, ROBJ_DONTCARE, false, true);
        ObjectMeta pm = smeta;
        auto [meta, plain] = ro.parse(id, obj, ROBJ_DONTCARE);
        pm.size = meta.size;
        seed("decompress", decompress_seed(pm, cdata));
        const std::string type = meta.type.value_or("");
        if (type == ROBJ_ARCHIVE_STREAM) {
            seed("archive", plain);
            for (char piece : {'\0', '\x01', '\x07', '\x40'}) seed("item_cache", std::string(1, piece) + plain);
            for (char view : {'\0', '\x01', '\x02'}) seed("hlfuse", std::string(1, view) + plain);
            seed("msgpack_stream", std::string(1, '\x10') + plain);
            msgpack::Reader r(plain);
            while (!r.at_end()) {
                std::string_view item = r.read_raw();
                seed("item", item);
                seed("msgpack", item);
            }
        } else if (type == ROBJ_ARCHIVE_META) {
            seed("archive_item", plain);
            seed("msgpack", plain);
        } else if (type == ROBJ_ARCHIVE_CHUNKIDS) {
            seed("msgpack", plain);
        }
    }
    // Chunk index pieces.
    for (const auto& info : repo.store_access().list("cache")) {
        if (info.name.starts_with("chunks.")) seed("chunkindex", repo.store_access().load("cache/" + info.name));
    }
    guard.close();
}

void from_cache(const fs::path& cache) {
    for (const auto& e : fs::recursive_directory_iterator(cache)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (name.starts_with("files.")) {
            const std::string bytes = read_whole_file(e.path().string());
            seed("files_cache", bytes);
            seed("msgpack_stream", std::string(1, '\x40') + bytes);
        } else if (name == "config") {
            const std::string text = read_whole_file(e.path().string());
            seed("ini", text);
            IniFile ini = IniFile::parse(text);
            if (ini.has_section("integrity"))
                for (const auto& [k, v] : ini.items("integrity"))
                    if (!v.empty()) seed("integrity", v);
            if (auto loc = ini.get("cache", "previous_location")) seed("location", *loc);
        }
    }
}

void from_key_repository(const fs::path& path) {
    Repository repo(path.string());
    RepositoryGuard guard(repo);
    const std::string blob = repo.load_key();
    guard.close();
    seed("keyblob", blob);
    std::optional<std::string> outer = decode_key_blob(blob);
    if (!outer) throw std::runtime_error("the repository key is not a key blob");
    seed("key_record", *outer);
    seed("msgpack", *outer);
    if (auto inner = decrypt_key_file(*outer, Passphrase(fuzz::KEYBLOB_PASSPHRASE))) {
        seed("key_record", inner->view());
        seed("msgpack", inner->view());
    }
}

// The repository protocol: what a client sends in a whole conversation (to
// the admitted path of the server target), and what a server answers.
void rpc_conversations() {
    using msgpack::Value;
    auto req = [](uint64_t i, std::string_view m, std::initializer_list<std::pair<std::string_view, Value>> a = {}) {
        msgpack::Map args;
        for (const auto& [k, v] : a) args.emplace_back(Value::str(k), v);
        msgpack::Packer p;
        remote::pack_request(p, i, m, args);
        return p.take();
    };
    const Value id = Value::bin(std::string(32, '\x42'));
    const Value path = Value::str("/fuzz-repositories/r");
    std::string hello = req(1, "negotiate", {{"client_data", Value::dict({{"client_version", remote::version_to_value(parse_version(VERSION))}})}});
    std::string current = hello + req(2, "open", {{"path", path}, {"create", Value(true)}}) + req(3, "info") +
                          req(4, "put", {{"id", id}, {"data", Value::bin("object data")}}) +
                          req(5, "get", {{"id", id}, {"read_data", Value(true)}, {"raise_missing", Value(true)}}) +
                          req(6, "list", {{"limit", Value(10)}, {"marker", Value()}}) +
                          req(7, "store_store", {{"name", Value::str("archives/x")}, {"value", Value::bin("v")}}) +
                          req(8, "store_list", {{"name", Value::str("archives")}, {"deleted", Value(false)}}) +
                          req(9, "store_move", {{"name", Value::str("archives/x")}, {"delete", Value(true)}}) +
                          req(10, "put_manifest", {{"data", Value::bin("m")}}) + req(11, "get_manifest") +
                          req(12, "delete", {{"id", id}}) + req(13, "check", {{"repair", Value(false)}}) +
                          req(14, "inject_exception", {{"kind", Value::str("divide")}}) + req(15, "close");
    seed("rpc_server", current);
    seed("rpc_server", hello + req(2, "open", {{"path", path}, {"v1_or_v2", Value(true)}}) + req(3, "commit") +
                           req(4, remote::LENGTH_METHOD) + req(5, "rollback") + req(6, "close"));
    seed("rpc_server", hello + req(2, "open", {{"path", Value::str("/elsewhere/../fuzz-repositories/./r")}}) +
                           req(3, "get", {{"id", id}}));
    seed("msgpack_stream", std::string(1, '\x00') + current);

    msgpack::Packer p;
    remote::pack_reply(p, 1, Value::dict({{"server_version", remote::version_to_value(parse_version(VERSION))}}));
    remote::pack_log_push(p, ServeLogRecord{"vesk.repository", 20, "repository.cpp", 10, "%s: %d objects",
                                            {FmtArg("checked"), FmtArg(5)}, "check"});
    remote::ErrorReply e;
    e.msgid = 2;
    e.exception_class = "ObjectNotFound";
    e.exception_args = {FmtArg::bytes(std::string(32, '\x42')), FmtArg("file:///r")};
    e.exception_full = {"Failure while serving get (message 2):", "ObjectNotFound: ..."};
    e.exception_short = {"Object with key 42 not found in repository file:///r."};
    e.sysinfo = "Platform: Linux\n";
    remote::pack_error_reply(p, e);
    remote::pack_reply(p, 3, Value::bin("object data"));
    seed("rpc_client", p.take());

    // A whole conversation of the client's fuzzed run: handshake, three
    // gets (one missing), a listing, a store listing, a failed deferred put
    // and close.
    remote::pack_reply(p, 1, Value::dict({{"server_version", remote::version_to_value(parse_version(VERSION))}}));
    remote::pack_reply(p, 2, Value::bin(std::string(32, '\x42')));
    remote::pack_reply(p, 3, Value::dict({{"id", Value::bin(std::string(32, '\x42'))}, {"version", Value(3)}}));
    remote::pack_reply(p, 5, Value());
    remote::pack_reply(p, 4, Value::bin("object a"));
    remote::pack_reply(p, 6, Value::bin("object a"));
    remote::pack_reply(p, 7, Value::array({Value::array({Value::bin(std::string(32, '\x01')), Value(17)})}));
    remote::pack_reply(p, 8, Value::array({Value::array({Value::str("a1"), Value(true), Value(10), Value(false)})}));
    e.msgid = 9;
    e.exception_class = "IntegrityError";
    e.exception_args = {FmtArg("too large")};
    remote::pack_error_reply(p, e);
    remote::pack_reply(p, 10, Value());
    seed("rpc_client", p.take());

    // The older format's client: handshake (version 1), the preloaded and
    // the plain read (one missing), ids, the count, manifest, key, and the
    // rollback and close of the failed scope.
    remote::pack_reply(p, 1, Value::dict({{"server_version", remote::version_to_value(parse_version("2.0.0b9"))}}));
    remote::pack_reply(p, 2, Value::bin(std::string(32, '\x42')));
    remote::pack_reply(p, 3, Value::dict({{"id", Value::bin(std::string(32, '\x42'))}, {"version", Value(1)}}));
    e.msgid = 5;
    e.exception_class = "ObjectNotFound";
    e.exception_args = {FmtArg::bytes(std::string(32, '\x01')), FmtArg("/old")};
    remote::pack_error_reply(p, e);
    remote::pack_reply(p, 4, Value::bin("object a"));
    remote::pack_reply(p, 6, Value::array({Value::bin(std::string(32, '\x01'))}));
    remote::pack_reply(p, 7, Value(1));
    remote::pack_reply(p, 8, Value::bin("manifest"));
    remote::pack_reply(p, 9, Value::bin("key"));
    remote::pack_reply(p, 10, Value());
    remote::pack_reply(p, 11, Value());
    seed("rpc_legacy_client", p.take());
}

// Segments of the older format as the segment log writes them (every entry
// kind it writes, an intermediate and a final commit, the manifest's own
// segment), one cut short, and rosters of the file-system lock.
void from_segment_log() {
    const fs::path repo = fs::temp_directory_path() / ("vesk-seeds-segments-" + std::to_string(::getpid()));
    fs::remove_all(repo);
    fs::create_directories(repo / "data");
    {
        segmentlog::LoggedIO io(repo.string(), 1 << 20, 1000);
        const std::string meta = "metadata", value = std::string(24, '\0') + meta + "and the data";
        std::string obj = value;
        obj[0] = static_cast<char>(meta.size());
        io.write_put(std::string(32, '\x11'), obj);
        io.write_delete(std::string(32, '\x22'));
        io.write_put(std::string(32, '\x33'), std::string(300, 'x') + obj);
        io.write_commit(true);
        io.write_put(std::string(32, '\0'), obj);  // the manifest: a segment of its own
        io.write_commit();
        auto files = io.segment_iterator();
        while (auto f = files.next()) {
            std::ifstream in(f->second, std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), {}};
            seed("segment", bytes);
            if (bytes.size() > 40) seed("segment", bytes.substr(0, bytes.size() - 30));
        }
    }
    fs::remove_all(repo);
    for (const std::string& s : fuzz::legacy_files_seeds()) seed("legacy_files", s);
    using fslocking::Roster;
    seed("fs_roster", fslocking::roster_json(Roster{{"shared", {{"fuzzhost@12345", 4242, 0}, {"h", 1, 0}}}}));
    seed("fs_roster", fslocking::roster_json(Roster{{"shared", {}}, {"exclusive", {{"fuzzhost@12345", 7, 0}}}}));
}

// What no small repository holds: data in every compressor's form, chunk
// indexes with flags and sizes, blobs of the older key algorithm, locks.
void from_writers() {
    std::string sample;
    for (int i = 0; i < 64; ++i) sample += "line " + std::to_string(i) + " of a compressible sample\n";
    for (const char* spec : {"none", "lz4", "zstd,3", "zlib,6", "lzma,1", "auto,zstd", "obfuscate,3,lz4",
                             "obfuscate,110,zlib"}) {
        ObjectMeta meta;
        CompressorPtr c = CompressionSpec(spec).compressor();
        const std::string cdata = c->compress(meta, sample);
        seed("decompress", decompress_seed(meta, cdata));
    }
    for (const char* name : {"none", "lz4", "zstd", "zlib", "zlib_legacy", "lzma"}) {
        ObjectMeta meta;
        seed("decompress", "\x80" + get_compressor(name, /*legacy_mode=*/true)->compress(meta, sample));
        seed("upgrade_chunk", get_compressor(name, /*legacy_mode=*/true)->compress(meta, sample));
    }
    {
        // The older size obfuscation: header, inner length, inner data, padding.
        ObjectMeta meta;
        const std::string inner = get_compressor("lz4", /*legacy_mode=*/true)->compress(meta, sample);
        std::string obf("\x04\x6e\0\0\0\0", 6);
        put_be32(obf.data() + 2, static_cast<uint32_t>(inner.size()));
        seed("upgrade_chunk", obf + inner + std::string(40, '\0'));
    }
    ChunkIndex index;
    for (std::string_view content : fuzz::archive_contents()) {
        KeyBase plain(key_kinds::PlaintextKey);
        index.set(plain.id_hash(content),
                  ChunkIndexEntry{ChunkIndex::F_USED, static_cast<uint32_t>(content.size())});
    }
    seed("chunkindex", index.write());
    seed("chunkindex", index.write_ids(false));
    seed("chunkindex", ChunkIndex().write());
    Key k;
    k.version = 2;
    k.repository_id = std::string(32, '\x11');
    k.crypt_key = std::string(64, '\x22');
    k.id_key = std::string(32, '\x33');
    k.chunk_seed = -5;
    for (std::string_view algorithm : {"sha256", "argon2 chacha20-poly1305"}) {
        const std::string outer = encrypt_key_file(k.packb(), Passphrase(fuzz::KEYBLOB_PASSPHRASE), algorithm);
        seed("keyblob", key_blob_text(outer));
        seed("key_record", outer);
        // The import forms for the id the key import target checks against.
        const std::string id(32, '\x5a');
        seed("key_import", "VESK_KEY " + bin_to_hex(id) + "\n" + key_blob_text(outer) + "\n");
        std::string paper = paper_key_text(id, outer);
        // The answers: every line after the header, without the line numbers' prompts.
        std::string answers;
        size_t start = paper.find("id: ");
        for (size_t p = start; p < paper.size();) {
            size_t nl = paper.find('\n', p);
            std::string line = paper.substr(p, nl - p);
            answers += line.substr(line.find(':') + 2) + "\n";
            p = nl + 1;
        }
        seed("key_import", answers);
    }
    seed("key_record", k.packb());
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    for (bool exclusive : {false, true})
        seed("lock", storelocking::lock_json(exclusive, storelocking::OwnerId{"fuzzhost@12345", 4242, 0},
                                             storelocking::format_lock_time(storelocking::TimePoint(now))));
    // Replies of rclone 1.60 as its daemon sends them, and its start-up line.
    for (std::string_view reply : {
             R"({"arch": "amd64", "decomposed": [1, 60, 1], "goTags": "none", "isGit": true, "version": "v1.60.1"})",
             R"({"item": null})",
             R"({"item": {"Path": "ns/item", "Name": "item", "Size": 3, "MimeType": "", "ModTime": "", "IsDir": false}})",
             R"({"list": [{"Path": "ns/a", "Name": "a", "Size": 1, "IsDir": false},
                          {"Path": "ns/c", "Name": "c", "Size": -1, "IsDir": true},
                          {"Path": "ns/b.tmp", "Name": "b.tmp", "Size": 2, "IsDir": false}]})",
             R"({"list": [{"IsDir": false, "ModTime": "2001-01-01T00:00:00.000000000Z", "Name": "a-abcdefgh.tmp",
                           "Path": "ns/a-abcdefgh.tmp", "Size": 3},
                          {"IsDir": true, "ModTime": "2026-12-17T08:44:23.983353493+01:00", "Name": "sub",
                           "Path": "ns/sub", "Size": -1}]})",
             R"({"error": "failed to find object: object not found", "input": null, "path": "x", "status": 404})",
             "2026/12/16 08:54:05 NOTICE: Serving remote control on http://127.0.0.1:41189/\n",
         })
        seed("rclone_reply", reply);
    rpc_conversations();
    from_segment_log();
}

// Replies of an SFTP server, as the OpenSSH one words them: one seed per
// reply type and one whole session.
void from_sftp() {
    namespace sftp = store::sftp;
    using W = sftp::PacketWriter;
    auto attrs = [](W& w, uint64_t size, uint32_t mode) {
        w.u32(sftp::ATTR_SIZE | sftp::ATTR_UIDGID | sftp::ATTR_PERMISSIONS | sftp::ATTR_ACMODTIME)
            .u64(size).u32(0).u32(0).u32(mode).u32(1700000000).u32(1700000000);
    };
    std::vector<std::string> replies;
    replies.push_back(W(sftp::FXP_VERSION).u32(3).str("posix-rename@openssh.com").str("1")
                          .str("limits@openssh.com").str("1").str("fsync@openssh.com").str("1").finish());
    replies.push_back(W(sftp::FXP_EXTENDED_REPLY).u32(1).u64(262144).u64(261120).u64(261120).u64(0).finish());
    W st(sftp::FXP_ATTRS);
    st.u32(2);
    attrs(st, 4096, 040755);
    replies.push_back(st.finish());
    replies.push_back(W(sftp::FXP_HANDLE).u32(3).str(std::string("\0\0\0\1", 4)).finish());
    W names(sftp::FXP_NAME);
    names.u32(4).u32(3);
    for (const char* n : {".", "..", "item"}) {
        names.str(n).str(std::string("-rw------- 1 root root 5 Jan 1 00:00 ") + n);
        attrs(names, 5, n[0] == '.' ? 040755 : 0100600);
    }
    replies.push_back(names.finish());
    replies.push_back(W(sftp::FXP_STATUS).u32(5).u32(sftp::FX_EOF).str("End of file").str("").finish());
    replies.push_back(W(sftp::FXP_DATA).u32(6).str("hello").finish());
    replies.push_back(W(sftp::FXP_STATUS).u32(7).u32(sftp::FX_NO_SUCH_FILE).str("No such file").str("").finish());
    replies.push_back(W(sftp::FXP_STATUS).u32(8).u32(sftp::FX_OK).str("Success").str("").finish());
    std::string session;
    for (const auto& r : replies) {
        seed("sftp", r);
        session += r;
    }
    seed("sftp", session);
}

}  // namespace

// Tar streams of both formats: plain, long and non-UTF-8 names, links,
// devices, pax time, size, id and SCHILY records, a VESK member, and two
// streams one after the other.
void from_tar() {
    auto stream = [](tar::TarFormat format, bool vesk_member) {
        std::string out;
        tar::TarWriter w([&](std::string_view d) { out.append(d); }, format);
        auto add = [&](tar::TarMember m, std::string_view content) {
            m.size = static_cast<int64_t>(content.size());
            w.begin_member(m);
            w.write_data(content);
            w.end_member();
        };
        tar::TarMember f;
        f.name = "dir/file.txt";
        f.uname = "user";
        f.gname = "group";
        f.mtime = 1700000000;
        f.pax = {{"mtime", "1700000000.5"}, {"atime", "5e-05"}, {"SCHILY.xattr.user.a", "b"},
                 {"SCHILY.acl.access", "user::rw-"}};
        add(f, "content\n");
        tar::TarMember d = f;
        d.name = "dir";
        d.type = tar::DIRTYPE;
        add(d, "");
        tar::TarMember l = f;
        l.name = std::string(120, 'n') + "/caf\xe9";
        l.type = tar::SYMTYPE;
        l.linkname = std::string(130, 't');
        add(l, "");
        tar::TarMember h = f;
        h.name = "hard";
        h.type = tar::LNKTYPE;
        h.linkname = "dir/file.txt";
        add(h, "");
        tar::TarMember c = f;
        c.name = "dev";
        c.type = tar::CHRTYPE;
        c.devmajor = 1;
        c.devminor = 3;
        add(c, "");
        // Numbers in pax records: a size record of the caller's, owner ids
        // beyond the header's digits (base-256 in the GNU format), a
        // negative time with a fraction.
        tar::TarMember n = f;
        n.name = "numbers";
        n.uid = 4000000000;
        n.gid = 3000000000;
        n.pax = {{"size", "7"}, {"mtime", "-1.25"}};
        add(n, "numbers");
        if (vesk_member) {
            Item item;
            item.path = "/abs/vesk";
            item.mode = 0100644;
            item.mtime = 1700000000123456789LL;
            item.user = "u";
            tar::TarMember v = f;
            v.name = "vesk";
            v.pax = {{"VESK.item.version", "1"}, {"VESK.item.meta", base64_encode(item.packb())}};
            add(v, "vesk content");
        }
        w.close();
        return out;
    };
    const std::string pax = stream(tar::TarFormat::Pax, true);
    const std::string gnu = stream(tar::TarFormat::Gnu, false);
    for (const std::string& t : {pax, gnu, pax + gnu}) {
        seed("tar", std::string(1, '\1') + t);
        seed("tar_member", t);
    }

    // Execution profiles as --debug-profile writes them: empty, and with
    // functions and calls.
    ProfileData profile;
    profile.handler = "do_create";
    seed("profile", profile.packb());
    profile.samples = 7;
    profile.functions = {{"main", "/usr/bin/vesk", 0, 7}, {"vesk::archiver::do_create(Args&)", "/usr/bin/vesk", 5, 7}};
    profile.calls = {{0, 1, 7}};
    seed("profile", profile.packb());
}

// What a child of the cockpit prints: status lines, log records, markup
// and terminal controls that must stay text, bytes that are not UTF-8.
void from_cockpit() {
    seed("cockpit_output", "A /home/x\nU /home/y\nd /home\nArchive name: x\n");
    seed("cockpit_output", "[bold]x[/]\n\\[red]y\nE /bad\r\n\n   \n- /dry\t\n");
    seed("cockpit_output", "\x1b[2J\x1b[31mred\x07\xc2\x9b" "31m\xff\xfe\nM \xe2\x96\x88 \xed\xa0\x80\n");
    seed("cockpit_output", std::string(3000, 'x') + "\n+ " + std::string(200, '[') + "\n");
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        SetupLoggingOptions logging;
        logging.level = "warning";
        setup_logging(logging);
        if (args.size() == 2 && args[0] == "tree") return make_tree(args[1]);
        if (args.size() == 5 && args[0] == "from-repo") {
            out_dir = args[4];
            // The key repository is made with the weakened derivation, which
            // its blob does not record: it opens only with the same setting.
            ::setenv("VESK_TESTONLY_WEAKEN_KDF", "1", 1);
            KeyBase key(key_kinds::PlaintextKey);
            key.init_ciphers();
            from_repository(args[1], key);
            from_cache(args[2]);
            from_key_repository(args[3]);
            from_writers();
            from_sftp();
            from_tar();
            from_cockpit();
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: vesk_fuzz_seeds tree DIR | from-repo REPO CACHE KEYREPO OUT\n");
    return 2;
}
