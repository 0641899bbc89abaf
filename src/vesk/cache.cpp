#include "vesk/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/crypto/key.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/ini.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"
#include "vesk/helpers/userdirs.h"
#include "vesk/logger.h"
#include "vesk/manifest.h"
#include "vesk/platform/base.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace vesk {

namespace {

// Caches and security records are private whatever the umask says: another
// local user who could rewrite them could make a swapped repository pass or
// poison the files cache.
constexpr mode_t PRIVATE_DIR = 0700;
constexpr mode_t PRIVATE_FILE = 0600;

auto cache_logger = create_logger("vesk.cache");

// Security records and the cache config are small; anything larger is not
// one of them.
constexpr size_t MAX_RECORD_FILE = 64 * 1024;
constexpr size_t MAX_CONFIG_FILE = 64 * 1024 * 1024;

std::string join_path(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// The files of the security directory and of a cache directory that are
// replaced whole (platform::SaveFile). A writer that died before its rename
// left a temporary of one of them; the next writer there removes those old
// enough not to be a running writer's.
const std::vector<std::string>& security_records() {
    static const std::vector<std::string> names = {"location", "key-type", "manifest-timestamp"};
    return names;
}
const std::vector<std::string>& cache_dir_files() {
    static const std::vector<std::string> names = {"README", "config"};
    return names;
}
// The cache directory of its config file (always join_path(dir, "config")).
std::string config_dir_of(const std::string& config_path) { return config_path.substr(0, config_path.rfind('/')); }
void remove_stale_temporaries_in(const std::string& dir, const std::vector<std::string>& names) {
    const size_t removed = platform::remove_stale_save_temporaries(dir, names, STALE_TEMPORARY_AGE);
    if (removed > 0)
        cache_logger.debug("Removed %d stale temporary files from %s.", static_cast<int64_t>(removed), dir);
}

std::set<std::string> split_features(std::string_view text) {
    std::set<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view item = text.substr(start, comma - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) out.emplace(item);
        start = comma + 1;
    }
    return out;
}

std::string join_features(const std::set<std::string>& features) {
    std::string out;
    for (const auto& f : features) {
        if (!out.empty()) out += ",";
        out += f;
    }
    return out;
}

}  // namespace

RepositoryBase& ManifestCacheView::repository() const { return manifest_.repository(); }
KeyBase& ManifestCacheView::key() const { return manifest_.key(); }
RepoObj& ManifestCacheView::repo_objs() const { return manifest_.repo_objs(); }
std::string ManifestCacheView::id_str() const { return manifest_.id_str(); }
std::optional<std::string> ManifestCacheView::timestamp() const { return manifest_.timestamp; }
std::map<std::string, std::set<std::string>> ManifestCacheView::get_all_mandatory_features() const {
    return manifest_.get_all_mandatory_features();
}
std::set<std::string> ManifestCacheView::supported_repo_features() const {
    return Manifest::SUPPORTED_REPO_FEATURES();
}

std::string normalized_timestamp(std::string_view text) {
    if (text.empty()) return {};
    try {
        return parse_timestamp(text, 0).to_utc().isoformat(true, true);
    } catch (const std::exception&) {
        return std::string(text);
    }
}

// ---------------------------------------------------------------- SecurityManager

SecurityManager::SecurityManager(RepositoryBase& repository, PromptIO io)
    : repository_(repository), io_(std::move(io)) {
    dir_ = get_security_dir(repository_.id_str(), repository_.version() == 1);
    // The canonical form of a location holds no secret, but the records are
    // plain files: redact anyway.
    location_ = redact_location(repository_.location().canonical_path());
}

namespace {
// Per-repository directories are named by the repository id; without a
// complete id the name would be their common parent, and removing it would
// take every other repository's records with it.
void require_repository_id(RepositoryBase& repository, std::string_view what) {
    const std::string id = repository.id_str();
    bool ok = id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!ok) throw Error("refusing to remove the " + std::string(what) + " of a repository without a valid id");
}
}  // namespace

