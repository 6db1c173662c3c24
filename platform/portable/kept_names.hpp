#pragma once
// The rules both data-tree walks share: which kind a name of the tree is kept for, the name an
// entry in the way is moved to, and the words of an entry that could not be moved or taken.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessaline/platform/protected_files.hpp"

namespace tessaline::platform {

// The kind kept at the path below the tree ("tunnels", "tunnels/home.conf"), if any. The walk on
// Windows gives the path in lower case, as names there are the same in any case.
std::optional<EntryKind> kept_kind(std::span<const KeptName> kept, std::string_view relative);

// ".moved-" and random letters: a name beside the entry that nobody can have made first.
std::string moved_aside_ending();

// "<path> is <found> where a folder should be, and cannot be moved aside: <reason>".
std::string not_moved_aside_text(std::string_view path, std::string_view found, EntryKind wanted,
                                 std::string_view reason);

// "<path> <what>: <reason>", for an entry the take left as it was ("... cannot be opened: ...").
std::string left_text(std::string_view path, std::string_view what, std::string_view reason);

// True when the path below the tree is the entry's or lies below it.
bool lies_at_or_below(std::string_view relative, std::string_view entry);

}  // namespace tessaline::platform
