// html_analyzer and html_unicode_analyzer: recognition and sizing over an in-memory device.
#include "fuzz/raw_analyzer_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_raw_analyzer<html_analyzer>(data, size);
    return fuzz_raw_analyzer<html_unicode_analyzer>(data, size);
}