void SecurityManager::destroy(RepositoryBase& repository, const std::optional<std::string>& path) {
    if (!path) require_repository_id(repository, "security directory");
    std::string dir = path ? *path : get_security_dir(repository.id_str(), repository.version() == 1, false);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw_os_error(ec.value(), dir);
}

bool SecurityManager::known() const {
    return is_regular_file(file("location")) && is_regular_file(file("key-type")) &&
           is_regular_file(file("manifest-timestamp"));
}

bool SecurityManager::key_matches(const KeyBase& key) const {
    if (!known()) return false;
    try {
        return read_whole_file(file("key-type"), MAX_RECORD_FILE) == std::to_string(key.TYPE());
    } catch (const OSError& e) {
        cache_logger.warning("Could not read/parse key type file: %s", std::string(e.what()));
        return false;
    }
}

void SecurityManager::save(const CacheManifest& manifest, const KeyBase& key) {
    std::string timestamp = manifest.timestamp().value_or("");
    std::string key_type = std::to_string(key.TYPE());
    cache_logger.debug("security: saving state for %s to %s", repository_.id_str(), dir_);
    cache_logger.debug("security: current location   %s", location_);
    cache_logger.debug("security: key type           %s", key_type);
    cache_logger.debug("security: manifest timestamp %s", timestamp);
    ensure_dir(dir_, PRIVATE_DIR);
    remove_stale_temporaries_in(dir_, security_records());
    // A record that already holds its text is left as it is: replacing it
    // would cost two flushes to the disk for the same content (location and
    // key type seldom change from one run to the next).
    auto replace = [&](std::string_view name, const std::string& text) {
        const std::string path = file(name);
        try {
            if (read_whole_file(path, MAX_RECORD_FILE) == text) return;
        } catch (const OSError&) {
            // Missing or unreadable: written anew.
        }
        platform::save_file(path, text, PRIVATE_FILE);
    };
    replace("location", location_);
    replace("key-type", key_type);
    replace("manifest-timestamp", timestamp);
}

bool SecurityManager::ask(const std::string& question, const char* env_var) const {
    YesOptions o;
    o.msg = question;
    o.false_msg = "Aborting.";
    o.invalid_msg = "Invalid answer, aborting.";
    o.retry = false;
    o.env_var_override = env_var;
    o.input = io_.input;
    o.ofile = io_.output;
    return yes(o);
}

void SecurityManager::assert_location_matches() {
    std::optional<std::string> previous;
    std::string path = file("location");
    try {
        previous = read_whole_file(path, MAX_RECORD_FILE);
        cache_logger.debug("security: read previous location %r", *previous);
    } catch (const OSError& e) {
        if (e.errno_() == ENOENT)
            cache_logger.debug("security: previous location file %s not found", path);
        else
            cache_logger.warning("Could not read previous location file: %s", std::string(e.what()));
    }
    if (!previous || *previous == location_) return;
    std::string question = format("Warning: The repository at location {} was previously located at {}",
                                  {FmtArg(location_), FmtArg(redact_location(*previous))}) +
                           "\nDo you want to continue? [yN] ";
    if (!ask(question, "VESK_RELOCATED_REPO_ACCESS_IS_OK")) throw Cache::RepositoryAccessAborted();
    cache_logger.debug("security: updating location stored in security dir");
    ensure_dir(dir_, PRIVATE_DIR);
    remove_stale_temporaries_in(dir_, security_records());
    platform::save_file(path, location_, PRIVATE_FILE);
}

void SecurityManager::assert_key_type(const KeyBase& key) {
    if (known() && !key_matches(key)) throw Cache::EncryptionMethodMismatch();
}

void SecurityManager::assert_no_manifest_replay(const CacheManifest& manifest, const KeyBase& key) {
    std::string recorded;
    std::string path = file("manifest-timestamp");
    try {
        recorded = read_whole_file(path, MAX_RECORD_FILE);
        cache_logger.debug("security: read manifest timestamp %r", recorded);
    } catch (const OSError& e) {
        if (e.errno_() == ENOENT)
            cache_logger.debug("security: manifest timestamp file %s not found", path);
        else
            cache_logger.warning("Could not read previous manifest timestamp file: %s", std::string(e.what()));
    }
    cache_logger.debug("security: determined newest manifest timestamp as %s", recorded);
    // A manifest that was never written counts as the empty timestamp: older
    // than any recorded one.
    std::string current = manifest.timestamp().value_or("");
    if (!recorded.empty() && normalized_timestamp(recorded) > normalized_timestamp(current)) {
        if (key.kind().is_plaintext()) throw Cache::RepositoryIDNotUnique();
        throw Cache::RepositoryReplay();
    }
}

