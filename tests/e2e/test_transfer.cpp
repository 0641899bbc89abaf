// transfer end to end: archives of a current repository, locally and over
// socket://, and of the older formats (written in this process by the legacy
// writer of the test support), locally and behind a server over socket://
// and ssh://, with their conversions, refusals and faults.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/legacy_writer.h"
#include "support/scratch.h"
#include "support/sshd.h"
#include "vesk/archive.h"
#include "vesk/constants.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/sizes.h"
#include "vesk/legacyrepository.h"
#include "vesk/logsetup.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace fs = std::filesystem;
using vesk::ChunkListEntry;
using vesk::Item;
using vesk::test::E2ETest;
using vesk::test::over_test_sshd;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;
using vesk::testsupport::LegacyArchiveSpec;
using vesk::testsupport::LegacyChunkForm;
using vesk::testsupport::LegacyKeyMode;
using vesk::testsupport::LegacyWriter;
using vesk::testsupport::TestSshd;

namespace {

// The time an archive of the legacy writer gets when its spec sets none, as the transfer prints
// it. The modification time in transfer_item is the same moment: 1577934245 seconds.
constexpr const char* TRANSFER_TS = "2020-01-02T03:04:05.000000+00:00";

// Makes text of the letters a to g from a fixed recurrence, so equal arguments give equal bytes
// and the expected content can be built again at any time. A different seed per file keeps files
// from sharing chunks.
std::string transfer_content(size_t n, char seed) {
    std::string s;
    s.reserve(n);
    // The seed goes through uint8_t so that a char's sign plays no part, and the arithmetic is
    // unsigned, where wrapping round is well defined.
    uint32_t x = static_cast<uint8_t>(seed) * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the upper bits, because the low bits of such a generator repeat after few steps.
        s += static_cast<char>('a' + (x >> 16) % 7);
    }
    return s;
}

// What a legacy source holds: the files of its archives, the chunk forms
// used, and per archive the bytes of the chunks listed (part files aside).
struct LegacySource {
    std::map<std::string, std::string> files;  // relative path -> content
    std::map<std::string, std::string> ids;    // archive name -> hex id
    // Holds the chunks of the three plain files together with the form each was written in; those
    // of the hard-link group and of the part file are not in it.
    std::vector<std::pair<ChunkListEntry, LegacyChunkForm>> chunks;
    // Counts the hard-link group once, through its master. The tests compare this sum with the
    // transfer_size and present_size that the program prints.
    uint64_t listed = 0;
    std::string missing_hex;  // the chunk dropped, when asked
};

// The mode carries the file type as well: 040755 is a directory, 0100644 a regular file and
// 0120777 a symbolic link.
Item transfer_item(const std::string& path, int64_t mode) {
    Item i;
    i.path = path;
    i.mode = mode;
    i.uid = 0;
    i.gid = 0;
    i.user = "root";
    i.group = "root";
    // Nanoseconds: the first factor is made 64 bits wide, as the product does not fit in an int.
    i.mtime = int64_t{1577934245} * 1000000000;
    return i;
}

