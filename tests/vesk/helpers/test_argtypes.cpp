#include "vesk/helpers/argtypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/outcome.h"
#include "vesk/archiver/archiver.h"
#include "vesk/compress.h"
#include "vesk/crypto/key.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/location.h"
#include "vesk/repoobj.h"

using namespace vesk;
using namespace vesk::argtypes;

namespace {

// The value of a type, or the message it rejects the text with.
std::string convert_text(const argparse::ArgType& t, const std::string& text) {
    try {
        argparse::ArgValue v = t.convert(text);
        return v.is_str() ? v.as_str() : v.str();
    } catch (const ArgumentTypeError& e) {
        return std::string("error: ") + e.what();
    } catch (const std::invalid_argument&) {
        return "invalid value";
    }
}

std::string params_text(const ChunkerParams& p) {
    if (p.algo == "fixed") return "fixed," + std::to_string(p.block_size) + "," + std::to_string(p.header_size);
    if (p.algo == "fail") return "fail," + std::to_string(p.block_size) + "," + p.fail_map;
    return p.algo + "," + std::to_string(p.min_exp) + "," + std::to_string(p.max_exp) + "," +
           std::to_string(p.mask_bits) + "," + std::to_string(p.window_size);
}

// A parsed value as text, whatever type produced it.
std::string shown(const argparse::ArgValue& v) {
    if (v.is_str()) return v.as_str();
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_any()) {
        const std::any& a = v.as_any();
        if (auto* p = std::any_cast<ChunkerParams>(&a)) return params_text(*p);
        if (auto* c = std::any_cast<CompressionSpec>(&a)) return c->str();
        if (auto* l = std::any_cast<Location>(&a)) return l->valid ? l->canonical_path() : "(no location)";
        if (auto* d = std::any_cast<DateTime>(&a)) return d->isoformat();
    }
    return v.str();
}

class ArgvTable : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"VESK_REPO", "VESK_OTHER_REPO"}) unsetenv(v);
    }
    // The value of `dest` after parsing argv, or "error: " and the parser's
    // message. Side-effect free: no placeholder overrides are left behind.
    static std::string parse(const std::vector<std::string>& argv, const std::string& dest) {
        try {
            archiver::Archiver a;
            argparse::Args args = a.parse_args(argv, argparse::ParseOptions{true});
            return shown(args.at(dest));
        } catch (const argparse::ArgumentError& e) {
            return "error: " + e.message();
        }
    }
};

}  // namespace

