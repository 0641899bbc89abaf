// What an archive built by someone else can do to the machine it is
// restored on. Every archive here is made directly (the command line refuses
// such names) and restored as the extract command does it: items in stream
// order, directories first without and at the end with their attributes.
// The outcome that counts: nothing outside the destination changes, every
// refusal is a backup error for that item, and damage that loses data is an
// error, never a quiet success.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/archive_doubles.h"
#include "support/bytes.h"
#include "support/outcome.h"
#include "vesk/archive.h"
#include "vesk/archive_extract.h"
#include "vesk/helpers/errors.h"
#include "vesk/item_pointers.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testsupport::view;

// A tree as text: per entry below root its kind and what matters of it
// (content, link target, mode, link count), without following links.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(root))) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        std::string rec;
        if (S_ISREG(st.st_mode)) {
            std::ifstream f(p, std::ios::binary);
            rec = "file [" + std::string(std::istreambuf_iterator<char>(f), {}) + "]";
        } else if (S_ISDIR(st.st_mode)) {
            rec = "dir";
        } else if (S_ISLNK(st.st_mode)) {
            rec = "link -> " + fs::read_symlink(p).string();
        } else if (S_ISFIFO(st.st_mode)) {
            rec = "fifo";
        } else {
            rec = "node " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (!S_ISLNK(st.st_mode)) rec += std::string(" ") + mode;
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) rec += " nlink " + std::to_string(st.st_nlink);
        out[p.lexically_relative(root).string()] = rec;
    }
    return out;
}

constexpr int64_t T0 = 1600000000123456789LL;

Item item(std::string path, int64_t mode) {
    Item it;
    it.path = std::move(path);
    it.mode = mode;
    it.mtime = T0;
    return it;
}

class HostileArchive : public testsupport::ExtractionTest {
protected:
    void SetUp() override {
        ExtractionTest::SetUp();
        fs::create_directory(outside);
        std::ofstream(outside / "x") << "precious";
        ::chmod((outside / "x").c_str(), 0644);
        ::chmod(outside.c_str(), 0755);
    }
    Item file(std::string path, std::string_view content, int64_t mode = S_IFREG | 0644) {
        Item it = item(std::move(path), mode);
        it.chunks = std::vector<ChunkListEntry>{};
        if (!content.empty()) it.chunks->push_back(put_chunk(content));
        it.size = static_cast<int64_t>(content.size());
        return it;
    }
    Item link(std::string path, std::string target) {
        Item it = item(std::move(path), S_IFLNK | 0777);
        it.target = std::move(target);
        return it;
    }
    static Item linked(Item it, std::string hlid) {
        it.hlid = std::move(hlid);
        return it;
    }

    // Each archive under a name of its own.
    std::unique_ptr<Archive> make_archive(const std::vector<Item>& items) {
        return ExtractionTest::make_archive("a" + std::to_string(++archives_), items);
    }

    // What the extract command does with an archive, item by item:
    // "ok", "refused" (a backup error for that item) or "error: ..." (the
    // command would end).
    std::vector<std::string> restore(Archive& archive, ExtractOptions base = {}) {
        std::vector<std::string> outcomes;
        ArchiveExtractor ex(archive, dest.string());
        ExtractHardLinks hlm;
        std::vector<Item> dirs;
        auto run = [&](const Item& it, ExtractOptions opts) {
            try {
                ex.extract_item(it, opts);
                return std::string("ok");
            } catch (const BackupError&) {
                return std::string("refused");
            } catch (const ErrorBase& e) {
                return "error: " + e.get_message();
            }
        };
        auto items = archive.iter_items();
        while (auto it = items.next()) {
            ExtractOptions opts = base;
            opts.hlm = &hlm;
            if (it->mode && S_ISDIR(*it->mode)) {
                dirs.push_back(*it);
                opts = ExtractOptions{};
                opts.restore_attrs = false;
            }
            outcomes.push_back(run(*it, opts));
        }
        while (!dirs.empty()) {
            run(dirs.back(), ExtractOptions{});
            dirs.pop_back();
        }
        return outcomes;
    }

    fs::path outside = tmp / "outside";
    int archives_ = 0;
};

using Tree = std::map<std::string, std::string>;

// ---------------------------------------------------------------- paths and links

