// Hard links: the ids of hard-link groups, the bookkeeping of the first
// member of each group, and the rules of the old item format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

// 32-byte ids of hard-link groups: SHA-256 of the path's bytes, or of the text
// "INODE/DEVICE".
std::string hardlink_id_from_path(std::string_view path);
std::string hardlink_id_from_inode(uint64_t ino, uint64_t dev);

// Remembers what was stored for the first member of each hard-link group.
template <class Id, class Info>
class HardLinkManager {
public:
    void remember(const Id& id, Info info) { map_.insert_or_assign(id, std::move(info)); }
    // The remembered information, or nullptr when the id was not seen.
    const Info* retrieve(const Id& id) const {
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : &it->second;
    }
    bool contains(const Id& id) const { return map_.count(id) != 0; }
    size_t size() const { return map_.size(); }

private:
    std::map<Id, Info> map_;
};

// Old-format hard links: regular files, devices and FIFOs can be hard-linked;
// a master has "hardlink_master" true and no "source"; a slave has "source".
bool vesk1_hardlinkable(uint32_t mode);
bool vesk1_hardlink_master(std::optional<bool> hardlink_master, bool has_source, uint32_t mode);
bool vesk1_hardlink_slave(bool has_source, uint32_t mode);

}  // namespace vesk
