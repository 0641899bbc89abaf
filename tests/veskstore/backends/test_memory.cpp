/*
 * Runs the shared contract suites over the in-memory back end and then checks what is particular
 * to it: that no registered URL scheme leads to it, that two back ends over one storage see each
 * other's changes, and that a name of the wrong kind raises the errno a file system would give.
 * The factory keeps the storages in a map by location, because the contract makes a second back
 * end for a location and expects the first one's data there.
 */
#include "veskstore/backends/memory.h"

#include <cerrno>
#include <map>

#include "vesk/helpers/errors.h"
#include "veskstore/backend_contract.h"
#include "veskstore/registry.h"

using namespace vesk::store;

namespace {

// A location is a name for one shared storage, as a path is for a directory.
std::map<std::string, std::shared_ptr<MemoryStorage>>& storages() {
    static std::map<std::string, std::shared_ptr<MemoryStorage>> s;
    return s;
}

contract::BackendFactory memory_factory() {
    return contract::BackendFactory{
        "Memory",
        [] {
            // A new name per call, so that the tests share no storage; the count starts at
            // memory-1.
            static int n = 0;
            return "memory-" + std::to_string(++n);
        },
        [](const std::string& location) -> std::unique_ptr<BackendBase> {
            // operator[] puts a null pointer in the map for a new location. The first back end
            // then brings the storage and the map takes it through this reference, so a later call
            // for the same location gets a back end over the same data.
            auto& storage = storages()[location];
            if (!storage) {
                auto be = std::make_unique<MemoryBackend>();
                storage = be->storage();
                return be;
            }
            return std::make_unique<MemoryBackend>(storage);
        },
        [](const std::string& location) { storages().erase(location); },
    };
}

// The errno of the OSError an operation raises; 0 when it raises none.
int os_errno_of(const std::function<void()>& op) {
    try {
        op();
    } catch (const vesk::OSError& e) {
        return e.errno_();
    }
    return 0;
}

class MemoryBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        be.create();
        be.open();
    }
    MemoryBackend be;
};

}  // namespace

namespace vesk::store::contract {
INSTANTIATE_TEST_SUITE_P(Memory, BackendContract, ::testing::Values(memory_factory()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Memory, StoreOverBackend, ::testing::Values(memory_factory()),
                         [](const auto& info) { return info.param.name; });
}  // namespace vesk::store::contract

TEST(MemoryBackend, NoUrlLeadsToMemory) {
    // A storage that ends with the process is never chosen by a URL.
    for (const std::string& scheme : registered_schemes())
        EXPECT_EQ(dynamic_cast<MemoryBackend*>(get_backend(scheme + ":///x").get()), nullptr) << scheme;
    MemoryBackend be;
    BackendCapabilities caps = be.capabilities();
    EXPECT_EQ(caps.local_path, std::nullopt);
    EXPECT_FALSE(caps.durable_dirs || caps.permissions || caps.parallel_writes);
}

TEST_F(MemoryBackendTest, SharedStorageSeesEveryChangeAndItsRemoval) {
    MemoryBackend other(be.storage());
    EXPECT_THROW(other.load("ns/a"), BackendMustBeOpen);  // each has its own open state
    other.open();
    be.store("ns/a", "1");
    EXPECT_EQ(other.load("ns/a"), "1");
    other.move("ns/a", "ns/b");
    EXPECT_FALSE(be.info("ns/a").exists);
    EXPECT_EQ(be.load("ns/b"), "1");
    other.close();
    be.close();
    // destroy() needs its own back end closed, and be is closed as well so that open() below gets
    // as far as looking for the storage.
    other.destroy();
    EXPECT_THROW(be.open(), BackendDoesNotExist);
    be.create();
    be.open();
    EXPECT_EQ(collect(*be.list("")), std::vector<ItemInfo>{});
}

TEST_F(MemoryBackendTest, ANameOfTheWrongKindFailsAsOnAFileSystem) {
    be.store("ns/item", "x");
    be.mkdir("ns/dir/sub");
    struct Case {
        const char* what;
        std::function<void()> op;
        int err;
    };
    // The cases run in turn on one storage, and since each must fail without a change, ns/item and
    // ns/dir/sub are still there for the next one. ns/dir counts as full because it holds sub.
    const Case cases[] = {
        {"load a directory", [&] { be.load("ns/dir"); }, EISDIR},
        {"store over a directory", [&] { be.store("ns/dir", "y"); }, EISDIR},
        {"store below an item", [&] { be.store("ns/item/x", "y"); }, ENOTDIR},
        {"delete a directory", [&] { be.delete_("ns/dir"); }, EISDIR},
        {"delete the root", [&] { be.delete_(""); }, EISDIR},
        {"mkdir over an item", [&] { be.mkdir("ns/item"); }, EEXIST},
        {"mkdir below an item", [&] { be.mkdir("ns/item/x"); }, ENOTDIR},
        {"rmdir an item", [&] { be.rmdir("ns/item"); }, ENOTDIR},
        {"rmdir a full directory", [&] { be.rmdir("ns/dir"); }, ENOTEMPTY},
        {"list an item", [&] { be.list("ns/item"); }, ENOTDIR},
        {"info below an item", [&] { be.info("ns/item/x"); }, ENOTDIR},
        {"move an item over a directory", [&] { be.move("ns/item", "ns/dir"); }, EISDIR},
        {"move a directory over an item", [&] { be.move("ns/dir", "ns/item"); }, ENOTDIR},
        {"move a directory into itself", [&] { be.move("ns/dir", "ns/dir/sub/x"); }, EINVAL},
    };
    // An operation that raises nothing yields 0 and so differs from every expected errno.
    for (const auto& c : cases) EXPECT_EQ(os_errno_of(c.op), c.err) << c.what;
    // Nothing changed.
    EXPECT_EQ(be.load("ns/item"), "x");
    EXPECT_EQ(contract::names_of(collect(*be.list("ns"))), (std::vector<std::string>{"dir", "item"}));
    EXPECT_EQ(contract::names_of(collect(*be.list("ns/dir"))), std::vector<std::string>{"sub"});
    // A directory moves with what it holds, also over an empty one.
    be.store("ns/dir/sub/deep", "d");
    be.mkdir("ns/empty");
    // The move replaces the empty directory: ns/dir/sub/deep becomes ns/empty/sub/deep.
    be.move("ns/dir", "ns/empty");
    EXPECT_EQ(be.load("ns/empty/sub/deep"), "d");
    EXPECT_FALSE(be.info("ns/dir").exists);
}
