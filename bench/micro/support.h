// Set-up shared by the micro-benchmarks: a repository of their own with one
// archive of many small file items, and the process's resident memory.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vesk/archive.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logsetup.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace vesk::bench {

// Stores every chunk straight into the repository.
class DirectStore : public ChunkStore {
public:
    DirectStore(RepositoryBase& repo, const RepoObj& ro) : repo_(repo), ro_(ro) {}
    ChunkListEntry add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data, Statistics& stats,
                             bool wait, std::string_view ro_type) override {
        ObjectMeta m = meta;
        repo_.put(id, ro_.format(id_bytes(id), m, data, ro_type), wait);
        stats.update(data.size(), true);
        return ChunkListEntry(id, data.size());
    }
    RepositoryBase& repository() override { return repo_; }

private:
    RepositoryBase& repo_;
    const RepoObj& ro_;
};

// One archive "big" of n file items (1,000 per directory, paths
// home/user/dir-NNNN/file-NNNNNNN.txt) in a plaintext repository of its own
// under /tmp, removed when this goes. With `with_dirs`, each directory is an
// item too, before its files.
struct BigArchive {
    std::string dir;
    std::unique_ptr<Repository> repo;
    std::shared_ptr<KeyBase> key;
    std::unique_ptr<Manifest> manifest;
    ArchiveInfo info;

    BigArchive(int64_t n, bool with_dirs) {
        if (!logging_configured()) setup_logging();
        char tmpl[] = "/tmp/vesk-bench-archive-XXXXXX";
        dir = mkdtemp(tmpl);
        repo = std::make_unique<Repository>(dir + "/repo", OpenOptions{.create = true, .exclusive = true, .lock = false});
        repo->enter();
        key = std::make_shared<KeyBase>(key_kinds::PlaintextKey);
        key->init_ciphers();
        manifest = std::make_unique<Manifest>(key, *repo);
        DirectStore store(*repo, manifest->repo_objs());
        ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "create", "big"};
        Archive a(*manifest, std::string("big"), &store, o);
        for (int64_t i = 0; i < n; ++i) {
            Item it;
            if (with_dirs && i % 1000 == 0) {
                it.path = format("home/user/dir-{:04d}", {i / 1000});
                it.mode = 040755;
                it.mtime = 1700000000000000000LL;
                a.add_item(it, false);
                it = Item();
            }
            it.path = format("home/user/dir-{:04d}/file-{:07d}.txt", {i / 1000, i});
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
        info.id = std::string(id_bytes(a.id()));
        info.ts = a.ts();
    }
    ~BigArchive() {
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

// KiB from a line of /proc/self/status ("VmRSS:", "VmHWM:").
inline int64_t status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

// Resets the peak resident size to the current one.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace vesk::bench