// Two archives of the same files: a directory, three files in the three
// older chunk forms, a hard-link trio, a symbolic link, an empty file with
// an empty user name, a part file and an item with a key of no version.
LegacySource write_legacy_source(const std::string& path, int version, LegacyKeyMode mode, bool drop_one = false) {
    LegacyWriter w(path, version, mode);
    LegacySource src;
    std::vector<Item> items;
    items.push_back(transfer_item("data", 040755));
    const LegacyChunkForm forms[] = {LegacyChunkForm::Lz4, LegacyChunkForm::Zlib, LegacyChunkForm::ObfuscatedLz4};
    const char* names[] = {"data/lz4", "data/zlib", "data/obfuscated"};
    for (int i = 0; i < 3; ++i) {
        // The current layout of version 2 has no obfuscated form in this writer.
        const LegacyChunkForm form = version == 2 && i == 2 ? LegacyChunkForm::Lz4 : forms[i];
        // Sizes of 9000, 10000 and 11000 bytes, each with its own seed.
        const std::string content = transfer_content(9000 + 1000 * i, static_cast<char>('a' + i));
        Item f = transfer_item(names[i], 0100644);
        f.chunks = w.put_content(content, 4096, form);
        for (const auto& c : *f.chunks) {
            src.chunks.push_back({c, form});
            src.listed += c.size;
        }
        src.files[names[i]] = content;
        items.push_back(f);
    }
    const std::string shared = transfer_content(5000, 'h');
    Item master = transfer_item("data/hl1", 0100600);
    // In the older scheme one item of a hard-link group is the master and has the chunks. The
    // others have no chunks and name the master's path in source, as the loop below writes them.
    master.hardlink_master = true;
    master.chunks = w.put_content(shared, 4096);
    for (const auto& c : *master.chunks) src.listed += c.size;
    items.push_back(master);
    for (const char* p : {"data/hl2", "data/hl3"}) {
        Item s = transfer_item(p, 0100600);
        s.source = "data/hl1";
        items.push_back(s);
        src.files[p] = shared;
    }
    src.files["data/hl1"] = shared;
    Item link = transfer_item("data/link", 0120777);
    link.source = "lz4";
    items.push_back(link);
    Item empty = transfer_item("data/empty", 0100644);
    empty.user = "";
    // An empty list and not an absent one: the file has content information, of zero chunks.
    empty.chunks = std::vector<ChunkListEntry>{};
    items.push_back(empty);
    src.files["data/empty"] = "";
    // The part's chunks are left out of both files and listed, because a transfer is expected to
    // skip the item; counting them would make the expected sizes too large.
    Item part = transfer_item("data/big.vesk_part_1", 0100644);
    part.part = 1;
    part.chunks = w.put_content(transfer_content(3000, 'p'), 4096);
    items.push_back(part);
    if (drop_one) {
        // Item 0 is the directory, so this is the second chunk of data/lz4. It goes after its
        // content was stored and while the item still lists it, which leaves both archives with a
        // reference to an object that is gone.
        const ChunkListEntry& gone = (*items[1].chunks)[1];
        w.drop(gone.id);
        src.missing_hex = vesk::bin_to_hex(gone.id_view());
    }
    // Both archives hold the same items, so whichever is transferred second finds its chunks
    // present already.
    for (const char* name : {"arch1", "arch2"}) {
        LegacyArchiveSpec spec;
        spec.name = name;
        spec.items = items;
        spec.unknown_item_keys = {{1, "old_unknown_key"}};
        // Written without an offset; the transfer prints it with +00:00. One day apart, the two
        // archives also have a definite order in time.
        if (std::string(name) == "arch2") spec.time = "2020-01-03T03:04:05.000000";
        src.ids[name] = vesk::bin_to_hex(w.add_archive(spec));
    }
    w.finish();
    return src;
}

class Transfer : public E2ETest {
protected:
    // The sources' keys are saved in this process and opened by the
    // commands, which derive them at the weakened cost: both must agree.
    vesk::testsupport::ScopedEnv weak_kdf_{"VESK_TESTONLY_WEAKEN_KDF", "1"};
    void SetUp() override { vesk::setup_logging(); }
    std::string path(const std::string& rel) const { return env.dir() + "/" + rel; }
    // Two passphrases are in play: the OTHER one opens the source named by --other-repo, the plain
    // one belongs to the destination that VESK_REPO names. The first variable answers the question
    // about unencrypted repositories that the program does not know yet, as no one is there to
    // reply.
    RunOptions opts() const {
        return RunOptions()
            .with_env("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes")
            .with_env("VESK_OTHER_PASSPHRASE", std::string(LegacyWriter::PASSPHRASE))
            .with_env("VESK_PASSPHRASE", "dest")
            .with_env("VESK_TESTONLY_WEAKEN_KDF", "1")
            .with_env("VESK_REPO", repo());
    }
    // Uses the program's own formatting, so the expected lines follow its units and rounding.
    static std::string size(uint64_t n) { return vesk::format_file_size(static_cast<double>(n)); }

    // The files of an archive of the destination, extracted below `into`.
    void expect_extracted(const std::string& archive, const LegacySource& src, const std::string& into) {
        fs::create_directories(path(into));
        auto r = vesk({"extract", archive}, opts().with_cwd(path(into)));
        ASSERT_EQ(r.exit_code, 0) << r;
        // Contents are compared with == inside EXPECT_TRUE so that a mismatch prints the path and
        // not thousands of bytes.
        for (const auto& [rel, content] : src.files)
            EXPECT_TRUE(vesk::testsupport::read_file(path(into + "/" + rel)) == content) << rel;
        struct stat st{};
        ASSERT_EQ(::stat(path(into + "/data/hl1").c_str(), &st), 0);
        // The source had a master and two items that named it; after the transfer they must
        // extract as three names of one inode.
        EXPECT_EQ(st.st_nlink, 3u);
        EXPECT_EQ(fs::read_symlink(path(into + "/data/link")), "lz4");
        EXPECT_FALSE(fs::exists(path(into + "/data/big.vesk_part_1")));
    }
};

