#pragma once
// One published event as every subscriber connection sees it: the event, its
// JSON text and the complete WebSocket frames that carry it. The publisher
// builds the text frame once; the compressed frame is built once, by the
// first compressed subscriber that needs it. Connections write these bytes
// to their sockets as they are, so an event costs the same encoding and
// compression work however many subscribers receive it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "event.hpp"

namespace qc {

struct WsFrame {
    std::string bytes;  // header followed by the payload
    std::size_t header_len = 0;
    std::size_t payload_size() const { return bytes.size() - header_len; }
};

class SharedEvent {
public:
    // Encodes the JSON text and its text frame now.
    explicit SharedEvent(Event ev);

    const Event& event() const { return event_; }
    // The JSON text: the payload of the text frame.
    std::string_view json() const {
        return std::string_view(text_frame_.bytes).substr(text_frame_.header_len);
    }
    const WsFrame& text_frame() const { return text_frame_; }

    // The binary frame holding the compressed text, made on the first call
    // from any thread (later and concurrent callers get the same frame).
    // nullptr when compression failed; `error` then receives the reason.
    const WsFrame* binary_frame(std::string* error = nullptr) const;

private:
    Event event_;
    WsFrame text_frame_;
    mutable std::once_flag binary_once_;
    mutable std::optional<WsFrame> binary_frame_;
    mutable std::string binary_error_;
};

using SharedEventPtr = std::shared_ptr<const SharedEvent>;

}  // namespace qc