void SecurityManager::assert_access_unknown(bool warn_if_unencrypted, const CacheManifest& manifest,
                                            const KeyBase& key) {
    if (key.logically_encrypted || known()) return;
    if (warn_if_unencrypted) {
        std::string question =
            "Warning: Attempting to access a previously unknown unencrypted repository!\n"
            "Do you want to continue? [yN] ";
        if (!ask(question, "VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK")) throw Cache::CacheInitAbortedError();
        cache_logger.debug("security: remembering unknown unencrypted repository (explicitly allowed)");
    } else {
        cache_logger.debug("security: initializing unencrypted repository");
    }
    save(manifest, key);
}

void SecurityManager::assert_secure(const CacheManifest& manifest, const KeyBase& key, bool warn_if_unencrypted) {
    assert_access_unknown(warn_if_unencrypted, manifest, key);
    assert_location_matches();
    assert_key_type(key);
    assert_no_manifest_replay(manifest, key);
    if (!known()) {
        cache_logger.debug("security: remembering previously unknown repository");
        save(manifest, key);
    }
    cache_logger.debug("security: repository checks ok, allowing access");
}

void assert_secure(const CacheManifest& manifest, PromptIO io) {
    SecurityManager sm(manifest.repository(), std::move(io));
    sm.assert_secure(manifest, manifest.key());
}

// ---------------------------------------------------------------- CacheConfig

CacheConfig::CacheConfig(RepositoryBase& repository, const std::optional<std::string>& cache_path)
    : repository_(repository), config_path_(join_path(Cache::cache_dir(repository, cache_path), "config")) {}

bool CacheConfig::exists() const { return is_regular_file(config_path_); }

void CacheConfig::create() {
    if (exists()) throw ProgrammingError(config_path_ + " already exists");
    IniFile ini;
    ini.add_section("cache");
    ini.set("cache", "version", "1");
    ini.set("cache", "repository", repository_.id_str());
    ini.set("cache", "manifest", "");
    ini.add_section("integrity");
    ini.set("integrity", "manifest", "");
    remove_stale_temporaries_in(config_dir_of(config_path_), cache_dir_files());
    platform::save_file(config_path_, ini.to_string(), PRIVATE_FILE);
}

void CacheConfig::load() {
    auto not_a_cache = [&] { return Error(format("{} does not look like a Vesk cache.", {FmtArg(config_path_)})); };
    IniFile ini;
    try {
        ini = IniFile::parse(read_whole_file(config_path_, MAX_CONFIG_FILE), config_path_);
    } catch (const IniError& e) {
        cache_logger.debug("cache config: %s", std::string(e.what()));
        throw not_a_cache();
    } catch (const OSError& e) {
        if (e.errno_() != ENOENT) throw;
        throw not_a_cache();
    }
    if (!ini.has_section("cache")) throw not_a_cache();
    std::string version = ini.get_or("cache", "version", "");
    if (version != "1")
        throw Error(format("{} has unexpected cache version {} (wanted: {}).",
                           {FmtArg(config_path_), FmtArg(version), FmtArg(1)}));
    id = ini.get_or("cache", "repository", "");
    std::string manifest_hex = ini.get_or("cache", "manifest", "");
    try {
        manifest_id = hex_to_bin(manifest_hex);
    } catch (const std::exception&) {
        manifest_id.clear();  // only informational
    }
    ignored_features = split_features(ini.get_or("cache", "ignored_features", ""));
    mandatory_features = split_features(ini.get_or("cache", "mandatory_features", ""));
    integrity.clear();
    if (ini.has_section("integrity")) {
        std::string integrity_manifest;
        for (const auto& [k, v] : ini.items("integrity")) {
            if (k == "manifest")
                integrity_manifest = v;
            else
                integrity[k] = v;
        }
        if (integrity_manifest != manifest_hex) {
            cache_logger.warning("Cache integrity data not available: old Vesk version modified the cache.");
            integrity.clear();
        }
    } else {
        cache_logger.debug("Cache integrity: No integrity data found (files, chunks). Cache is from old version.");
    }
    ini_ = std::move(ini);
}