// Every argument type through the command line that uses it: the value the
// handler sees, or the exact message the parser reports (with the usage, exit 2).
TEST_F(ArgvTable, ValidatorsOnTheCommandLine) {
    using V = std::vector<std::string>;
    const std::string name200(200, 'a'), name201(201, 'a');
    struct Case {
        V argv;
        std::string dest, want;
    } cases[] = {
        // positive integers
        {{"repo-list", "--first", "3"}, "first", "3"},
        {{"repo-list", "--first", "0"}, "first", "error: argument --first: A positive integer is required: 0"},
        {{"repo-list", "--last", "x"}, "last", "error: argument --last: invalid positive integer value: 'x'"},
        {{"repo-list", "--first", "1", "--last", "1"}, "last",
         "error: argument --last: not allowed with argument --first"},
        // intervals
        {{"prune", "--keep-within", "7d"}, "within", "604800"},
        {{"prune", "--keep-within", "1m"}, "within", "2678400"},
        {{"prune", "--keep-within", "0d"}, "within",
         "error: argument --keep-within: Invalid number \"0\": expected positive integer"},
        {{"prune", "--keep-within", "xd"}, "within",
         "error: argument --keep-within: Invalid number \"x\": expected positive integer"},
        {{"prune", "--keep-within", "12"}, "within",
         "error: argument --keep-within: Unexpected time unit \"2\": choose from y, m, w, d, H, M, S"},
        // relative time markers
        {{"repo-list", "--older", "12m"}, "older", "12m"},
        {{"repo-list", "--newer", "12"}, "newer",
         "error: argument --newer: Invalid relative time marker used: 12, choose from y, m, w, d, H, M, S"},
        {{"repo-list", "--oldest", "m"}, "oldest",
         "error: argument --oldest: Invalid relative time marker used: m, choose from y, m, w, d, H, M, S"},
        {{"repo-list", "--newest", "1.5d"}, "newest",
         "error: argument --newest: Invalid relative time marker used: 1.5d, choose from y, m, w, d, H, M, S"},
        // sort keys
        {{"repo-list", "--sort-by", "timestamp,host"}, "sort_by", "ts,host"},
        {{"repo-list"}, "sort_by", "ts"},
        {{"repo-list", "--sort-by", "archive,id"}, "sort_by", "name,id"},
        {{"repo-list", "--sort-by", "size"}, "sort_by", "error: argument --sort-by: Invalid sort key: size"},
        // paths
        {{"list", "arch", ""}, "paths", "error: argument PATH: Empty strings are not accepted as paths."},
        // files cache modes
        {{"create", "--files-cache", "size,ctime,inode", "arch", "/x"}, "files_cache_mode", "cis"},
        {{"create", "--files-cache", "inode,mtime,size", "arch", "/x"}, "files_cache_mode", "ims"},
        {{"create", "--files-cache", "disabled", "arch", "/x"}, "files_cache_mode", "d"},
        {{"create", "--files-cache", "ctime,disabled", "arch", "/x"}, "files_cache_mode",
         "error: argument --files-cache: cache mode short must be one of: cis,ims,cs,ms,cr,mr,d,s"},
        {{"create", "--files-cache", "nope", "arch", "/x"}, "files_cache_mode",
         "error: argument --files-cache: cache mode must be a comma-separated list of: "
         "ctime,disabled,inode,mtime,rechunk,size"},
        {{"create", "--files-cache", "size", "arch", "/x"}, "files_cache_mode",
         "error: argument --files-cache: files cache mode \"s\": it must compare ctime or mtime (or be disabled)"},
        // chunker parameters
        {{"create", "--chunker-params", "buzhash,19,23,21,4095", "arch", "/x"}, "chunker_params",
         "buzhash,19,23,21,4095"},
        {{"create", "--chunker-params", "19,23,21,4095", "arch", "/x"}, "chunker_params", "buzhash,19,23,21,4095"},
        {{"create", "--chunker-params", "default", "arch", "/x"}, "chunker_params", "buzhash,19,23,21,4095"},
        {{"create", "arch", "/x"}, "chunker_params", "buzhash,19,23,21,4095"},
        {{"create", "--chunker-params", "buzhash64,19,23,21,4096", "arch", "/x"}, "chunker_params",
         "buzhash64,19,23,21,4096"},
        {{"create", "--chunker-params", "fixed,4194304", "arch", "/x"}, "chunker_params", "fixed,4194304,0"},
        {{"create", "--chunker-params", "buzhash,19,23,21,4096", "arch", "/x"}, "chunker_params",
         "error: argument --chunker-params: window_size must be an uneven (odd) number"},
        {{"create", "--chunker-params", "fixed,63", "arch", "/x"}, "chunker_params",
         "error: argument --chunker-params: block_size must not be less than 64 Bytes"},
        {{"create", "--chunker-params", "fixed,4096,-1", "arch", "/x"}, "chunker_params",
         "error: argument --chunker-params: header_size must not be negative"},
        {{"create", "--chunker-params", "5,23,21,4095", "arch", "/x"}, "chunker_params",
         "error: argument --chunker-params: min. chunk size exponent must not be less than 6 (2^6 = 64B min. chunk "
         "size)"},
        {{"create", "--chunker-params", "19,24,21,4095", "arch", "/x"}, "chunker_params",
         "error: argument --chunker-params: max. chunk size exponent must not be more than 23 (2^23 = 8MiB max. "
         "chunk size)"},
        {{"create", "--chunker-params", "buzhash,x,23,21,4095", "arch", "/x"}, "chunker_params",
         "error: argument --chunker-params: invalid chunker params value: 'buzhash,x,23,21,4095'"},
        // archive names, comments, tags
        {{"create", name200, "/x"}, "name", name200},
        {{"create", name201, "/x"}, "name", "error: argument NAME: Invalid archive name: \"" + name201 +
                                                "\" [length > 200]"},
        {{"create", " arch", "/x"}, "name",
         "error: argument NAME: Invalid archive name: \" arch\" [leading or trailing blanks detected]"},
        {{"create", "a/b", "/x"}, "name",
         "error: argument NAME: Invalid archive name: \"a/b\" [invalid chars detected matching \"/\\\"<|>?*\"]"},
        {{"create", "a*", "/x"}, "name",
         "error: argument NAME: Invalid archive name: \"a*\" [invalid chars detected matching \"/\\\"<|>?*\"]"},
        {{"create", "--comment", "", "arch", "/x"}, "comment", ""},
        {{"tag", "--set", "0123456789"}, "set_tags", "['0123456789']"},
        {{"tag", "--set", "01234567890"}, "set_tags",
         "error: argument --set: Invalid tag: \"01234567890\" [length > 10]"},
        {{"tag", "--add", "a,b"}, "add_tags",
         "error: argument --add: Invalid tag: \"a,b\" [invalid chars detected matching \" ,$\"]"},
        {{"tag", "--remove", ""}, "remove_tags", "['']"},
        // --stdin-name
        {{"create", "--stdin-name", "/a//b/", "arch", "/x"}, "stdin_name", "a/b"},
        {{"create", "--stdin-name", "a", "--stdin-name", "b", "arch", "/x"}, "stdin_name", "b"},
        {{"create", "--stdin-name", "a/../b", "arch", "/x"}, "stdin_name",
         "error: argument --stdin-name: unexpected '..' element in path 'a/../b'"},
        {{"create", "--stdin-name", "/", "arch", "/x"}, "stdin_name",
         "error: argument --stdin-name: '/' is not a valid file name"},
        // compression specs and sizes
        {{"repo-compress"}, "compression", "lz4"},
        {{"repo-compress", "-C", "zstd"}, "compression", "zstd,3"},
        {{"repo-compress", "-C", "auto,lzma,9"}, "compression", "auto,lzma,9"},
        {{"repo-compress", "-C", "zstd,99"}, "compression",
         "error: argument -C/--compression: invalid compression spec \"zstd,99\": the zstd level must be 1 to 22"},
        {{"repo-space", "--reserve", "100M"}, "reserve_space", "100000000"},
        {{"repo-space"}, "reserve_space", "0"},
        {{"repo-space", "--reserve", "10GB"}, "reserve_space",
         "error: argument --reserve: invalid file size value: '10GB'"},
        // once only
        {{"create", "--comment", "a", "--comment", "b", "arch", "/x"}, "comment",
         "error: argument --comment: There can be only one."},
        // locations
        {{"repo-info", "--repo", "/srv/repo"}, "location", "/srv/repo"},
        {{"repo-info"}, "location", "(no location)"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.argv, c.dest), c.want) << ::testing::PrintToString(c.argv);
}

