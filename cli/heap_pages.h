#pragma once
// The process heap on transparent huge pages, where the kernel offers them on request.

#include <cstddef>

// Asks the C library to grow the heap by pad bytes beyond each request from now on, grows
// it once, and asks the kernel to back the untouched part with huge pages. A scan makes
// its found-file nodes there, one small allocation after another: a fault per 2 MiB then
// instead of one per 4 KiB page. Does nothing where the heap is not grown by brk or the
// kernel has no huge pages to offer. With the pad, blocks above the C library's mapping
// threshold come from the heap's free top too instead of a mapping of their own; without
// huge pages ("never" in /sys/kernel/mm/transparent_hugepage/enabled) nothing changes.
void back_heap_with_huge_pages(size_t pad);
