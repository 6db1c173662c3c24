#pragma once
// The one error value of every command body; the page receives it as a JSON object.

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace tessaline::desktop {

struct CommandError {
  struct Network { std::string message; bool operator==(const Network&) const = default; };
  struct PanelUnreachable { bool operator==(const PanelUnreachable&) const = default; };
  struct InvalidCredentials { bool operator==(const InvalidCredentials&) const = default; };
  struct AccountLocked {
    std::uint64_t retry_after_seconds = 0;
    bool operator==(const AccountLocked&) const = default;
  };
  struct Unauthorized { bool operator==(const Unauthorized&) const = default; };
  struct DeviceNotAuthorized { bool operator==(const DeviceNotAuthorized&) const = default; };
  struct Panel {
    std::uint16_t status = 0;
    std::string detail;
    bool operator==(const Panel&) const = default;
  };
  struct Storage { std::string message; bool operator==(const Storage&) const = default; };
  struct Internal { std::string message; bool operator==(const Internal&) const = default; };

  using Kind = std::variant<Network, PanelUnreachable, InvalidCredentials, AccountLocked, Unauthorized,
                            DeviceNotAuthorized, Panel, Storage, Internal>;
  Kind kind;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  CommandError(K&& k) : kind(std::forward<K>(k)) {}  // NOLINT: implicit from each kind on purpose

  static CommandError storage(std::string message) { return Storage{std::move(message)}; }
  static CommandError internal(std::string message) { return Internal{std::move(message)}; }

  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }

  bool operator==(const CommandError&) const = default;
};

// {"code":...,"data":{...}} with keys in byte order; unit kinds have no "data".
std::string to_json(const CommandError& error);

// Diagnostic form, e.g. Storage("APPDATA not resolvable") or AccountLocked { retry_after_seconds: 60 }.
std::string debug_text(const CommandError& error);

// An operating-system failure as text: the system's message, then " (os error N)".
std::string io_error_text(std::error_code error);
// A system error number (errno here, a Windows error code on Windows).
std::string io_error_text(int system_error);

// A failed file or folder operation.
inline CommandError storage_error(std::error_code error) { return CommandError::storage(io_error_text(error)); }

}  // namespace tessaline::desktop
