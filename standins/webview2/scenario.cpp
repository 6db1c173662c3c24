/*
 * Turns the scenario file's text into a Scenario. Each key=value line either sets a runtime field,
 * with later lines overwriting earlier ones, or appends a Step, kept in file order. The first line
 * it cannot use ends parsing with a message naming that line. substitute fills @PAGE@ and @TOKEN@
 * in a text, and token_in_script finds the token in a host script.
 */
#include "scenario.hpp"

#include <charconv>

namespace tessaline::standins::webview2 {
namespace {

// CR is trimmed along with blanks, so a file with CR LF line ends parses like one with LF.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// An HRESULT written 0x… (or decimal).
std::optional<std::uint32_t> hresult(std::string_view text) {
  int base = 10;
  // Parsed as unsigned so a code such as 0x80070005 fits; "0x" alone, a sign, trailing text or a
  // value above 32 bits gives nothing.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "<source> <text>": the source is up to the first blank.
std::optional<Step> message_step(Step::Kind kind, std::string_view value) {
  const auto blank = value.find(' ');
  // blank == 0 rejects an empty source; "a b c" gives source "a" and text "b c".
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  return Step{kind, std::string(value.substr(0, blank)), std::string(value.substr(blank + 1))};
}

}  // namespace

std::expected<Scenario, std::string> parse_scenario(std::string_view text) {
  Scenario scenario;
  // Counts every line, blank and comment ones too, so messages match the file.
  int line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    // A last line without a newline is still parsed.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    const auto where = "line " + std::to_string(line_number) + ": ";
    // A line with no '=' has the whole line as key and an empty value.
    const auto equals = line.find('=');
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
    auto code = [&](std::optional<std::uint32_t>& into) -> bool {
      into = hresult(value);
      return into.has_value();
    };
    bool ok = true;
    if (key == "runtime") {
      ok = value == "installed" || value == "none";
      scenario.runtime_installed = value == "installed";
    } else if (key == "version") {
      scenario.version = std::string(value);
      ok = !value.empty();
    } else if (key == "environment_error") {
      ok = code(scenario.environment_error);
    } else if (key == "environment_call_error") {
      ok = code(scenario.environment_call_error);
    } else if (key == "controller_error") {
      ok = code(scenario.controller_error);
    } else if (key == "navigation_error") {
      int status = 0;
      // Decimal, sign allowed; anything after the number makes the line bad.
      const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), status);
      ok = error == std::errc() && at == value.data() + value.size();
      scenario.navigation_error = status;
    } else if (key == "silent") {
      ok = value == "environment" || value == "controller" || value == "navigation";
      scenario.silent = std::string(value);
    } else if (key == "bodies") {
      scenario.bodies_folder = std::string(value);
      ok = !value.empty();
    } else if (key == "post" || key == "post_json") {
      auto step = message_step(key == "post" ? Step::Kind::Post : Step::Kind::PostJson, value);
      ok = step.has_value();
      if (step) scenario.steps.push_back(std::move(*step));
    } else if (key == "wait" || key == "navigate" || key == "new_window") {
      const auto kind = key == "wait" ? Step::Kind::Wait : key == "navigate" ? Step::Kind::Navigate : Step::Kind::NewWindow;
      scenario.steps.push_back(Step{kind, {}, std::string(value)});
      ok = !value.empty();
    } else if (line == "window") {
      scenario.steps.push_back(Step{Step::Kind::Window, {}, {}});
    } else {
      return std::unexpected(where + "unknown key \"" + std::string(key) + "\"");
    }
    if (!ok) return std::unexpected(where + "bad value for \"" + std::string(key) + "\"");
  }
  return scenario;
}

std::string substitute(std::string text, std::string_view page, std::string_view token) {
  // Searching resumes past the inserted text, so an address containing @PAGE@ is not expanded
  // again; "@PAGE@x@PAGE@" with page "p" becomes "pxp".
  for (const auto& [from, to] : {std::pair{std::string_view("@PAGE@"), page}, std::pair{std::string_view("@TOKEN@"), token}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  }
  return text;
}

std::optional<std::string> token_in_script(std::string_view script) {
  // Only the first exact `token = "` counts, and the token ends at the next quote: `let token =
  // "ab12";` gives ab12.
  constexpr std::string_view kLead = "token = \"";
  const auto at = script.find(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + kLead.size();
  const auto end = script.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(script.substr(start, end - start));
}

}  // namespace tessaline::standins::webview2