// The workflow of the older format: create a related repository, dry run,
// transfer, again, dry run; extraction gives the source's files.
TEST_F(Transfer, OlderFormatRoundTripWithItsLines) {
    struct Case {
        const char* what;
        int version;
        LegacyKeyMode mode;
        const char* encryption;
    } cases[] = {
        {"version 1, plaintext", 1, LegacyKeyMode::Plaintext, "none"},
        {"version 1, AES-CTR", 1, LegacyKeyMode::AesCtrRepoKey, "repokey-aes-ocb"},
        {"version 2, AES-CTR", 2, LegacyKeyMode::AesCtrRepoKey, "repokey-aes-ocb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a destination; the source directories stay apart by version and
        // encryption in their names.
        fs::remove_all(repo());
        const std::string source = path(std::string("legacy-") + std::to_string(c.version) + c.encryption);
        const LegacySource src = write_legacy_source(source, c.version, c.mode);
        // Naming the source at creation is what makes the repositories related, so that ids and
        // chunk borders agree and chunks can be taken over as they are.
        auto r = vesk({"repo-create", "-e", c.encryption, "--other-repo", source, "--from-vesk1"}, opts());
        ASSERT_EQ(r.exit_code, 0) << r;
        // Lines about an archive start with its name, its time and its id in the source.
        const std::string a1 = std::string("arch1 ") + TRANSFER_TS + " " + src.ids.at("arch1");
        const std::string a2 = std::string("arch2 2020-01-03T03:04:05.000000+00:00 ") + src.ids.at("arch2");
        const std::vector<std::string> transfer = {"transfer", "--other-repo", source, "--from-vesk1"};
        std::vector<std::string> dry = transfer;
        dry.push_back("--dry-run");

        r = vesk(dry, opts());
        EXPECT_EQ(r.exit_code, 0) << r;
        // Nothing is stored in a dry run, so the second archive is also reported as wholly to be
        // transferred, although it shares its chunks with the first.
        EXPECT_EQ(r.out, a1 + ": incomplete, transfer_size: " + size(src.listed) + " present_size: 0 B\n" + a2 +
                             ": incomplete, transfer_size: " + size(src.listed) + " present_size: 0 B\n")
            << r;
        // The dry run has left no archive behind.
        r = vesk({"repo-list", "--short"}, opts());
        EXPECT_EQ(r.out, "") << r;

        r = vesk(transfer, opts());
        EXPECT_EQ(r.exit_code, 0) << r;
        // In the real run the first archive brings the chunks, and the second finds the same
        // amount present and transfers 0 B.
        EXPECT_EQ(r.out, a1 + ": copying archive to destination repo...\n" + a1 + ": finished. transfer_size: " +
                             size(src.listed) + " present_size: 0 B\n" + a2 +
                             ": copying archive to destination repo...\n" + a2 +
                             ": finished. transfer_size: 0 B present_size: " + size(src.listed) + "\n")
            << r;

        r = vesk(transfer, opts());
        EXPECT_EQ(r.exit_code, 0) << r;
        // A repeated run recognises the archives by name and time, and these lines carry no id.
        EXPECT_EQ(r.out, std::string("arch1 ") + TRANSFER_TS +
                             ": archive is already present in destination repo, skipping.\n"
                             "arch2 2020-01-03T03:04:05.000000+00:00: archive is already present in destination "
                             "repo, skipping.\n")
            << r;
        r = vesk(dry, opts());
        // The same dry run that said incomplete now says completed, so it can serve as the final
        // check of a transfer.
        EXPECT_EQ(r.out, a1 + ": completed\n" + a2 + ": completed\n") << r;

        r = vesk({"info", "arch1", "--json"}, opts());
        // The argument with a blank is quoted, so the recorded command line can be split again.
        EXPECT_TRUE(contains(r.out, "\"command_line\": \"vesk create '::a b' /data\"")) << r;
        EXPECT_TRUE(contains(r.out, "\"buzhash\",")) << r;
        EXPECT_TRUE(contains(r.out, "2020-01-02T03:04:05.000000")) << r;
        expect_extracted("arch1", src, std::string("out-") + std::to_string(c.version) + c.encryption);
        r = vesk({"check", "--verify-data"}, opts());
        EXPECT_EQ(r.exit_code, 0) << r;
    }
}

// The chunks of the older layout are stored in the current form: their
// type, level 255 and the bytes the conversion gives; those of a version 2
// source keep their stored bytes and type.
TEST_F(Transfer, StoredChunksHaveTheConvertedForm) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        fs::remove_all(repo());
        const std::string source = path("plain-" + std::to_string(version));
        const LegacySource src = write_legacy_source(source, version, LegacyKeyMode::Plaintext);
        ASSERT_EQ(vesk({"repo-create", "-e", "none", "--other-repo", source, "--from-vesk1"}, opts()).exit_code, 0);
        auto r = vesk({"transfer", "--other-repo", source, "--from-vesk1"}, opts());
        ASSERT_EQ(r.exit_code, 0) << r;

        // The repositories are opened in this process, since the comparison is about stored
        // objects that no command prints. The guards hold them open until the end of the loop's
        // turn.
        vesk::LegacyRepository legacy(source);
        vesk::RepositoryGuard lguard(legacy);
        auto lmanifest = vesk::Manifest::load(legacy, {vesk::Manifest::Operation::READ}, nullptr, true,
                                              version == 1 ? vesk::ObjectLayout::V1 : vesk::ObjectLayout::Current);
        vesk::Repository dest{vesk::Location(repo())};
        vesk::RepositoryGuard guard(dest);
        auto manifest = vesk::Manifest::load(dest, {vesk::Manifest::Operation::READ});
        // The same id is looked up on both sides, as a transfer keeps ids. The data compared is
        // the stored, still compressed form; decompressed content would not show how an object was
        // converted.
        for (const auto& [c, form] : src.chunks) {
            auto obj = dest.get(c.id);
            ASSERT_TRUE(obj);
            auto [meta, data] = manifest->repo_objs().parse(c.id_view(), *obj, vesk::ROBJ_FILE_STREAM, false, true);
            auto [smeta, sdata] = lmanifest->obj_parser().parse(c.id_view(), *legacy.get(c.id),
                                                                vesk::ROBJ_FILE_STREAM, version == 1, true);
            // A version 2 object already has the current layout, so payload, type and level must
            // come over untouched, and the checks for converted forms do not apply.
            if (version == 2) {
                EXPECT_EQ(data, sdata);
                EXPECT_EQ(meta.ctype, smeta.ctype);
                EXPECT_EQ(meta.clevel, smeta.clevel);
                continue;
            }
            EXPECT_EQ(meta.clevel, vesk::NO_LEVEL);
            switch (form) {
                case LegacyChunkForm::Lz4:
                    EXPECT_EQ(meta.ctype, vesk::compressor_id::LZ4);
                    // The legacy form starts with two bytes that the current one does not have;
                    // the rest is taken over unchanged.
                    EXPECT_EQ(data, sdata.substr(2));
                    break;
                case LegacyChunkForm::Zlib:
                    EXPECT_EQ(meta.ctype, vesk::compressor_id::ZLIB);
                    // Here the legacy payload is kept whole, with no bytes cut from the front.
                    EXPECT_EQ(data, sdata);
                    break;
                case LegacyChunkForm::ObfuscatedLz4: {
                    EXPECT_EQ(meta.ctype, vesk::compressor_id::LZ4);
                    // Must be present before the lines below use it: it separates the real payload
                    // from the padding.
                    ASSERT_TRUE(meta.psize);
                    // Eight leading bytes of the legacy form are dropped, and the padding stays as
                    // zeros. With 108 stored bytes and a psize of 60, the result has 100 bytes: 60
                    // equal to the source from offset 8 on, then 40 zeros.
                    EXPECT_EQ(data.size(), sdata.size() - 8);
                    EXPECT_EQ(data.substr(0, *meta.psize), sdata.substr(8, *meta.psize));
                    EXPECT_EQ(data.substr(*meta.psize), std::string(data.size() - *meta.psize, '\0'));
                    break;
                }
                // Not reached, because the list holds the other three forms; the case completes
                // the switch.
                case LegacyChunkForm::None: break;
            }
        }
    }
}

