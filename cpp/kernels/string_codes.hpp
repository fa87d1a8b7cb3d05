// Codes of the values of Arrow string columns, over the columns' raw buffers (no Python
// objects).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qk {

// One chunk of an Arrow string or large string array: `length` values from value `offset` of
// its buffers. `validity` is the chunk's bitmap of values present (null when all are);
// `offsets32` or `offsets64` (one of them) the value boundaries; `data` the UTF-8 bytes (null
// when every value is empty).
struct StringChunk {
    const uint8_t* validity = nullptr;
    const int32_t* offsets32 = nullptr;
    const int64_t* offsets64 = nullptr;
    const char* data = nullptr;
    int64_t data_size = 0;  // bytes in `data`
    int64_t offset = 0;
    int64_t length = 0;
};

// Numbers the distinct values of the chunks (taken in turn as one column) in the order they
// first appear: rows[i] is the number of row i's value, -1 for a missing value; `distinct`
// gets the values (views into the chunks' data). Values are equal when their bytes are. False
// when a value's bounds are not within the chunk's data (rows are then partly written).
bool string_codes(const std::vector<StringChunk>& chunks, int64_t* rows,
                  std::vector<std::string_view>& distinct);

}  // namespace qk
