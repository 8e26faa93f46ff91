// The ADC decoder, fed in pieces whose sizes come from the input, with small output room.
#include <cstdint>
#include <vector>

#include "dmgReaderLib/dmg_decompressor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    adc_decoder decoder;
    std::vector<uint8_t> out(static_cast<size_t>(data[0]) * 4 + 1);
    size_t at = 1;
    while (at < size) {
        adc_decoder::step step = decoder.decode(data + at, size - at, out.data(), out.size());
        if (step.error || (step.consumed == 0 && step.produced == 0))
            break;
        at += step.consumed;
    }
    return 0;
}