void CacheConfig::reset_manifest() {
    manifest_id.clear();
    if (ini_.has_section("cache")) ini_.set("cache", "manifest", "");
}

void CacheConfig::save(const CacheManifest* manifest) {
    if (!ini_.has_section("cache")) {
        ini_.add_section("cache");
        ini_.set("cache", "version", "1");
        ini_.set("cache", "repository", id.empty() ? repository_.id_str() : id);
    }
    if (manifest) {
        std::string mid = manifest->id_str();
        ini_.set("cache", "manifest", mid);
        ini_.set("cache", "ignored_features", join_features(ignored_features));
        ini_.set("cache", "mandatory_features", join_features(mandatory_features));
        if (!ini_.has_section("integrity")) ini_.add_section("integrity");
        for (const auto& [name, record] : integrity) ini_.set("integrity", name, record);
        ini_.set("integrity", "manifest", mid);
        manifest_id = hex_to_bin(mid);
    }
    remove_stale_temporaries_in(config_dir_of(config_path_), cache_dir_files());
    platform::save_file(config_path_, ini_.to_string(), PRIVATE_FILE);
}

// ---------------------------------------------------------------- Cache

std::unique_ptr<AdHocWithFilesCache> Cache::open(const CacheManifest& manifest, CacheOptions options) {
    return std::make_unique<AdHocWithFilesCache>(manifest, std::move(options));
}

std::string Cache::cache_dir(RepositoryBase& repository, const std::optional<std::string>& path) {
    if (path) return *path;
    return join_path(get_cache_dir(), repository.id_str());
}

void Cache::destroy(RepositoryBase& repository, const std::optional<std::string>& path) {
    if (!path) require_repository_id(repository, "cache directory");
    std::string dir = cache_dir(repository, path);
    std::string config = join_path(dir, "config");
    if (!is_regular_file(config)) return;
    if (::unlink(config.c_str()) != 0) throw_os_error(errno, config);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw_os_error(ec.value(), dir);
}

void Cache::break_lock(RepositoryBase&, const std::optional<std::string>&) {}

// ---------------------------------------------------------------- AdHocWithFilesCache

void AdHocWithFilesCache::set_key(KeyBase& key) {
    key_ = &key;
    files_cache_->set_key(key);
}

AdHocWithFilesCache::AdHocWithFilesCache(const CacheManifest& manifest, CacheOptions options)
    : manifest_(manifest),
      repository_(manifest.repository()),
      key_(&manifest.key()),
      repo_objs_(manifest.repo_objs()),
      options_(std::move(options)),
      path_(Cache::cache_dir(repository_, options_.path)),
      security_(repository_, options_.prompts),
      config_(repository_, path_) {
    FilesCache::Context ctx;
    ctx.chunks = [this]() -> ChunkIndex& { return chunks(); };
    ctx.key = key_;
    ctx.cache_dir = path_;
    ctx.integrity_record = [this](const std::string& name) -> std::optional<std::string> {
        auto it = config_.integrity.find(name);
        if (it == config_.integrity.end()) return std::nullopt;
        return it->second;
    };
    ctx.archives = options_.archive_source;
    files_cache_ = std::make_unique<FilesCache>(std::move(ctx), options_.cache_mode, options_.archive_name,
                                                options_.start_backup);
    last_refresh_ = last_piece_ = now();
    cache_logger.debug("Using %s as cache", path_);

    // Something else at the cache's path is not made into a cache: open
    // refuses it with the cache's own error.
    if (!path_exists(path_)) {
        security_.assert_access_unknown(options_.warn_if_unencrypted, manifest_, *key_);
        create();
    }
    open();
    try {
        security_.assert_secure(manifest_, *key_);
        if (!check_cache_compatibility()) wipe_cache();
        update_compatibility();
    } catch (...) {
        abort();
        throw;
    }
}

