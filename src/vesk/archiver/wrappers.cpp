#include "vesk/archiver/wrappers.h"

#include <any>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "vesk/archiver/common_options.h"
#include "vesk/compress.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/repository_factory.h"

namespace vesk::archiver {

namespace {

auto wrappers_logger = create_logger("vesk.archiver.wrappers");

// What opening a repository reads of the command's options. The wrappers
// serve every command and only some have each of them, so an absent one is
// off (or unset).
struct OpeningArgs {
    bool v1_or_v2 = false;   // --from-vesk1: the other repository is of the older format
    bool progress = false;
    bool iec = false;
    const CompressionSpec* compression = nullptr;  // -C, for the objects the command writes
    std::optional<std::string> files_cache_mode;
    static OpeningArgs from(const Args& args) {
        OpeningArgs o;
        o.v1_or_v2 = args.find_flag("v1_or_v2");
        o.progress = args.get_bool("progress");
        o.iec = args.get_bool("iec");
        if (args.has("compression") && args.at("compression").is_any())
            o.compression = std::any_cast<CompressionSpec>(&args.at("compression").as_any());
        if (args.has("files_cache_mode") && args.at("files_cache_mode").is_str())
            o.files_cache_mode = args.get_str("files_cache_mode");
        return o;
    }
};

// What opening the archive NAME reads of the command's options; the
// commands that open one differ in which item options they have.
struct ArchiveOpeningArgs {
    std::string name;
    bool numeric_ids = false, noflags = false, noacls = false, noxattrs = false;
    bool iec = false;
    static ArchiveOpeningArgs from(const Args& args) {
        ArchiveOpeningArgs o;
        o.name = args.get_str("name");
        o.numeric_ids = args.find_flag("numeric_ids");
        o.noflags = args.find_flag("noflags");
        o.noacls = args.find_flag("noacls");
        o.noxattrs = args.find_flag("noxattrs");
        o.iec = args.get_bool("iec");
        return o;
    }
};

const Location* location_arg(const Args& args, std::string_view name) {
    if (!args.has(name) || !args.at(name).is_any()) return nullptr;
    return std::any_cast<Location>(&args.at(name).as_any());
}

Manifest::Operation operation_of(std::string_view name, std::string_view decorator_name) {
    using Op = Manifest::Operation;
    for (Op op : {Op::READ, Op::CHECK, Op::WRITE, Op::DELETE})
        if (Manifest::operation_value(op) == name) return op;
    throw ProgrammingError(std::string(decorator_name) + ": unknown compatibility category " + std::string(name));
}

// The names under which the handler finds what was opened for it.
constexpr const char* NAMED[] = {"repository",    "manifest",    "cache",  "other_repository",
                                 "other_manifest", "other_cache", "archive"};

// Takes the handed-over objects out of the arguments again when the handler
// is done, so that nothing points at closed objects afterwards.
class NamedArgs {
public:
    explicit NamedArgs(Args& args) : args_(args) {}
    ~NamedArgs() {
        for (const char* name : NAMED) args_.erase(name);
    }
    NamedArgs(const NamedArgs&) = delete;
    NamedArgs& operator=(const NamedArgs&) = delete;
    template <class T>
    void set(const char* name, T* object) {
        if (object) args_.set(name, argparse::ArgValue::of_any(object));
    }

private:
    Args& args_;
};

// One repository with its manifest and cache. open() opens them in order;
// finish() is the success path (the cache commits, the repository is
// closed, which reports a lost lock); the destructor is the error path:
// nothing is committed, every close is quiet, and a repository that this
// scope created is removed again.
class RepoScope {
public:
    RepoScope() = default;
    RepoScope(const RepoScope&) = delete;
    RepoScope& operator=(const RepoScope&) = delete;
    ~RepoScope() {
        if (finished_) return;
        if (cache_) cache_->abort();
        cache_.reset();
        view_.reset();
        manifest_.reset();
        if (!repo_) return;
        if (created_) {
            // Half made (no key, no manifest, or a failed first run): removed,
            // so that running the same command again works.
            try {
                wrappers_logger.debug("removing the repository %s that this run created but did not finish",
                             repo_->location().redacted());
            } catch (...) {
                // A debug line that cannot be written must not keep the removal from happening.
            }
            // A second try when the first one stopped at releasing the lock
            // (destroy closes first, and that close may report a lost lock).
            for (int attempt = 0; attempt < 2; ++attempt) {
                try {
                    repo_->destroy();
                    break;
                } catch (...) {
                    // The failure that ended the run is the one reported; a second attempt follows.
                }
            }
        } else if (open_) {
            try {
                repo_->close();
            } catch (...) {
                // The error path: a lock that went away meanwhile is no news.
            }
        }
    }

