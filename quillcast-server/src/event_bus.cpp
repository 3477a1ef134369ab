#include "event_bus.hpp"

#include <bit>

namespace qc::bus {

std::optional<std::size_t> bus_capacity(std::uint64_t per_subscriber_buffer) {
    // Checked before rounding so that huge values cannot overflow.
    if (per_subscriber_buffer > kMaxCapacity) return std::nullopt;
    const auto wanted = std::max<std::uint64_t>(per_subscriber_buffer, 1024);
    const auto cap = std::bit_ceil(wanted);
    if (cap > kMaxCapacity) return std::nullopt;
    return static_cast<std::size_t>(cap);
}

}  // namespace qc::bus
