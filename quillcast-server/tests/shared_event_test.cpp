// The per-event shared form: the JSON text and text frame made at once, the
// compressed binary frame made once however many threads ask for it at the
// same moment, and both frames carrying exactly what a subscriber decodes.

#include "shared_event.hpp"

#include "compression.hpp"
#include "dictionary.hpp"
#include "event_decode.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <latch>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qc {
namespace {

// Fails the current test with the decoder's message when decode_event returns false; the Event is
// returned either way, so later checks still run on whatever was decoded.
Event decode(std::string_view doc) {
    Event ev;
    std::string err;
    EXPECT_TRUE(decode_event(doc, ev, err)) << err;
    return ev;
}

// Undoes the frame with a zstd decoder holding the built-in dictionary.
std::string decompress(std::string_view frame, std::size_t max_size) {
    // One byte beyond max_size is allowed, so output that runs past the expected text comes back
    // longer and fails the equality check instead of fitting exactly.
    std::string out(max_size + 1, '\0');
    ZSTD_DCtx* d = ZSTD_createDCtx();
    auto dict = dictionary();
    std::size_t n = ZSTD_decompress_usingDict(d, out.data(), out.size(), frame.data(), frame.size(),
                                              dict.data(), dict.size());
    ZSTD_freeDCtx(d);
    // An error is returned as text, so the caller's comparison fails and shows the zstd error
    // name.
    if (ZSTD_isError(n)) return std::string("error: ") + ZSTD_getErrorName(n);
    out.resize(n);
    return out;
}

// The repeated phrase makes the JSON longer than 65535 bytes, which forces the longest WebSocket
// length form, hence header_len 10 for this case.
std::string big_document() {
    std::string text(70000, 'a');
    // The phrase is exactly 27 characters, so i % 27 walks through it cyclically.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = "lorem ipsum dolor sit amet "[i % 27];
    return R"({"did":"did:example:alice","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"app.example.feed.post","rkey":"k","record":{"text":")" +
           text + R"("}}})";
}

TEST(SharedEvent, TextFrameCarriesTheEncodedJson) {
    // header_len follows WebSocket framing: payloads up to 125 bytes take 2 header bytes, up to
    // 65535 take 4, larger take 10; the 40-byte account JSON gets 2.
    struct Case {
        std::string document;
        std::string json;  // what subscribers receive
        std::size_t header_len;
    } cases[] = {
        {R"({"kind":"commit","time_us":1700000000000123,"did":"did:example:alice","extra":1,"commit":{"rkey":"r1","record":{"text":"hi","createdAt":"2024-01-01T00:00:00Z"},"operation":"create","collection":"com.example.note","rev":"rev-7","cid":"cid-1"}})",
         R"({"did":"did:example:alice","time_us":1700000000000123,"kind":"commit","commit":{"rev":"rev-7","operation":"create","collection":"com.example.note","rkey":"r1","cid":"cid-1","record":{"createdAt":"2024-01-01T00:00:00Z","text":"hi"}}})",
         4},
        {R"({"did":"did:example:carol","time_us":1700000000000789,"kind":"identity","identity":{"seq":43,"did":"did:example:carol","time":"2024-01-01T00:00:02Z"}})",
         R"({"did":"did:example:carol","time_us":1700000000000789,"kind":"identity","identity":{"seq":43,"did":"did:example:carol","time":"2024-01-01T00:00:02Z"}})",
         4},
        {R"({"did":"d","time_us":0,"kind":"account"})", R"({"did":"d","time_us":0,"kind":"account"})", 2},
        {big_document(), big_document(), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 60));
        const SharedEvent ev(decode(c.document));
        // The first case checks that the encoder reorders fields and drops the unknown "extra"
        // key, so the output is not simply the input text.
        EXPECT_EQ(ev.json(), c.json);
        const WsFrame& f = ev.text_frame();
        EXPECT_EQ(f.header_len, c.header_len);
        EXPECT_EQ(f.payload_size(), c.json.size());
        // 0x81 is the FIN bit plus opcode 1, an unfragmented text frame.
        EXPECT_EQ(static_cast<unsigned char>(f.bytes[0]), 0x81);
        // The JSON view must point into the frame buffer just after the header.
        EXPECT_EQ(ev.json().data(), f.bytes.data() + f.header_len);  // one copy, not two
        // The stored Event must still compare equal to a fresh decode of the same document.
        EXPECT_EQ(ev.event(), decode(c.document));
    }
}

TEST(SharedEvent, BinaryFrameIsBuiltOnceForConcurrentCallers) {
    for (const std::string& doc :
         {std::string(R"({"did":"did:example:bob","time_us":1700000000000456,"kind":"account","account":{"seq":42,"did":"did:example:bob","time":"2024-01-01T00:00:01Z","active":false,"status":"deactivated"}})"),
          big_document()}) {
        const auto ev = std::make_shared<const SharedEvent>(decode(doc));
        constexpr int kThreads = 8;
        // The latch releases all threads at the same moment, so their first binary_frame calls
        // overlap and compete to build the frame.
        std::latch start(kThreads);
        std::vector<const WsFrame*> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                std::string err;
                seen[i] = ev->binary_frame(&err);
            });
        for (auto& t : threads) t.join();
        ASSERT_NE(seen[0], nullptr);
        // Every caller receives the same pointer, and a later call from this thread returns it
        // too, so the frame is built once and then reused.
        for (auto* p : seen) EXPECT_EQ(p, seen[0]);
        EXPECT_EQ(ev->binary_frame(), seen[0]);

        const WsFrame& f = *seen[0];
        // 0x82 is the FIN bit plus opcode 2, an unfragmented binary frame.
        EXPECT_EQ(static_cast<unsigned char>(f.bytes[0]), 0x82);
        const std::string_view payload = std::string_view(f.bytes).substr(f.header_len);
        EXPECT_EQ(payload.size(), f.payload_size());
        // The payload is the frame the per-message procedure makes, and it
        // decodes to the very text of the text frame.
        auto ref = compress_reference(ev->json());
        ASSERT_TRUE(std::holds_alternative<std::string>(ref));
        EXPECT_TRUE(payload == std::get<std::string>(ref));
        EXPECT_TRUE(decompress(payload, ev->json().size()) == ev->json());
        // The length field agrees with the payload.
        const auto* h = reinterpret_cast<const unsigned char*>(f.bytes.data());
        // Only the 2- and 4-byte header forms are read here; in the 4-byte form the length is
        // big-endian in bytes 2 and 3, so 0x01 0x2C gives 300.
        const std::size_t len = f.header_len == 2 ? h[1] : f.header_len == 4 ? (h[2] << 8 | h[3]) : 0;
        EXPECT_EQ(len, payload.size());
    }
}

}  // namespace
}  // namespace qc