    // Opens the repository at `location` as `needs` says; `other`: the
    // source repository (its own passphrase sources, always checked).
    void open(const Location& location, const RepoNeeds& needs, bool other, const FrameState& frame, Args& args,
              const RepositoryFactory& factory) {
        auto ops = compat_check(needs.create, needs.manifest, needs.cache, needs.compatibility,
                                other ? "with_other_repository" : "with_repository");
        RepositorySettings settings;
        settings.create = needs.create;
        settings.exclusive = needs.lock == LockMode::Exclusive;
        settings.lock = needs.lock != LockMode::None;
        settings.lock_wait = static_cast<double>(frame.lock_wait.value_or(1));
        const OpeningArgs given = OpeningArgs::from(args);
        settings.v1_or_v2 = other && given.v1_or_v2;
        repo_ = factory(location, settings, args);
        if (needs.create) {
            repo_->create();
            created_ = true;
        }
        repo_->open(settings.exclusive, settings.lock_wait, settings.lock);
        open_ = true;

        int version = repo_->version();
        if (other) {
            bool accepted = settings.v1_or_v2 ? (version == 1 || version == 2) : version == 3;
            if (!accepted)
                throw Error(std::string("This vesk version only accepts version ") +
                            (settings.v1_or_v2 ? "1 or 2" : "3") + " repos for --other-repo.");
        } else if (version != 3) {
            throw Error(format("This vesk version only accepts version 3 repos for -r/--repo, but not version {}. "
                               "You can use 'vesk transfer' to copy archives from old to new repos.",
                               {version}));
        }

        if (!needs.manifest && !needs.cache) return;
        // Version 1 objects have the older layout; version 2 ones the current.
        manifest_ = Manifest::load(*repo_, ops, nullptr, other,
                                   settings.v1_or_v2 && version == 1 ? ObjectLayout::V1 : ObjectLayout::Current,
                                   needs.keep_passphrase);
        if (!other && given.compression) manifest_->repo_objs().compressor = given.compression->compressor();
        view_ = std::make_unique<ManifestCacheView>(*manifest_);
        if (needs.secure || other) assert_secure(*view_);

        if (!needs.cache) return;
        CacheOptions co;
        co.progress = !other && given.progress;
        if (given.files_cache_mode) co.cache_mode = *given.files_cache_mode;
        if (!other) co.start_backup = frame.start_backup;
        co.iec = given.iec;
        cache_ = Cache::open(*view_, std::move(co));
    }

    void finish() {
        if (cache_) {
            cache_->close();
            cache_.reset();
        }
        view_.reset();
        manifest_.reset();
        // Complete now: a failure to close does not make it half made.
        created_ = false;
        if (open_) {
            open_ = false;
            finished_ = true;
            repo_->close();
        }
        finished_ = true;
    }

