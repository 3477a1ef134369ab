#pragma once
// Level filters for the logger: a list of directives, each a level for every
// target or a level for one module path and everything below it.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc::log {

// Levels as numbers: 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace.
struct Directive {
    std::string target;  // empty: every target
    int level = 0;
};

class Filter {
public:
    // An empty list lets ERROR through and nothing else, so a filter whose
    // every piece was rejected still shows the records that matter most.
    Filter() = default;
    explicit Filter(const std::vector<Directive>& directives);

    // The most verbose level that passes for this target: the level of the
    // most specific (longest) matching directive; 0 when none matches.
    int max_level(std::string_view target) const;

    // The most verbose level any target can reach.
    int global_max() const;

    bool empty() const { return directives_.empty(); }
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;  // one per target, most specific first
};

// One directive: `level` or `target=level`. Level names are case-insensitive;
// numbers 0-5 are accepted too. On failure, the reason.
std::variant<Directive, std::string> parse_directive(std::string_view piece);

// The whole text as a comma-separated list; nullopt unless every piece
// parses and there is at least one directive.
std::optional<Filter> parse_filter_strict(std::string_view text);

// Lenient: bad pieces are skipped, each adding an "ignoring `{piece}`:
// {reason}" line (without newline) to `ignored`.
Filter parse_filter_lenient(std::string_view text, std::vector<std::string>& ignored);

// The filter in force: `filter_override` (the value of QUILLCAST_LOG, nullptr
// when unset) when it is valid UTF-8 and parses as a whole, else `level`
// parsed leniently.
Filter choose_filter(const char* filter_override, std::string_view level, std::vector<std::string>& ignored);

}  // namespace qc::log
