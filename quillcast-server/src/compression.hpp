#pragma once
// Dictionary compression of outgoing event texts. Every result is one
// self-contained zstd frame: level 3, the whole built-in dictionary, its
// dictionary ID written, no checksum, no decompressed size (the text is
// compressed as a stream of unknown length). No state carries over from one
// text to the next, so each frame decodes on its own.

#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace qc {

inline constexpr int kCompressionLevel = 3;

// Fast path, used for every compressed message. The dictionary is digested
// once per process and each thread reuses one context, yet the bytes are
// exactly those of compress_reference. The error text is the zstd error name.
std::variant<std::string, Error> compress(std::string_view text);

// The per-message procedure in its plain form: a fresh context per call,
// the dictionary loaded whole, the text streamed through a 32,768-byte output
// area, then the frame ended. Kept as the yardstick for compress() in tests
// and benchmarks.
std::variant<std::string, Error> compress_reference(std::string_view text);

}  // namespace qc
