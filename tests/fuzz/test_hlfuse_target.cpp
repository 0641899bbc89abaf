// The path-based mount's fuzz target on streams made here, in every normal
// test run: both views, with stripping, whole and cut short or damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "vesk/helpers/hardlinks.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/item.h"

namespace vesk::fuzz {
namespace {

// Several entries clash on purpose. "a/b/c" comes as a file before its parent "a", then as a
// directory, and later gets a child. Three regular files at different paths share the hard link id
// made from "g".
TEST(HlfuseFuzzTarget, TreesOfOddPathsAndLinksKeepThePromises) {
    msgpack::Packer p;
    auto add = [&](const std::string& path, int64_t mode, const char* hlid = nullptr) {
        Item it;
        it.path = path;
        it.mode = mode;
        it.mtime = 1;
        if (S_ISLNK(mode)) it.target = "../../outside";
        if (S_ISREG(mode)) {
            it.chunks = std::vector<ChunkListEntry>{ChunkListEntry(ChunkId{}, 5)};
            it.size = 5;
        }
        if (hlid) it.hlid = hardlink_id_from_path(hlid);
        it.pack(p);
    };
    add("a/b/c", S_IFREG | 0644, "g");
    add("a", S_IFDIR | 0700);
    add("a/b/c", S_IFDIR | 0755);
    add("x/../y", S_IFREG | 0644);
    // The explicit length 3 keeps the NUL inside the name; built from the literal alone, the path
    // would end at "n".
    add(std::string("n\0l", 3), S_IFREG | 0644);
    add("./d//e/", S_IFREG | 0644, "g");
    add("link", S_IFLNK | 0777);
    add("a/b/c/under", S_IFREG | 0644, "g");
    add("", S_IFREG | 0644);
    const std::string stream = p.buffer();
    // The damage takes four forms: a last item cut short, a trailing 0xc1, which msgpack never
    // assigns, a map header claiming 4294967295 entries after 30 bytes, and no items.
    const std::vector<std::string> streams = {stream, stream.substr(0, stream.size() - 7), stream + "\xc1",
                                              stream.substr(0, 30) + "\xdf\xff\xff\xff\xff", ""};
    for (const std::string& s : streams)
        for (char view : {'\0', '\x01', '\x02', '\x03', '\x06'}) {
            // The view byte leads the input, so even the empty stream arrives as one byte.
            const std::string in = std::string(1, view) + s;
            EXPECT_EQ(fuzz_hlfuse(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
        }
}

}  // namespace
}  // namespace vesk::fuzz
