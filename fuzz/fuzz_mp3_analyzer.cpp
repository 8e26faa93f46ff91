// mp3_analyzer: recognition and sizing over an in-memory device.
#include "fuzz/raw_analyzer_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_raw_analyzer<mp3_analyzer>(data, size);
}
