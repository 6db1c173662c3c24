/*
 * Quotes arguments into one Windows command line and splits such a line back into arguments.
 * quote_argument leaves a plain argument unchanged. Otherwise it wraps the argument in quotes,
 * doubles backslashes that come before a quote or the closing quote, and escapes each quote.
 * split_command_line reads the program name with simpler rules, then decodes each later argument
 * by the backslash and quote rules.
 */
#include "tessaline/common/windows_command_line.hpp"

namespace tessaline {
namespace {

bool needs_quotes(std::string_view argument) {
  // An empty argument is quoted so it survives joining as "" instead of vanishing.
  return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string quote_argument(std::string_view argument) {
  if (!needs_quotes(argument)) return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and one more escapes the quote: a\"b becomes
      // "a\\\"b".
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so they don't escape the closing quote: `a b\` becomes "a
  // b\\".
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string join_command_line(std::span<const std::string> arguments) {
  std::string out;
  for (const auto& argument : arguments) {
    if (!out.empty()) out += ' ';
    out += quote_argument(argument);
  }
  return out;
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program name: quotes only group, backslashes are plain characters.
  std::string program;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (is_blank(c) && !quoted) {
      break;
    } else {
      program += c;
    }
  }
  // The program name is pushed even for an empty line, so the result always has at least one
  // element.
  args.push_back(std::move(program));

  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    quoted = false;
    while (i < line.size() && (quoted || !is_blank(line[i]))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // 2n backslashes before a quote give n backslashes, and the quote toggles quoting. 2n+1
        // give n backslashes and a literal quote.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // Two quotes inside quotes give one quote (the parser of 2008 and later).
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(backslashes, '\\');
      // Backslashes that are not followed by a quote are kept as they are; the loop then examines
      // the next character afresh.
      if (backslashes > 0) continue;
      if (i < line.size() && (quoted || !is_blank(line[i]))) arg += line[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace tessaline
