/*
 * Checks the functions that turn item names into storage paths and back, and the one that tells a
 * leftover temporary from a real item. They work on strings alone, so no store or directory is set
 * up. Tables give the expected results, and a final loop feeds freshly generated names to the
 * recogniser.
 */
#include "veskstore/utils.h"
#include "support/outcome.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace vesk::store;

// Each level takes the next two characters of the key as a directory, and the full key stays as
// the file name: two levels turn 0123456789abcdef into 01/23/0123456789abcdef. A namespace, even
// one with a slash in it, is left as it is.
TEST(Nesting, NestAndUnnest) {
    struct Case {
        const char* name;
        int levels;
        std::optional<std::string_view> suffix;
        const char* nested;
    } cases[] = {
        {"data/0123456789abcdef", 2, std::nullopt, "data/01/23/0123456789abcdef"},
        {"data/0123456789abcdef", 2, ".del", "data/01/23/0123456789abcdef.del"},
        {"data/0123456789abcdef", 1, std::nullopt, "data/01/0123456789abcdef"},
        {"namespace/12345678", 2, std::nullopt, "namespace/12/34/12345678"},
        {"x", 0, std::nullopt, "x"},
        {"config/manifest", 0, ".del", "config/manifest.del"},
        {"12345678", 2, std::nullopt, "12/34/12345678"},
        {"a/b/1234", 1, std::nullopt, "a/b/12/1234"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nest(c.name, c.levels, c.suffix), c.nested) << c.name;
        auto [ns, key] = split_key(c.name);
        // "x" and "12345678" have no namespace to hand to unnest(), so only their nesting is
        // checked.
        if (ns) {
            EXPECT_EQ(unnest(c.nested, *ns, c.suffix), c.name) << c.nested;
        }
    }
    // A key too short for its nesting would make an empty directory name.
    EXPECT_THROW(nest("data/abc", 2), std::invalid_argument);
    EXPECT_THROW(nest("data/abcd", -1), std::invalid_argument);
}

// The split is at the last slash, so "a/b/c" gives "a/b" and "c". A missing namespace is nullopt,
// while "data/" has a namespace and an empty key.
TEST(Nesting, SplitKey) {
    EXPECT_EQ(split_key("abc"), (std::pair<std::optional<std::string>, std::string>{std::nullopt, "abc"}));
    EXPECT_EQ(split_key("data/abc"), (std::pair<std::optional<std::string>, std::string>{"data", "abc"}));
    EXPECT_EQ(split_key("a/b/c"), (std::pair<std::optional<std::string>, std::string>{"a/b", "c"}));
    EXPECT_EQ(split_key("data/"), (std::pair<std::optional<std::string>, std::string>{"data", ""}));
}

TEST(Nesting, UnnestOutsideTheNamespace) {
    // An empty namespace drops all the directories, "data" among them, and leaves the bare key.
    EXPECT_EQ(unnest("data/01/23/0123", ""), "0123");
    EXPECT_EQ(unnest("data/01/0123.del", "data", ".del"), "data/0123");
    EXPECT_TRUE(vesk::testsupport::throws<std::invalid_argument>(
        [&] { unnest("config/x", "data"); },
        [&](const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "name config/x does not start with namespace data/");
        }));
}

// The names the back ends give a value before it is renamed over its item,
// and everything near them that is not one: the sweep of temporaries removes
// exactly what this accepts.
TEST(Temporaries, OnlyTheStoresOwnTemporaryNamesAreRecognised) {
    const std::string object(64, 'a');
    // Accepted is exactly eight lowercase letters and ".tmp" at the very end, either alone or
    // after a non-empty item name and "-". "manifestabcdefgh.tmp" fails because without the "-" it
    // is a run of 16 letters.
    struct Case {
        std::string name;
        bool temporary;
    } cases[] = {
        {object + "-qwertyui.tmp", true},  // a data object's (file back end)
        {"manifest-abcdefgh.tmp", true},
        {"repokey-zzzzzzzz.tmp", true},
        {"a-abcdefgh.tmp", true},
        {"abcdefgh.tmp", true},  // the SFTP back end's
        {object, false},
        {"manifest", false},
        {"chunks.0123456789abcdef", false},
        {"-abcdefgh.tmp", false},             // no item name
        {"manifest-abcdefg.tmp", false},      // 7 letters
        {"abcdefg.tmp", false},
        {"manifest-abcd1234.tmp", false},     // digits: a local file's temporary, not a store's
        {"manifest-ABCDEFGH.tmp", false},
        {"manifest_abcdefgh.tmp", false},
        {"manifestabcdefgh.tmp", false},
        {"manifest-abcdefgh.tmp.del", false},
        {"manifest-abcdefgh.TMP", false},
        {"manifest-abcdefgh", false},
        {"notes.tmp", false},
        {".tmp", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_store_temporary(c.name), c.temporary) << c.name;
    // Ties the recogniser to the generator: if random_letters() ever produced a digit or a
    // capital, such names would no longer be recognised. The names are random, hence the repeated
    // rounds.
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(is_store_temporary("repokey-" + random_letters(8) + ".tmp"));
        EXPECT_TRUE(is_store_temporary(random_letters(8) + ".tmp"));
    }
}
