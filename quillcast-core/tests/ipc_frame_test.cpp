// read_frame over a real Unix-domain socket pair, with a peer that writes the
// bytes in pieces (so header and payload arrive split across reads).

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "ipc.hpp"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using qc::ipc::EndOfStream;
using qc::ipc::FrameError;
using qc::ipc::FrameResult;

// Builds the 4-byte length prefix, low byte first: header(16) yields 0x10 0x00 0x00 0x00, the same
// bytes the first test sends split as "\x10\x00" and "\x00\x00".
std::string header(std::uint32_t len) {
    return std::string{static_cast<char>(len & 0xFF), static_cast<char>((len >> 8) & 0xFF),
                       static_cast<char>((len >> 16) & 0xFF), static_cast<char>((len >> 24) & 0xFF)};
}

// Deterministic filler bytes from a fixed multiply-add step, so a seed always rebuilds the same
// payload for comparison.
std::string pattern(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        // Each byte is the high byte of the 32-bit state after the step.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Close ends the connection in order, so the reader sees end of file; Reset makes the peer's close
// abort the connection.
enum class End { Close, Reset };

struct Outcome {
    std::vector<FrameResult> frames;
    std::string left_unread;  // what the reader side could still read afterwards
};

// The peer writes `pieces` one by one with a pause between them, then ends
// the connection; the reader calls read_frame `reads` times.
Outcome exchange(const std::vector<std::string>& pieces, End end, int reads, bool read_rest = false) {
    asio::io_context io;
    Socket reader(io), writer(io);
    // Both sockets and both coroutines share one io_context run on this thread, so the reader only
    // runs while the writer is suspended on its pause.
    asio::local::connect_pair(reader, writer);
    if (end == End::Reset) {
        // Data the peer never reads makes its close a reset.
        const std::string junk = "x";
        // This synchronous write runs before io.run, so the byte already sits unread on the
        // writer's side when the writer later closes.
        asio::write(reader, asio::buffer(junk));
    }
    Outcome out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer pause(io);
            for (const auto& piece : pieces) {
                co_await asio::async_write(writer, asio::buffer(piece), asio::use_awaitable);
                // The 2 ms pause hands control to the reader between pieces, so each piece tends
                // to arrive in its own read and frames split across reads as the pieces dictate.
                pause.expires_after(std::chrono::milliseconds(2));
                co_await pause.async_wait(asio::use_awaitable);
            }
            // With read_rest the writer leaves its end open; the reader closes it only after its
            // read_frame calls, then drains whatever read_frame left behind.
            if (!read_rest) writer.close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Every result is kept, errors and EndOfStream included, and reading does not stop
            // early, so `reads` must match the number of results a test expects.
            for (int i = 0; i < reads; ++i) out.frames.push_back(co_await qc::ipc::read_frame(reader));
            if (read_rest) {
                writer.close();
                char buf[4096];
                for (;;) {
                    auto [ec, n] = co_await reader.async_read_some(asio::buffer(buf),
                                                                   asio::as_tuple(asio::use_awaitable));
                    // The bytes are appended before the error is checked, so data returned
                    // together with an error is kept; the loop ends at end of file.
                    out.left_unread.append(buf, n);
                    if (ec) break;
                }
            }
        },
        asio::detached);
    // run returns once both coroutines have finished, and only then has `out` been filled through
    // its reference capture.
    io.run();
    return out;
}

void expect_payload(const FrameResult& r, const std::string& want) {
    // The printed index names which alternative came back instead of a payload.
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << "result index " << r.index();
    const auto& got = std::get<std::string>(r);
    EXPECT_EQ(got.size(), want.size());
    // Compared with == rather than EXPECT_EQ, so a failure does not print both payloads, which may
    // be MAX_FRAME_BYTES long.
    EXPECT_TRUE(got == want);
}

void expect_end(const FrameResult& r) { EXPECT_TRUE(std::holds_alternative<EndOfStream>(r)) << r.index(); }

void expect_error(const FrameResult& r, FrameError::Kind kind, const std::string& message) {
    ASSERT_TRUE(std::holds_alternative<FrameError>(r)) << "result index " << r.index();
    EXPECT_EQ(std::get<FrameError>(r).kind, kind);
    EXPECT_EQ(std::get<FrameError>(r).message, message);
}

