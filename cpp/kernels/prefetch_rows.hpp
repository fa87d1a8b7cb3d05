// Look-up of rows by id in a block of rows read beforehand (plain buffers, no Python objects).
#pragma once

#include <cstdint>
#include <vector>

namespace qk {

// The rows answering a query of ids from a block of n rows whose ids, ascending and distinct,
// are `keys`: the distinct ids of `query` (m, any order, repeats allowed) that are not among
// `removed` (r, ascending and distinct), in ascending order, each as its position in `keys`
// mapped through `order` (nullptr: the position itself) into `rows`. `record` (k ids, any
// order) gets a flag per id in `in_query`: 1 when it is among the query's ids (removed ones
// too). Returns false, with `rows` incomplete, when an id to answer is not among `keys`.
bool prefetch_lookup(const int64_t* keys, int64_t n, const int64_t* order, const int64_t* query,
                     int64_t m, const int64_t* removed, int64_t r, const int64_t* record,
                     int64_t k, std::vector<int64_t>& rows, std::vector<uint8_t>& in_query);

}  // namespace qk
