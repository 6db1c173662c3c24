/*
 * Matches paths below a data tree against kept names, makes a random ending for entries moved
 * aside, and words the messages for entries left in place.
 */
#include "kept_names.hpp"

#include <array>
#include <cstdint>

#include "tessaline/common/hex.hpp"
#include "tessaline/platform/secure_random.hpp"

namespace tessaline::platform {
namespace {

bool matches(std::string_view pattern, std::string_view relative) {
  const auto slash = pattern.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : pattern.substr(0, slash + 1);
  const std::string_view last = pattern.substr(folder.size());
  if (!last.starts_with('*')) return pattern == relative;
  const std::string_view ending = last.substr(1);
  if (!relative.starts_with(folder)) return false;
  const std::string_view name = relative.substr(folder.size());
  return name.size() > ending.size() && name.ends_with(ending) && name.find('/') == std::string_view::npos;
}

}  // namespace

std::optional<EntryKind> kept_kind(std::span<const KeptName> kept, std::string_view relative) {
  for (const auto& name : kept) {
    if (matches(name.path, relative)) return name.kind;
  }
  return std::nullopt;
}

std::string moved_aside_ending() {
  std::array<std::uint8_t, 8> bits{};
  // Random bytes make the name unforeseeable, so an existing entry is unlikely to have it.
  fill_random(bits);
  return ".moved-" + to_hex(bits);
}

std::string not_moved_aside_text(std::string_view path, std::string_view found, EntryKind wanted,
                                 std::string_view reason) {
  return std::string(path) + " is " + std::string(found) + " where " +
         (wanted == EntryKind::Folder ? "a folder" : "a file") + " should be, and cannot be moved aside: " +
         std::string(reason);
}

std::string left_text(std::string_view path, std::string_view what, std::string_view reason) {
  return std::string(path) + " " + std::string(what) + ": " + std::string(reason);
}

bool lies_at_or_below(std::string_view relative, std::string_view entry) {
  if (entry.empty()) return true;
  // The check at the boundary keeps "tunnelsx" from counting as below "tunnels"; an empty entry
  // stands for the whole tree.
  return relative.starts_with(entry) && (relative.size() == entry.size() || relative[entry.size()] == '/');
}

}  // namespace tessaline::platform
