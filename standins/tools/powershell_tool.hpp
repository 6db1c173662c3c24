#pragma once
// The PowerShell stand-in: it runs only the three NRPT scripts the tunnel service sends
// (remove the rules of one comment; remove them and add one; remove every rule whose comment
// matches a pattern) and refuses any other script.

#include <optional>
#include <string>
#include <vector>

#include "machine.hpp"
#include "tool_scenario.hpp"

namespace tessaline::standins {

struct NrptScript {
  enum class Kind { RemoveByComment, ReplaceRule, RemoveByPattern } kind;
  std::string comment;  // the -eq comment, or the -like pattern
  std::string servers;  // ReplaceRule: the -NameServers text
  std::string new_comment;
};

// Recognises the script exactly; none for anything else.
std::optional<NrptScript> parse_nrpt_script(std::string_view script);

ToolAnswer run_powershell(const std::vector<std::string>& args, const ToolScenario& scenario, Machine& machine);

}  // namespace tessaline::standins