AdHocWithFilesCache::~AdHocWithFilesCache() {
    if (!closed_) abort();
}

double AdHocWithFilesCache::now() const { return current_clock().wall(); }

void AdHocWithFilesCache::create() {
    ensure_dir(path_, PRIVATE_DIR);
    platform::save_file(join_path(path_, "README"), CACHE_README, PRIVATE_FILE);
    config_.create();
}

void AdHocWithFilesCache::open() {
    if (!is_dir(path_)) throw Error(format("{} Does not look like a Vesk cache", {FmtArg(path_)}));
    if (!config_.exists()) {
        // A directory made by a run that stopped before writing its config:
        // finish it, but never take over a directory that holds anything else.
        bool ours = true;
        if (DIR* d = ::opendir(path_.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string_view n = e->d_name;
                if (n == "." || n == ".." || n == "README") continue;
                ours = false;
            }
            ::closedir(d);
        }
        std::string readme = join_path(path_, "README");
        if (ours && is_regular_file(readme)) {
            try {
                ours = read_whole_file(readme, MAX_RECORD_FILE) == CACHE_README;
            } catch (const OSError&) {
                ours = false;
            }
        }
        if (ours) {
            cache_logger.debug("cache directory %s has no config: completing it", path_);
            platform::save_file(readme, CACHE_README, PRIVATE_FILE);
            config_.create();
        }
    }
    config_.load();
}

bool AdHocWithFilesCache::check_cache_compatibility() const {
    std::set<std::string> supported = manifest_.supported_repo_features();
    for (const auto& f : config_.ignored_features)
        if (supported.count(f)) return false;  // supported now: the cache was built without it
    for (const auto& f : config_.mandatory_features)
        if (!supported.count(f)) return false;
    return true;
}

void AdHocWithFilesCache::wipe_cache() {
    cache_logger.warning("Discarding incompatible cache and forcing a cache rebuild");
    if (chunks_) chunks_->clear();
    config_.reset_manifest();
    config_.ignored_features.clear();
    config_.mandatory_features.clear();
}

void AdHocWithFilesCache::update_compatibility() {
    std::set<std::string> supported = manifest_.supported_repo_features();
    for (const auto& [category, features] : manifest_.get_all_mandatory_features())
        for (const auto& f : features) {
            if (supported.count(f))
                config_.mandatory_features.insert(f);
            else
                config_.ignored_features.insert(f);
        }
}

std::vector<std::string> AdHocWithFilesCache::discover_files_cache_names() const {
    return vesk::discover_files_cache_names(path_);
}

// ---- closing

void AdHocWithFilesCache::close() {
    if (closed_) return;
    // Nothing below may record a chunk whose store is not confirmed: collect
    // every outstanding reply first (a failed store raises here).
    while (repository_.async_response(true)) {
    }
    // The local files only speed up later runs (the files cache) or remember
    // what was seen of the repository; what the command stored in the
    // repository stands without them. So a cache that cannot be written (a
    // full disk) is a warning, not a failure of a backup that is complete.
    bool warned = false;
    auto write_locally = [&](auto&& write) {
        try {
            write();
        } catch (const OSError& e) {
            if (warned) return;
            warned = true;
            const std::string text = e.what();
            cache_logger.warning("The cache could not be written: %s", text);
            add_warning("The cache could not be written: %s", {FmtArg(text)}, EXIT_WARNING);
        }
    };
    write_locally([&] { security_.save(manifest_, *key_); });
    ProgressIndicatorMessage pi(std::string("cache.close"));
    if (files_cache_->loaded()) {
        pi.output("Saving files cache");
        write_locally([&] {
            std::string record = files_cache_->write();
            config_.integrity[files_cache_->name()] = record;
        });
        files_cache_->discard();
    }
    if (chunks_) {
        for (const auto& [k, v] : chunks_->stats()) cache_logger.debug("Chunks index stats: %s: %s", k, v);
        pi.output("Saving chunks cache");
        maybe_write_chunks(now(), true, true);
        chunks_.reset();
    }
    pi.output("Saving cache config");
    write_locally([&] { config_.save(&manifest_); });
    pi.finish();
    closed_ = true;
}

