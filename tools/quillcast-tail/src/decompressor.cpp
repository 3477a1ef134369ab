#include "decompressor.hpp"

namespace qc::tail {

Decompressor::Decompressor(std::span<const unsigned char> dictionary)
    : dctx_(ZSTD_createDCtx()), ddict_(ZSTD_createDDict(dictionary.data(), dictionary.size())) {
    if (dctx_ && ddict_) ZSTD_DCtx_refDDict(dctx_, ddict_);
}

Decompressor::~Decompressor() {
    ZSTD_freeDCtx(dctx_);
    ZSTD_freeDDict(ddict_);
}

bool Decompressor::decode(std::string_view message, std::string& out, std::string& error) {
    out.clear();
    if (!dctx_ || !ddict_) {
        error = "cannot set up the decoder with the dictionary";
        return false;
    }
    // A fresh frame each time; the prepared dictionary stays referenced.
    ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
    ZSTD_inBuffer in{message.data(), message.size(), 0};
    std::size_t produced = 0;
    out.resize(message.size() * 4 + 256);
    for (;;) {
        if (produced == out.size()) out.resize(out.size() * 2);
        ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
        std::size_t ret = ZSTD_decompressStream(dctx_, &o, &in);
        produced += o.pos;
        if (ZSTD_isError(ret)) {
            error = ZSTD_getErrorName(ret);
            return false;
        }
        if (ret == 0) {
            // The frame is complete: a message holds exactly one frame.
            if (in.pos != in.size) {
                error = "data after the end of the frame";
                return false;
            }
            break;
        }
        if (in.pos == in.size && o.pos < o.size) {
            // All input taken, room left for output, and still not done.
            error = "truncated frame";
            return false;
        }
    }
    out.resize(produced);
    return true;
}

}  // namespace qc::tail
