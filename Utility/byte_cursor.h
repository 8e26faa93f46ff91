#pragma once
// The one checked reader of on-disk bytes. Every read is bounds-checked; the first failed
// read sets a sticky error, after which every read returns zero and moves nothing, so a
// decoder reads a whole record and tests ok() once. Checks compare against remaining(),
// so no offset arithmetic can overflow.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

class byte_cursor {
public:
    byte_cursor() = default;
    byte_cursor(const void* data, size_t size)
        : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}
    explicit byte_cursor(std::span<const uint8_t> bytes)
        : byte_cursor(bytes.data(), bytes.size()) {}

    bool ok() const { return !failed_; }
    bool failed() const { return failed_; }
    size_t position() const { return position_; }
    size_t size() const { return size_; }
    size_t remaining() const { return size_ - position_; }
    const uint8_t* data() const { return data_; }

    uint8_t u8() { return static_cast<uint8_t>(read_le(1)); }
    uint16_t u16le() { return static_cast<uint16_t>(read_le(2)); }
    uint32_t u32le() { return static_cast<uint32_t>(read_le(4)); }
    uint64_t u64le() { return read_le(8); }
    uint16_t u16be() { return static_cast<uint16_t>(read_be(2)); }
    uint32_t u32be() { return static_cast<uint32_t>(read_be(4)); }
    uint64_t u64be() { return read_be(8); }
    int8_t i8() { return static_cast<int8_t>(u8()); }
    int16_t i16le() { return static_cast<int16_t>(u16le()); }
    int32_t i32le() { return static_cast<int32_t>(u32le()); }
    int64_t i64le() { return static_cast<int64_t>(u64le()); }
    int16_t i16be() { return static_cast<int16_t>(u16be()); }
    int32_t i32be() { return static_cast<int32_t>(u32be()); }
    int64_t i64be() { return static_cast<int64_t>(u64be()); }

    // n bytes from the position on; an empty span (and the error) when fewer remain.
    std::span<const uint8_t> bytes(size_t n) {
        if (!take(n))
            return {};
        return {data_ + position_ - n, n};
    }
    // Copies n bytes into out (zero-filled on failure).
    void copy(void* out, size_t n) {
        std::span<const uint8_t> got = bytes(n);
        if (got.size() == n && n)
            std::memcpy(out, got.data(), n);
        else if (n)
            std::memset(out, 0, n);
    }
    void skip(size_t n) { take(n); }
    // Moves to an absolute offset; offsets past the end fail.
    void seek(size_t offset) {
        if (failed_)
            return;
        if (offset > size_) {
            failed_ = true;
            return;
        }
        position_ = offset;
    }
    // An independent cursor over [offset, offset + length) of this one's bytes. Out of
    // range gives a cursor that has already failed (and marks this one failed too).
    byte_cursor sub(size_t offset, size_t length) {
        if (failed_ || offset > size_ || size_ - offset < length) {
            failed_ = true;
            byte_cursor bad;
            bad.failed_ = true;
            return bad;
        }
        return byte_cursor(data_ + offset, length);
    }
    // A cursor over the rest of this one from offset, or a failed one.
    byte_cursor sub(size_t offset) {
        if (failed_ || offset > size_)
            return sub(size_ + 1, 0);
        return sub(offset, size_ - offset);
    }

private:
    bool take(size_t n) {
        if (failed_ || remaining() < n) {
            failed_ = true;
            return false;
        }
        position_ += n;
        return true;
    }
    // The widths are spelt out so that the compiler makes each one load (and a byte swap
    // where the host's order differs) instead of a loop over the bytes.
    uint64_t read_le(size_t n) {
        if (!take(n))
            return 0;
        const uint8_t* p = data_ + position_ - n;
        auto at = [p](size_t i, unsigned shift) { return static_cast<uint64_t>(p[i]) << shift; };
        switch (n) {
            case 1:
                return p[0];
            case 2:
                return at(0, 0) | at(1, 8);
            case 4:
                return at(0, 0) | at(1, 8) | at(2, 16) | at(3, 24);
            case 8:
                return at(0, 0) | at(1, 8) | at(2, 16) | at(3, 24) | at(4, 32) | at(5, 40) |
                       at(6, 48) | at(7, 56);
            default: {
                uint64_t value = 0;
                for (size_t i = 0; i < n; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
                return value;
            }
        }
    }
    uint64_t read_be(size_t n) {
        if (!take(n))
            return 0;
        const uint8_t* p = data_ + position_ - n;
        auto at = [p](size_t i, unsigned shift) { return static_cast<uint64_t>(p[i]) << shift; };
        switch (n) {
            case 1:
                return p[0];
            case 2:
                return at(0, 8) | at(1, 0);
            case 4:
                return at(0, 24) | at(1, 16) | at(2, 8) | at(3, 0);
            case 8:
                return at(0, 56) | at(1, 48) | at(2, 40) | at(3, 32) | at(4, 24) | at(5, 16) |
                       at(6, 8) | at(7, 0);
            default: {
                uint64_t value = 0;
                for (size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
                return value;
            }
        }
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t position_ = 0;
    bool failed_ = false;
};
