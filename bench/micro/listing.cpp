// Listing an archive: items per second through the item formatter with the
// default text format and with JSON lines, over archives of 100,000 and
// 1,000,000 items in a local repository. The counter rss_growth_MiB is the
// peak resident memory while listing above what was resident before: it must
// stay flat from 100,000 to 1,000,000 items (a listing streams).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "vesk/archive.h"
#include "vesk/helpers/formatters.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace {

// Stores chunks straight into the repository.
class DirectStore : public vesk::ChunkStore {
public:
    DirectStore(vesk::RepositoryBase& repo, const vesk::RepoObj& ro) : repo_(repo), ro_(ro) {}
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

// One archive of n file items in a repository of its own, removed at exit.
struct ListedArchive {
    std::string dir;
    std::unique_ptr<vesk::Repository> repo;
    std::shared_ptr<vesk::KeyBase> key;
    std::unique_ptr<vesk::Manifest> manifest;
    vesk::ChunkId id{};

    explicit ListedArchive(int64_t n) {
        if (!vesk::logging_configured()) vesk::setup_logging();
        char tmpl[] = "/tmp/vesk-bench-listing-XXXXXX";
        dir = mkdtemp(tmpl);
        repo = std::make_unique<vesk::Repository>(dir + "/repo", true, true, 1.0, false);
        repo->enter();
        key = std::make_shared<vesk::KeyBase>(vesk::key_kinds::PlaintextKey);
        key->init_ciphers();
        manifest = std::make_unique<vesk::Manifest>(key, *repo);
        DirectStore store(*repo, manifest->repo_objs());
        vesk::ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "create", "big"};
        vesk::Archive a(*manifest, std::string("big"), &store, o);
        for (int64_t i = 0; i < n; ++i) {
            vesk::Item it;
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
        id = a.id();
    }
    ~ListedArchive() {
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

ListedArchive& archive_of(int64_t n) {
    static std::map<int64_t, std::unique_ptr<ListedArchive>> all;
    auto& a = all[n];
    if (!a) a = std::make_unique<ListedArchive>(n);
    return *a;
}

// KiB from a line of /proc/self/status ("VmRSS:", "VmHWM:").
int64_t status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

// Resets the peak resident size to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ListArchive(benchmark::State& state, bool json) {
    ListedArchive& la = archive_of(state.range(0));
    int64_t count = 0;
    int64_t growth_kib = 0;
    const std::string format = "{mode} {user:6} {group:6} {size:8} {mtime} {path}{extra}{NL}";
    for (auto _ : state) {
        reset_peak();
        const int64_t before = status_kib("VmRSS:");
        vesk::Archive a(*la.manifest, la.id);
        vesk::ItemFormatter f(a, format);
        std::string out;
        size_t bytes = 0;
        count = 0;
        auto items = a.iter_items();
        while (auto item = items.next()) {
            f.append_item(out, *item, json, json);
            if (out.size() >= 64 * 1024) {
                bytes += out.size();
                out.clear();
            }
            ++count;
        }
        benchmark::DoNotOptimize(bytes += out.size());
        growth_kib = std::max<int64_t>(growth_kib, status_kib("VmHWM:") - before);
    }
    if (count != state.range(0)) state.SkipWithError("the listing lost items");
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}

}  // namespace

BENCHMARK_CAPTURE(BM_ListArchive, text, false)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ListArchive, json_lines, true)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

BENCHMARK_MAIN();
