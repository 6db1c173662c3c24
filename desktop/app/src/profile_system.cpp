/*
 * Implements ProfileSystem over the platform layer. Each override forwards to one platform call,
 * and confirm_repair shows the repair prompt. local_data_dir also creates the local data folder
 * when it is absent. make_system_profile_access returns a new instance owned by the caller through
 * unique_ptr.
 */
#include "profile_system.hpp"

#include <system_error>

#include "storage_dialogs.hpp"
#include "tessaline/platform/environment.hpp"
#include "tessaline/platform/files.hpp"
#include "tessaline/platform/user_folders.hpp"

namespace tessaline::desktop::app {
namespace {

class SystemProfileAccess final : public ProfileSystem {
 public:
  std::optional<std::filesystem::path> local_data_dir() override {
    auto dir = platform::local_app_data_dir();
    if (!dir) return std::nullopt;
    // The system's known folder always exists; its XDG stand-in may not on a fresh account.
    // Made as the user's own when root runs for them, never as root's.
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link counts as present and is not
    // created over. An unreadable status counts as absent, so creation is tried. A creation
    // failure is ignored here and surfaces when select_webview_profile checks the folder.
    if (!std::filesystem::exists(std::filesystem::symlink_status(*dir, ignored))) {
      (void)platform::create_private_dirs(*dir);
    }
    return dir;
  }
  bool env_present(const char* name) override { return platform::environment_variable_present(name); }
  StorageResult<EntryKind> entry_kind(const std::filesystem::path& path) override { return platform::own_entry_kind(path); }
  StorageResult<void> make_private_dir(const std::filesystem::path& path) override { return platform::make_private_dir(path); }
  StorageResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) override {
    return platform::write_new_file(path, bytes);
  }
  StorageResult<void> remove_file(const std::filesystem::path& path) override { return platform::remove_file(path); }
  StorageResult<void> run_as_desktop_user(const std::function<StorageResult<void>()>& body) override {
    return platform::run_as_desktop_user(body);
  }
  // Replaces the base class's no-op with the platform's handover to the desktop user.
  StorageResult<void> hand_over(const std::filesystem::path& dir) override {
    return platform::hand_profile_to_desktop_user(dir);
  }
  std::uint32_t process_id() override { return platform::current_process_id(); }
  bool confirm_repair() override { return show_repair_prompt(); }
};

}  // namespace

std::unique_ptr<ProfileSystem> make_system_profile_access() { return std::make_unique<SystemProfileAccess>(); }

}  // namespace tessaline::desktop::app
