/*
 * Feeds hand-built and generated ADC streams to adc_decoder and checks the bytes, counts and error
 * flag that come back. A helper decodes a whole stream in one call for the chunk table and the
 * round trip, while another test calls the decoder twice to show that its history outlives the
 * output buffer.
 */
#include <gtest/gtest.h>

#include "dmgReaderLib/dmg_decompressor.h"
#include "tests/fixtures/udif_writer.h"

namespace {
// The result has to fit the 1 MiB buffer, since decode runs once; a stream that stops early gives
// a shorter vector.
std::vector<uint8_t> decode_all(const std::vector<uint8_t>& in, bool& error) {
    adc_decoder decoder;
    std::vector<uint8_t> out(1 << 20);
    adc_decoder::step step = decoder.decode(in.data(), in.size(), out.data(), out.size());
    error = step.error;
    out.resize(step.produced);
    return out;
}
}  // namespace

// A literal chunk carries its low seven bits plus one bytes, so 0x82 carries three. Distances
// count from zero: 0x04 0x01 copies 1 + 3 = 4 bytes from two back, overlapping its own output.
TEST(AdcDecoder, ChunkKinds) {
    struct {
        const char* label;
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        bool error;
    } cases[] = {
        {"literals only", {0x82, 'a', 'b', 'c', 0x80, 'd'}, {'a', 'b', 'c', 'd'}, false},
        {"2-byte reference, distance 0, length 3",
         {0x80, 'x', 0x00, 0x00},
         {'x', 'x', 'x', 'x'},
         false},
        {"2-byte reference repeating a pair",
         {0x81, 'a', 'b', 0x04, 0x01},
         {'a', 'b', 'a', 'b', 'a', 'b'},
         false},
        {"3-byte reference",
         {0x83, '1', '2', '3', '4', 0x40, 0x00, 0x03},
         {'1', '2', '3', '4', '1', '2', '3', '4'},
         false},
        {"reference before the start", {0x80, 'a', 0x00, 0x01}, {}, true},
        {"literal cut off", {0x85, 'a', 'b'}, {}, false},
        {"3-byte header cut off", {0x80, 'q', 0x40, 0x00}, {'q'}, false},
    };
    for (const auto& c : cases) {
        bool error = false;
        std::vector<uint8_t> out = decode_all(c.in, error);
        EXPECT_EQ(error, c.error) << c.label;
        if (!c.error) {
            EXPECT_EQ(out, c.out) << c.label;
        }
    }
}

TEST(AdcDecoder, StopsBeforeAChunkThatDoesNotFitAndReachesBackAcrossCalls) {
    adc_decoder decoder;
    const uint8_t in[] = {0x83, 'a', 'b', 'c', 'd', 0x40, 0x00, 0x03};
    uint8_t out[6];
    adc_decoder::step first = decoder.decode(in, sizeof in, out, sizeof out);
    EXPECT_EQ(first.consumed, 5u);
    EXPECT_EQ(first.produced, 4u);
    // The first call left two free bytes, too few for the 4-byte copy. This one writes from the
    // start of out again, so the source lies before the buffer.
    adc_decoder::step second = decoder.decode(in + 5, 3, out, sizeof out);
    EXPECT_EQ(second.consumed, 3u);
    ASSERT_EQ(second.produced, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "abcd");
}

TEST(AdcDecoder, RoundTripsTheFixtureEncoder) {
    std::vector<uint8_t> data = vt::patterned_bytes(200000, 5);
    bool error = false;
    EXPECT_EQ(decode_all(vt::adc_encode(data), error), data);
    EXPECT_FALSE(error);
}
