/*
 * Checks how an archive is written anew under other chunker parameters or with items left out. Two
 * tables cover the reading and printing of chunker parameters, and one test the names of temporary
 * archives. The fixture then saves an archive "src" through a repository wrapper that can be told
 * to fail, and the tests run ArchiveRecreater on it and look at the archive lists, the content and
 * the recorded parameters. The rule behind most of them is that the source leaves the list only
 * after a complete target has taken its place.
 */
#include "vesk/archive_recreate.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/faulty_repository.h"
#include "support/memory_repository.h"
#include "support/scratch.h"
#include "vesk/cache.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/signals.h"
#include "vesk/logsetup.h"

namespace vesk {
namespace {

namespace kk = key_kinds;
using chunkers::ChunkerParams;
using msgpack::Value;
using testsupport::FaultyRepository;
using testsupport::InMemoryRepository;

// A form that cannot be read must give an empty optional and not an exception, so good and bad
// forms share one table and one comparison.
TEST(StoredChunkerParams, ReadsEveryRecordedFormAndNothingElse) {
    struct Case {
        const char* what;
        std::optional<Value> stored;
        std::optional<ChunkerParams> want;
    };
    // The order of the numbers is kept from the stored list to the factory call. Four bare numbers
    // 19, 23, 21, 4095 mean the same as the list that has "buzhash" in front, while three bare
    // numbers give nothing. For "fixed" the second number may be left out.
    const std::vector<Case> cases = {
        {"four numbers are buzhash", Value::array({Value(19), Value(23), Value(21), Value(4095)}),
         ChunkerParams::buzhash(19, 23, 21, 4095)},
        {"named buzhash", Value::array({Value::str("buzhash"), Value(10), Value(23), Value(16), Value(4095)}),
         ChunkerParams::buzhash(10, 23, 16, 4095)},
        {"buzhash64", Value::array({Value::str("buzhash64"), Value(19), Value(23), Value(21), Value(4095)}),
         ChunkerParams::buzhash64(19, 23, 21, 4095)},
        {"fixed with header", Value::array({Value::str("fixed"), Value(4194304), Value(512)}),
         ChunkerParams::fixed(4194304, 512)},
        {"fixed without header", Value::array({Value::str("fixed"), Value(65536)}), ChunkerParams::fixed(65536)},
        {"fail", Value::array({Value::str("fail"), Value(4096), Value::str("RRE")}), ChunkerParams::fail(4096, "RRE")},
        {"absent", std::nullopt, std::nullopt},
        {"empty text", Value::str(""), std::nullopt},
        {"three numbers", Value::array({Value(19), Value(23), Value(21)}), std::nullopt},
        {"unknown algorithm", Value::array({Value::str("rabin"), Value(1), Value(2), Value(3), Value(4)}),
         std::nullopt},
        {"a text among the numbers", Value::array({Value::str("buzhash"), Value(19), Value::str("x"), Value(21),
                                                   Value(4095)}),
         std::nullopt},
        {"negative block size", Value::array({Value::str("fixed"), Value(-1)}), std::nullopt},
        {"exponent out of range", Value::array({Value(19), Value(23), Value(1000), Value(4095)}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stored_chunker_params(c.stored), c.want) << c.what;
}

TEST(ChunkerParamsText, IsTheCommandLineForm) {
    EXPECT_EQ(chunker_params_text(chunkers::CHUNKER_PARAMS), "buzhash,19,23,21,4095");
    EXPECT_EQ(chunker_params_text(ChunkerParams::fixed(4194304)), "fixed,4194304");
    // The header size is printed only when there is one: fixed(4096, 512) gives three fields,
    // fixed(4194304) two.
    EXPECT_EQ(chunker_params_text(ChunkerParams::fixed(4096, 512)), "fixed,4096,512");
}

// The name has to end in ".recreate" with the dot: "daily.recreated" goes on after it, and
// "recreate" has no dot.
TEST(ArchiveRecreaterNames, TemporaryArchivesEndInRecreate) {
    EXPECT_TRUE(ArchiveRecreater::is_temporary_archive("daily.recreate"));
    EXPECT_FALSE(ArchiveRecreater::is_temporary_archive("daily.recreated"));
    EXPECT_FALSE(ArchiveRecreater::is_temporary_archive("recreate"));
}

// One archive "src" over a repository whose calls a test can make fail:
// a directory, a file of three chunks and an empty file.
class RecreaterTest : public ::testing::Test {
protected:
    // The order matters: the key gets its data before its ciphers are set up, the cache opens over
    // the finished key, and the chunks are stored before the item that lists them is added.
    void SetUp() override {
        setup_logging();
        init_ec_warnings();
        key->init_from_random_data();
        key->init_ciphers();
        cache = Cache::open(view);
        ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "create", "src"};
        Archive a(manifest, std::string("src"), *cache, o);
        Item dir;
        dir.path = "data";
        // Modes are written in octal with the file type in the upper digits: 040000 marks a
        // directory, 0100000 a regular file.
        dir.mode = 040755;
        a.add_item(dir);
        Item file;
        file.path = "data/file";
        file.mode = 0100644;
        file.chunks = std::vector<ChunkListEntry>{};
        // The chunks are 100000, 100001 and 100002 bytes of a, b and c, 300003 bytes in all.
        // Different lengths and letters make a lost or swapped chunk visible in the content.
        for (int i = 0; i < 3; ++i) {
            std::string data(100000 + i, static_cast<char>('a' + i));
            content += data;
            ChunkId id = to_chunk_id(key->id_hash(data));
            file.chunks->push_back(cache->add_chunk(id, {}, data, a.stats()));
        }
        file.size = static_cast<int64_t>(content.size());
        a.add_item(file);
        Item empty;
        empty.path = "data/empty";
        empty.mode = 0100600;
        // An empty list rather than an unset one: the file is regular and has no content.
        empty.chunks = std::vector<ChunkListEntry>{};
        a.add_item(empty);
        a.save();
        // Taken after save(), when the archive is complete; the tests address the source by this
        // id because a new archive may take over its name.
        source = a.id();
        file_chunks = *file.chunks;
    }
    // The exit code is shared by the whole process, so a warning from one test must not reach the
    // next.
    void TearDown() override { init_ec_warnings(); }

    // The patterns are copied into the factory, which can therefore be called after this function
    // has returned. Each call builds a new matcher, so no matching state is carried from one use
    // to another.
    ArchiveRecreater recreater(RecreateOptions o, std::vector<CmdTuple> patterns = {}) {
        o.command_line = std::vector<std::string>{"vesk", "recreate"};
        return ArchiveRecreater(manifest, *cache, [patterns] {
            PatternMatcher m;
            m.add_inclexcl(patterns);
            m.add_includepaths({});
            return m;
        }, std::move(o));
    }
    // With deleted set, this looks among the deleted archives instead of the listed ones. Ids are
    // compared as raw bytes.
    bool listed(const ChunkId& id, bool deleted = false) {
        for (const auto& i : manifest.archives().ids(deleted))
            if (i == std::string_view(reinterpret_cast<const char*>(id.data()), id.size())) return true;
        return false;
    }
    size_t listed_count() { return manifest.archives().ids(false).size(); }
    // The file's content and chunk count in the archive of that name.
    std::pair<std::string, size_t> file_of(const std::string& name) {
        Archive a(manifest, name, *cache);
        auto items = a.iter_items([](const Item& i) { return *i.path == "data/file"; });
        auto item = items.next();
        // EXPECT does not leave the function, so the check below is needed before the item is
        // dereferenced.
        EXPECT_TRUE(item.has_value());
        if (!item) return {};
        ChunkIteratorFileWrapper f = open_item(*item, a.pipeline().content_fetcher());
        // The limit of 16777216 bytes is far above the 300003 of the fixture, so one read returns
        // the whole file.
        return {f.read(1 << 24), item->chunks->size()};
    }

    // Members are built in this order and destroyed in reverse. The directory exists before the
    // variables that point into it, and the cache goes before the view, manifest and repositories
    // it works on.
    testsupport::TempDir dir{"recreate"};
    testsupport::ScopedEnv cache_dir{"VESK_CACHE_DIR", dir / "cache"};
    testsupport::ScopedEnv security_dir{"VESK_SECURITY_DIR", dir / "security"};
    std::shared_ptr<KeyBase> key = std::make_shared<KeyBase>(kk::AESOCBRepoKey);
    InMemoryRepository repo;
    // The manifest goes through this wrapper, so its calls can be made to fail, while a test can
    // still change repo directly underneath.
    FaultyRepository faulty{repo};
    Manifest manifest{key, faulty};
    ManifestCacheView view{manifest};
    std::unique_ptr<AdHocWithFilesCache> cache;
    ChunkId source{};
    std::string content;
    std::vector<ChunkListEntry> file_chunks;
};

TEST_F(RecreaterTest, ReChunkingRebuildsTheContentAndReplacesTheSource) {
    RecreateOptions o;
    o.chunker_params = ChunkerParams::fixed(4096);
    std::vector<std::string> statuses;
    o.file_status_printer = [&](std::optional<char> s, std::string_view p) {
        statuses.push_back(std::string(1, s.value_or('?')) + " " + std::string(p));
    };
    auto r = recreater(o);
    // The target has the name of the source, so the source has to move from the listed archives to
    // the deleted ones, which the two checks below confirm.
    ASSERT_TRUE(r.recreate(source, "src", /*delete_original=*/true));
    EXPECT_EQ(statuses, (std::vector<std::string>{"d data", "A data/file", "A data/empty"}));
    EXPECT_FALSE(listed(source));
    EXPECT_TRUE(listed(source, true));
    auto [data, chunks] = file_of("src");
    EXPECT_TRUE(data == content) << data.size() << " bytes";
    // Rounds up to whole blocks: (300003 + 4095) / 4096 is 74, of which 73 are full and the last
    // holds 995 bytes.
    EXPECT_EQ(chunks, (content.size() + 4095) / 4096);
    Archive target(manifest, std::string("src"), *cache);
    EXPECT_EQ(stored_chunker_params(target.metadata().chunker_params), ChunkerParams::fixed(4096));
    // The directory is not counted, the empty file is.
    EXPECT_EQ(target.metadata().nfiles, 2);
}

TEST_F(RecreaterTest, KeptChunkListsKeepTheRecordedParameters) {
    RecreateOptions o;
    o.chunker_params = chunkers::CHUNKER_PARAMS;  // what the source has: not re-chunked
    // Leaving out one file gives the run something to do although the parameters are equal. The
    // file then keeps its three original chunks.
    auto r = recreater(o, {parse_exclude_pattern("data/empty")});
    ASSERT_TRUE(r.recreate(source, "slim", /*delete_original=*/false));
    EXPECT_TRUE(listed(source));
    auto [data, chunks] = file_of("slim");
    EXPECT_TRUE(data == content) << data.size() << " bytes";
    EXPECT_EQ(chunks, 3u);

    // A source cut otherwise keeps its parameters when its lists are kept.
    RecreateOptions fixed;
    fixed.chunker_params = ChunkerParams::fixed(8192);
    ASSERT_TRUE(recreater(fixed).recreate(source, "fixed", false));
    Archive f(manifest, std::string("fixed"), *cache);
    // No parameters are asked for here, so the target has to record those of "fixed"; recording
    // the default would describe chunks it does not hold.
    auto again = recreater(RecreateOptions{}, {parse_exclude_pattern("data/empty")});
    ASSERT_TRUE(again.recreate(f.id(), "fixed-slim", false));
    Archive slim(manifest, std::string("fixed-slim"), *cache);
    EXPECT_EQ(stored_chunker_params(slim.metadata().chunker_params), ChunkerParams::fixed(8192));
}

TEST_F(RecreaterTest, NothingToDoWritesNothing) {
    const size_t before = testsupport::stored_objects(repo).size();
    RecreateOptions o;
    o.chunker_params = chunkers::CHUNKER_PARAMS;
    // Asking for the parameters the source has, or for none, is no work. The result is false, and
    // the request to delete the original must not be carried out either.
    EXPECT_FALSE(recreater(o).recreate(source, "src", true));
    EXPECT_FALSE(recreater(RecreateOptions{}).recreate(source, "src", true));
    EXPECT_TRUE(listed(source));
    EXPECT_EQ(testsupport::stored_objects(repo).size(), before);
}

// A missing chunk must not become zeros in a new archive that then replaces
// the only one that names the real chunk.
TEST_F(RecreaterTest, AMissingChunkIsAnErrorAndTheSourceStaysListed) {
    // Removed below the wrapper: the middle chunk of the file, which the source archive still
    // names.
    repo.delete_(file_chunks[1].id);
    RecreateOptions o;
    o.chunker_params = ChunkerParams::fixed(4096);
    auto r = recreater(o);
    try {
        r.recreate(source, "src", true);
        FAIL() << "no error";
    } catch (const Error& e) {
        const std::string text = e.get_message();
        // The message has to name the archive, the file and the chunk, so the user can tell what
        // is lost.
        EXPECT_NE(text.find("src: data/file: chunk " + id_hex(file_chunks[1].id) + " is missing"), std::string::npos)
            << text;
    }
    EXPECT_TRUE(listed(source));
    // One listed archive and no deleted one: neither a target nor a temporary archive was left
    // behind.
    EXPECT_EQ(listed_count(), 1u);
    EXPECT_TRUE(manifest.archives().ids(true).empty());
}

// Whatever ends a run before the target is saved (an error of the
// repository, a signal), the source is still listed, unchanged, and no
// half-made target is.
TEST_F(RecreaterTest, AnInterruptedRunLeavesTheSourceAndNoTarget) {
    struct Case {
        const char* what;
        std::string op;
        std::exception_ptr error;
    };
    const std::vector<Case> cases = {
        {"SIGTERM while reading", "get", std::make_exception_ptr(SigTerm())},
        {"repository error while reading", "get", std::make_exception_ptr(Error("read failed"))},
        {"repository error while storing", "put", std::make_exception_ptr(Error("disk full"))},
    };
    for (const auto& c : cases) {
        // Clears the fault of the case before, so that only the one set on the next line acts.
        faulty.heal();
        faulty.fail(c.op, 2, c.error);
        RecreateOptions o;
        o.chunker_params = ChunkerParams::fixed(4096);
        auto r = recreater(o);
        // Any exception will do, because SigTerm need not be of the same type as a repository
        // error; what counts is the state afterwards.
        EXPECT_ANY_THROW(r.recreate(source, "src", true)) << c.what;
        EXPECT_TRUE(listed(source)) << c.what;
        EXPECT_EQ(listed_count(), 1u) << c.what;
        EXPECT_TRUE(manifest.archives().ids(true).empty()) << c.what;
    }
    faulty.heal();
    RecreateOptions o;
    o.chunker_params = ChunkerParams::fixed(4096);
    // The same work succeeds once the fault is gone, so what the failed runs had stored does not
    // get in the way.
    ASSERT_TRUE(recreater(o).recreate(source, "src", true));
    EXPECT_TRUE(file_of("src").first == content);
}

}  // namespace
}  // namespace vesk
