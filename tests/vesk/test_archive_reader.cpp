/*
 * Exercises the two helpers that fetch archive content before it is needed. The LookaheadTest
 * cases run ItemLookahead over a recorded archive, whose recorder notes the chunk ids announced
 * and the ids taken, so that budget, order and choice can be checked from those two lists. The
 * ChunksAheadTest case reads the same chunk lists once through fetch_many and then through
 * ChunksAhead in several modes, and compares results, log lines and exit code. In the first part
 * an announced item is consumed before the next one is asked for; in the second all lists are
 * queued before the first chunk is read.
 */
#include "vesk/archive_reader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/archive_doubles.h"
#include "vesk/archive.h"
#include "vesk/item.h"
#include "vesk/helpers/errors.h"
#include "vesk/workerpool.h"
#include "vesk/repoobj.h"
#include "vesk/logger.h"
#include "support/scratch.h"

namespace vesk {
namespace {

class LookaheadTest : public testsupport::ExtractionTest {
protected:
    // Each chunk's text starts with the path and its index, so no two chunks of differently named
    // items have the same content and an id found in the recorder points to one place. "f0" with a
    // chunk_size of 1000 gives "f0#0" and 1000 times x, 1004 bytes.
    Item file(const std::string& path, size_t chunks, size_t chunk_size) {
        Item it;
        it.path = path;
        it.mode = S_IFREG | 0644;
        it.mtime = 0;
        it.chunks.emplace();
        for (size_t i = 0; i < chunks; ++i)
            it.chunks->push_back(put_chunk(path + "#" + std::to_string(i) + std::string(chunk_size, 'x')));
        // The optional must hold a value before the loop adds to it.
        it.size = 0;
        for (const auto& c : *it.chunks) *it.size += static_cast<int64_t>(c.size);
        return it;
    }
    // Leaves chunks unset, so bytes_of, which dereferences them, must not be called on such an
    // item.
    Item other(const std::string& path, int64_t mode) {
        Item it;
        it.path = path;
        it.mode = mode;
        it.mtime = 0;
        return it;
    }
    static uint64_t bytes_of(const Item& it) {
        uint64_t n = 0;
        for (const auto& c : *it.chunks) n += c.size;
        return n;
    }
};

// The content of the items after the one handed out is announced while it
// is worked on, never more than the budget beyond one item, every id once
// and in the order the consumer then takes them.
TEST_F(LookaheadTest, AnnouncesAheadWithinItsBudgetInTheOrderOfConsumption) {
    std::vector<Item> items;
    // The chunk counts run 1, 2, 3, 1, 2, 3 and so on, so item borders do not fall at regular
    // places in the list of ids.
    for (int i = 0; i < 40; ++i) items.push_back(file("f" + std::to_string(i), 1 + i % 3, 1000));
    uint64_t largest = 0;
    for (const auto& it : items) largest = std::max(largest, bytes_of(it));
    // The ids of all items in archive order: the one list that both the announcements and the
    // reads must equal at the end.
    std::vector<ChunkId> all_ids;
    for (const auto& it : items)
        for (const auto& c : *it.chunks) all_ids.push_back(c.id);

    struct Case {
        const char* name;
        uint64_t bytes;
        size_t items;
    };
    // With 40 items the limit of 1000 items cannot bind, so the first case tests the byte budget
    // alone; the second has bytes to spare and tests the item limit. The third has a budget
    // smaller than any item and still expects one item ahead.
    for (const Case& c : {Case{"bounded by bytes", 5000, 1000}, Case{"bounded by items", 1ull << 30, 3},
                          Case{"one item at a time", 1, 1}}) {
        SCOPED_TRACE(c.name);
        // The recorder belongs to the fixture and outlives a case. Ids left from the case before
        // would break the comparison with all_ids.
        recorder.clear_records();
        auto archive = make_recorded_archive(std::string("a-") + c.name, items);
        ItemLookahead look(archive->iter_items(), archive->pipeline(),
                           [](Item&) { return ItemLookahead::Use::Read; }, c.bytes, c.items);
        size_t handed = 0;
        while (auto e = look.next()) {
            // Stops before items[handed] could be read past the end if too many items were handed
            // out.
            ASSERT_LT(handed, items.size());
            EXPECT_EQ(e->path, *items[handed].path);
            EXPECT_TRUE(e->preloaded);
            // What is announced and not handed out yet.
            const size_t announced_ids = recorder.announced().size();
            size_t announced_items = 0;
            uint64_t ahead = 0;
            // Turns the number of announced ids back into items by adding up chunk counts until
            // they cover it. With item 0 in hand and 6 ids announced, the sums are 1, 3 and 6, so
            // items 1 and 2 are ahead. An item of which only some ids are announced counts in
            // full.
            for (size_t n = 0, seen = 0; n < items.size() && seen < announced_ids; ++n) {
                seen += items[n].chunks->size();
                if (n > handed) {
                    ++announced_items;
                    ahead += bytes_of(items[n]);
                }
            }
            // The last item has nothing after it; before that at least one item must be ahead,
            // even when the budget is a single byte.
            if (handed + 1 < items.size()) {
                EXPECT_GE(announced_items, 1u) << "at " << handed;
            }
            EXPECT_LE(announced_items, c.items) << "at " << handed;
            // An item may be added while the total ahead is still under the budget, so the total
            // can pass the budget by less than the largest item.
            EXPECT_LT(ahead, c.bytes + largest) << "at " << handed;
            // The consumer takes the item's content as announced.
            std::vector<ChunkId> ids;
            for (const auto& ch : *e->item.chunks) ids.push_back(ch.id);
            auto seq = archive->repository().get_many(ids, {.is_preloaded = true});
            while (seq->next()) {
            }
            ++handed;
        }
        EXPECT_EQ(handed, items.size());
        EXPECT_EQ(recorder.announced(), all_ids);
        EXPECT_EQ(recorder.taken(), all_ids);
    }
}

// Only what is to be read is announced, a hard-link group once; skipped
// items are not handed out; what the choice does to an item stays with it,
// beside the path the stream holds.
TEST_F(LookaheadTest, AnnouncesOnlyWhatIsRead) {
    // The copy is made after the chunks exist, so both links name the same chunks, as hard links
    // in an archive do.
    Item first = file("d/link1", 2, 10), second = first;
    first.hlid = second.hlid = std::string(20, 'h');
    second.path = "d/link2";
    const std::vector<Item> items{other("d", S_IFDIR | 0755), file("d/read", 2, 10), file("d/pass", 1, 10),
                                  file("d/skip", 1, 10),      other("d/sym", S_IFLNK | 0777), first,
                                  second,                     file("e/read", 1, 10)};
    auto archive = make_recorded_archive("choose", items);
    // The path is changed before it is compared, hence "out/d/pass" below. A skipped item returns
    // before the change. Directories and symlinks become Pass because they are not regular files,
    // and both hard links ask for Read.
    ItemLookahead look(archive->iter_items(), archive->pipeline(), [](Item& it) {
        if (*it.path == "d/skip") return ItemLookahead::Use::Skip;
        it.path = "out/" + *it.path;
        return *it.path == "out/d/pass" || !S_ISREG(static_cast<mode_t>(*it.mode)) ? ItemLookahead::Use::Pass
                                                                                    : ItemLookahead::Use::Read;
    });
    // Keyed by the path the stream holds, not the changed one, so the entries can be compared with
    // the names used above.
    std::map<std::string, std::pair<ItemLookahead::Use, bool>> got;
    std::vector<ChunkId> announced_read;
    while (auto e = look.next()) {
        EXPECT_EQ(*e->item.path, "out/" + e->path);
        got[e->path] = {e->use, e->preloaded};
        if (e->preloaded)
            for (const auto& c : *e->item.chunks) announced_read.push_back(c.id);
        // Content is requested as preloaded only where it was announced. "d/link2" is to be read
        // but not preloaded, since its chunks were announced with "d/link1".
        if (e->preloaded) {
            std::vector<ChunkId> ids;
            for (const auto& c : *e->item.chunks) ids.push_back(c.id);
            auto seq = archive->repository().get_many(ids, {.is_preloaded = true});
            while (seq->next()) {
            }
        }
    }
    using U = ItemLookahead::Use;
    // "d/skip" has no entry, so handing it out would fail the comparison.
    const std::map<std::string, std::pair<U, bool>> want{
        {"d", {U::Pass, false}},        {"d/read", {U::Read, true}},   {"d/pass", {U::Pass, false}},
        {"d/sym", {U::Pass, false}},    {"d/link1", {U::Read, true}},  {"d/link2", {U::Read, false}},
        {"e/read", {U::Read, true}},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(recorder.announced(), announced_read);
    EXPECT_EQ(recorder.taken(), announced_read);
}


class ChunksAheadTest : public testsupport::ExtractionTest {};

// Whatever the pool and however far ahead it fetches, ChunksAhead gives what
// fetch_many gives: the same bytes, the same failures at the same chunks,
// the same reports of missing objects in the same order, the same exit code.
TEST_F(ChunksAheadTest, GivesWhatFetchManyGivesChunkForChunk) {
    // The term i * 7 alone repeats every 256 bytes; adding i >> 10 shifts the pattern by one after
    // each 1024 bytes, so a block put in the wrong place changes the hash. With seed 'a' (97) the
    // first two bytes are 97 and 104.
    auto varied = [](size_t n, char seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 10));
        return s;
    };
    const ChunkListEntry a = put_chunk(varied(5000, 'a')), b = put_chunk(varied(300000, 'b')),
                         c = put_chunk("c"), empty = put_chunk("");
    // The entry stays valid while the object stored under its id is overwritten, so the chunk is
    // found but cannot be parsed.
    ChunkListEntry damaged = put_chunk(varied(100, 'd'));
    repo.put(damaged.id, "not an object");
    ChunkId absent{};
    absent[0] = 0xab;
    // Two ids that are not stored, one with a size above MAX_DATA_SIZE, and a stored chunk whose
    // entry claims 5001 bytes for the 5000 there are.
    const ChunkListEntry missing(absent, 7), missing_huge(absent, MAX_DATA_SIZE + 1), wrong_size(a.id, a.size + 1);
    // Each inner list stands for one item. Failures come first or last in a list, so the reads
    // after them show that a failure does not shift the chunks that follow, within the item or in
    // the next one.
    const std::vector<std::vector<ChunkListEntry>> lists = {
        {a},       {b, c, a},       {missing, c},   {empty},         {damaged, a}, {wrong_size, b},
        {c, c, c}, {missing_huge},  {a, missing},   {b, b, b, b, b},
    };
    struct Run {
        std::vector<std::string> outcomes, logs;
        // The lines logged by the time each chunk was handed out: a missing
        // object is reported with its chunk, so a failure before it (where
        // export-tar stops) comes before the report, as in a serial read.
        std::vector<size_t> logged;
        std::shared_ptr<CaptureHandler> capture;
        int ec = 0;
    };
    // Every run starts with its own capture handler and a reset exit code, and removes the handler
    // at the end. Otherwise the lines or the warning of one run would show up in the next.
    auto run = [&](const std::function<void(Run&)>& body) {
        Run r;
        r.capture = std::make_shared<CaptureHandler>();
        get_logger("vesk.archive").add_handler(r.capture);
        init_ec_warnings();
        body(r);
        r.ec = get_ec();
        r.logs = r.capture->lines;
        get_logger("vesk.archive").remove_handlers();
        return r;
    };
    // Writes a failure down as text like any other result, so the run goes on with the next chunk.
    // The number of log lines is noted after success and failure alike, which gives one entry for
    // each chunk.
    auto outcome = [](Run& r, const std::function<FetchedChunk()>& next) {
        try {
            FetchedChunk f = next();
            r.outcomes.push_back(std::to_string(f.data.size()) + " bytes, " + std::to_string(xxh64(f.data)));
        } catch (const ErrorBase& e) {
            r.outcomes.push_back(std::string(e.msgid()) + ": " + e.get_message());
        }
        r.logged.push_back(r.capture->lines.size());
    };
    DownloadPipeline pipeline(repo, manifest.repo_objs());
    const Run serial = run([&](Run& r) {
        for (const auto& list : lists) {
            FetchedChunks f = pipeline.fetch_many(list);
            for (size_t i = 0; i < list.size(); ++i)
                outcome(r, [&] {
                    std::optional<FetchedChunk> c = f.next();
                    // An early end must not pass for an empty chunk.
                    if (!c) throw ProgrammingError("ended early");
                    return *c;
                });
        }
    });
    // Makes sure the reference run met missing objects; without a warning there the comparisons
    // below would show little.
    ASSERT_EQ(serial.ec, EXIT_WARNING);
    WorkerPool pool(3);
    struct Mode {
        const char* what;
        WorkerPool* pool;
        bool fetch_each_item;  // as export-tar queues items: fetched when added
    };
    for (const Mode& m : {Mode{"pool, items fetched as added", &pool, true}, Mode{"pool, streamed", &pool, false},
                          Mode{"no pool", nullptr, true}}) {
        SCOPED_TRACE(m.what);
        const Run ahead = run([&](Run& r) {
            ChunksAhead chunks(pipeline, m.pool);
            for (const auto& list : lists) {
                // All lists are queued before the first next(), so fetching can run across item
                // borders. Without fetch() after each list, the second mode leaves it to next() to
                // get things going.
                chunks.add(list, false);
                if (m.fetch_each_item) chunks.fetch();
            }
            // next() is called once for each queued chunk, failed ones included, which keeps the
            // results in step with the serial run.
            for (const auto& list : lists)
                for (size_t i = 0; i < list.size(); ++i) outcome(r, [&] { return chunks.next(); });
        });
        EXPECT_EQ(ahead.outcomes, serial.outcomes);
        EXPECT_EQ(ahead.logs, serial.logs);
        // Equal log lines are not enough: a report that appears one chunk too early gives the same
        // list of lines but different counts here.
        EXPECT_EQ(ahead.logged, serial.logged);
        EXPECT_EQ(ahead.ec, serial.ec);
    }
}
}  // namespace
}  // namespace vesk
