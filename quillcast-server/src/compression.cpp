#include "compression.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

#include "dictionary.hpp"

namespace qc {
namespace {

constexpr std::size_t kOutArea = 32768;

Error zstd_error(std::size_t code) { return Error(ZSTD_getErrorName(code)); }

Error allocation_error() {
    return zstd_error(static_cast<std::size_t>(-static_cast<int>(ZSTD_error_memory_allocation)));
}

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
struct CDictFree {
    void operator()(ZSTD_CDict* d) const noexcept { ZSTD_freeCDict(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using CDictPtr = std::unique_ptr<ZSTD_CDict, CDictFree>;

// The dictionary digested at level 3, once per process. Loading a dictionary
// into a fresh context builds exactly such a digest internally (from the same
// level and parameters), which is why referencing this one yields the same
// frames as the per-message load.
const ZSTD_CDict* prepared_dictionary() {
    static const CDictPtr cdict = [] {
        auto dict = dictionary();
        return CDictPtr(ZSTD_createCDict(dict.data(), dict.size(), kCompressionLevel));
    }();
    return cdict.get();
}

// Streams `text` through the context and ends the frame. `out` receives the
// frame; the context must already hold level and dictionary.
std::variant<std::string, Error> stream_frame(ZSTD_CCtx* cctx, std::string_view text,
                                              std::string out, std::size_t area) {
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    if (area == 0) {
        // Fast variant: let the context write straight into the result,
        // growing it whenever it runs short of room.
        std::size_t used = 0;
        out.resize(ZSTD_compressBound(text.size()) + 64);
        ZSTD_EndDirective mode = ZSTD_e_continue;
        for (;;) {
            ZSTD_outBuffer o{out.data() + used, out.size() - used, 0};
            std::size_t r = ZSTD_compressStream2(cctx, &o, &in, mode);
            if (ZSTD_isError(r)) return zstd_error(r);
            used += o.pos;
            if (mode == ZSTD_e_continue) {
                if (in.pos == in.size) mode = ZSTD_e_end;
                continue;
            }
            if (r == 0) break;
            if (out.size() - used < r + 64) out.resize(out.size() + r + 64);
        }
        out.resize(used);
        return out;
    }
    std::unique_ptr<char[]> work(new char[area]);
    while (in.pos < in.size) {
        ZSTD_outBuffer o{work.get(), area, 0};
        std::size_t r = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
        if (ZSTD_isError(r)) return zstd_error(r);
        out.append(work.get(), o.pos);
    }
    for (;;) {
        ZSTD_outBuffer o{work.get(), area, 0};
        std::size_t r = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
        if (ZSTD_isError(r)) return zstd_error(r);
        out.append(work.get(), o.pos);
        if (r == 0) break;
    }
    return out;
}

}  // namespace

std::variant<std::string, Error> compress_reference(std::string_view text) {
    auto dict = dictionary();
    std::string out;
    if (text.size() / 2 > 0) out.reserve(text.size() / 2);
    CCtxPtr cctx(ZSTD_createCCtx());
    if (!cctx) return allocation_error();
    std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kCompressionLevel);
    if (ZSTD_isError(r)) return zstd_error(r);
    r = ZSTD_CCtx_loadDictionary(cctx.get(), dict.data(), dict.size());
    if (ZSTD_isError(r)) return zstd_error(r);
    return stream_frame(cctx.get(), text, std::move(out), kOutArea);
}

std::variant<std::string, Error> compress(std::string_view text) {
    const ZSTD_CDict* cdict = prepared_dictionary();
    if (!cdict) return allocation_error();
    // One context per thread, reused from frame to frame: allocating and
    // zeroing a context's tables is most of the cost of a small frame.
    thread_local CCtxPtr cctx(ZSTD_createCCtx());
    thread_local bool ready = false;
    if (!cctx) return allocation_error();
    if (!ready) {
        std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kCompressionLevel);
        if (ZSTD_isError(r)) return zstd_error(r);
        r = ZSTD_CCtx_refCDict(cctx.get(), cdict);
        if (ZSTD_isError(r)) return zstd_error(r);
        ready = true;
    }
    auto result = stream_frame(cctx.get(), text, std::string(), 0);
    if (std::holds_alternative<Error>(result)) {
        // Drop the half-made frame; level and dictionary stay referenced.
        ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_only);
    }
    return result;
}

}  // namespace qc
