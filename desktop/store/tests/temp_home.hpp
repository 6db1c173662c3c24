/*
 * Gives one test a private home. The constructor makes a fresh folder under the system temporary
 * directory, records the current value or absence of HOME and the three XDG variables, then points
 * them into that folder. The destructor restores each recorded variable and deletes the folder.
 * The path helpers build the locations beneath it where the test expects the store, key and
 * autostart files to appear. Copying is deleted so that the restore and removal happen once.
 */
#pragma once
// A private home for one test: HOME and the XDG folders point into a fresh temporary folder and
// are put back afterwards.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tessaline::testing {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaline-home-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is built in a
    // mutable string.
    root_ = ::mkdtemp(pattern.data());
    for (const char* name : kVariables) {
      const char* old = ::getenv(name);
      // std::nullopt records that the variable was unset, so the destructor unsets it instead of
      // setting it to an empty value.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    set("HOME", root_);
    set("XDG_DATA_HOME", root_ / "data");
    set("XDG_STATE_HOME", root_ / "state");
    set("XDG_CONFIG_HOME", root_ / "config");
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path app_folder() const { return root_ / "data" / "Tessaline"; }
  std::filesystem::path kv_folder() const { return app_folder() / "kv"; }
  std::filesystem::path key_file() const { return root_ / "state" / "tessaline-protect" / "user.key"; }
  std::filesystem::path autostart_file() const { return root_ / "config" / "autostart" / "Tessaline.desktop"; }

  static void set(const char* name, const std::filesystem::path& value) { ::setenv(name, value.c_str(), 1); }
  static void unset(const char* name) { ::unsetenv(name); }

 private:
  static constexpr const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"};
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tessaline::testing
