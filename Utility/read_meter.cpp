/*
 * Keeps one atomic running total; relaxed order is enough because no other data is published
 * through it.
 */
#include "Utility/read_meter.h"

#include <atomic>

namespace {
std::atomic<unsigned long long> bytes_read{0};
}

namespace j8 {

void count_bytes_read(unsigned long long bytes) {
    bytes_read.fetch_add(bytes, std::memory_order_relaxed);
}

unsigned long long bytes_read_from_sources() {
    return bytes_read.load(std::memory_order_relaxed);
}

}  // namespace j8
