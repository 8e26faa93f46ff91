#include "Utility/name_arena.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace j8 {

namespace {

constexpr size_t block_size = 64 * 1024;

struct block_header {
    std::atomic<uint32_t> refs;  // names in the block, plus one while a thread fills it
    uint32_t used;               // bytes taken, header included
    size_t bytes;                // the allocation's size
};

std::atomic<size_t> g_block_bytes{0};

block_header* new_block(size_t bytes) {
    // Sizes are multiples of the alignment, as aligned_alloc asks.
    void* memory = std::aligned_alloc(block_size, bytes);
    if (!memory)
        throw std::bad_alloc();
    auto* header = new (memory) block_header;
    header->refs.store(1, std::memory_order_relaxed);
    header->used = sizeof(block_header);
    header->bytes = bytes;
    g_block_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return header;
}

void drop(block_header* header) noexcept {
    if (header->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        g_block_bytes.fetch_sub(header->bytes, std::memory_order_relaxed);
        header->~block_header();
        std::free(header);
    }
}

// The text begins within the first block_size bytes of its block, whose start is aligned
// to block_size.
block_header* header_of(const char* text) noexcept {
    return reinterpret_cast<block_header*>(reinterpret_cast<uintptr_t>(text) &
                                           ~static_cast<uintptr_t>(block_size - 1));
}

// The block the calling thread appends to; the thread's reference goes when it ends.
struct filling_block {
    block_header* header = nullptr;
    ~filling_block() {
        if (header)
            drop(header);
    }
};

thread_local filling_block t_filling;

// Room for one text of length bytes: its 4-byte length, the bytes and a NUL.
char* place(size_t length, block_header*& owner) {
    const size_t need = sizeof(uint32_t) + length + 1;
    if (need > block_size - sizeof(block_header)) {
        // A block of its own; the name holds its only reference.
        const size_t bytes = (sizeof(block_header) + need + block_size - 1) / block_size * block_size;
        owner = new_block(bytes);
        char* at = reinterpret_cast<char*>(owner) + owner->used;
        owner->used = static_cast<uint32_t>(owner->used + need);
        return at;
    }
    block_header*& filling = t_filling.header;
    if (!filling || block_size - filling->used < need) {
        if (filling)
            drop(filling);
        filling = new_block(block_size);
    }
    owner = filling;
    owner->refs.fetch_add(1, std::memory_order_relaxed);
    char* at = reinterpret_cast<char*>(owner) + owner->used;
    owner->used += static_cast<uint32_t>(need);
    return at;
}

}  // namespace

void arena_name::assign(std::string_view text) {
    if (text.empty()) {
        clear();
        return;
    }
    // Names come from disks; a length that does not fit the 4-byte field is cut.
    const size_t length = text.size() > UINT32_MAX - 64 ? UINT32_MAX - 64 : text.size();
    block_header* owner = nullptr;
    char* at = place(length, owner);
    const uint32_t stored = static_cast<uint32_t>(length);
    std::memcpy(at, &stored, sizeof stored);
    char* copy = at + sizeof stored;
    std::memcpy(copy, text.data(), length);
    copy[length] = '\0';
    release();
    text_ = copy;
}

size_t arena_name::size() const noexcept {
    if (!text_)
        return 0;
    uint32_t stored = 0;
    std::memcpy(&stored, text_ - sizeof stored, sizeof stored);
    return stored;
}

void arena_name::retain() const noexcept {
    if (text_)
        header_of(text_)->refs.fetch_add(1, std::memory_order_relaxed);
}

void arena_name::release() const noexcept {
    if (text_)
        drop(header_of(text_));
}

size_t arena_name::block_bytes_in_use() noexcept {
    return g_block_bytes.load(std::memory_order_relaxed);
}

}  // namespace j8
