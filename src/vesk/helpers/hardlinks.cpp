#include "vesk/helpers/hardlinks.h"

#include <sys/stat.h>

#include <openssl/sha.h>

namespace vesk {

static std::string sha256(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string hardlink_id_from_path(std::string_view path) { return sha256(path); }

std::string hardlink_id_from_inode(uint64_t ino, uint64_t dev) {
    return sha256(std::to_string(ino) + "/" + std::to_string(dev));
}

bool vesk1_hardlinkable(uint32_t mode) {
    return S_ISREG(mode) || S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode);
}
bool vesk1_hardlink_master(std::optional<bool> hardlink_master, bool has_source, uint32_t mode) {
    return hardlink_master.value_or(false) && !has_source && vesk1_hardlinkable(mode);
}
bool vesk1_hardlink_slave(bool has_source, uint32_t mode) { return has_source && vesk1_hardlinkable(mode); }

}  // namespace vesk
