#include "dictionary.hpp"

extern "C" {
extern const unsigned char quillcast_dict_start[];
extern const unsigned char quillcast_dict_end[];
}

namespace qc {

std::span<const unsigned char> dictionary() {
    // A function-local static gives the thread-safe one-time set-up.
    static const std::span<const unsigned char> holder(
        quillcast_dict_start, static_cast<std::size_t>(quillcast_dict_end - quillcast_dict_start));
    return holder;
}

bool dict_available() { return !dictionary().empty(); }

}  // namespace qc
