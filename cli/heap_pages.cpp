#include "cli/heap_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The kernel's huge page size for anonymous memory; 0 when it offers none ("never").
size_t huge_page_bytes() {
    char mode[128] = {};
    if (FILE* enabled = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
        const bool read = std::fgets(mode, sizeof mode, enabled) != nullptr;
        std::fclose(enabled);
        if (!read || std::strstr(mode, "[never]"))
            return 0;
    } else {
        return 0;
    }
    FILE* file = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "r");
    if (!file)
        return 0;
    unsigned long long bytes = 0;
    if (std::fscanf(file, "%llu", &bytes) != 1)
        bytes = 0;
    std::fclose(file);
    return bytes >= 4096 && (bytes & (bytes - 1)) == 0 ? static_cast<size_t>(bytes) : 0;
}

}  // namespace

void back_heap_with_huge_pages(size_t pad) {
    const size_t huge = huge_page_bytes();
    if (huge == 0 || pad < 2 * huge || pad > (size_t{1} << 30))
        return;
    if (mallopt(M_TOP_PAD, static_cast<int>(pad)) != 1)
        return;
    // A block below the mapping threshold that the free top of the heap cannot hold makes
    // the heap grow by it and the pad.
    const uintptr_t before = reinterpret_cast<uintptr_t>(sbrk(0));
    void* probes[4] = {};
    int made = 0;
    while (made < 4 && reinterpret_cast<uintptr_t>(sbrk(0)) == before)
        probes[made++] = std::malloc(120 << 10);
    for (int i = 0; i < made; ++i)
        std::free(probes[i]);
    const uintptr_t top = reinterpret_cast<uintptr_t>(sbrk(0));
    // (The heap grows by the block and the pad less what its free top held.)
    if (top <= before || top - before < pad / 2)
        return;
    // The new part past its first page (the probe's header), whole huge pages of it:
    // nothing has touched it yet.
    const uintptr_t start = std::max(before, top - pad) + 4096;
    const uintptr_t from = (start + huge - 1) / huge * huge, to = top / huge * huge;
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}
