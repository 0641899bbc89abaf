// The debug commands: low-level access to a repository for diagnosis. The
// handlers are in the command table (commands.h); this header offers the
// parts of the byte search that stand on their own.
//
// The search looks at each object's decrypted, decompressed data and at the
// boundary between consecutive objects of the listing, so that a term cut in
// two by chunking is still found. It keeps only the last n-1+32 bytes of the
// previous object (n: the term's length), never a whole object more.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "vesk/helpers/chunkid.h"

namespace vesk::archiver {

// The bytes of a search term "hex:123abc" or "str:foobar"; anything else,
// invalid hex or an empty term is CommandError "search term needs to be
// hex:123abc or str:foobar style".
std::string parse_search_term(std::string_view wanted);

// Printable ASCII (0x20 to 0x7e) as it is, every other byte as \xNN.
std::string debug_escaped_bytes(std::string_view data);

// Feeds objects in listing order; prints one line per finding:
//   "{i} {hex id} #{count}: " for occurrences inside an object (the first
//   one's context, count the non-overlapping occurrences),
//   "{i} {previous hex id} | {hex id}: " for a term spanning the boundary
//   (terms of at least two bytes),
// then up to 32 bytes before the occurrence, the term and up to 32 bytes
// after it, in hex, " == ", and the same three as escaped bytes.
class ObjectSearcher {
public:
    ObjectSearcher(std::string term, std::function<void(std::string_view line)> print);
    void feed(size_t i, const ChunkId& id, std::string_view data);

private:
    void finding(std::string_view label, std::string_view data, size_t pos) const;
    std::string term_;
    std::function<void(std::string_view)> print_;
    std::string previous_tail_;
    std::string previous_hex_;
    bool have_previous_ = false;
};

}  // namespace vesk::archiver
