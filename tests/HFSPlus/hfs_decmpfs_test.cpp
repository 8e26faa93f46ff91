// decmpfs payloads made by macOS (shared test data) against their original bytes: zlib,
// LZVN and LZFSE, inline and in resource forks, and stored inline data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "HFSPlus/HFSPlusLib/hfs_file_node.h"
#include "tests/fixtures/test_support.h"

namespace {

// Builds an attribute value: the 4-byte magic, the type in 4 bytes, the uncompressed size in 8,
// then the payload. A fork-based type passes an empty payload and gets the bare 16-byte header.
std::vector<uint8_t> attribute(uint32_t type, uint64_t size, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> a(16, 0);
    std::memcpy(a.data(), "fpmc", 4);
    // Shifting writes the lowest byte first whatever the host's byte order.
    for (int i = 0; i < 4; ++i) a[4 + i] = static_cast<uint8_t>(type >> (8 * i));
    // A size of 3000 (0x0BB8) is stored as B8 0B followed by six zero bytes.
    for (int i = 0; i < 8; ++i) a[8 + i] = static_cast<uint8_t>(size >> (8 * i));
    a.insert(a.end(), payload.begin(), payload.end());
    return a;
}

struct payload_case {
    const char* payload;  // inline data after the header (types 3, 7, 11), or a resource fork
    bool in_fork;
    uint32_t type;
    const char* expected;
    // False means the decoder must refuse the payload and leave the output empty.
    bool decodes;
};

TEST(hfs_decmpfs, shared_payloads) {
    const payload_case cases[] = {
        {"real_zlib_inline.payload", false, 3, "real_zlib_inline.expected", true},
        {"zlib_type3_inline.payload", false, 3, "zlib_inline.expected", true},
        {"zlib_type3_stored.payload", false, 3, "zlib_inline.expected", true},
        {"real_zlib_rsrc.rsrc", true, 4, "zlib.expected", true},
        {"real_lzfse_inline.payload", false, 11, "real_zlib_inline.expected", true},
        {"lzvn.rsrc", true, 8, "lzvn.expected", true},
        {"tahoe_type8.rsrc", true, 8, "tahoe_type8.expected", true},
        {"real_lzfse_rsrc.rsrc", true, 12, "zlib.expected", true},
        // LZFSE framing read as a bare LZVN stream is refused, not decoded to garbage.
        {"real_lzfse_inline.payload", false, 7, "real_zlib_inline.expected", false},
    };
    const auto dir = vt::shared_testdata() / "decmpfs";
    for (const auto& c : cases) {
        const auto payload = vt::read_file(dir / c.payload);
        const auto expected = vt::read_file(dir / c.expected);
        // Stop here on an empty payload, since the decode below would then say nothing about the
        // format.
        ASSERT_FALSE(payload.empty()) << c.payload;
        // The payload goes to one place only: behind the header for inline types, or into the fork
        // argument for the others, whose attribute is then just the header.
        const auto attr =
            attribute(c.type, expected.size(), c.in_fork ? std::vector<uint8_t>{} : payload);
        std::vector<uint8_t> out;
        // gtest allows one stderr capture at a time, so each pass must collect its text before the
        // next one starts.
        testing::internal::CaptureStderr();
        const bool ok = decmpfs_decode(attr, c.in_fork ? payload : std::vector<uint8_t>{}, out);
        const std::string diagnostic = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.decodes) << c.payload;
        if (c.decodes) {
            EXPECT_EQ(out, expected) << c.payload;
        } else {
            EXPECT_TRUE(out.empty()) << c.payload;
            // The message has to name LZVN, which shows that type 7 went to that decoder and was
            // refused there, not turned away earlier as an unknown type.
            EXPECT_NE(diagnostic.find("decmpfs: bad inline data (LZVN:"), std::string::npos)
                << c.payload << ": " << diagnostic;
        }
    }
    // A whole type-9 attribute as stored: a marker byte, then the bytes as they are.
    std::vector<uint8_t> out;
    // This attribute already carries its own header, so it goes in as read and the fork stays
    // empty.
    EXPECT_TRUE(decmpfs_decode(vt::read_file(dir / "tahoe_type9.decmpfs"), {}, out));
    EXPECT_EQ(out, vt::read_file(dir / "tahoe_type9.expected"));
}

