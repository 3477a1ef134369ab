#include "metrics.hpp"

#include <charconv>

namespace qc::metrics {

Counter& CounterVec::with_label(std::string_view value) {
    {
        std::shared_lock lock(mutex_);
        if (auto it = series_.find(value); it != series_.end()) return *it->second;
    }
    std::unique_lock lock(mutex_);
    // Another thread may have created the series between the two locks.
    auto it = series_.find(value);
    if (it == series_.end()) it = series_.emplace(std::string(value), std::make_unique<Counter>()).first;
    return *it->second;
}

Gauge& Registry::add_gauge(std::string name, std::string help) {
    auto family = std::make_unique<Family>();
    family->name = std::move(name);
    family->help = std::move(help);
    family->gauge = std::make_unique<Gauge>();
    Gauge& g = *family->gauge;
    std::unique_lock lock(mutex_);
    families_.push_back(std::move(family));
    return g;
}

CounterVec& Registry::add_counter_vec(std::string name, std::string help, std::string label_name) {
    auto family = std::make_unique<Family>();
    family->name = std::move(name);
    family->help = std::move(help);
    family->vec = std::make_unique<CounterVec>(std::move(label_name));
    CounterVec& v = *family->vec;
    std::unique_lock lock(mutex_);
    families_.push_back(std::move(family));
    return v;
}

namespace {

// HELP text escapes backslash and newline; label values also escape the
// double quote (text format 0.0.4).
void append_escaped(std::string& out, std::string_view text, bool quote) {
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '"':
                if (quote) {
                    out += "\\\"";
                    break;
                }
                [[fallthrough]];
            default: out += c;
        }
    }
}

template <typename Int>
void append_int(std::string& out, Int v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;  // 24 bytes hold any 64-bit integer
    out.append(buf, end);
}

void append_header(std::string& out, const std::string& name, const std::string& help, std::string_view type) {
    out += "# HELP ";
    out += name;
    out += ' ';
    append_escaped(out, help, false);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace

std::string Registry::encode() const {
    std::string out;
    std::shared_lock lock(mutex_);
    for (const auto& f : families_) {
        if (f->gauge) {
            append_header(out, f->name, f->help, "gauge");
            out += f->name;
            out += ' ';
            append_int(out, f->gauge->get());
            out += '\n';
        } else if (f->vec && !f->vec->empty()) {
            // A series may appear between empty() and for_each(); that only
            // adds a line, the header is written either way.
            append_header(out, f->name, f->help, "counter");
            f->vec->for_each([&](std::string_view label, std::uint64_t value) {
                out += f->name;
                out += '{';
                out += f->vec->label_name();
                out += "=\"";
                append_escaped(out, label, true);
                out += "\"} ";
                append_int(out, value);
                out += '\n';
            });
        }
    }
    return out;
}

Registry& registry() {
    // Never destroyed: metric references are used by tasks that may still be
    // unwinding while static destructors run.
    static Registry* r = new Registry();
    return *r;
}

// Function-local statics give the once-only, thread-safe creation on first
// use; the order of first uses is the order of the exposition.
Gauge& subscribers_connected() {
    static Gauge& g =
        registry().add_gauge("quillcast_server_subscribers_connected", "Currently-connected WS subscribers");
    return g;
}

CounterVec& subscribers_total() {
    static CounterVec& v = registry().add_counter_vec("quillcast_server_subscribers_total",
                                                      "Lifetime count of subscriber connections", "outcome");
    return v;
}

CounterVec& events_sent_total() {
    static CounterVec& v =
        registry().add_counter_vec("quillcast_server_events_sent_total", "Events sent to subscribers", "compressed");
    return v;
}

CounterVec& subscriber_dropouts_total() {
    static CounterVec& v = registry().add_counter_vec("quillcast_server_subscriber_dropouts_total",
                                                      "Subscribers disconnected by reason", "reason");
    return v;
}

Gauge& translator_connected() {
    static Gauge& g = registry().add_gauge("quillcast_server_translator_connected",
                                           "1 if the translator UDS is attached, else 0");
    return g;
}

CounterVec& bytes_sent_total() {
    static CounterVec& v = registry().add_counter_vec(
        "quillcast_server_bytes_sent_total", "Bytes written to subscribers (post-compression)", "compressed");
    return v;
}

std::string encode_text() { return registry().encode(); }

}  // namespace qc::metrics
