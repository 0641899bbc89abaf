// The tree a mount shows: building it for one archive of 1,000,000 items
// (1,000 directories of 1,000 files) in a local repository, i.e. reading the
// item stream once into the item inode cache and placing every item. The
// counters: the meta array's size, and the peak resident memory of the build
// beyond what was resident before and beyond the meta array
// (rss_beyond_meta_MiB, to stay under 100 MiB).
//
// BM_HlfuseTree builds the path-based mount's tree of the same archive: one
// node per item and every record kept packed in memory. Its counters: the
// packed records' bytes, the peak resident memory beyond what was resident
// before, and what of it the tree still holds at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "vesk/archive.h"
#include "support.h"
#include "vesk/fuse.h"
#include "vesk/hlfuse.h"
#include "vesk/repository_cache.h"

namespace {

using vesk::bench::status_kib;

void BM_MountTree(benchmark::State& state) {
    vesk::bench::BigArchive ma(state.range(0), true);
    vesk::ManifestArchiveAccess access(*ma.manifest);
    int64_t growth_kib = 0;
    size_t meta = 0;
    uint64_t shown = 0;
    for (auto _ : state) {
        vesk::bench::reset_peak();
        const int64_t before = status_kib("VmRSS:");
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
        growth_kib = std::max<int64_t>(growth_kib, status_kib("VmHWM:") - before);
    }
    if (shown != static_cast<uint64_t>(state.range(0) + state.range(0) / 1000)) state.SkipWithError("items lost");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(shown));
    state.counters["meta_MiB"] = static_cast<double>(meta) / 1048576.0;
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
    state.counters["rss_beyond_meta_MiB"] = static_cast<double>(growth_kib) / 1024.0 - static_cast<double>(meta) / 1048576.0;
}

void BM_HlfuseTree(benchmark::State& state) {
    vesk::bench::BigArchive ma(state.range(0), true);
    vesk::ManifestArchiveAccess access(*ma.manifest);
    int64_t growth_kib = 0, kept_kib = 0;
    size_t records = 0;
    uint64_t nodes = 0;
    for (auto _ : state) {
        vesk::bench::reset_peak();
        const int64_t before = status_kib("VmRSS:");
        vesk::FuseBackendArgs args;
        args.list_archives = [&] { return std::vector<vesk::ArchiveInfo>{ma.info}; };
        vesk::hlfuse::FuseBackend fs(access, std::move(args), *ma.repo, 1);
        fs._create_filesystem();
        vesk::hlfuse::Stat st;
        if (fs.getattr("/big", st) != 0) state.SkipWithError("the archive did not read");
        nodes = fs.current_ino();
        records = fs.record_bytes();
        growth_kib = std::max<int64_t>(growth_kib, status_kib("VmHWM:") - before);
        kept_kib = status_kib("VmRSS:") - before;
    }
    // The root, the archive's directory, home, home/user, then every item.
    if (nodes != static_cast<uint64_t>(state.range(0) + state.range(0) / 1000 + 4)) state.SkipWithError("items lost");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes));
    state.counters["records_MiB"] = static_cast<double>(records) / 1048576.0;
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
    state.counters["rss_kept_MiB"] = static_cast<double>(kept_kib) / 1024.0;
    state.counters["bytes_per_item"] = static_cast<double>(growth_kib) * 1024.0 / static_cast<double>(nodes);
}

// Sequential reads of one file of range(0) distinct chunks of 16 KiB through
// the path-based file system, 128 KiB per call as the kernel asks.
void BM_HlfuseRead(benchmark::State& state) {
    constexpr size_t CHUNK = 16384, STEP = 131072;
    vesk::bench::BigArchive ma(0, false);
    {
        vesk::bench::DirectStore store(*ma.repo, ma.manifest->repo_objs());
        vesk::ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "create", "file"};
        vesk::Archive a(*ma.manifest, std::string("file"), &store, o);
        vesk::Item it;
        it.path = "big.bin";
        it.mode = 0100644;
        it.mtime = 1700000000000000000LL;
        it.chunks = std::vector<vesk::ChunkListEntry>{};
        std::string data(CHUNK, '\0');
        vesk::Statistics st;
        for (int64_t i = 0; i < state.range(0); ++i) {
            std::memcpy(data.data(), &i, sizeof i);
            const vesk::ChunkId id = vesk::make_chunk_id(ma.key->id_hash(data));
            it.chunks->push_back(store.add_chunk(id, vesk::ObjectMeta{}, data, st, true, vesk::ROBJ_FILE_STREAM));
        }
        it.size = state.range(0) * static_cast<int64_t>(CHUNK);
        a.add_item(it, false);
        a.save();
        ma.info.name = "file";
        ma.info.id = std::string(vesk::id_bytes(a.id()));
        ma.info.ts = a.ts();
    }
    vesk::ManifestArchiveAccess access(*ma.manifest);
    vesk::FuseBackendArgs args;
    args.list_archives = [&] { return std::vector<vesk::ArchiveInfo>{ma.info}; };
    vesk::hlfuse::FuseBackend fs(access, std::move(args), *ma.repo, 1);
    fs._create_filesystem();
    std::string buf(STEP, '\0');
    const int64_t total = state.range(0) * static_cast<int64_t>(CHUNK);
    for (auto _ : state) {
        uint64_t fh = 0;
        if (fs.open("/file/big.bin", 0, fh) != 0) state.SkipWithError("no file");
        int64_t done = 0;
        while (done < total) {
            const int64_t n = fs.read("/file/big.bin", buf, done, fh);
            if (n <= 0) {
                state.SkipWithError("short read");
                break;
            }
            done += n;
        }
        fs.release("/file/big.bin", fh);
    }
    state.SetBytesProcessed(state.iterations() * total);
}

}  // namespace

BENCHMARK(BM_HlfuseRead)->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountTree)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HlfuseTree)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