TEST(ArgTypes, TableOfValues) {
    struct Case {
        argparse::ArgType type;
        std::string text, want;
    } cases[] = {
        {positive_int_validator(), "3", "3"},
        {positive_int_validator(), "0", "error: A positive integer is required: 0"},
        {positive_int_validator(), "-2", "error: A positive integer is required: -2"},
        {positive_int_validator(), "x", "invalid value"},
        {interval(), "7d", "604800"},
        {interval(), "1m", "2678400"},
        {interval(), "2H", "7200"},
        {interval(), "0d", "error: Invalid number \"0\": expected positive integer"},
        {interval(), "xd", "error: Invalid number \"x\": expected positive integer"},
        {interval(), "12", "error: Unexpected time unit \"2\": choose from y, m, w, d, H, M, S"},
        {interval(), "", "error: Invalid number \"\": expected positive integer"},
        {relative_time_marker_validator(), "12m", "12m"},
        {relative_time_marker_validator(), "12",
         "error: Invalid relative time marker used: 12, choose from y, m, w, d, H, M, S"},
        {relative_time_marker_validator(), "m", "error: Invalid relative time marker used: m, choose from y, m, w, d, H, M, S"},
        {relative_time_marker_validator(), "1.5d",
         "error: Invalid relative time marker used: 1.5d, choose from y, m, w, d, H, M, S"},
        {sort_by_spec(), "timestamp,host", "ts,host"},
        {sort_by_spec(), "archive,id", "name,id"},
        {sort_by_spec(), "size", "error: Invalid sort key: size"},
        {path_spec(), "a/b", "a/b"},
        {path_spec(), "", "error: Empty strings are not accepted as paths."},
        {files_cache_mode(), "size,ctime,inode", "cis"},
        {files_cache_mode(), "inode,mtime,size", "ims"},
        {files_cache_mode(), "disabled", "d"},
        {files_cache_mode(), "ctime,rechunk", "cr"},
        {files_cache_mode(), "ctime,disabled", "error: cache mode short must be one of: cis,ims,cs,ms,cr,mr,d,s"},
        {files_cache_mode(), "foo",
         "error: cache mode must be a comma-separated list of: ctime,disabled,inode,mtime,rechunk,size"},
        {diff_sort_spec_validator(), " >size_added , path,", ">size_added,path"},
        {diff_sort_spec_validator(), " , ", "error: unsupported sort field: empty spec"},
        {diff_sort_spec_validator(), "<nope", "error: unsupported sort field: nope"},
        {octal_int(), "077", "63"},
        {octal_int(), "0000", "0"},
        {octal_int(), "8", "invalid value"},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_text(c.type, c.text), c.want) << c.type.name << " of '" << c.text << "'";
}

