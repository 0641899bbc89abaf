/*
 * Serves store operations from a tree of Node objects rooted in a MemoryStorage, which several
 * back ends may share through a shared_ptr. An item operation validates its names, takes the
 * storage's mutex, checks with require_open() that this back end is open and the storage still
 * exists, and then walks the tree with find(), make_dirs() or parent_of(). The open flag belongs
 * to the single back end, while the tree and its exists flag belong to the storage and are used
 * under the mutex.
 */
#include "veskstore/backends/memory.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "vesk/helpers/errors.h"

namespace vesk::store {

namespace {

// A directory uses children and an item uses value. A parent owns its children, so erasing an
// entry frees everything below it.
struct Node {
    bool directory = false;
    std::string value;  // items only
    // Sorted by name: byte order is code-point order for the ASCII names
    // validate_name lets through.
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

// "a/b" gives "a" and "b"; the empty name gives no component, and so find() and make_dirs() end at
// the root for it.
std::vector<std::string> components(const std::string& name) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        out.push_back(name.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string last_component(const std::string& name) {
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

struct MemoryStorage {
    std::mutex mu;
    bool exists = false;
    Node root{true, {}, {}};

    // The node of a name, or nothing when it is missing; a path through an
    // item is ENOTDIR, as for a file system.
    Node* find(const std::string& name) {
        Node* n = &root;
        for (const auto& part : components(name)) {
            // Checked before the lookup: an item has no children, so a path through it would
            // otherwise come back as merely missing.
            if (!n->directory) throw_os_error(ENOTDIR, name);
            auto it = n->children.find(part);
            if (it == n->children.end()) return nullptr;
            n = it->second.get();
        }
        return n;
    }

    // The directory of a name, made with its parents. `parents_of` is the
    // name this is made for, when it is made as the parents of an item.
    Node& make_dirs(const std::string& name, const std::string* parents_of = nullptr) {
        Node* n = &root;
        const std::vector<std::string> parts = components(name);
        for (size_t i = 0; i < parts.size(); ++i) {
            // For a missing name the map inserts an empty pointer, which the next line fills;
            // existing and new components then go through the same checks.
            auto& child = n->children[parts[i]];
            if (!child) child = std::make_unique<Node>(Node{true, {}, {}});
            // An item in the way: a directory asked for exists (as something
            // else); on the way to one, or to an item, it is no directory.
            if (!child->directory) {
                if (parents_of) throw_os_error(ENOTDIR, *parents_of);
                // With an item at "a", asking for "a/b" gives ENOTDIR; with an item at "a/b", it
                // gives EEXIST.
                throw_os_error(i + 1 == parts.size() ? EEXIST : ENOTDIR, name);
            }
            n = child.get();
        }
        return *n;
    }

    // The directory that holds a name (made with its parents) and the
    // name's last component.
    std::pair<Node*, std::string> parent_of(const std::string& name) {
        auto slash = name.rfind('/');
        if (slash == std::string::npos) return {&root, name};
        // "a/b/c" gives the node of "a/b" and the leaf "c". The node pointer stays valid while
        // siblings are added, since the map holds its nodes by pointer.
        return {&make_dirs(name.substr(0, slash), &name), name.substr(slash + 1)};
    }
};

MemoryBackend::MemoryBackend() : storage_(std::make_shared<MemoryStorage>()) {}

MemoryBackend::MemoryBackend(std::shared_ptr<MemoryStorage> storage) : storage_(std::move(storage)) {
    // The other methods use storage_ without looking, so a null one is refused here.
    if (!storage_) throw BackendError("a memory back end needs a storage");
}

MemoryBackend::~MemoryBackend() = default;

// The caller must hold the storage's mutex, because exists may be changed through another back
// end. The callers here take it first.
void MemoryBackend::require_open() const {
    if (!open_) throw BackendMustBeOpen();
    // Removed under our feet by another back end on the same storage.
    if (!storage_->exists) throw BackendDoesNotExist("memory storage does not exist");
}

void MemoryBackend::require_closed() const {
    if (open_) throw BackendMustNotBeOpen();
}

void MemoryBackend::create() {
    require_closed();
    std::lock_guard g(storage_->mu);
    // A storage that exists but is empty is accepted, so create() may run twice in a row.
    if (storage_->exists && !storage_->root.children.empty())
        throw BackendAlreadyExists("memory storage is not empty");
    storage_->exists = true;
}

void MemoryBackend::destroy() {
    require_closed();
    std::lock_guard g(storage_->mu);
    if (!storage_->exists) throw BackendDoesNotExist("memory storage does not exist");
    // Other back ends may still have this storage open; their next operation fails in
    // require_open() because exists is false.
    storage_->root.children.clear();
    storage_->exists = false;
}

void MemoryBackend::open() {
    require_closed();
    std::lock_guard g(storage_->mu);
    if (!storage_->exists) throw BackendDoesNotExist("memory storage does not exist");
    open_ = true;
}

// Looks only at this back end's own flag, so closing still works after another back end has
// destroyed the storage.
void MemoryBackend::close() {
    if (!open_) throw BackendMustBeOpen();
    open_ = false;
}

void MemoryBackend::mkdir(const std::string& name) {
    validate_name(name);
    std::lock_guard g(storage_->mu);
    require_open();
    storage_->make_dirs(name);
}

void MemoryBackend::rmdir(const std::string& name) {
    validate_name(name);
    std::lock_guard g(storage_->mu);
    require_open();
    if (name.empty()) throw_os_error(EINVAL, name);  // the root stays
    Node* n = storage_->find(name);
    if (n == nullptr) throw ObjectNotFound(name);
    if (!n->directory) throw_os_error(ENOTDIR, name);
    if (!n->children.empty()) throw_os_error(ENOTEMPTY, name);
    auto slash = name.rfind('/');
    // The lookup cannot fail here: the name was found under the same lock, so its parent is there
    // too.
    Node* parent = slash == std::string::npos ? &storage_->root : storage_->find(name.substr(0, slash));
    parent->children.erase(last_component(name));
}

ItemInfo MemoryBackend::info(const std::string& name) {
    validate_name(name);
    std::lock_guard g(storage_->mu);
    require_open();
    const Node* n = storage_->find(name);
    if (n == nullptr) return ItemInfo{last_component(name), false, 0, false};
    return ItemInfo{last_component(name), true, n->directory ? 0 : static_cast<int64_t>(n->value.size()),
                    n->directory};
}

std::string MemoryBackend::load(const std::string& name, std::optional<uint64_t> size, uint64_t offset) {
    validate_name(name);
    std::lock_guard g(storage_->mu);
    require_open();
    const Node* n = storage_->find(name);
    if (n == nullptr) throw ObjectNotFound(name);
    if (n->directory) throw_os_error(EISDIR, name);
    // substr would throw for an offset past the end. With a value of 5 bytes, offsets 5 and 6 both
    // give an empty result.
    if (offset >= n->value.size()) return {};
    return n->value.substr(offset, size ? *size : std::string::npos);
}

void MemoryBackend::store(const std::string& name, std::string_view value) {
    validate_name(name);
    std::lock_guard g(storage_->mu);
    require_open();
    if (name.empty()) throw_os_error(EISDIR, name);
    auto [parent, leaf] = storage_->parent_of(name);
    // A reference to the map's own slot, empty when the name is new. An existing item keeps its
    // node and only its value is replaced, under the lock, so no reader meets half of it.
    auto& node = parent->children[leaf];
    if (node && node->directory) throw_os_error(EISDIR, name);
    if (!node) node = std::make_unique<Node>();
    node->value.assign(value.data(), value.size());
}

void MemoryBackend::delete_(const std::string& name) {
    validate_name(name);
    std::lock_guard g(storage_->mu);
    require_open();
    Node* n = storage_->find(name);
    if (n == nullptr) throw ObjectNotFound(name);
    if (n->directory) throw_os_error(EISDIR, name);
    auto slash = name.rfind('/');
    Node* parent = slash == std::string::npos ? &storage_->root : storage_->find(name.substr(0, slash));
    parent->children.erase(last_component(name));
}

void MemoryBackend::move(const std::string& curr_name, const std::string& new_name) {
    validate_name(curr_name);
    validate_name(new_name);
    std::lock_guard g(storage_->mu);
    require_open();
    Node* source = storage_->find(curr_name);
    if (source == nullptr) throw ObjectNotFound(curr_name);
    // Comes after the lookup, so a missing item moved onto itself is still reported as not found,
    // and before the target checks, where a filled directory would count as its own non-empty
    // target.
    if (curr_name == new_name) return;
    // The root cannot move, and a directory cannot move into itself.
    if (curr_name.empty() || new_name.empty() || new_name.starts_with(curr_name + "/"))
        throw OSError(EINVAL, curr_name, new_name);
    // The rules of rename: an item may replace an item, and a directory may replace an empty
    // directory.
    if (const Node* target = storage_->find(new_name)) {
        if (target->directory && !source->directory) throw OSError(EISDIR, curr_name, new_name);
        if (!target->directory && source->directory) throw OSError(ENOTDIR, curr_name, new_name);
        if (target->directory && !target->children.empty()) throw OSError(ENOTEMPTY, curr_name, new_name);
    }
    auto [target_parent, target_leaf] = storage_->parent_of(new_name);
    auto slash = curr_name.rfind('/');
    Node* source_parent = slash == std::string::npos ? &storage_->root : storage_->find(curr_name.substr(0, slash));
    auto it = source_parent->children.find(last_component(curr_name));
    // Ownership is taken out of the slot before the slot is erased, as erasing would free the
    // node. The whole subtree moves with it uncopied, and the assignment below frees a replaced
    // target.
    std::unique_ptr<Node> moved = std::move(it->second);
    source_parent->children.erase(it);
    target_parent->children[target_leaf] = std::move(moved);
}

std::unique_ptr<ItemInfoSeq> MemoryBackend::list(const std::string& name) {
    validate_name(name);
    std::lock_guard g(storage_->mu);
    require_open();
    const Node* n = storage_->find(name);
    if (n == nullptr) throw ObjectNotFound(name);
    if (!n->directory) throw_os_error(ENOTDIR, name);
    // The records are copied while the lock is held, so the returned sequence does not depend on
    // later changes to the tree. The map's order already is the order of the listing.
    std::vector<ItemInfo> items;
    items.reserve(n->children.size());
    for (const auto& [child_name, child] : n->children) {
        if (std::string_view(child_name).ends_with(TMP_SUFFIX)) continue;
        items.push_back(ItemInfo{child_name, true, child->directory ? 0 : static_cast<int64_t>(child->value.size()),
                                 child->directory});
    }
    return std::make_unique<VectorItemInfoSeq>(std::move(items));
}

}  // namespace vesk::store
