#pragma once
// Decoding of compressed subscriber messages: each binary message is exactly
// one Zstandard frame made with the built-in dictionary. The frames declare
// no content size, so they are decoded as a stream into a growing buffer.

#include <zstd.h>

#include <span>
#include <string>
#include <string_view>

namespace qc::tail {

class Decompressor {
public:
    // Prepares the dictionary once; every message reuses it and the context.
    explicit Decompressor(std::span<const unsigned char> dictionary);
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // Replaces `out` with the text of the one frame in `message`. On failure
    // returns false and sets `error` (the library's error name, or what is
    // wrong with the message's shape).
    bool decode(std::string_view message, std::string& out, std::string& error);

private:
    ZSTD_DCtx* dctx_ = nullptr;
    ZSTD_DDict* ddict_ = nullptr;
};

}  // namespace qc::tail