TEST(ArgTypes, ChunkerParams) {
    struct Case {
        std::string text;
        ChunkerParams want;
    } ok[] = {
        {"buzhash,19,23,21,4095", ChunkerParams::buzhash(19, 23, 21, 4095)},
        {"19,23,21,4095", ChunkerParams::buzhash(19, 23, 21, 4095)},
        {" default ", default_chunker_params()},
        {"buzhash64,19,23,21,4096", ChunkerParams::buzhash64(19, 23, 21, 4096)},
        {"fixed,4194304", ChunkerParams::fixed(4194304, 0)},
        {"FIXED,4096,512", ChunkerParams::fixed(4096, 512)},
        {"fail,4096,rrrEEE", ChunkerParams::fail(4096, "rrrEEE")},
    };
    for (const auto& c : ok) EXPECT_EQ(parse_chunker_params(c.text), c.want) << c.text;
    EXPECT_EQ(default_chunker_params(), ChunkerParams::buzhash(19, 23, 21, 4095));
    const std::string over_room = std::to_string(MAX_FIXED_BLOCK_SIZE + 1);
    const std::string room_message = "block_size and header_size must not exceed " +
                                     std::to_string(MAX_FIXED_BLOCK_SIZE) +
                                     " Bytes, so that a stored block fits into a repository object";
    struct Bad {
        std::string text, message;
    } bad[] = {
        {"buzhash,19,23,21,4096", "window_size must be an uneven (odd) number"},
        {"fixed,63", "block_size must not be less than 64 Bytes"},
        {"fixed,20971480", "block_size and header_size must not exceed MAX_DATA_SIZE [20971479]"},
        {"fixed,4096,20971480", "block_size and header_size must not exceed MAX_DATA_SIZE [20971479]"},
        {"fixed,20971479", room_message},
        {"fixed," + over_room, room_message},
        {"fixed,4096," + over_room, room_message},
        {"fixed,4096,-1", "header_size must not be negative"},
        {"5,23,21,4095", "min. chunk size exponent must not be less than 6 (2^6 = 64B min. chunk size)"},
        {"19,24,21,4095", "max. chunk size exponent must not be more than 23 (2^23 = 8MiB max. chunk size)"},
        {"19,23,24,4095", "required: chunk_min <= chunk_mask <= chunk_max"},
        {"19,23,21,-1", "window_size must be 1 to 1048576"},
        {"buzhash64,19,23,21,2097152", "window_size must be 1 to 1048576"},
        {"nonsense", "invalid chunker params"},
        {"fixed,1,2,3", "invalid chunker params"},
        {"buzhash,19,23,21", "invalid chunker params"},
    };
    for (const auto& b : bad) {
        EXPECT_TRUE(testsupport::throws<ArgumentTypeError>(
            [&] { parse_chunker_params(b.text); },
            [&](const ArgumentTypeError& e) { EXPECT_EQ(e.what(), b.message) << b.text; })) << b.text;
    }
    EXPECT_THROW(parse_chunker_params("buzhash,a,23,21,4095"), std::invalid_argument);
    EXPECT_THROW(parse_chunker_params("fail,-1,x"), std::invalid_argument);
}

// The largest fixed block, incompressible, stored with every compressor and the
// key mode with the largest envelopes, is an object the repository accepts.
TEST(ArgTypes, LargestFixedBlockFitsIntoAnObject) {
    ChunkerParams p = parse_chunker_params("fixed," + std::to_string(MAX_FIXED_BLOCK_SIZE));
    std::string block(p.block_size, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        uint64_t r = rng();
        std::memcpy(block.data() + i, &r, 8);
    }
    KeyBase key(key_kinds::Blake2CHPORepoKey);
    key.init_from_random_data();
    key.init_ciphers();
    RepoObj ro(key);
    std::string id = key.id_hash(block);
    for (const char* spec : {"none", "lz4", "zstd,1", "zlib,1", "lzma,0", "auto,lz4", "obfuscate,250,none",
                             "obfuscate,6,lz4"}) {
        ro.compressor = CompressionSpec(spec).compressor();
        ObjectMeta meta;
        std::string obj = ro.format(id, meta, block, "F");
        EXPECT_LE(obj.size(), MAX_DATA_SIZE) << spec;
    }
}

