/*
 * Runs byte_cursor through scripted reads, skips and seeks and compares the last value, the final
 * position and the error state. The script is a table of operations that one helper turns into
 * cursor calls, so a new edge case needs just a new row. The rules checked are that a failed step
 * returns 0 and leaves the position alone, and that the error then sticks. A second test covers
 * windows cut out of a cursor and how failures pass between window and parent.
 */
#include "Utility/byte_cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Names the cursor calls so that a table row can list them as data.
enum class op { u8, u16le, u16be, u32le, u32be, u64le, u64be, bytes, skip, seek };

struct cursor_case {
    const char* name;
    std::vector<uint8_t> data;
    std::vector<std::pair<op, size_t>> steps;  // operation and its length or offset
    uint64_t last_value;                       // value of the last read (or span size)
    size_t end_position;
    bool ok;
};

// Carries out one step. The fixed-width reads ignore arg; bytes reports the size of the span it
// got, and the two moves report 0, so a script that ends in a move expects 0.
uint64_t apply(byte_cursor& cursor, op operation, size_t arg) {
    switch (operation) {
        case op::u8:
            return cursor.u8();
        case op::u16le:
            return cursor.u16le();
        case op::u16be:
            return cursor.u16be();
        case op::u32le:
            return cursor.u32le();
        case op::u32be:
            return cursor.u32be();
        case op::u64le:
            return cursor.u64le();
        case op::u64be:
            return cursor.u64be();
        case op::bytes:
            return cursor.bytes(arg).size();
        case op::skip:
            cursor.skip(arg);
            return 0;
        case op::seek:
            cursor.seek(arg);
            return 0;
    }
    return 0;
}

TEST(byte_cursor, edge_cases) {
    const std::vector<uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    // In "one byte too many", three bytes are left after skipping five, so the four-byte read
    // fails and the position stays 5. In the sticky row the seek to 0 comes after the error and is
    // ignored, which leaves the position at 8. In the huge length row 1 + SIZE_MAX would wrap to 0
    // and seem to fit.
    const cursor_case cases[] = {
        {"le and be of the same bytes",
         {0x12, 0x34, 0x12, 0x34},
         {{op::u16le, 0}, {op::u16be, 0}},
         0x1234,
         4,
         true},
        {"u32 little-endian", {0x78, 0x56, 0x34, 0x12}, {{op::u32le, 0}}, 0x12345678, 4, true},
        {"u32 big-endian", {0x12, 0x34, 0x56, 0x78}, {{op::u32be, 0}}, 0x12345678, 4, true},
        {"u64 both orders", eight, {{op::u64be, 0}}, 0x0102030405060708ull, 8, true},
        {"u64 little-endian", eight, {{op::u64le, 0}}, 0x0807060504030201ull, 8, true},
        {"read exactly to the end", eight, {{op::bytes, 8}}, 8, 8, true},
        {"one byte too many", eight, {{op::skip, 5}, {op::u32le, 0}}, 0, 5, false},
        {"error is sticky",
         eight,
         {{op::u64le, 0}, {op::u8, 0}, {op::seek, 0}, {op::u8, 0}},
         0,
         8,
         false},
        {"empty buffer", {}, {{op::u8, 0}}, 0, 0, false},
        {"zero-length read of empty buffer", {}, {{op::bytes, 0}}, 0, 0, true},
        {"huge length does not wrap", eight, {{op::skip, 1}, {op::bytes, SIZE_MAX}}, 0, 1, false},
        {"seek to end is allowed", eight, {{op::seek, 8}, {op::bytes, 0}}, 0, 8, true},
        {"seek past end fails", eight, {{op::seek, 9}}, 0, 0, false},
        {"seek back and reread", eight, {{op::u32le, 0}, {op::seek, 7}, {op::u8, 0}}, 8, 8, true},
    };
    for (const cursor_case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the empty vector data() may be null, so the cursor has to accept a null pointer with
        // size 0.
        byte_cursor cursor(c.data.data(), c.data.size());
        uint64_t value = 0;
        // Each step overwrites value, so the last one is what gets compared.
        for (auto [operation, arg] : c.steps) value = apply(cursor, operation, arg);
        EXPECT_EQ(value, c.last_value);
        EXPECT_EQ(cursor.position(), c.end_position);
        EXPECT_EQ(cursor.ok(), c.ok);
    }
}

TEST(byte_cursor, sub_windows) {
    const uint8_t data[] = {0, 1, 2, 3, 4, 5};
    byte_cursor cursor(data, sizeof data);
    // The window covers bytes 2, 3 and 4: one single read and one 16-bit read use it up.
    byte_cursor inner = cursor.sub(2, 3);
    EXPECT_EQ(inner.u8(), 2);
    EXPECT_EQ(inner.u16be(), 0x0304);
    EXPECT_EQ(inner.u8(), 0);  // 5 lies outside the window
    EXPECT_FALSE(inner.ok());
    EXPECT_TRUE(cursor.ok());  // the parent is untouched by the window's failure

    // 4 + (SIZE_MAX - 2) wraps to 1, which would pass a simple comparison with the size 6.
    byte_cursor past = cursor.sub(4, SIZE_MAX - 2);  // offset + length would wrap
    EXPECT_FALSE(past.ok());
    // A window that cannot be cut fails the parent too, unlike a read past the end of a valid
    // window.
    EXPECT_FALSE(cursor.ok());
}

}  // namespace