TEST_F(Transfer, RecompressionAndRechunkingKeepTheContent) {
    const std::string source = path("plain");
    // One source serves both cases, as a transfer only reads it; the destination is made anew each
    // time.
    const LegacySource src = write_legacy_source(source, 1, LegacyKeyMode::Plaintext);
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"recompressed with zstd", {"--recompress", "always", "-C", "zstd,3"}},
        {"re-chunked", {"--chunker-params", "fixed,4096"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repo());
        ASSERT_EQ(vesk({"repo-create", "-e", "none", "--other-repo", source, "--from-vesk1"}, opts()).exit_code, 0);
        std::vector<std::string> args = {"transfer", "--other-repo", source, "--from-vesk1", "-a", "arch1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = vesk(args, opts());
        ASSERT_EQ(r.exit_code, 0) << r;
        expect_extracted("arch1", src, "out" + std::to_string(n++));
        vesk::Repository dest{vesk::Location(repo())};
        vesk::RepositoryGuard guard(dest);
        auto manifest = vesk::Manifest::load(dest, {vesk::Manifest::Operation::READ});
        vesk::Archive a(*manifest, std::string("arch1"));
        // Picks the file stored with zlib, so a ZSTD type below can come only from recompression.
        auto items = a.iter_items([](const Item& i) { return *i.path == "data/zlib"; });
        auto item = items.next();
        // The filter may find nothing, and an item may have no chunks; both are ruled out before
        // the loop dereferences them.
        ASSERT_TRUE(item && item->chunks);
        for (const auto& e : *item->chunks) {
            auto [meta, data] = manifest->repo_objs().parse(e.id_view(), *dest.get(e.id), vesk::ROBJ_FILE_STREAM,
                                                            false, true);
            if (c.args[0] == "--recompress") {
                EXPECT_EQ(meta.ctype, vesk::compressor_id::ZSTD);
            }
        }
        if (c.args[0] == "--chunker-params") {
            // The file has 10000 bytes, which cut at 4096 gives pieces of 4096, 4096 and 1808.
            ASSERT_EQ(item->chunks->size(), 3u);
            EXPECT_EQ((*item->chunks)[0].size, 4096u);
            EXPECT_TRUE(contains(vesk({"info", "arch1", "--json"}, opts()).out, "\"fixed\",")) << "chunker params recorded";
        }
    }
}

