// The tree a mount shows: building it for one archive of 1,000,000 items
// (1,000 directories of 1,000 files) in a local repository, i.e. reading the
// item stream once into the item inode cache and placing every item. The
// counters: the meta array's size, and the peak resident memory of the build
// beyond what was resident before and beyond the meta array
// (rss_beyond_meta_MiB, to stay under 100 MiB).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "vesk/archive.h"
#include "vesk/fuse.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"
#include "vesk/repository_cache.h"

namespace {

class MountBenchStore : public vesk::ChunkStore {
public:
    MountBenchStore(vesk::RepositoryBase& repo, const vesk::RepoObj& ro) : repo_(repo), ro_(ro) {}
    vesk::ChunkListEntry add_chunk(const vesk::ChunkId& id, const vesk::ObjectMeta& meta, std::string_view data,
                                   vesk::Statistics& stats, bool wait, std::string_view ro_type) override {
        vesk::ObjectMeta m = meta;
        repo_.put(id, ro_.format(vesk::id_bytes(id), m, data, ro_type), wait);
        stats.update(data.size(), true);
        return vesk::ChunkListEntry(id, data.size());
    }
    vesk::RepositoryBase& repository() override { return repo_; }

private:
    vesk::RepositoryBase& repo_;
    const vesk::RepoObj& ro_;
};

struct MountedArchive {
    std::string dir;
    std::unique_ptr<vesk::Repository> repo;
    std::shared_ptr<vesk::KeyBase> key;
    std::unique_ptr<vesk::Manifest> manifest;
    vesk::ArchiveInfo info;

    explicit MountedArchive(int64_t n) {
        if (!vesk::logging_configured()) vesk::setup_logging();
        char tmpl[] = "/tmp/vesk-bench-mount-XXXXXX";
        dir = mkdtemp(tmpl);
        repo = std::make_unique<vesk::Repository>(dir + "/repo", true, true, 1.0, false);
        repo->enter();
        key = std::make_shared<vesk::KeyBase>(vesk::key_kinds::PlaintextKey);
        key->init_ciphers();
        manifest = std::make_unique<vesk::Manifest>(key, *repo);
        MountBenchStore store(*repo, manifest->repo_objs());
        vesk::ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "create", "big"};
        vesk::Archive a(*manifest, std::string("big"), &store, o);
        for (int64_t i = 0; i < n; ++i) {
            vesk::Item it;
            if (i % 1000 == 0) {
                it.path = vesk::format("home/user/dir-{:04d}", {i / 1000});
                it.mode = 040755;
                it.mtime = 1700000000000000000LL;
                a.add_item(it, false);
                it = vesk::Item();
            }
            it.path = vesk::format("home/user/dir-{:04d}/file-{:07d}.txt", {i / 1000, i});
            it.mode = 0100644;
            it.uid = 1000;
            it.gid = 1000;
            it.user = "user";
            it.group = "users";
            it.mtime = 1700000000000000000LL + i * 1000;
            it.size = i % 100000;
            a.add_item(it, false);
        }
        a.save();
        info.name = "big";
        info.id = std::string(vesk::id_bytes(a.id()));
        info.ts = a.ts();
    }
    ~MountedArchive() {
        manifest.reset();
        try {
            repo->close();
        } catch (...) {
        }
        repo.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

int64_t mount_status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

void BM_MountTree(benchmark::State& state) {
    MountedArchive ma(state.range(0));
    vesk::ManifestArchiveAccess access(*ma.manifest);
    int64_t growth_kib = 0;
    size_t meta = 0;
    uint64_t shown = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const int64_t before = mount_status_kib("VmRSS:");
        vesk::CacheIfRemoteOptions opts;
        opts.decrypted_cache = &ma.manifest->repo_objs();
        auto decrypted = vesk::cache_if_remote(*ma.repo, std::move(opts));
        vesk::FuseBackendArgs args;
        args.list_archives = [&] { return std::vector<vesk::ArchiveInfo>{ma.info}; };
        vesk::FuseBackend tree(access, std::move(args), *decrypted);
        tree._create_filesystem();
        const uint64_t arch = *tree.find_inode("big");
        tree.check_pending_archive(arch);
        shown = tree.cache().direct_items + tree.cache().indirect_items;
        meta = tree.cache().write_offset();
        growth_kib = std::max<int64_t>(growth_kib, mount_status_kib("VmHWM:") - before);
    }
    if (shown != static_cast<uint64_t>(state.range(0) + state.range(0) / 1000)) state.SkipWithError("items lost");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(shown));
    state.counters["meta_MiB"] = static_cast<double>(meta) / 1048576.0;
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
    state.counters["rss_beyond_meta_MiB"] = static_cast<double>(growth_kib) / 1024.0 - static_cast<double>(meta) / 1048576.0;
}

}  // namespace

BENCHMARK(BM_MountTree)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