TEST_F(HostileArchive, ItemSequencesStayInsideTheDestination) {
    const std::string out_x = (outside / "x").string();
    StableDict xa(StableDict::KeyKind::Bytes);
    xa.set("user.planted", msgpack::Value::bin("1"));
    Item fifo = item("p", S_IFIFO | 0666);
    fifo.xattrs = xa;
    fifo.uid = 4242;
    Item open_dir = item("d", S_IFDIR | 0777);
    // The older form named a hard link's first member in "source"; links are
    // made only from what this extraction wrote itself.
    Item named_source = file("h", "");
    named_source.source = "../outside/x";
    Item absolute_source = file("a", "");
    absolute_source.source = out_x;

    struct Case {
        const char* what;
        std::vector<Item> items;
        std::vector<std::string> outcomes;
        Tree inside;
    };
    const std::vector<Case> cases{
        {"a NUL byte hides a climb", {file(std::string("x\0/../../outside/x", 18), "EVIL")}, {"refused"}, {}},
        {"a file named after the destination itself", {file(".", "EVIL")}, {"refused"}, {}},
        {"a link named after the destination itself", {link(".", outside.string())}, {"refused"}, {}},
        {"a directory replaces a planted link, then holds a file",
         {link("d", outside.string()), open_dir, file("d/f", "inside")},
         {"ok", "ok", "ok"},
         {{"d", "dir 0777"}, {"d/f", "file [inside] 0644"}}},
        {"a link cannot replace a directory that holds files",
         {open_dir, file("d/f", "one"), link("d", outside.string()), file("d/g", "two")},
         {"ok", "ok", "refused", "ok"},
         {{"d", "dir 0777"}, {"d/f", "file [one] 0644"}, {"d/g", "file [two] 0644"}}},
        // The link replaces the empty directory; the directory's late
        // attributes must then go to a new directory, never through the link.
        {"a link replaces an empty directory",
         {open_dir, link("d", outside.string()), file("d/g", "EVIL")},
         {"ok", "ok", "refused"},
         {{"d", "dir 0777"}}},
        {"a hard link whose first member became a link elsewhere",
         {linked(file("f", "first"), "H1"), link("f", out_x), linked(file("g", "second"), "H1")},
         {"ok", "ok", "ok"},
         {{"f", "link -> " + out_x}, {"g", "file [second] 0644"}}},
        {"a hard link whose first member is a link to a file outside",
         {linked(link("l", out_x), "H2"), linked(file("g", "mine"), "H2")},
         {"ok", "ok"},
         {{"l", "link -> " + out_x}, {"g", "file [mine] 0644"}}},
        {"a hard link whose first member was refused",
         {linked(file("../f", "EVIL"), "H3"), linked(file("g", "own content"), "H3")},
         {"refused", "ok"},
         {{"g", "file [own content] 0644"}}},
        {"hard links that name their source outside",
         {named_source, absolute_source},
         {"ok", "ok"},
         {{"a", "file [] 0644"}, {"h", "file [] 0644"}}},
        {"a FIFO with attributes, then a file of the same name",
         {fifo, file("p", "data")},
         {"ok", "ok"},
         {{"p", "file [data] 0644"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest);
        fs::create_directory(dest);
        const Tree before = tree(outside);
        auto archive = make_archive(c.items);
        EXPECT_EQ(restore(*archive), c.outcomes);
        EXPECT_EQ(tree(dest), c.inside);
        EXPECT_EQ(tree(outside), before);
        EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0755));
        EXPECT_EQ(fs::status(dest).type(), fs::file_type::directory);
    }
}

TEST_F(HostileArchive, ADeviceNodeIsReplacedNotWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
    Item null_dev = item("n", S_IFCHR | 0666);
    null_dev.rdev = static_cast<int64_t>(makedev(1, 3));
    auto archive = make_archive({null_dev, linked(null_dev, "H"), linked(file("n", "kept"), "H")});
    EXPECT_EQ(restore(*archive), (std::vector<std::string>{"ok", "ok", "ok"}));
    // The content lands in a file, not in the null device.
    EXPECT_EQ(tree(dest), (Tree{{"n", "file [kept] 0644"}}));
}

