#pragma once
// The level filter: comma-separated directives, each a level ("debug") or a target with a level
// ("tessaline_tunneld::pipe=debug"). The most specific target prefix decides.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::tunneld::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

class Filter {
 public:
  // Parses every directive; nothing when any one of them does not parse.
  static std::optional<Filter> parse(std::string_view spec);
  // From the variable's value: unset, not valid text, or not parsing give "info".
  static Filter from_variable(const char* value);
  static Filter info();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // the most verbose level let through; -1: none
  };
  std::vector<Directive> directives_;
};

}  // namespace tessaline::tunneld::logging
