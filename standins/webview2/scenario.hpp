#pragma once
// The stand-in runtime's scenario: how the runtime behaves and what the "page" does once loaded.
// key=value lines, '#' starts a comment line (../webview2/README.md lists the keys).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::standins::webview2 {

struct Step {
  enum class Kind { Post, PostJson, Wait, Navigate, NewWindow, Window };
  Kind kind;
  std::string source;  // Post, PostJson: the sender's address
  std::string text;    // the message, the awaited text, or the address
};

struct Scenario {
  bool runtime_installed = true;
  std::string version = "120.0.2210.91";
  std::optional<std::uint32_t> environment_error;       // handed to the completion handler
  std::optional<std::uint32_t> environment_call_error;  // returned by the entry point itself
  std::optional<std::uint32_t> controller_error;
  std::optional<int> navigation_error;  // a web error status: the start page does not load
  // A step whose answer never comes, as a runtime that hangs: "environment", "controller" or
  // "navigation" (the start page's completion).
  std::string silent;
  std::string bodies_folder;            // when set, each served body is written there
  std::vector<Step> steps;
};

std::expected<Scenario, std::string> parse_scenario(std::string_view text);

// @PAGE@ becomes the page's address, @TOKEN@ the bridge token.
std::string substitute(std::string text, std::string_view page, std::string_view token);

// The bridge token the host wrote into a document-creation script: the first `token = "…"`.
std::optional<std::string> token_in_script(std::string_view script);

}  // namespace tessaline::standins::webview2