    RepositoryBase* repository() const { return repo_.get(); }
    Manifest* manifest() const { return manifest_.get(); }
    AdHocWithFilesCache* cache() const { return cache_.get(); }

private:
    std::unique_ptr<RepositoryBase> repo_;
    bool created_ = false;
    bool open_ = false;
    bool finished_ = false;
    std::unique_ptr<Manifest> manifest_;
    std::unique_ptr<ManifestCacheView> view_;
    std::unique_ptr<AdHocWithFilesCache> cache_;
};

std::unique_ptr<Archive> open_archive(const FrameState& frame, Args& args, Manifest& manifest,
                                      AdHocWithFilesCache* cache) {
    const ArchiveOpeningArgs given = ArchiveOpeningArgs::from(args);
    ArchiveInfo info = manifest.archives().get_one({given.name});
    ArchiveOptions opts;
    opts.numeric_ids = given.numeric_ids;
    opts.noflags = given.noflags;
    opts.noacls = given.noacls;
    opts.noxattrs = given.noxattrs;
    opts.log_json = frame.log_json;
    opts.iec = given.iec;
    ChunkId id = to_chunk_id(info.id);
    if (cache) return std::make_unique<Archive>(manifest, id, *cache, opts);
    return std::make_unique<Archive>(manifest, id, nullptr, opts);
}

}  // namespace

RemoteOptions remote_options(const Args& args) {
    CommonArgs common = CommonArgs::from(args);
    RemoteOptions o;
    o.rsh = common.rsh;
    o.remote_path = common.remote_path;
    if (common.use_socket) o.socket_path = common.socket_path;
    o.upload_ratelimit = common.upload_ratelimit;
    o.upload_buffer = common.upload_buffer;
    o.debug_topics = common.debug_topics;
    return o;
}

std::unique_ptr<RepositoryBase> get_repository(const Location& location, const RepositorySettings& settings,
                                               const Args& args) {
    const OpenOptions open{.create = settings.create,
                           .exclusive = settings.exclusive,
                           .lock_wait = settings.lock_wait,
                           .lock = settings.lock};
    return make_repository(location, open, remote_options(args),
                           settings.v1_or_v2 ? RepositoryFormat::Older : RepositoryFormat::Current);
}

std::vector<Manifest::Operation> compat_check(bool create, bool manifest, bool cache,
                                              const std::optional<std::vector<std::string_view>>& compatibility,
                                              std::string_view decorator_name) {
    std::string name(decorator_name);
    if (create) {
        if (compatibility) throw ProgrammingError(name + ": a wrapper that creates takes no compatibility");
        return Manifest::NO_OPERATION_CHECK;
    }
    if (!manifest && !cache) {
        if (compatibility)
            throw ProgrammingError(name + ": a wrapper without manifest and cache takes no compatibility");
        return Manifest::NO_OPERATION_CHECK;
    }
    if (!compatibility) throw ProgrammingError(name + ": a wrapper with manifest or cache needs a compatibility");
    std::vector<Manifest::Operation> ops;
    for (auto c : *compatibility) ops.push_back(operation_of(c, decorator_name));
    return ops;
}

void check_needs(const Needs& needs) {
    if (needs.repo.use)
        compat_check(needs.repo.create, needs.repo.manifest, needs.repo.cache, needs.repo.compatibility,
                     "with_repository");
    if (needs.other.use)
        compat_check(needs.other.create, needs.other.manifest, needs.other.cache, needs.other.compatibility,
                     "with_other_repository");
    if (needs.archive && (!needs.repo.use || !needs.repo.manifest))
        throw ProgrammingError("with_archive: needs the repository and its manifest");
    if (needs.other.use && needs.other.create) throw ProgrammingError("with_other_repository: never creates");
}

Wrapped wrapped(const Args& args) {
    auto get = [&]<class T>(const char* name, T*) -> T* {
        if (!args.has(name) || !args.at(name).is_any()) return nullptr;
        T* const* p = std::any_cast<T*>(&args.at(name).as_any());
        return p ? *p : nullptr;
    };
    Wrapped w;
    w.repository = get("repository", static_cast<RepositoryBase*>(nullptr));
    w.manifest = get("manifest", static_cast<Manifest*>(nullptr));
    w.cache = get("cache", static_cast<AdHocWithFilesCache*>(nullptr));
    w.other_repository = get("other_repository", static_cast<RepositoryBase*>(nullptr));
    w.other_manifest = get("other_manifest", static_cast<Manifest*>(nullptr));
    w.other_cache = get("other_cache", static_cast<AdHocWithFilesCache*>(nullptr));
    w.archive = get("archive", static_cast<Archive*>(nullptr));
    return w;
}

void invoke(const FrameState& frame, Args& args, const Needs& needs, const std::function<void()>& handler,
            const RepositoryFactory& factory) {
    check_needs(needs);
    if (!needs.repo.use && !needs.other.use) {
        handler();
        return;
    }
    NamedArgs named(args);
    // Declared in opening order, so that they close in reverse order on
    // every path; `first` is the outer one.
    std::optional<RepoScope> first, second;
    RepoScope* main_scope = nullptr;

    auto open_main = [&](std::optional<RepoScope>& slot) {
        const Location* location = location_arg(args, "location");
        if (!location || !location->valid) throw Error(std::string(MISSING_REPOSITORY));
        slot.emplace();
        slot->open(*location, needs.repo, false, frame, args, factory);
        main_scope = &*slot;
        named.set("repository", slot->repository());
        named.set("manifest", slot->manifest());
        named.set("cache", slot->cache());
    };
    // The source repository is optional: without a location the handler
    // runs without it.
    auto open_other = [&](std::optional<RepoScope>& slot) {
        const Location* location = location_arg(args, "other_location");
        if (!location || !location->valid) return;
        slot.emplace();
        slot->open(*location, needs.other, true, frame, args, factory);
        named.set("other_repository", slot->repository());
        if (needs.other.manifest) named.set("other_manifest", slot->manifest());
        named.set("other_cache", slot->cache());
    };

    if (needs.other.use && needs.other_outside) {
        open_other(first);
        if (needs.repo.use) open_main(second);
    } else {
        if (needs.repo.use) open_main(first);
        if (needs.other.use) open_other(second);
    }

    {
        std::unique_ptr<Archive> archive;
        if (needs.archive) {
            archive = open_archive(frame, args, *main_scope->manifest(), main_scope->cache());
            named.set("archive", archive.get());
        }
        handler();
    }

    // Success: close in reverse order of opening.
    if (second) second->finish();
    if (first) first->finish();
}

std::function<std::unique_ptr<Archive>(const ArchiveInfo&)> archive_loader(Manifest& manifest, bool iec,
                                                                          bool deleted) {
    return [&manifest, iec, deleted](const ArchiveInfo& info) -> std::unique_ptr<Archive> {
        ArchiveOptions o;
        o.iec = iec;
        o.deleted = deleted;
        try {
            return std::make_unique<Archive>(manifest, to_chunk_id(info.id), nullptr, std::move(o));
        } catch (const Archive::DoesNotExist&) {
            return nullptr;
        }
    };
}

}  // namespace vesk::archiver
