// The floor of a backup that finds nothing changed: one lstat and one
// llistxattr of every entry below the given directories, as little as any
// program must do to see that a tree is as it was. Prints the number of
// entries. A plain program (no benchmark library): bench/run.sh and
// bench/scale.sh time it beside the step it stands for.
//
//   bench_walk DIR...
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

unsigned long long g_entries = 0;
std::vector<char> g_names(64 * 1024);

void visit(std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "bench_walk: %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    ++g_entries;
    (void)::llistxattr(path.c_str(), g_names.data(), g_names.size());
    if (!S_ISDIR(st.st_mode)) return;
    DIR* d = ::opendir(path.c_str());
    if (!d) {
        std::fprintf(stderr, "bench_walk: %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    const size_t len = path.size();
    while (const struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        path.append("/").append(e->d_name);
        visit(path);
        path.resize(len);
    }
    ::closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_walk DIR...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::string path = argv[i];
        visit(path);
    }
    std::printf("%llu\n", g_entries);
    return 0;
}
