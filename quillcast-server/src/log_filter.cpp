/*
 * Turns level-filter text into directives and answers, for each target, the most verbose level
 * that passes. Text is split at commas into trimmed pieces, and parse_directive turns each piece
 * into a target and a level from 0 to 5. The strict parser gives up at the first bad piece, while
 * the lenient one records a reason and carries on. The Filter constructor keeps one directive per
 * target and puts the longest targets first, because max_level returns at the first directive that
 * covers the target. choose_filter tries the override strictly and falls back to the level text
 * parsed leniently.
 */
#include "log_filter.hpp"

#include <algorithm>
#include <map>

#include "text_escape.hpp"

namespace qc::log {
namespace {

constexpr std::string_view kBadLevel =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a "
    "number 0-5";

std::string_view trim(std::string_view s) {
    // The six ASCII whitespace characters are tested directly, so the result does not depend on
    // the locale.
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Only `a` is folded to lower case, so `b` must already be lower case, as every level name is;
// "WARN" matches "warn".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

std::optional<int> parse_level(std::string_view s) {
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 6; ++i) {
        if (iequals(s, names[i])) return i;
    }
    // Only a single digit is accepted: "05" and "6" are both refused.
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
    return std::nullopt;
}

// Splits at commas, trims each piece and drops the empty ones.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    // For " info, ,net=debug," this yields "info" and "net=debug"; the blank middle piece and the
    // empty tail after the last comma are dropped.
    for (;;) {
        const auto comma = text.find(',');
        const std::string_view piece = trim(text.substr(0, comma));
        if (!piece.empty()) out.push_back(piece);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

Filter::Filter(const std::vector<Directive>& directives) {
    // A later directive for the same target replaces an earlier one.
    std::map<std::string, int> by_target;
    // std::map keys the directives by target, so a repeated target keeps only the level assigned
    // last.
    for (const Directive& d : directives) by_target[d.target] = d.level;
    for (auto& [target, level] : by_target) directives_.push_back({target, level});
    // The stable sort keeps the map's alphabetical order among targets of equal length. The empty
    // target, being shortest, ends up last, so the global level applies only after every module
    // directive has failed to match.
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

int Filter::max_level(std::string_view target) const {
    if (directives_.empty()) return 1;
    for (const Directive& d : directives_) {
        if (d.target.empty()) return d.level;
        // A directive covers its module and the modules below it, not every
        // target that merely shares its first characters.
        if (target.size() >= d.target.size() && target.compare(0, d.target.size(), d.target) == 0 &&
            (target.size() == d.target.size() || target.substr(d.target.size(), 2) == "::")) {
            return d.level;
        }
    }
    // Without a global directive, a target that no module directive covers is silenced.
    return 0;
}

int Filter::global_max() const {
    if (directives_.empty()) return 1;
    int m = 0;
    // Module levels count too, so a record above this level passes for no target at all.
    for (const Directive& d : directives_) m = std::max(m, d.level);
    return m;
}

std::variant<Directive, std::string> parse_directive(std::string_view piece) {
    piece = trim(piece);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
        // A piece without '=' is a global level: "warn" gives an empty target with level 2.
        if (auto level = parse_level(piece)) return Directive{std::string(), *level};
        return std::string(kBadLevel);
    }
    // "a=b=c" is refused here, before the target and level are examined.
    if (piece.find('=', eq + 1) != std::string_view::npos) return std::string("invalid filter directive: more than one `=`");
    const std::string_view target = trim(piece.substr(0, eq));
    const std::string_view level_text = trim(piece.substr(eq + 1));
    if (target.empty()) return std::string("invalid filter directive: empty target");
    if (target.find_first_of("[]{}") != std::string_view::npos) {
        return std::string("invalid filter directive: span and field filters are not supported");
    }
    if (target.find_first_of(" \t\n\r\f\v") != std::string_view::npos) {
        return std::string("invalid filter directive: target contains whitespace");
    }
    auto level = parse_level(level_text);
    if (!level) return std::string(kBadLevel);
    return Directive{std::string(target), *level};
}

std::optional<Filter> parse_filter_strict(std::string_view text) {
    std::vector<Directive> directives;
    for (std::string_view piece : pieces(text)) {
        auto d = parse_directive(piece);
        if (auto* ok = std::get_if<Directive>(&d)) {
            directives.push_back(std::move(*ok));
        } else {
            return std::nullopt;
        }
    }
    // Empty text, or text made only of commas and blanks, gives nullopt, as any bad piece does.
    if (directives.empty()) return std::nullopt;
    return Filter(directives);
}

Filter parse_filter_lenient(std::string_view text, std::vector<std::string>& ignored) {
    std::vector<Directive> directives;
    for (std::string_view piece : pieces(text)) {
        auto d = parse_directive(piece);
        if (auto* ok = std::get_if<Directive>(&d)) {
            directives.push_back(std::move(*ok));
        } else {
            std::string line = "ignoring `";
            // The rejected piece is escaped, so control characters in it cannot break the report
            // line.
            append_display_escaped(line, piece);
            line += "`: ";
            line += std::get<std::string>(d);
            ignored.push_back(std::move(line));
        }
    }
    // Every piece may be rejected, leaving an empty Filter that lets only errors through.
    return Filter(directives);
}

Filter choose_filter(const char* filter_override, std::string_view level, std::vector<std::string>& ignored) {
    // When the override is not UTF-8 or fails to parse, nothing is added to `ignored`; only bad
    // pieces of `level` are reported.
    if (filter_override != nullptr && valid_utf8(filter_override)) {
        if (auto f = parse_filter_strict(filter_override)) return std::move(*f);
    }
    return parse_filter_lenient(level, ignored);
}

}  // namespace qc::log