TEST(hfs_decmpfs, damaged_data_gives_nothing) {
    const auto dir = vt::shared_testdata() / "decmpfs";
    const auto fork = vt::read_file(dir / "real_zlib_rsrc.rsrc");
    const auto inline_payload = vt::read_file(dir / "zlib_type3_inline.payload");
    auto cut_fork = fork;
    auto big_count_fork = fork;  // the chunk count at the data offset (256) + 4: all ones
    // Four 0xFF bytes read as 0xFFFFFFFF in either byte order, so the count is the largest
    // possible.
    std::fill(big_count_fork.begin() + 260, big_count_fork.begin() + 264, 0xFF);
    cut_fork.resize(fork.size() / 2);
    auto bad_stream = inline_payload;
    // Byte 10 lies past the two-byte zlib header, so the header still looks right and the fault
    // shows up only while inflating.
    bad_stream[10] ^= 0xFF;
    const auto lzvn_fork = vt::read_file(dir / "lzvn.rsrc");
    auto lzfse_fork = vt::read_file(dir / "real_lzfse_rsrc.rsrc");
    lzfse_fork.resize(lzfse_fork.size() / 2);
    auto lzfse_inline = vt::read_file(dir / "real_lzfse_inline.payload");
    lzfse_inline.resize(500);
    struct damage_case {
        const char* name;
        std::vector<uint8_t> attr;
        std::vector<uint8_t> fork;
    };
    // The sizes are picked around 64 KiB chunks. The LZVN fork holds 80000 bytes in two chunks
    // (65536 + 14464): 8000000 would need 123 chunks, while 80001 still needs two but leaves the
    // last one a byte short. The four-byte fork announces a 12-byte offset table it has no room
    // for. A size of 1 << 46 needs 2^30 chunks, which the all-ones count allows, so the fork's
    // length must rule it out. With ~0, adding 65535 to round up would wrap round to 65534.
    const damage_case cases[] = {
        {"header shorter than 16 bytes", std::vector<uint8_t>(10, 0), {}},
        {"fork cut in half", attribute(4, 150000, {}), cut_fork},
        {"no fork", attribute(4, 150000, {}), {}},
        {"corrupt zlib stream", attribute(3, 3000, bad_stream), {}},
        {"size beyond what deflate can expand to", attribute(3, 1ull << 40, inline_payload), {}},
        {"LZFSE fork cut in half", attribute(12, 150000, {}), lzfse_fork},
        {"LZVN fork with fewer chunks than the size needs", attribute(8, 8000000, {}), lzvn_fork},
        {"LZVN fork whose last chunk is short of the size", attribute(8, 80001, {}), lzvn_fork},
        {"LZVN chunk table beyond a tiny fork", attribute(8, 80000, {}), {12, 0, 0, 0}},
        {"LZFSE inline data cut", attribute(11, 2000, lzfse_inline), {}},
        {"unsupported type", attribute(5, 10, {1, 2, 3}), {}},
        // A chunk count that would need a table far beyond the fork, and the largest size.
        {"zlib chunk table beyond the fork", attribute(4, 1ull << 46, {}), big_count_fork},
        {"LZVN size at the top of the range", attribute(8, ~0ull, {}), lzvn_fork},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        // Failing decodes may print a diagnostic; it is captured to keep the test log readable and
        // then dropped.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(decmpfs_decode(c.attr, c.fork, out)) << c.name;
        testing::internal::GetCapturedStderr();
        // Besides returning false, a failed decode must not leave partly decoded bytes behind.
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

}  // namespace
