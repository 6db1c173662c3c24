#include "tool_scenario.hpp"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "standin_state.hpp"

namespace tessaline::standins {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool parse_int(std::string_view value, int& out) {
  int parsed = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc{} || end != value.data() + value.size()) return false;
  out = parsed;
  return true;
}

void parse_adapter(std::string_view value, ToolScenario& s) {
  if (value == "service") s.adapter = AdapterMode::WhileServiceRuns;
  if (value == "present") s.adapter = AdapterMode::Present;
  if (value == "absent") s.adapter = AdapterMode::Absent;
  // "after:" is six characters, so "after:3" stores 3 in adapter_after; the mode switches only
  // when the number parses, so "after:x" leaves the earlier mode as it was.
  if (value.starts_with("after:") && parse_int(value.substr(6), s.adapter_after)) s.adapter = AdapterMode::AfterChecks;
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (const auto item = trim(value.substr(0, comma)); !item.empty()) items.emplace_back(item);
    // With no comma left, the whole rest is dropped and the loop ends; empty items are skipped, so
    // "a,,b" gives two items.
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
  }
  return items;
}

}  // namespace

ToolScenario parse_tool_scenario(std::string_view text) {
  ToolScenario s;
  // Each key points at the field it sets, so parse_int writes straight into s; it stores only on a
  // full parse, so "12ms" leaves the field unchanged.
  const std::map<std::string_view, int*> numbers{
      {"route_add_exit", &s.route_add_exit},         {"route_delete_exit", &s.route_delete_exit},
      {"netsh_set_exit", &s.netsh_set_exit},         {"netsh_add_exit", &s.netsh_add_exit},
      {"firewall_add_exit", &s.firewall_add_exit},   {"firewall_delete_exit", &s.firewall_delete_exit},
      {"nrpt_add_exit", &s.nrpt_add_exit},           {"route_delay_ms", &s.route_delay_ms},
      {"machine_dns_exit", &s.machine_dns_exit},
      {"netsh_delay_ms", &s.netsh_delay_ms},         {"powershell_delay_ms", &s.powershell_delay_ms},
  };
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // Lines without '=' are skipped; when a key appears twice, the later line wins.
    if (eq == std::string::npos) continue;
    const std::string_view key = trim(std::string_view(line).substr(0, eq));
    const std::string_view value = trim(std::string_view(line).substr(eq + 1));
    if (key == "adapter") {
      parse_adapter(value, s);
    } else if (key == "route_on_link") {
      // An empty value keeps the previous text, so "route_on_link=" cannot blank the wording.
      if (!value.empty()) s.route_on_link = value;
    } else if (key == "machine_dns") {
      // An empty value gives an empty list, which means the machine has no DNS servers, not the
      // default one.
      s.machine_dns = split_list(value);
    } else if (const auto found = numbers.find(key); found != numbers.end()) {
      parse_int(value, *found->second);
    }
  }
  return s;
}

ToolScenario load_tool_scenario() {
  std::ifstream in(standin_dir() / "scenario", std::ios::binary);
  // A missing or unreadable file gives every default.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_tool_scenario(text.str());
}

}  // namespace tessaline::standins