// Refusals come before anything is written.
TEST_F(Transfer, RefusalsWriteNothing) {
    const std::string source = path("aes");
    write_legacy_source(source, 1, LegacyKeyMode::AesCtrRepoKey);
    // Unrelated destinations: created without the source's key material.
    const std::pair<const char*, const char*> unrelated[] = {
        {"repokey-blake2-aes-ocb",
         "You must keep the same ID hash ([HMAC-]SHA256 or BLAKE2b) or deduplication will break. Use a related "
         "repository!"},
        {"repokey-aes-ocb", "You must use the same chunker secret or deduplication will break. Use a related repository!"},
    };
    RunResult r;
    for (const auto& [encryption, message] : unrelated) {
        SCOPED_TRACE(encryption);
        fs::remove_all(repo());
        ASSERT_EQ(vesk({"repo-create", "-e", encryption}, opts()).exit_code, 0);
        r = vesk({"transfer", "--other-repo", source, "--from-vesk1"}, opts());
        EXPECT_EQ(r.exit_code, 2) << r;
        EXPECT_TRUE(contains(r.err, message)) << r;
        // Empty standard output shows that not even the first archive's line was begun, and the
        // listing below that none was stored.
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(vesk({"repo-list", "--short"}, opts()).out, "");
    }

    // Names and comments of the source that this version refuses.
    struct Case {
        const char* what;
        std::string name, comment;
        std::string message;
    } cases[] = {
        {"a name with a slash", "bad/name", "", "Invalid archive names detected, please rename them before transfer:\n"},
        {"a comment with a NUL byte", "good", std::string("line\0x", 6),
         "Invalid archive comments detected, please fix them before transfer:\ngood: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three letters of the name are enough for a directory name and keep the slash of bad/name
        // out of it.
        const std::string bad = path(std::string("bad-") + c.name.substr(0, 3));
        {
            LegacyWriter w(bad, 1, LegacyKeyMode::Plaintext);
            LegacyArchiveSpec ok;
            // This archive is fine and was written first. A transfer that checked archives one at
            // a time could have copied it before it met the bad one, so the empty destination
            // below shows that names and comments are checked up front.
            ok.name = "aaa-fine";
            ok.items = {transfer_item("x", 0100644)};
            w.add_archive(ok);
            LegacyArchiveSpec spec;
            spec.name = c.name;
            // An empty text in the case means that the spec's comment is left as it is by default.
            if (!c.comment.empty()) spec.comment = c.comment;
            spec.items = {transfer_item("x", 0100644)};
            w.add_archive(spec);
            w.finish();
        }
        fs::remove_all(repo());
        // Creating the related repository works with such a source, as it needs the key and not
        // the archives; the refusal belongs to the transfer.
        ASSERT_EQ(vesk({"repo-create", "-e", "none", "--other-repo", bad, "--from-vesk1"}, opts()).exit_code, 0);
        r = vesk({"transfer", "--other-repo", bad, "--from-vesk1"}, opts());
        EXPECT_EQ(r.exit_code, 2) << r;
        EXPECT_TRUE(contains(r.err, c.message)) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(vesk({"repo-list", "--short"}, opts()).out, "");
    }

    // A version 1 source needs the upgrader of the older formats.
    r = vesk({"transfer", "--other-repo", source, "--upgrader", "NoOp"}, opts());
    EXPECT_EQ(r.exit_code, 2) << r;
}

// A chunk missing in the source: the reference stays, a warning names the
// item and the chunk, and the run ends with the warning exit code.
TEST_F(Transfer, AMissingSourceChunkIsAWarning) {
    const std::string source = path("damaged");
    const LegacySource src = write_legacy_source(source, 1, LegacyKeyMode::Plaintext, /*drop_one=*/true);
    ASSERT_EQ(vesk({"repo-create", "-e", "none", "--other-repo", source, "--from-vesk1"}, opts()).exit_code, 0);
    // One archive is copied chunk by chunk, the other read and cut anew. The missing chunk is
    // never stored in the destination, so the second run has to meet the gap again and report it
    // on its own path.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"-a", "arch1"}, std::vector<std::string>{"-a", "arch2", "--chunker-params", "fixed,4096"}}) {
        std::vector<std::string> args = {"transfer", "--other-repo", source, "--from-vesk1"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = vesk(args, opts());
        EXPECT_EQ(r.exit_code, 1) << r;
        // The item is data/lz4 because the dropped chunk was taken from it.
        EXPECT_TRUE(contains(r.err, "data/lz4: chunk " + src.missing_hex + " is missing in the source repository"))
            << r;
        // The warning does not stop the archive: it is finished and stored with the reference in
        // place.
        EXPECT_TRUE(contains(r.out, "finished.")) << r;
    }
    auto r = vesk({"check"}, opts());
    EXPECT_NE(r.exit_code, 0) << "the destination is as incomplete as the source: " << r;
}

// The checked-in repository of version 1, written without the program's code:
// its legacy lz4 and old zlib objects come out as the files they hold.
TEST_F(Transfer, TheCheckedInSourceOfVersion1) {
    const std::string source = path("fixture");
    // Works on a copy, so that opening the repository cannot leave traces in the checked-in data.
    fs::copy(std::string(VESK_TEST_DATA) + "/legacy/transfer-v1", source, fs::copy_options::recursive);
    ASSERT_EQ(vesk({"repo-create", "-e", "none", "--other-repo", source, "--from-vesk1"}, opts()).exit_code, 0);
    auto r = vesk({"transfer", "--other-repo", source, "--from-vesk1"}, opts());
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.out, std::string("fixture ") + TRANSFER_TS)) << r;
    EXPECT_TRUE(contains(r.out, ": finished. transfer_size: ")) << r;
    fs::create_directories(path("out"));
    r = vesk({"extract", "fixture"}, opts().with_cwd(path("out")));
    ASSERT_EQ(r.exit_code, 0) << r;
    std::string lz4, zlib;
    // The expected files are built here from their pattern: 40 numbered lines for one, and two
    // parts of 30 lines for the other.
    for (int i = 0; i < 40; ++i) lz4 += "line " + std::to_string(i) + " of the lz4 file\n";
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < 30; ++i) zlib += "zlib part " + std::to_string(p) + " line " + std::to_string(i) + "\n";
    EXPECT_EQ(vesk::testsupport::read_file(path("out/data/lz4")), lz4);
    EXPECT_EQ(vesk::testsupport::read_file(path("out/data/zlib")), zlib);
    EXPECT_EQ(fs::read_symlink(path("out/data/link")), "lz4");
    r = vesk({"info", "fixture", "--json"}, opts());
    EXPECT_TRUE(contains(r.out, "\"command_line\": \"vesk create ::fixture data\"")) << r;
    EXPECT_TRUE(contains(r.out, "\"hostname\": \"fixturehost\"")) << r;
    EXPECT_EQ(vesk({"check", "--verify-data"}, opts()).exit_code, 0);
}

