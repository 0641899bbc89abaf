// Writes a repository of the older format (version 1, plaintext key, legacy
// lz4 chunks cut by the default chunker) holding one archive "corpus" of a
// directory tree: the source of bench/transfer.sh. Built with the tests'
// legacy writer, so it exists only in a build with tests.
//
//   bench_legacy_source SRC_DIR REPO_DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/legacy_writer.h"
#include "vesk/chunkers/factory.h"
#include "vesk/logsetup.h"

namespace fs = std::filesystem;
using namespace vesk;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_legacy_source SRC_DIR REPO_DIR\n");
        return 2;
    }
    setup_logging();
    testsupport::LegacyWriter w(argv[2], 1, testsupport::LegacyKeyMode::Plaintext);
    auto chunker = chunkers::get_chunker(chunkers::CHUNKER_PARAMS, chunkers::chunker_secrets_of(w.key()), false);
    testsupport::LegacyArchiveSpec spec;
    spec.name = "corpus";
    const fs::path root = fs::path(argv[1]);
    std::vector<fs::path> paths = {root};
    for (const auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path());
    for (const fs::path& p : paths) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) continue;
        Item item;
        item.path = fs::relative(p, root.parent_path()).string();
        item.mode = st.st_mode;
        item.uid = st.st_uid;
        item.gid = st.st_gid;
        item.mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        if (S_ISLNK(st.st_mode)) {
            item.source = fs::read_symlink(p).string();
        } else if (S_ISREG(st.st_mode)) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            item.chunks = std::vector<ChunkListEntry>{};
            auto seq = chunker->chunkify(nullptr, fd);
            while (auto chunk = seq->next()) {
                const std::string data = chunk->is_data() ? std::string(chunk->data_view())
                                                          : std::string(chunk->size, '\0');
                item.chunks->push_back(w.put_chunk(data));
            }
            ::close(fd);
        } else if (!S_ISDIR(st.st_mode)) {
            continue;
        }
        spec.items.push_back(std::move(item));
    }
    w.add_archive(spec);
    w.finish();
    return 0;
}
