// Item stream speed: packing items into a reused buffer, and reading them
// back through the streaming unpacker, as create and list/extract do.
#include <benchmark/benchmark.h>

#include <string>

#include "vesk/helpers/msgpack.h"
#include "vesk/item.h"

namespace {

// One generator supplies the items for three benchmarks: packing them, decoding them one by one
// from a stream fed in pieces, and decoding them all at once as a single array. Items differ only
// in path, mtime and inode, and each benchmark prepares its input before its timed loop.
vesk::Item sample_item(int i) {
    vesk::Item it;
    it.path = "home/user/projects/vesk/src/vesk/helpers/file" + std::to_string(i) + ".cpp";
    it.mode = 0100644;
    it.uid = 1000;
    it.gid = 1000;
    it.user = "user";
    it.group = "user";
    it.mtime = 1714566896123456789LL + i;
    it.atime = 1714566896123456789LL;
    it.ctime = 1714566896123456789LL;
    it.inode = 1234567 + i;
    it.chunks = std::vector<vesk::ChunkListEntry>{{std::string(32, 'a'), 1048576}, {std::string(32, 'b'), 4711}};
    // Equals the sum of the two chunk sizes above, 1053287 bytes.
    it.size = 1048576 + 4711;
    return it;
}

void BM_PackItems(benchmark::State& state) {
    std::vector<vesk::Item> items;
    for (int i = 0; i < 1000; ++i) items.push_back(sample_item(i));
    vesk::msgpack::Packer p(1 << 20);
    for (auto _ : state) {
        // Without this the buffer would grow with every iteration, and the size read after the
        // loop would cover more than one pass.
        p.clear();
        for (const auto& it : items) it.pack(p);
        benchmark::DoNotOptimize(p.buffer().data());
    }
    state.SetItemsProcessed(state.iterations() * items.size());
    state.SetBytesProcessed(state.iterations() * p.size());
}
BENCHMARK(BM_PackItems);

void BM_UnpackItemStream(benchmark::State& state) {
    vesk::msgpack::Packer p;
    for (int i = 0; i < 1000; ++i) sample_item(i).pack(p);
    const std::string stream = p.take();
    for (auto _ : state) {
        vesk::msgpack::Unpacker u;
        // Fed in item-stream-chunk sized pieces.
        for (size_t off = 0; off < stream.size(); off += 65536) {
            // substr shortens the last piece: 150000 bytes would go in as 65536, 65536 and 18928.
            // An item cut by a piece's end comes out after a later feed.
            u.feed(std::string_view(stream).substr(off, 65536));
            while (auto raw = u.next_raw()) benchmark::DoNotOptimize(vesk::Item::unpack(*raw));
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_UnpackItemStream);

void BM_UnpackDynamic(benchmark::State& state) {
    vesk::msgpack::Packer p;
    // The count must match the loop below, so that unpackb finds exactly one complete object.
    p.pack_array_header(1000);
    for (int i = 0; i < 1000; ++i) sample_item(i).pack(p);
    const std::string data = p.take();
    for (auto _ : state) benchmark::DoNotOptimize(vesk::msgpack::unpackb(data));
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_UnpackDynamic);

}  // namespace

BENCHMARK_MAIN();
