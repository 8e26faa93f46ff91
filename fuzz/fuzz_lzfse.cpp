// The LZFSE decoder: the first three bytes give the output room, the rest is the stream.
// The decoder must stay inside that room and say how much it wrote.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Compression/lzfse_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const size_t room = (static_cast<size_t>(data[0]) << 16 | data[1] << 8 | data[2]) % (1u << 20);
    std::vector<uint8_t> out(room);
    const decode_result result = lzfse_decode({data + 3, size - 3}, out);
    if (result.produced > room || result.consumed > size - 3)
        std::abort();
    return 0;
}
