#include "vesk/archiver/archiver.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/version.h"

namespace vesk::archiver {

static std::string prog_name(const char* argv0) {
    std::string p = argv0 ? argv0 : "vesk";
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

int main(int argc, char** argv) {
    setup_provisional_logging();
    std::string prog = prog_name(argc > 0 ? argv[0] : nullptr);
    if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("%s %s\n", prog.c_str(), std::string(VERSION).c_str());
        return 0;
    }
    std::printf("usage: %s [common options] <command> [options] [arguments]\n", prog.c_str());
    return argc >= 2 ? 2 : 0;
}

}  // namespace vesk::archiver
