#pragma once
// The built-in compression dictionary: 112,640 bytes, dictionary ID
// 1612007021, compiled into the program (dictionary_data.S). Clients decode
// compressed messages with the very same bytes.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qc {

inline constexpr std::size_t kDictionarySize = 112640;
inline constexpr std::uint32_t kDictionaryId = 1612007021;

// The dictionary bytes. The holder is set up once, on first use from any
// thread, and never changes afterwards.
std::span<const unsigned char> dictionary();

// Sets up the holder and reports that the dictionary is present (it always
// is: it is part of the program).
bool dict_available();

}  // namespace qc
