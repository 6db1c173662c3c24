#pragma once
// The permission tables of the window "main": which framework and plug-in commands ("plugin:"
// names) the page may call. The program's own commands are not subject to them.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaline::desktop::host {

// "plugin:window|minimize" and so on, sorted.
std::span<const std::string_view> allowed_commands();
// Every command the framework and its plug-ins define, allowed or not, sorted.
std::span<const std::string_view> known_commands();
// The opener's global scope: the address patterns ("*" = any rest) its open_url accepts.
std::span<const std::string_view> opener_url_scope();

// Empty when the call may go ahead; otherwise the refusal text for the page.
std::optional<std::string> check_permission(std::string_view command, std::string_view window_label);

bool matches_opener_scope(std::string_view url);

}  // namespace tessaline::desktop::host
