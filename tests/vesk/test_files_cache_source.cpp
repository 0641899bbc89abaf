/*
 * Checks how ArchivesFilesCacheSource finds the archive of a series and reads its items. The
 * fixture stores archives through a chunk store in an in-memory repository, each with a chosen
 * name, start day and item count. A test then looks up a series by name and passes the returned
 * reference to for_each_item, so both steps must agree on the same archive. A fault-injecting
 * layer around the repository lets the second test refuse a listing.
 */
#include "vesk/files_cache_source.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/archive_doubles.h"
#include "support/faulty_repository.h"
#include "support/memory_repository.h"
#include "vesk/archive.h"
#include "vesk/logsetup.h"
#include "veskstore/store.h"

namespace vesk {
namespace {

using testsupport::FaultyRepository;
using testsupport::InMemoryRepository;
using testsupport::StoringChunkStore;

// The members build on one another in declaration order: repo wraps memory, manifest takes key and
// repo, store takes repo and the manifest's objects. Reordering them would use objects that are
// not yet constructed.
class FilesCacheSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        setup_logging();
        key->init_from_random_data();
        key->init_ciphers();
    }

    // A stored archive of `items` items that started on that day of January
    // 2024; its hex id.
    std::string make(const std::string& name, int day, size_t items) {
        ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "create", "::x"};
        Archive a(manifest, name, &store, o);
        for (size_t i = 0; i < items; ++i) {
            Item it;
            it.path = "file-" + std::to_string(i);
            it.mode = 0100644;
            it.mtime = 1700000000000000000LL;
            a.add_item(it);
        }
        a.save(std::nullopt, std::nullopt, DateTime::from_civil(2024, 1, day));
        return a.fpr();
    }

    std::shared_ptr<KeyBase> key = std::make_shared<KeyBase>(key_kinds::AESOCBRepoKey);
    InMemoryRepository memory;
    FaultyRepository repo{memory};
    Manifest manifest{key, repo};
    StoringChunkStore store{repo, manifest.repo_objs()};
};

// The series is the archive name taken literally: the newest archive by
// start time of exactly that name, whatever the name looks like to the
// archive patterns, and never a soft-deleted one.
TEST_F(FilesCacheSourceTest, TheNewestArchiveOfExactlyTheSeriesName) {
    std::map<std::string, std::string> id;  // label -> hex id
    // Each archive gets its own item count, 1 to 13, so the count seen later tells which archive
    // was read.
    id["s day 1"] = make("s.*", 1, 1);
    id["s day 3"] = make("s.*", 3, 2);  // stored before an older one
    id["s day 2"] = make("s.*", 2, 3);
    id["s.*x"] = make("s.*x", 9, 4);  // a name the series' name matches as a pattern
    id["web-1"] = make("web-1", 1, 5);
    id["web-12"] = make("web-12", 5, 6);
    id["myweb-1"] = make("myweb-1", 6, 7);
    id["sh:web-*"] = make("sh:web-*", 2, 8);
    id["re:.*"] = make("re:.*", 3, 9);
    // This name reads like a lookup by the id of web-1; resolving it that way would give 5 items
    // instead of 10.
    id["aid:"] = make("aid:" + id["web-1"].substr(0, 8), 4, 10);
    id["tags:"] = make("tags:", 2, 11);
    id["gone day 1"] = make("gone", 1, 12);
    id["gone day 8"] = make("gone", 8, 13);
    Archive(manifest, to_chunk_id(hex_to_bin(id["gone day 8"], 32))).delete_();

    struct Case {
        std::string series;
        std::optional<std::string> want;  // label
        size_t items = 0;
    };
    const std::vector<Case> cases = {
        {"s.*", "s day 3", 2},
        {"s", std::nullopt},
        {"s.", std::nullopt},
        {"web-1", "web-1", 5},
        {"web-*", std::nullopt},
        {"web", std::nullopt},
        {"sh:web-*", "sh:web-*", 8},
        {"re:.*", "re:.*", 9},
        {"re:web-1", std::nullopt},
        {"aid:" + id["web-1"].substr(0, 8), "aid:", 10},
        {"tags:", "tags:", 11},
        {"gone", "gone day 1", 12},
        {"nothing", std::nullopt},
    };
    ArchivesFilesCacheSource source(manifest);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.series);
        auto ref = source.newest_archive(c.series);
        // Must stop here on a mismatch, since the reference and the wanted label are both
        // dereferenced below.
        ASSERT_EQ(ref.has_value(), c.want.has_value());
        if (!ref) continue;
        EXPECT_EQ(ref->id_hex, id.at(*c.want));
        EXPECT_EQ(ref->name, c.series);
        size_t n = 0;
        source.for_each_item(*ref, [&](const Item&) { ++n; });
        EXPECT_EQ(n, c.items);
    }
}

TEST_F(FilesCacheSourceTest, NoArchiveWhereListingIsNotPermitted) {
    make("s", 1, 1);
    repo.fail("store_list", 1, std::make_exception_ptr(store::PermissionDenied("list refused")));
    // The first lookup meets the refused listing and reports no archive instead of throwing. The
    // second, through a new source, finds the archive, so it was the refusal and not the stored
    // data that emptied the first answer.
    EXPECT_FALSE(ArchivesFilesCacheSource(manifest).newest_archive("s").has_value());
    EXPECT_TRUE(ArchivesFilesCacheSource(manifest).newest_archive("s").has_value());
}

}  // namespace
}  // namespace vesk
