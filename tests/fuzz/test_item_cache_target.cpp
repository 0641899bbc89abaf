// The item-cache fuzz target on streams made here, in every normal test
// run: whole, cut into tiny chunks, and cut short or damaged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/item.h"

namespace vesk::fuzz {
namespace {

TEST(ItemCacheFuzzTarget, StreamsWholeCutAndDamagedKeepThePromises) {
    msgpack::Packer p;
    for (int i = 0; i < 4; ++i) {
        Item it;
        it.path = "dir/file" + std::to_string(i);
        it.mode = 0100644;
        it.user = std::string(static_cast<size_t>(i) * 300, 'u');
        it.pack(p);
    }
    const std::string stream = p.buffer();
    const std::vector<std::string> streams = {stream, stream.substr(0, stream.size() - 5), stream + "\xc1",
                                              stream.substr(0, 40) + "\xdf\xff\xff\xff\xff", ""};
    for (const std::string& s : streams)
        for (char piece : {'\0', '\x01', '\x07', '\xff'}) {
            const std::string in = std::string(1, piece) + s;
            EXPECT_EQ(fuzz_item_cache(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
        }
}

}  // namespace
}  // namespace vesk::fuzz
