#pragma once
// Names of found files kept in shared blocks instead of one heap string each.
//
// A scan finds millions of names that live exactly as long as their nodes. Each thread
// appends the names it makes to a block of its own (64 KiB, aligned to its size); a name
// is one pointer to its text, which follows a 4-byte length in the block. Every name
// counts as one reference on its block, and so does the thread that is filling it: a
// block is freed when the last name in it goes and no thread fills it any more. Copies
// of a name share its text (names never change in place; assigning stores a new text).
// Names longer than a block get a block of their own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace j8 {

class arena_name {
public:
    arena_name() = default;
    explicit arena_name(std::string_view text) { assign(text); }
    arena_name(const arena_name& other) noexcept : text_(other.text_) { retain(); }
    arena_name(arena_name&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    arena_name& operator=(const arena_name& other) noexcept {
        if (text_ != other.text_) {
            release();
            text_ = other.text_;
            retain();
        }
        return *this;
    }
    arena_name& operator=(arena_name&& other) noexcept {
        if (this != &other) {
            release();
            text_ = std::exchange(other.text_, nullptr);
        }
        return *this;
    }
    arena_name& operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    ~arena_name() { release(); }

    // Stores a copy of text (an empty text takes no space).
    void assign(std::string_view text);
    void clear() noexcept {
        release();
        text_ = nullptr;
    }

    // NUL-terminated; "" when empty.
    const char* c_str() const noexcept { return text_ ? text_ : ""; }
    size_t size() const noexcept;
    bool empty() const noexcept { return text_ == nullptr; }
    std::string_view view() const noexcept { return {c_str(), size()}; }
    std::string str() const { return std::string(view()); }
    operator std::string_view() const noexcept { return view(); }

    friend bool operator==(const arena_name& a, std::string_view b) noexcept {
        return a.view() == b;
    }
    friend bool operator==(const arena_name& a, const arena_name& b) noexcept {
        return a.text_ == b.text_ || a.view() == b.view();
    }

    // The bytes of blocks allocated and not yet freed, in the whole process (for tests
    // and benchmarks).
    static size_t block_bytes_in_use() noexcept;

private:
    void retain() const noexcept;
    void release() const noexcept;

    const char* text_ = nullptr;
};

}  // namespace j8