TEST(ArgTypes, ArchiveNamesCommentsAndTags) {
    struct Case {
        argparse::ArgType type;
        std::string text;
        std::string reason;  // empty: accepted
    } cases[] = {
        {archivename_validator(), std::string(200, 'a'), ""},
        {archivename_validator(), std::string(201, 'a'), "[length > 200]"},
        {archivename_validator(), "", "[length < 1]"},
        {archivename_validator(), " lead", "[leading or trailing blanks detected]"},
        {archivename_validator(), "trail ", "[leading or trailing blanks detected]"},
        {archivename_validator(), "a/b", "[invalid chars detected matching \"/\\\"<|>?*\"]"},
        {archivename_validator(), "a*", "[invalid chars detected matching \"/\\\"<|>?*\"]"},
        {archivename_validator(), "a\tb", "[invalid control chars detected]"},
        {archivename_validator(), "caf\xc3\xa9-{now}", ""},
        {archivename_validator(), "bad\xff", "[contains non-unicode characters]"},
        {comment_validator(), "", ""},
        {tag_validator(), "", ""},
        {tag_validator(), "0123456789", ""},
        {tag_validator(), "01234567890", "[length > 10]"},
        {tag_validator(), "a b", "[invalid chars detected matching \" ,$\"]"},
        {tag_validator(), "a,b", "[invalid chars detected matching \" ,$\"]"},
        {tag_validator(), "a$", "[invalid chars detected matching \" ,$\"]"},
    };
    for (const auto& c : cases) {
        std::string got = convert_text(c.type, c.text);
        if (c.reason.empty())
            EXPECT_EQ(got, c.text);
        else
            EXPECT_EQ(got, "error: Invalid " + c.type.name + ": \"" + c.text + "\" " + c.reason);
    }
    EXPECT_EQ(convert_text(comment_validator(), std::string("a\0b", 3)).rfind("error: Invalid comment: ", 0), 0u);
    // Length counts characters, not bytes.
    EXPECT_EQ(convert_text(tag_validator(), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
              "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

TEST(ArgTypes, Locations) {
    unsetenv("VESK_REPO");
    auto none = location_default();
    EXPECT_FALSE(std::any_cast<Location>(none.as_any()).valid);
    setenv("VESK_REPO", "/srv/repo", 1);
    auto from_env = location_default();
    EXPECT_EQ(std::any_cast<Location>(from_env.as_any()).path, "/srv/repo");
    unsetenv("VESK_REPO");
    auto v = argtypes::location_validator().convert("ssh://user@host/./repo");
    EXPECT_EQ(std::any_cast<Location>(v.as_any()).proto, "ssh");
    EXPECT_THROW(argtypes::location_validator().convert("//bad"), ArgumentTypeError);
}

// A location that does not parse is reported without the secret it carries,
// whichever part of it is at fault, from the command line or the environment.
TEST(ArgTypes, InvalidLocationsNeverShowTheirSecret) {
    const char* texts[] = {
        "s3:AKID:TOPSECRET@https://host/{nosuchplaceholder}/repo",
        "b2:AKID:TOPSECRET@https://host/{pid:zz}/repo",
        "sftp://user:TOPSECRET@host:99999/repo",
        "ssh://user:TOPSECRET@-host/repo",
        "s3:AKID:TOPSECRET@//",
    };
    for (const char* text : texts) {
        std::string message;
        try {
            argtypes::location_validator().convert(text);
        } catch (const ArgumentTypeError& e) {
            message = e.what();
        } catch (const std::exception& e) {
            message = std::string("other failure: ") + e.what();
        }
        EXPECT_FALSE(message.empty()) << text;
        EXPECT_EQ(message.find("TOPSECRET"), std::string::npos) << text << " -> " << message;

        message.clear();
        setenv("VESK_OTHER_REPO", text, 1);
        try {
            location_default(/*other=*/true);
        } catch (const ErrorBase& e) {
            message = e.get_message();
        } catch (const std::exception& e) {
            message = e.what();
        }
        unsetenv("VESK_OTHER_REPO");
        EXPECT_FALSE(message.empty()) << text;
        EXPECT_EQ(message.find("TOPSECRET"), std::string::npos) << text << " -> " << message;
    }
}
