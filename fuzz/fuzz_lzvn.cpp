// The LZVN decoder: the first two bytes give the output room, the rest is the stream. The
// decoder must stay inside that room and say how much it wrote.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Compression/lzvn_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const size_t room = (static_cast<size_t>(data[0]) << 8 | data[1]) * 2;
    std::vector<uint8_t> out(room);
    const decode_result result = lzvn_decode({data + 2, size - 2}, out);
    if (result.produced > room || result.consumed > size - 2)
        std::abort();
    // A start inside the buffer: matches may reach back into what is already there.
    const decode_result tail = lzvn_decode_at({data + 2, size - 2}, out, room / 2);
    if (tail.produced > room - room / 2 || tail.consumed > size - 2)
        std::abort();
    return 0;
}