// An older-format source behind a server: on a socket, and over ssh://
// through a real OpenSSH server on loopback. The archives come over as from
// a local source, and the server leaves the source unlocked.
class TransferFromServer : public Transfer {
protected:
    // Both layouts through one kind of location ("socket://" or
    // "ssh://testhost/" before the source's path).
    void transfer_through(const std::string& scheme, const std::vector<std::string>& common, const RunOptions& o,
                          const std::function<void()>& after_transfer) {
        struct Case {
            const char* what;
            int version;
            LegacyKeyMode mode;
            const char* encryption;
        } cases[] = {
            {"version 1, AES-CTR", 1, LegacyKeyMode::AesCtrRepoKey, "repokey-aes-ocb"},
            {"version 2, plaintext", 2, LegacyKeyMode::Plaintext, "none"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove_all(repo());
            const std::string tag = std::to_string(c.version) + c.encryption;
            const std::string source = path("legacy-" + tag);
            const LegacySource src = write_legacy_source(source, c.version, c.mode);
            // Takes its arguments by value, since the common options are inserted at the front,
            // before the command name.
            auto run = [&](std::vector<std::string> args) {
                args.insert(args.begin(), common.begin(), common.end());
                return vesk(args, o);
            };
            const std::string location = scheme + source;
            auto r = run({"repo-create", "-e", c.encryption, "--other-repo", location, "--from-vesk1"});
            ASSERT_EQ(r.exit_code, 0) << r;
            r = run({"transfer", "--other-repo", location, "--from-vesk1"});
            EXPECT_EQ(r.exit_code, 0) << r;
            // Two archives with two lines each, one for copying and one for finished.
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r;
            EXPECT_TRUE(contains(r.out, ": finished. transfer_size: " + size(src.listed) + " present_size: 0 B\n"))
                << r;
            EXPECT_TRUE(contains(r.out, ": finished. transfer_size: 0 B present_size: " + size(src.listed) + "\n"))
                << r;
            // These are the lock names of the older format; one left behind would block later
            // users of the source.
            EXPECT_FALSE(fs::exists(source + "/lock.exclusive"));
            EXPECT_FALSE(fs::exists(source + "/lock.roster"));
            after_transfer();

            r = run({"repo-list", "--format", "{archive}{NL}"});
            EXPECT_EQ(r.out, "arch1\narch2\n") << r;
            r = run({"list", "--short", "arch2"});
            EXPECT_EQ(r.exit_code, 0) << r;
            for (const auto& entry : src.files) EXPECT_TRUE(contains(r.out, entry.first + "\n")) << entry.first << r;
            EXPECT_FALSE(contains(r.out, "vesk_part")) << r;
            // The destination is a local repository, so extraction and check run with the plain
            // options and without the server.
            expect_extracted("arch2", src, "out-" + tag);
            EXPECT_EQ(vesk({"check", "--verify-data"}, opts()).exit_code, 0);
        }
    }
};

TEST_F(TransferFromServer, OlderFormatSourceOverASocket) {
    const std::string sock = path("run/vesk.sock");
    auto server = env.start({"serve", "--socket", sock});
    // The commands can connect once the server listens, so the test waits for its message instead
    // of a fixed time.
    ASSERT_TRUE(server->wait_for_output("listening on socket")) << server->err();
    // One server process lives through the whole test, so there is nothing to check after each
    // transfer.
    transfer_through("socket://", {"--socket", sock}, opts(), [] {});
    // The server runs until it is told to stop; waiting for it makes sure that it has gone before
    // the test directory does.
    server->send_signal(SIGTERM);
    server->wait();
}

TEST_F(TransferFromServer, OlderFormatSourceOverSsh) {
    TestSshd sshd;
    if (!sshd.available()) GTEST_SKIP() << sshd.skip_reason();
    // Has the remote side start the binary under test, and not some other one that may be
    // installed on the machine.
    const RunOptions o = over_test_sshd(sshd, opts()).with_env("VESK_REMOTE_PATH", vesk::test::VeskEnv::binary());
    transfer_through("ssh://testhost/", {}, o,
                     [&] { EXPECT_TRUE(sshd.wait_no_sessions()) << "the transfer left an sshd session"; });
}

// A current source, locally and through a server on a socket.
TEST_F(Transfer, CurrentFormatRoundTripLocallyAndOverASocket) {
    const std::string sock = env.dir() + "/run/vesk.sock";
    auto server = env.start({"serve", "--socket", sock});
    ASSERT_TRUE(server->wait_for_output("listening on socket")) << server->err();
    env.write_file("data/file", transfer_content(300000, 'c'));
    env.write_file("data/small", "small");
    fs::create_symlink("file", path("data/link"));
    const std::string source = path("source");
    // The source gets the passphrase that opts() hands out for the other repository, so the
    // transfers below can open it without further settings.
    RunOptions src_opts = opts().with_env("VESK_REPO", source).with_env("VESK_PASSPHRASE",
                                                                        std::string(LegacyWriter::PASSPHRASE));
    ASSERT_EQ(vesk({"repo-create", "-e", "repokey-aes-ocb"}, src_opts).exit_code, 0);
    ASSERT_EQ(vesk({"create", "--comment", "kept", "one", "data"}, src_opts).exit_code, 0);
    ASSERT_EQ(vesk({"create", "two", "data"}, src_opts).exit_code, 0);
    // The same repository is reached by its path and through the server, and both ways must give
    // the same results.
    for (const std::string& location : {source, "socket://" + source}) {
        SCOPED_TRACE(location);
        fs::remove_all(repo());
        std::vector<std::string> sockopt = {"--socket", sock};
        // Global options stand before the command, hence the insertion at the front. They are
        // passed in the local round as well.
        auto with_sock = [&](std::vector<std::string> args) {
            args.insert(args.begin(), sockopt.begin(), sockopt.end());
            return args;
        };
        ASSERT_EQ(vesk(with_sock({"repo-create", "-e", "repokey-aes-ocb", "--other-repo", location}), opts()).exit_code,
                  0);
        auto r = vesk(with_sock({"transfer", "--other-repo", location, "--dry-run"}), opts());
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_TRUE(contains(r.out, ": incomplete, transfer_size: ")) << r;
        r = vesk(with_sock({"transfer", "--other-repo", location}), opts());
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_TRUE(contains(r.out, ": copying archive to destination repo...\n")) << r;
        // Both archives were made from the same files, so one of them finds its chunks present and
        // transfers nothing.
        EXPECT_TRUE(contains(r.out, ": finished. transfer_size: 0 B present_size: ")) << r;
        r = vesk(with_sock({"transfer", "--other-repo", location}), opts());
        // One line per archive: both are skipped and none is copied again.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r;
        EXPECT_TRUE(contains(r.out, ": archive is already present in destination repo, skipping.\n")) << r;
        r = vesk(with_sock({"transfer", "--other-repo", location, "--dry-run"}), opts());
        // The name may stand at the start of the output or after a blank, as the order of the two
        // archives is not fixed here.
        EXPECT_TRUE(contains(r.out, " one ") || r.out.rfind("one ", 0) == 0) << r;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r;
        EXPECT_FALSE(contains(r.out, "incomplete")) << r;
        r = vesk({"info", "one"}, opts());
        // The comment given when the archive was made has to survive the transfer.
        EXPECT_TRUE(contains(r.out, "kept")) << r;
        const std::string out = path("out" + std::to_string(location.size()));
        fs::create_directories(out);
        ASSERT_EQ(vesk({"extract", "one"}, opts().with_cwd(out)).exit_code, 0);
        EXPECT_TRUE(vesk::testsupport::read_file(out + "/data/file") == transfer_content(300000, 'c'));
        EXPECT_EQ(fs::read_symlink(out + "/data/link"), "file");
    }
    server->send_signal(SIGTERM);
    server->wait();
}

}  // namespace