TEST_F(HostileArchive, ContinueDoesNotTrustWhatStandsAtThePath) {
    // Whatever stands at the path with the item's size and time is not the
    // item unless it is a regular file.
    Item f = file("f", "precious");  // 8 bytes, as outside/x
    struct timespec ts[2] = {{T0 / 1000000000, T0 % 1000000000}, {T0 / 1000000000, T0 % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (outside / "x").c_str(), ts, 0), 0);
    const Tree before = tree(outside);
    auto archive = make_archive({f});
    fs::create_symlink(outside / "x", dest / "f");
    ExtractOptions cont;
    cont.continue_extraction = true;
    EXPECT_EQ(restore(*archive, cont), std::vector<std::string>{"ok"});
    EXPECT_EQ(tree(dest), (Tree{{"f", "file [precious] 0644"}}));
    EXPECT_EQ(tree(outside), before);
}

TEST_F(HostileArchive, TenThousandComponentsNeitherCrashNorEscape) {
    std::string deep;
    for (int i = 0; i < 10000; ++i) deep += i ? "/d" : "d";
    const Tree before = tree(outside);
    auto archive = make_archive({file(deep + "/f", "bottom"), file("after", "still restored")});
    std::vector<std::string> got = restore(*archive);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == "ok" || got[0] == "refused") << got[0];
    EXPECT_EQ(got[1], "ok");
    EXPECT_TRUE(fs::is_regular_file(dest / "after"));
    EXPECT_EQ(tree(outside), before);
}

