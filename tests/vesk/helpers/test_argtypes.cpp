#include "vesk/helpers/argtypes.h"

#include <gtest/gtest.h>

#include "vesk/helpers/location.h"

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

}  // namespace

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
        {"buzhash,19,23,21,4095", {"buzhash", {19, 23, 21, 4095}, {}}},
        {"19,23,21,4095", {"buzhash", {19, 23, 21, 4095}, {}}},
        {" default ", default_chunker_params()},
        {"buzhash64,19,23,21,4096", {"buzhash64", {19, 23, 21, 4096}, {}}},
        {"fixed,4194304", {"fixed", {4194304, 0}, {}}},
        {"FIXED,4096,512", {"fixed", {4096, 512}, {}}},
        {"fail,4096,rrrEEE", {"fail", {4096}, "rrrEEE"}},
    };
    for (const auto& c : ok) EXPECT_EQ(parse_chunker_params(c.text), c.want) << c.text;
    struct Bad {
        std::string text, message;
    } bad[] = {
        {"buzhash,19,23,21,4096", "window_size must be an uneven (odd) number"},
        {"fixed,63", "block_size must not be less than 64 Bytes"},
        {"fixed,20971480", "block_size and header_size must not exceed MAX_DATA_SIZE [20971479]"},
        {"5,23,21,4095", "min. chunk size exponent must not be less than 6 (2^6 = 64B min. chunk size)"},
        {"19,24,21,4095", "max. chunk size exponent must not be more than 23 (2^23 = 8MiB max. chunk size)"},
        {"19,23,24,4095", "required: chunk_min <= chunk_mask <= chunk_max"},
        {"nonsense", "invalid chunker params"},
        {"fixed,1,2,3", "invalid chunker params"},
    };
    for (const auto& b : bad) {
        try {
            parse_chunker_params(b.text);
            ADD_FAILURE() << b.text;
        } catch (const ArgumentTypeError& e) {
            EXPECT_EQ(e.what(), b.message) << b.text;
        }
    }
    EXPECT_THROW(parse_chunker_params("buzhash,a,23,21,4095"), std::invalid_argument);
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
