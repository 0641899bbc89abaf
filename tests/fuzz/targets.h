// The fuzz targets: one function per decoder of bytes that come from outside
// (repository objects, cache files, configuration and pattern files, key
// blobs, locations, object-store and SFTP server replies, the repository protocol's
// messages). Each takes any bytes and must return 0 without crashing,
// hanging, leaking or allocating without bound: malformed input ends in the
// decoder's own error, which the target catches.
//
// The same functions serve the libFuzzer programs (fuzz_main.cpp, one per
// target) and the replay test of the saved crash inputs
// (test_regressions.cpp), so an input that once crashed a decoder is fed to
// it again by every normal test run.
//
//   for (const FuzzTarget& t : fuzz_targets())
//       t.fn(data, size);
//
// A target that finds a broken promise beyond a thrown error (a record that
// reads back differently from what it wrote) aborts, which both libFuzzer and
// the replay test report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fuzz {

using FuzzFn = int (*)(const uint8_t* data, size_t size);

struct FuzzTarget {
    std::string_view name;  // also the directory of its seeds and regressions
    FuzzFn fn;
};

// Every target, in a fixed order.
std::span<const FuzzTarget> fuzz_targets();
// A target by name; nullptr when there is none.
const FuzzTarget* find_fuzz_target(std::string_view name);

int fuzz_msgpack(const uint8_t* data, size_t size);
int fuzz_msgpack_stream(const uint8_t* data, size_t size);
int fuzz_item(const uint8_t* data, size_t size);
int fuzz_archive_item(const uint8_t* data, size_t size);
int fuzz_manifest_item(const uint8_t* data, size_t size);
int fuzz_key_record(const uint8_t* data, size_t size);
int fuzz_manifest(const uint8_t* data, size_t size);
int fuzz_archive(const uint8_t* data, size_t size);
// An item stream read into the mount's item inode cache: every item it
// yields loads back equal by its inode.
int fuzz_item_cache(const uint8_t* data, size_t size);
// An item stream mounted by the path-based file system and walked as the
// kernel would: every answer is 0 or -errno, no listed name is empty, ".",
// "..", or holds "/" or a NUL byte.
int fuzz_hlfuse(const uint8_t* data, size_t size);
int fuzz_repoobj(const uint8_t* data, size_t size);
int fuzz_decompress(const uint8_t* data, size_t size);
int fuzz_chunkindex(const uint8_t* data, size_t size);
// A chunk's compressed form of the older layout as transfer converts it:
// whatever converts decompresses to what the older form decompressed to.
int fuzz_upgrade_chunk(const uint8_t* data, size_t size);
int fuzz_files_cache(const uint8_t* data, size_t size);
int fuzz_integrity(const uint8_t* data, size_t size);
int fuzz_ini(const uint8_t* data, size_t size);
int fuzz_patterns(const uint8_t* data, size_t size);
int fuzz_keyblob(const uint8_t* data, size_t size);
// Key backups given to import: key file text and paper-key answers.
int fuzz_key_import(const uint8_t* data, size_t size);
int fuzz_location(const uint8_t* data, size_t size);
int fuzz_lock(const uint8_t* data, size_t size);
// The older repository format: a segment file (read, checked, recovered) and
// the file-system lock's roster.
int fuzz_segment(const uint8_t* data, size_t size);
int fuzz_fs_roster(const uint8_t* data, size_t size);
// The files of a repository of the older format beside its log: the first
// byte picks hints (0), index (1) or integrity (2) file of its transaction,
// the rest is that file. Whatever they hold, the objects of the intact log
// stay readable.
int fuzz_legacy_files(const uint8_t* data, size_t size);
// The pristine files of that repository, as seeds: the selector byte and the
// file's bytes.
std::vector<std::string> legacy_files_seeds();
int fuzz_s3_list(const uint8_t* data, size_t size);
int fuzz_s3_error(const uint8_t* data, size_t size);
int fuzz_s3_delete(const uint8_t* data, size_t size);
int fuzz_rclone_reply(const uint8_t* data, size_t size);
int fuzz_sftp(const uint8_t* data, size_t size);
int fuzz_rpc_server(const uint8_t* data, size_t size);
int fuzz_rpc_client(const uint8_t* data, size_t size);
// The same for the older format's client, a failed scope included.
int fuzz_rpc_legacy_client(const uint8_t* data, size_t size);
// Tar streams given to import-tar: the reader (members written back read the
// same), and the members as items.
int fuzz_tar(const uint8_t* data, size_t size);
int fuzz_tar_member(const uint8_t* data, size_t size);
// Execution profiles given to debug convert-profile.
int fuzz_profile(const uint8_t* data, size_t size);
// A child's output as the cockpit reads and shows it.
int fuzz_cockpit_output(const uint8_t* data, size_t size);

// ---------------------------------------------------------------- shared with the seed writer

// The content chunks that the archive target's repository holds: an item of a
// fuzzed stream can refer to them by id (the SHA-256 of the content, as in a
// repository without encryption). The seed writer makes a source tree of files
// with exactly these contents, so the archives it backs up refer to them.
std::span<const std::string_view> archive_contents();

// The passphrase of the key blobs the seed writer makes and the key-blob
// target tries.
inline constexpr std::string_view KEYBLOB_PASSPHRASE = "fuzz";

}  // namespace vesk::fuzz