TEST(ReadFrame, FramesInPiecesFollowOneAnother) {
    const std::string sixteen = "0123456789abcdef";
    const std::string doc = R"({"did":"a","time_us":0,"kind":"commit"})";
    // Empty frame, a 16-byte frame with its header split, a document frame
    // split inside the payload, then a clean close at the boundary.
    const auto out = exchange({header(0), std::string("\x10\x00", 2), std::string("\x00\x00", 2) + "0123",
                               "456789abcdef" + header(static_cast<std::uint32_t>(doc.size())) + doc.substr(0, 5),
                               doc.substr(5)},
                              End::Close, 4);
    // Three frames and then a fourth read that meets the close right at a frame boundary.
    ASSERT_EQ(out.frames.size(), 4u);
    expect_payload(out.frames[0], "");
    expect_payload(out.frames[1], sixteen);
    expect_payload(out.frames[2], doc);
    expect_end(out.frames[3]);
    // The payload is an event document the decoder takes as it is.
    qc::Event ev;
    std::string err;
    EXPECT_TRUE(qc::decode_event(std::get<std::string>(out.frames[2]), ev, err)) << err;
}

TEST(ReadFrame, LargestFrameIsAccepted) {
    const std::string payload = pattern(qc::ipc::MAX_FRAME_BYTES, 7);
    std::vector<std::string> pieces = {header(qc::ipc::MAX_FRAME_BYTES)};
    // 1 << 20 is 1,048,576, so a payload of 4,194,304 bytes goes out as four pieces after the
    // header.
    for (std::size_t off = 0; off < payload.size(); off += 1 << 20) pieces.push_back(payload.substr(off, 1 << 20));
    const auto out = exchange(pieces, End::Close, 2);
    ASSERT_EQ(out.frames.size(), 2u);
    expect_payload(out.frames[0], payload);
    expect_end(out.frames[1]);
}

TEST(ReadFrame, OversizedFrameIsRejectedWithoutReadingThePayload) {
    const std::string body = pattern(100, 3);
    // One piece holds the header for MAX_FRAME_BYTES + 1 and 100 payload bytes; read_rest drains
    // the socket after the rejection.
    const auto out = exchange({header(qc::ipc::MAX_FRAME_BYTES + 1) + body}, End::Close, 1, true);
    ASSERT_EQ(out.frames.size(), 1u);
    expect_error(out.frames[0], FrameError::Kind::InvalidData,
                 "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304");
    // Every payload byte is still in the socket.
    EXPECT_EQ(out.left_unread, body);

    // The largest length a 4-byte header can carry is printed unsigned as 4294967295 in the
    // message.
    const auto huge = exchange({header(0xFFFFFFFFu)}, End::Close, 1);
    expect_error(huge.frames[0], FrameError::Kind::InvalidData,
                 "frame 4294967295 bytes exceeds MAX_FRAME_BYTES=4194304");
}

TEST(ReadFrame, EndOfStream) {
    struct Case {
        std::vector<std::string> pieces;
        int reads;
    };
    // End of file before any byte, or partway through the 4-byte header, counts as a clean end.
    const std::vector<Case> clean = {
        {{}, 1},                                      // nothing at all
        {{std::string("\x05\x00", 2)}, 1},            // inside the header
        {{std::string("\x05", 1), std::string("\x00\x00", 2)}, 1},
        {{header(2) + "ok"}, 2},                      // after a whole frame
    };
    for (const auto& c : clean) {
        const auto out = exchange(c.pieces, End::Close, c.reads);
        ASSERT_EQ(out.frames.size(), static_cast<std::size_t>(c.reads));
        expect_end(out.frames.back());
    }

    // Inside a payload the end is an error, not a clean end.
    for (const auto& pieces : std::vector<std::vector<std::string>>{
             {header(10)}, {header(10) + "abc"}, {header(10), "abcdefghi"}}) {
        const auto out = exchange(pieces, End::Close, 1);
        ASSERT_EQ(out.frames.size(), 1u);
        expect_error(out.frames[0], FrameError::Kind::UnexpectedEof, "early eof");
    }
}

TEST(ReadFrame, ConnectionResetIsAnIoError) {
    // A reset counts as an I/O error whether it comes before any byte or partway through a
    // payload.
    for (const auto& pieces : std::vector<std::vector<std::string>>{{}, {header(10) + "abc"}}) {
        const auto out = exchange(pieces, End::Reset, 1);
        ASSERT_EQ(out.frames.size(), 1u);
        expect_error(out.frames[0], FrameError::Kind::Io, "Connection reset by peer (os error 104)");
    }
}

}  // namespace
