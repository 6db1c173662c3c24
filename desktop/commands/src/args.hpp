#pragma once
// Reads a command's arguments from the page's JSON object the way the page relies on: exact
// camelCase keys, strict JSON types, optional = missing or null, unknown keys ignored. Every
// failure is the plain text that rejects the call before the body runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaline::desktop::commands {

class Args {
 public:
  Args(std::string_view command, std::string_view args_json);

  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  std::expected<std::int64_t, std::string> integer(std::string_view key) const;
  std::expected<std::vector<std::int64_t>, std::string> integer_list(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;

 private:
  // The value under `key`, or the rejection text when it is missing (or the object unreadable).
  std::expected<const nlohmann::json*, std::string> find(std::string_view key, bool required) const;
  std::string invalid(std::string_view key, std::string_view why) const;

  std::string command_;
  nlohmann::json object_;
  bool readable_ = false;
};

}  // namespace tessaline::desktop::commands
