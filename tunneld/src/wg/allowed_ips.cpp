#include "wg/allowed_ips.hpp"

#include "wg/lines.hpp"
#include "wg/text.hpp"

namespace tessaline::tunneld::wg {
namespace {

// Leading Unicode space is skipped, then only the first ten characters are compared, with ASCII
// capitals folded to lower case.
bool is_allowed_ips_line(std::string_view line) {
  const std::string_view rest = text::trim_start(line);
  constexpr std::string_view kKey = "allowedips";
  if (rest.size() < kKey.size()) return false;
  for (std::size_t i = 0; i < kKey.size(); ++i) {
    char c = rest[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kKey[i]) return false;
  }
  return true;
}

std::string rewrite_value(std::string_view value) {
  std::string out;
  bool first = true;
  const auto append = [&](std::string_view entry) {
    if (!first) out += ", ";
    out += entry;
    first = false;
  };
  while (true) {
    const auto comma = value.find(',');
    const std::string_view piece = text::trim(value.substr(0, comma));
    if (piece == "0.0.0.0/0") {
      append("0.0.0.0/1");
      append("128.0.0.0/1");
    } else {
      append(piece);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::string rewrite_allowed_ips(std::string_view conf) {
  std::string out;
  out.reserve(conf.size() + 32);
  for (const std::string_view line : split_lines(conf)) {
    const auto eq = line.find('=');
    if (is_allowed_ips_line(line) && eq != std::string_view::npos) {
      out += line.substr(0, eq);
      out += "= ";
      out += rewrite_value(line.substr(eq + 1));
    } else {
      out += line;
    }
    // A last line without a line feed gets one as well.
    out += '\n';
  }
  return out;
}

}  // namespace tessaline::tunneld::wg