size_t hostile_open_descriptors() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(HostileArchive, AFiveThousandLevelTreeComesBackWhole) {
    // Every level a directory with attributes of its own, a file halfway and
    // one at the bottom, then one at the top again: each level opened as the
    // tree goes down and again (from a level still open) as the last pass
    // sets the directories' attributes on the way up.
    constexpr int DEPTH = 5000;
    std::vector<Item> items;
    std::string path;
    for (int i = 0; i < DEPTH; ++i) {
        path += i ? "/d" : "d";
        items.push_back(item(path, S_IFDIR | 0750));
        if (i == DEPTH / 2) items.push_back(file(path + "/half", "half way"));
    }
    items.push_back(file(path + "/bottom", "at the bottom"));
    items.push_back(file("top", "back at the top"));
    auto archive = make_archive(items);
    const size_t descriptors = hostile_open_descriptors();
    const std::vector<std::string> outcomes = restore(*archive);
    EXPECT_EQ(outcomes, std::vector<std::string>(items.size(), "ok"));
    EXPECT_EQ(hostile_open_descriptors(), descriptors);

    FdGuard at(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto content = [&](const char* name) {
        FdGuard f(::openat(at.get(), name, O_RDONLY | O_CLOEXEC));
        char buf[64];
        ssize_t n = f ? ::read(f.get(), buf, sizeof buf) : -1;
        return n < 0 ? std::string("<unreadable>") : std::string(buf, static_cast<size_t>(n));
    };
    EXPECT_EQ(content("top"), "back at the top");
    int wrong_attrs = 0;
    for (int i = 0; i < DEPTH; ++i) {
        int next = ::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(next, 0) << "level " << i;
        at.reset(next);
        struct stat st;
        ASSERT_EQ(::fstat(at.get(), &st), 0);
        if ((st.st_mode & 07777) != 0750 || st.st_mtim.tv_sec != T0 / 1000000000 ||
            st.st_mtim.tv_nsec != T0 % 1000000000)
            ++wrong_attrs;
        if (i == DEPTH / 2) {
            EXPECT_EQ(content("half"), "half way");
        }
    }
    EXPECT_EQ(wrong_attrs, 0);
    EXPECT_EQ(content("bottom"), "at the bottom");
}

// ---------------------------------------------------------------- chunk lists

TEST_F(HostileArchive, ChunkListsThatLieLeaveNoFileBehind) {
    const ChunkListEntry four = put_chunk("four");
    const ChunkListEntry stream = put_chunk("not file content", ROBJ_ARCHIVE_STREAM);
    const ChunkId absent = make_chunk_id(key.id_hash("never stored"));
    auto lying = [&](std::vector<ChunkListEntry> chunks, int64_t size) {
        Item it = item("f", S_IFREG | 0644);
        it.chunks = std::move(chunks);
        it.size = size;
        return it;
    };
    // A wrong size in a chunk list loses that item only: it is refused and
    // the items after it are still restored. An object of another type where
    // content belongs is damage to the repository and ends the restore.
    struct Case {
        const char* what;
        Item it;
        std::string outcome;
        Tree inside;
    };
    const Tree after_only{{"after", "file [still restored] 0644"}};
    const std::vector<Case> cases{
        {"a present chunk claims 2^40 bytes",
         lying({ChunkListEntry(four.id, uint64_t{1} << 40)}, int64_t{1} << 40), "refused", after_only},
        {"a present chunk claims one byte less",
         lying({four, ChunkListEntry(four.id, 3)}, 7), "refused", after_only},
        {"a missing chunk claims 2^40 bytes",
         lying({four, ChunkListEntry(absent, uint64_t{1} << 40)}, 4), "refused", after_only},
        {"missing chunks whose sizes add up past 2^64",
         lying({ChunkListEntry(absent, ~uint64_t{0}), ChunkListEntry(absent, ~uint64_t{0})}, 2), "refused",
         after_only},
        {"an item-stream object as file content",
         lying({four, ChunkListEntry(stream.id, stream.size)}, 20),
         "error: Data integrity error: ro_type expected: F got: S",
         after_only},
        // Written completely, then reported: the content is what the chunks hold.
        {"an item size of 2^62 for four bytes", lying({four}, int64_t{1} << 62), "refused",
         {{"f", "file [four] 0644"}, {"after", "file [still restored] 0644"}}},
    };
    for (const auto& c : cases) {
        for (bool dry_run : {false, true}) {
            for (bool sparse : {false, true}) {
                if (dry_run && sparse) continue;
                SCOPED_TRACE(std::string(c.what) + (sparse ? ", sparse" : "") + (dry_run ? ", dry run" : ""));
                fs::remove_all(dest);
                fs::create_directory(dest);
                init_ec_warnings();
                auto archive = make_archive({c.it, file("after", "still restored")});
                ExtractOptions opts;
                opts.sparse = sparse;
                opts.dry_run = dry_run;
                EXPECT_EQ(restore(*archive, opts), (std::vector<std::string>{c.outcome, "ok"}));
                EXPECT_EQ(tree(dest), dry_run ? Tree{} : c.inside);
            }
        }
    }
}

TEST_F(HostileArchive, AnItemOfUnknownTypeIsSkipped) {
    // Sockets are never archived; the other modes have no type at all. What
    // stood at the path stays, and the items after it are restored.
    for (int64_t mode : {int64_t{S_IFSOCK | 0755}, int64_t{0170644}, int64_t{0644}, int64_t{-1}}) {
        for (bool dry_run : {false, true}) {
            SCOPED_TRACE(std::to_string(mode) + (dry_run ? ", dry run" : ""));
            fs::remove_all(dest);
            fs::create_directory(dest);
            std::ofstream(dest / "odd") << "kept";
            ::chmod((dest / "odd").c_str(), 0644);
            Item odd = file("odd", "content of an odd item");
            odd.mode = mode;
            auto archive = make_archive({odd, file("after", "still restored")});
            ExtractOptions opts;
            opts.dry_run = dry_run;
            EXPECT_EQ(restore(*archive, opts), (std::vector<std::string>{"refused", "ok"}));
            Tree want{{"odd", "file [kept] 0644"}};
            if (!dry_run) want["after"] = "file [still restored] 0644";
            EXPECT_EQ(tree(dest), want);
        }
    }
}

// ---------------------------------------------------------------- item streams

class HostileStream : public HostileArchive {
protected:
    // An archive over hand-made item-stream chunks; nullopt stands for a
    // chunk that is listed but not in the repository.
    std::unique_ptr<Archive> over_stream(const std::vector<std::optional<std::string>>& chunks) {
        std::vector<ChunkId> ids;
        int n = 0;
        for (const auto& c : chunks) {
            if (c) {
                ids.push_back(put_chunk(*c, ROBJ_ARCHIVE_STREAM).id);
            } else {
                ids.push_back(make_chunk_id(key.id_hash("absent stream chunk " + std::to_string(++n))));
            }
        }
        Statistics stats;
        std::vector<ChunkId> ptrs = archive_put_items(ids, manifest.repo_objs(), &cache, &stats);
        ArchiveItem meta;
        meta.version = 2;
        meta.name = "stream" + std::to_string(++archives_);
        meta.time = "2024-01-01T00:00:00.000000+00:00";
        meta.command_line = "";
        meta.item_ptrs.emplace();
        for (const auto& p : ptrs) meta.item_ptrs->emplace_back(view(p));
        const std::string data = key.pack_metadata(meta.as_dict());
        ChunkId id = put_chunk(data, ROBJ_ARCHIVE_META).id;
        manifest.create_archive(*meta.name, id, DateTime(), false);
        return std::make_unique<Archive>(manifest, *meta.name, nullptr, ArchiveOptions{});
    }
    std::vector<std::string> paths(Archive& a) {
        std::vector<std::string> out;
        auto items = a.iter_items();
        while (auto it = items.next()) out.push_back(it->path.value_or("?"));
        return out;
    }
};

TEST_F(HostileStream, MalformedItemsAreIntegrityErrors) {
    auto packed = [](const msgpack::Value& v) { return msgpack::packb(v); };
    using msgpack::Value;
    std::string nested;
    for (int i = 0; i < 5000; ++i) nested += "\x91";  // arrays in arrays, deeper than any reader goes
    nested += '\xc0';
    const std::string id32(32, 'i');
    struct Case {
        const char* what;
        std::string stream;
    };
    const Case cases[] = {
        {"nesting beyond the limit",
         std::string("\x82\xa4path\xa1x\xa5mtime") + nested},
        {"a chunk list whose header claims 2^32-1 entries",
         std::string("\x83\xa4path\xa1x\xa5mtime\x01\xa6" "chunks\xdd\xff\xff\xff\xff") + std::string(64, '\x90')},
        {"a chunk id of 31 bytes",
         packed(Value::dict({{"path", Value::str("x")},
                             {"mtime", Value(1)},
                             {"chunks", Value::array({Value::array({Value::bin(id32.substr(1)), Value(1)})})}}))},
        {"a path that is a number", packed(Value::dict({{"path", Value(7)}, {"mtime", Value(1)}}))},
        {"an extended attribute named twice",
         std::string("\x83\xa4path\xa1x\xa5mtime\x01\xa6xattrs\x82\xc4\x01n\xc4\x01v\xc4\x01n\xc4\x01w")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = over_stream({c.stream});
        EXPECT_THROW(paths(*a), IntegrityError);
    }
}

TEST_F(HostileStream, APointerObjectListedTwiceIsRefused) {
    // One small metadata object listing a full pointer object many times
    // would stand for more stream chunk ids than memory holds.
    Item good = item("good", S_IFREG | 0644);
    const ChunkId stream = put_chunk(good.packb(), ROBJ_ARCHIVE_STREAM).id;
    Statistics stats;
    const ChunkId ptr = archive_put_items({stream}, manifest.repo_objs(), &cache, &stats).at(0);
    ArchiveItem meta;
    meta.version = 2;
    meta.name = "twice";
    meta.time = "2024-01-01T00:00:00.000000+00:00";
    meta.command_line = "";
    meta.item_ptrs = std::vector<std::string>(3, std::string(view(ptr)));
    const ChunkId id = put_chunk(key.pack_metadata(meta.as_dict()), ROBJ_ARCHIVE_META).id;
    manifest.create_archive("twice", id, DateTime(), false);
    EXPECT_TRUE(testsupport::throws<IntegrityError>(
        [&] { Archive a(manifest, std::string("twice"), nullptr, ArchiveOptions{}); },
        [&](const IntegrityError& e) {
            EXPECT_EQ(e.get_message(),
                      "Data integrity error: archive item pointer " + id_hex(ptr) + ": listed more than once");
        })) << "loaded";
}

TEST_F(HostileStream, AGapFollowedByDecoysIsAnErrorNotAHang) {
    // After a missing chunk the reader searches the data that follows for the
    // next complete item. Data full of item-like starts that nest so that
    // none of them completes would make that search quadratic in its size:
    // it gives up with an error after work proportional to the data.
    std::string decoys;
    while (decoys.size() < (4u << 20)) decoys += "\x81\xa4path";
    Item good = item("good", S_IFREG | 0644);
    auto a = over_stream({good.packb(), std::nullopt, decoys, good.packb()});
    std::vector<std::string> got;
    EXPECT_TRUE(testsupport::throws<IntegrityError>(
        [&] {
            auto items = a->iter_items();
            while (auto it = items.next()) got.push_back(*it->path);
        },
        [&](const IntegrityError& e) {
            EXPECT_EQ(e.get_message(),
                      "Data integrity error: Malformed item in the archive's item stream: no complete item found after a "
                      "missing stream chunk");
        })) << "the stream was read to its end";
    EXPECT_EQ(got, std::vector<std::string>{"good"});
    EXPECT_EQ(get_ec(), EXIT_WARNING);
}

}  // namespace
}  // namespace vesk
