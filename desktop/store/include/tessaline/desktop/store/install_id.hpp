#pragma once
// The installation id: a random version 4 UUID in the file install_id of the per-user folder.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tessaline/desktop/command_error.hpp"

namespace tessaline::desktop::store {

// Reads install_id afresh; returns its trimmed text when that is not blank (whatever its form),
// else writes a new one atomically and returns it. Folder and write failures are Storage errors.
std::expected<std::string, CommandError> load_or_create_install_id();

// The trimmed text when `content` is valid UTF-8 and not blank.
std::optional<std::string> parse_install_id(std::string_view content);

// A fresh random version 4 UUID, 36 lower-case characters.
std::string new_install_id();

}  // namespace tessaline::desktop::store