void AdHocWithFilesCache::abort() noexcept {
    files_cache_->discard();
    chunks_.reset();
    closed_ = true;
}

// ---- chunk store

ChunkIndex& AdHocWithFilesCache::chunks() {
    if (!chunks_) {
        ChunkIndexAccess access(repository_);
        chunks_ = std::make_unique<ChunkIndex>(build_chunkindex_from_repo(access, false, true));
    }
    return *chunks_;
}

bool AdHocWithFilesCache::seen_chunk(const ChunkId& id, std::optional<uint64_t> size) {
    std::optional<uint32_t> size32;
    if (size) {
        if (*size > std::numeric_limits<uint32_t>::max()) throw ValueError("chunk size out of range");
        size32 = static_cast<uint32_t>(*size);
    }
    return chunks().seen_chunk(id_bytes(id), size32);
}

ChunkListEntry AdHocWithFilesCache::reuse_chunk(const ChunkId& id, uint64_t size, ChunkStatsSink& stats) {
    if (size == 0) throw ValueError("reuse_chunk: the size must be a positive integer");
    stats.update(size, false);
    return ChunkListEntry(id, size);
}

ChunkListEntry AdHocWithFilesCache::add_chunk(const ChunkId& id, ObjectMeta meta, std::string_view data,
                                              ChunkStatsSink& stats, const AddChunkOptions& o) {
    uint64_t size;
    if (o.size)
        size = *o.size;
    else if (o.compress)
        size = data.size();
    else
        throw ValueError(
            "when giving compressed data for a chunk, the uncompressed size must be given also");
    if (size > std::numeric_limits<uint32_t>::max()) throw ValueError("chunk size out of range");
    double t = now();
    maybe_write_chunks(t);
    if (seen_chunk(id, size)) {
        refresh_lock(t);
        return reuse_chunk(id, size, stats);
    }
    std::string obj;
    if (o.compress) {
        obj = repo_objs_.format(id_bytes(id), meta, data, o.ro_type);
    } else {
        if (!o.ctype || !o.clevel)
            throw ValueError("when giving compressed data for a chunk, ctype and clevel must be given");
        obj = repo_objs_.format_compressed(id_bytes(id), meta, data, o.ro_type, size, *o.ctype, *o.clevel);
    }
    return store_new_chunk(id, size, std::move(obj), stats, o.wait, t);
}

ChunkListEntry AdHocWithFilesCache::add_formatted_chunk(const ChunkId& id, uint64_t size, std::string&& object,
                                                        ChunkStatsSink& stats, bool wait) {
    if (size > std::numeric_limits<uint32_t>::max()) throw ValueError("chunk size out of range");
    double t = now();
    maybe_write_chunks(t);
    if (seen_chunk(id, size)) {
        refresh_lock(t);
        return reuse_chunk(id, size, stats);
    }
    return store_new_chunk(id, size, std::move(object), stats, wait, t);
}

ChunkListEntry AdHocWithFilesCache::store_new_chunk(const ChunkId& id, uint64_t size, std::string&& object,
                                                    ChunkStatsSink& stats, bool wait, double t) {
    repository_.put_owned(id, std::move(object), wait);
    last_refresh_ = t;  // a put refreshes the lock itself
    chunks().add(id_bytes(id), static_cast<uint32_t>(size));
    stats.update(size, true);
    return ChunkListEntry(id, size);
}

void AdHocWithFilesCache::refresh_lock(double t) {
    if (t > last_refresh_ + LOCK_REFRESH_INTERVAL) {
        repository_.info();
        last_refresh_ = t;
    }
}

void AdHocWithFilesCache::maybe_write_chunks(double t, bool force, bool clear) {
    if (!force && !(t > last_piece_ + PIECE_INTERVAL)) return;
    if (chunks_) {
        ChunkIndexAccess access(repository_);
        PieceWriteOptions o;
        o.incremental = true;
        o.clear = clear;
        write_chunkindex_to_repo_cache(access, *chunks_, o);
    }
    last_piece_ = t;
}

}  // namespace vesk
