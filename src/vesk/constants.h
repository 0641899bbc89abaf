// Process-wide constants: item and archive keys, object types and sizes,
// chunker defaults, files-cache and time constants, key types and fixed texts.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

namespace vesk {

// Keys an item record may hold, and those it must hold.
extern const std::array<std::string_view, 26> ITEM_KEYS;
extern const std::array<std::string_view, 2> REQUIRED_ITEM_KEYS;
// Keys archive metadata may hold, and those it must hold.
extern const std::array<std::string_view, 23> ARCHIVE_KEYS;
extern const std::array<std::string_view, 5> REQUIRED_ARCHIVE_KEYS;
bool is_item_key(std::string_view key);
bool is_archive_key(std::string_view key);

// Stored object types.
inline constexpr std::string_view ROBJ_MANIFEST = "M";
inline constexpr std::string_view ROBJ_ARCHIVE_META = "A";
inline constexpr std::string_view ROBJ_ARCHIVE_CHUNKIDS = "C";
inline constexpr std::string_view ROBJ_ARCHIVE_STREAM = "S";
inline constexpr std::string_view ROBJ_FILE_STREAM = "F";
inline constexpr std::string_view ROBJ_DONTCARE = "*";

inline constexpr size_t MAX_DATA_SIZE = 20971479;  // 20 MiB - 41
inline constexpr size_t MAX_OBJECT_SIZE = MAX_DATA_SIZE + 41 + 8;
inline constexpr size_t IDS_PER_CHUNK = MAX_DATA_SIZE / 40;
// MAX_DATA_SIZE zero bytes, shared and read-only.
const uint8_t* zeros();
inline constexpr size_t BUFSIZE = 10 * 1024 * 1024;
inline constexpr size_t MAX_ARCHIVES = 400000;
inline constexpr size_t LIST_SCAN_LIMIT = 100000;
inline constexpr int FD_MAX_AGE = 4 * 60;
// Seconds after which a temporary file that an atomic write made and never
// renamed is taken as left by a writer that died (far longer than any write
// of an item takes; what removes them holds the exclusive lock besides).
inline constexpr double STALE_TEMPORARY_AGE = 3600;
inline constexpr uint32_t DEFAULT_SEGMENTS_PER_DIR = 1000;
inline constexpr uint64_t DEFAULT_MAX_SEGMENT_SIZE = 500ULL * 1024 * 1024;
inline constexpr uint64_t MAX_SEGMENT_SIZE_LIMIT = (1ULL << 32) - MAX_OBJECT_SIZE;
inline constexpr uint64_t MIN_SEGMENT_INDEX = 0, MAX_SEGMENT_INDEX = 0xFFFFFFFFULL;
inline constexpr uint64_t MIN_SEGMENT_DIR_INDEX = 0, MAX_SEGMENT_DIR_INDEX = 0xFFFFFFFFULL;

// Chunkers.
inline constexpr std::string_view CH_BUZHASH = "buzhash";
inline constexpr std::string_view CH_BUZHASH64 = "buzhash64";
inline constexpr std::string_view CH_FIXED = "fixed";
inline constexpr std::string_view CH_FAIL = "fail";
inline constexpr int CHUNK_MIN_EXP = 19;
inline constexpr int CHUNK_MAX_EXP = 23;
inline constexpr int HASH_MASK_BITS = 21;
inline constexpr int HASH_WINDOW_SIZE = 0xfff;
inline constexpr int CH_DATA = 0, CH_ALLOC = 1, CH_HOLE = 2;
// Seed of the XXH64 digest that names a chunk index piece in the repository.
inline constexpr uint64_t CHUNKINDEX_HASH_SEED = 3;

inline constexpr std::string_view FILES_CACHE_MODE_UI_DEFAULT = "ctime,size,inode";
inline constexpr std::string_view FILES_CACHE_MODE_DISABLED = "d";
inline constexpr int64_t TIME_DIFFERS1_NS = 20000000;
inline constexpr int64_t TIME_DIFFERS2_NS = 3000000000;

inline constexpr std::string_view SCHILY_XATTR = "SCHILY.xattr.";
inline constexpr std::string_view SCHILY_ACL_ACCESS = "SCHILY.acl.access";
inline constexpr std::string_view SCHILY_ACL_DEFAULT = "SCHILY.acl.default";

inline constexpr std::string_view SPECIAL_TAG_PROT = "@PROT";

inline constexpr std::string_view ISO_FORMAT_NO_USECS = "%Y-%m-%dT%H:%M:%S";
inline constexpr std::string_view ISO_FORMAT = "%Y-%m-%dT%H:%M:%S.%f";
inline constexpr std::string_view DASHES =
    "------------------------------------------------------------------------------";
inline constexpr unsigned UMASK_DEFAULT = 0077;
inline constexpr unsigned STDIN_MODE_DEFAULT = 0660;

// Keys.
inline constexpr int PBKDF2_ITERATIONS = 100000;
inline constexpr int ARGON2_TIME_COST = 3;
inline constexpr int ARGON2_MEMORY_COST = 65536;  // KiB
inline constexpr int ARGON2_PARALLELISM = 4;
inline constexpr std::string_view ARGON2_TYPE = "id";
inline constexpr int ARGON2_SALT_BYTES = 16;
inline constexpr std::string_view KEY_ALGORITHM_PBKDF2 = "sha256";
inline constexpr std::string_view KEY_ALGORITHM_ARGON2 = "argon2 chacha20-poly1305";

namespace KeyBlobStorage {
inline constexpr std::string_view NO_STORAGE = "no_storage";
inline constexpr std::string_view KEYFILE = "keyfile";
inline constexpr std::string_view REPO = "repository";
}  // namespace KeyBlobStorage

// The first byte of every encryption envelope.
namespace KeyType {
inline constexpr uint8_t KEYFILE = 0x00;
inline constexpr uint8_t PASSPHRASE = 0x01;  // legacy, no longer supported
inline constexpr uint8_t PLAINTEXT = 0x02;
inline constexpr uint8_t REPO = 0x03;
inline constexpr uint8_t BLAKE2KEYFILE = 0x04;
inline constexpr uint8_t BLAKE2REPO = 0x05;
inline constexpr uint8_t BLAKE2AUTHENTICATED = 0x06;
inline constexpr uint8_t AUTHENTICATED = 0x07;
inline constexpr uint8_t AESOCBKEYFILE = 0x10;
inline constexpr uint8_t AESOCBREPO = 0x11;
inline constexpr uint8_t CHPOKEYFILE = 0x20;
inline constexpr uint8_t CHPOREPO = 0x21;
inline constexpr uint8_t BLAKE2AESOCBKEYFILE = 0x30;
inline constexpr uint8_t BLAKE2AESOCBREPO = 0x31;
inline constexpr uint8_t BLAKE2CHPOKEYFILE = 0x40;
inline constexpr uint8_t BLAKE2CHPOREPO = 0x41;
}  // namespace KeyType

inline constexpr std::string_view CACHE_TAG_NAME = "CACHEDIR.TAG";
inline constexpr std::string_view CACHE_TAG_CONTENTS = "Signature: 8a477f597d28d172789f06886806bc55";
inline constexpr std::string_view REPOSITORY_README =
    "This is a Vesk Backup repository.\nSee https://vesk-backup.example.org/docs/\n";
inline constexpr std::string_view CACHE_README =
    "This is a Vesk Backup cache.\nSee https://vesk-backup.example.org/docs/\n";

}  // namespace vesk
