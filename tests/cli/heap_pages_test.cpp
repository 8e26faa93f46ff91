// The program's heap on huge pages: the part the C library grows it by is advised to the
// kernel, where the kernel offers huge pages and the heap grows by brk.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/heap_pages.h"

namespace {

bool huge_pages_offered() {
    std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text((std::istreambuf_iterator<char>(enabled)), std::istreambuf_iterator<char>());
    return !text.empty() && text.find("[never]") == std::string::npos;
}

// Bytes of the heap's mappings that carry the huge-page advice ("hg" in VmFlags).
uint64_t advised_heap_bytes() {
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    uint64_t advised = 0, size = 0;
    bool heap = false;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.find('-') != std::string::npos && first.back() != ':') {
            const size_t dash = first.find('-');
            size = std::stoull(first.substr(dash + 1), nullptr, 16) -
                   std::stoull(first.substr(0, dash), nullptr, 16);
            heap = line.find("[heap]") != std::string::npos;
        } else if (first == "VmFlags:" && heap && (line + " ").find(" hg ") != std::string::npos) {
            advised += size;
        }
    }
    return advised;
}

}  // namespace

TEST(HeapPages, GrownPartOfTheHeapIsAdvised) {
    const uintptr_t before = reinterpret_cast<uintptr_t>(sbrk(0));
    back_heap_with_huge_pages(size_t{64} << 20);
    const bool grew_by_brk = reinterpret_cast<uintptr_t>(sbrk(0)) > before;
    if (!huge_pages_offered()) {
        // Nothing changes: the heap is not even grown.
        EXPECT_FALSE(grew_by_brk);
        EXPECT_EQ(advised_heap_bytes(), 0u);
        return;
    }
    if (!grew_by_brk) {
        // An allocator that does not use brk (the sanitizers'): nothing is advised.
        EXPECT_EQ(advised_heap_bytes(), 0u);
        return;
    }
    // Whole huge pages of the 64 MiB pad, less at most two at its ends.
    EXPECT_GE(advised_heap_bytes(), uint64_t{60} << 20);
    EXPECT_LE(advised_heap_bytes(), uint64_t{64} << 20);
}
