// Server WebSocket frames: FIN set, no mask, the opcode, and the 7-, 16- and
// 64-bit length forms at their boundaries, followed by the payload as is.

#include "ws_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc {
namespace {

// Each byte is widened through unsigned char, so bytes above 0x7F compare as 128 to 255 rather
// than as negative char values.
std::vector<unsigned> bytes_of(std::string_view s) {
    std::vector<unsigned> v;
    for (unsigned char c : s) v.push_back(c);
    return v;
}

// The lengths sit on both sides of each change of length form: 125 and 126, 65535 and 65536. For
// example, 300 takes the 16-bit form as the big-endian bytes 0x01, 0x2C, since 1 × 256 + 44 = 300.
TEST(WsFrame, HeaderForEachLengthForm) {
    struct Case {
        WsOpcode op;
        std::size_t len;
        std::vector<unsigned> header;
    } cases[] = {
        {WsOpcode::Text, 0, {0x81, 0x00}},
        {WsOpcode::Text, 1, {0x81, 0x01}},
        {WsOpcode::Binary, 125, {0x82, 0x7D}},
        {WsOpcode::Text, 126, {0x81, 0x7E, 0x00, 0x7E}},
        {WsOpcode::Binary, 300, {0x82, 0x7E, 0x01, 0x2C}},
        {WsOpcode::Text, 65535, {0x81, 0x7E, 0xFF, 0xFF}},
        {WsOpcode::Binary, 65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {WsOpcode::Text, 1000000, {0x81, 0x7F, 0, 0, 0, 0, 0, 0x0F, 0x42, 0x40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        std::string payload(c.len, 'x');
        // A repeating alphabet instead of one letter, so a payload copied from the wrong offset
        // shows as a mismatch.
        for (std::size_t i = 0; i < c.len; ++i) payload[i] = static_cast<char>('a' + i % 26);
        const std::string f = build_ws_frame(c.op, payload);
        EXPECT_EQ(ws_header_size(c.len), c.header.size());
        ASSERT_EQ(f.size(), c.header.size() + c.len);
        EXPECT_EQ(bytes_of(std::string_view(f).substr(0, c.header.size())), c.header);
        EXPECT_TRUE(std::string_view(f).substr(c.header.size()) == payload);

        // Appending a header after existing bytes leaves them alone.
        std::string prefixed = "ab";
        // The return value is the number of header bytes appended, so it must equal ws_header_size
        // for the same length.
        EXPECT_EQ(append_ws_header(prefixed, c.op, c.len), c.header.size());
        EXPECT_EQ(prefixed.substr(0, 2), "ab");
        EXPECT_EQ(bytes_of(std::string_view(prefixed).substr(2)), c.header);
    }
}

TEST(WsFrame, CloseFrameHasNoStatusCode) {
    EXPECT_EQ(bytes_of(kCloseFrame), (std::vector<unsigned>{0x88, 0x00}));
    // A close frame built with an empty payload must equal the prebuilt kCloseFrame byte for byte.
    EXPECT_EQ(build_ws_frame(WsOpcode::Close, ""), std::string(kCloseFrame));
}

}  // namespace
}  // namespace qc
