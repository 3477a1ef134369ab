/*
 * Builds the WebSocket frames of one event: the constructor encodes the event as JSON and wraps it
 * in a text frame, and binary_frame compresses that JSON once under a once_flag, caching either
 * the frame or the error text for every later caller.
 */
#include "shared_event.hpp"

#include <variant>

#include "compression.hpp"
#include "event_encode.hpp"
#include "ws_frame.hpp"

namespace qc {

SharedEvent::SharedEvent(Event ev) : event_(std::move(ev)) {
    std::string json;  // the encoder sizes it from the event
    encode_event(event_, json);
    auto& f = text_frame_;
    f.bytes.reserve(ws_header_size(json.size()) + json.size());
    f.header_len = append_ws_header(f.bytes, WsOpcode::Text, json.size());
    f.bytes.append(json);
}

const WsFrame* SharedEvent::binary_frame(std::string* error) const {
    std::call_once(binary_once_, [this] {
        auto result = compress(json());
        if (auto* e = std::get_if<Error>(&result)) {
            binary_error_ = e->message;
            return;
        }
        const auto& z = std::get<std::string>(result);
        WsFrame f;
        f.bytes.reserve(ws_header_size(z.size()) + z.size());
        f.header_len = append_ws_header(f.bytes, WsOpcode::Binary, z.size());
        f.bytes.append(z);
        binary_frame_ = std::move(f);
    });
    // A failed compression leaves binary_frame_ empty, so every later call returns nullptr with
    // the same cached error.
    if (binary_frame_) return &*binary_frame_;
    if (error) *error = binary_error_;
    return nullptr;
}

}  // namespace qc
