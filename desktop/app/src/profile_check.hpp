#pragma once
// Choosing and testing the folder where the web view keeps the page's storage: the normal
// folder named after the application, or, after a repair the user accepted, its recovery twin.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "tessaline/platform/profile_storage.hpp"

namespace tessaline::desktop::app {

using platform::EntryKind;
using platform::StorageIoError;
template <class T>
using StorageResult = platform::StorageResult<T>;

inline constexpr const char* kUserDataFolderVariable = "WEBVIEW2_USER_DATA_FOLDER";
inline constexpr const char* kRecoverySuffix = ".webview-recovery-v1";
inline constexpr const char* kMarkerName = "active-profile-v1";
inline constexpr const char* kProbePrefix = ".webview-write-check-";
inline constexpr std::string_view kProbeContent = "WebView storage check";

namespace stage {
inline constexpr const char* local_data = "local_data";
inline constexpr const char* external_profile_override = "external_profile_override";
inline constexpr const char* recovery_path = "recovery_path";
inline constexpr const char* recovery_marker = "recovery_marker";
inline constexpr const char* recovery_access = "recovery_access";
inline constexpr const char* profile_path = "profile_path";
inline constexpr const char* repair_declined = "repair_declined";
inline constexpr const char* recovery_create = "recovery_create";
}  // namespace stage

struct StorageFailure {
  const char* stage;
  std::optional<std::uint32_t> os_error;
};

// What the check needs of the system; the real one is make_system_profile_access().
class ProfileSystem {
 public:
  virtual ~ProfileSystem() = default;
  virtual std::optional<std::filesystem::path> local_data_dir() = 0;
  virtual bool env_present(const char* name) = 0;
  virtual StorageResult<EntryKind> entry_kind(const std::filesystem::path& path) = 0;
  virtual StorageResult<void> make_private_dir(const std::filesystem::path& path) = 0;
  virtual StorageResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) = 0;
  virtual StorageResult<void> remove_file(const std::filesystem::path& path) = 0;
  virtual StorageResult<void> run_as_desktop_user(const std::function<StorageResult<void>()>& body) = 0;
  // Gives what the web engine made with our rights in `dir` to the desktop user.
  virtual StorageResult<void> hand_over(const std::filesystem::path&) { return {}; }
  virtual std::uint32_t process_id() = 0;
  // The repair prompt; true only for Yes.
  virtual bool confirm_repair() = 0;
};

std::expected<std::filesystem::path, StorageFailure> select_webview_profile(std::string_view identifier,
                                                                            ProfileSystem& system);

StorageResult<void> ensure_ordinary_dir(ProfileSystem& system, const std::filesystem::path& path);
StorageResult<void> create_private_dir(ProfileSystem& system, const std::filesystem::path& path);
StorageResult<void> write_check_dir(ProfileSystem& system, const std::filesystem::path& dir);
StorageResult<void> probe_profile_dir(ProfileSystem& system, const std::filesystem::path& dir);

}  // namespace tessaline::desktop::app
