#pragma once
// Line splitting shared by the configuration and tool-output readers: a line ends at a line feed,
// a carriage return directly before it is dropped, and text after the last line feed is a last line.

#include <string_view>
#include <vector>

namespace tessaline::tunneld::wg {

inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace tessaline::tunneld::wg
