/*
 * Chooses the folder where the web view keeps its storage, and proves the desktop user can write
 * there before it is used. select_webview_profile prefers a recovery folder that carries its
 * marker. Otherwise it creates the normal folder; if that folder fails the probe, it asks for a
 * repair, then creates, probes and marks the recovery folder. A probe writes and removes a
 * uniquely named file in the folder, and in its EBWebView and EBWebView/Default subfolders when
 * they exist. The probe runs through run_as_desktop_user after hand_over. Each failure comes back
 * as a stage name with an optional OS error code, and all system access goes through the
 * ProfileSystem interface.
 */
#include "profile_check.hpp"

#include <atomic>
#include <string>

namespace tessaline::desktop::app {
namespace {

// One counter for the whole process, so no two probe files of a run share a name.
std::atomic<std::uint64_t> next_probe{0};

// A probe file left behind by an earlier run with our process id is skipped, not fatal.
constexpr int kProbeNameAttempts = 64;

// Carries no OS code, since nothing failed at the system level.
StorageIoError not_ordinary() { return StorageIoError{std::nullopt, "Not an ordinary directory"}; }

std::unexpected<StorageFailure> failure(const char* stage, std::optional<std::uint32_t> code = std::nullopt) {
  return std::unexpected(StorageFailure{stage, code});
}

// The result is the probe's own, or an error from run_as_desktop_user.
StorageResult<void> probe_as_desktop_user(ProfileSystem& system, const std::filesystem::path& dir) {
  // Failing to hand something over shows in the probe itself.
  (void)system.hand_over(dir);
  return system.run_as_desktop_user([&system, &dir] { return probe_profile_dir(system, dir); });
}

}  // namespace

// Errors from entry_kind pass through unchanged; any kind but directory gives not_ordinary.
StorageResult<void> ensure_ordinary_dir(ProfileSystem& system, const std::filesystem::path& path) {
  auto kind = system.entry_kind(path);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != EntryKind::directory) return std::unexpected(not_ordinary());
  return {};
}

StorageResult<void> create_private_dir(ProfileSystem& system, const std::filesystem::path& path) {
  auto kind = system.entry_kind(path);
  // An existing entry is accepted only as a directory; the folder is created only when the error
  // is not_found.
  if (kind) return *kind == EntryKind::directory ? StorageResult<void>{} : std::unexpected(not_ordinary());
  if (!kind.error().not_found()) return std::unexpected(kind.error());
  // An already_exists error, from a folder made in between, is tolerated. The recheck below still
  // rejects a non-directory created in that gap.
  if (auto made = system.make_private_dir(path); !made && !made.error().already_exists()) return made;
  return ensure_ordinary_dir(system, path);
}

StorageResult<void> write_check_dir(ProfileSystem& system, const std::filesystem::path& dir) {
  if (auto ordinary = ensure_ordinary_dir(system, dir); !ordinary) return ordinary;
  // With process id 4120 and a counter of 7, the probe is named ".webview-write-check-4120-7".
  const std::string prefix = std::string(kProbePrefix) + std::to_string(system.process_id()) + "-";
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path probe = dir / (prefix + std::to_string(next_probe.fetch_add(1)));
    auto written = system.write_new_file(probe, kProbeContent);
    // A name collision moves to the next counter value. At most 64 names are tried, and the 64th
    // collision returns its already_exists error.
    if (!written && written.error().already_exists() && attempt + 1 < kProbeNameAttempts) continue;
    if (!written) {
      // On already_exists the file was never ours, so it is left in place.
      if (!written.error().already_exists()) (void)system.remove_file(probe);  // created, then failed to write
      return written;
    }
    // The result is the removal's, so a probe file that cannot be deleted fails the check.
    return system.remove_file(probe);
  }
}

// Missing EBWebView or Default folders count as success. Any that exist must be ordinary, writable
// directories.
StorageResult<void> probe_profile_dir(ProfileSystem& system, const std::filesystem::path& dir) {
  if (auto checked = write_check_dir(system, dir); !checked) return checked;
  const std::filesystem::path engine = dir / "EBWebView";
  auto engine_kind = system.entry_kind(engine);
  if (!engine_kind) return engine_kind.error().not_found() ? StorageResult<void>{} : std::unexpected(engine_kind.error());
  if (auto checked = write_check_dir(system, engine); !checked) return checked;
  const std::filesystem::path profile = engine / "Default";
  auto profile_kind = system.entry_kind(profile);
  if (!profile_kind) {
    return profile_kind.error().not_found() ? StorageResult<void>{} : std::unexpected(profile_kind.error());
  }
  return write_check_dir(system, profile);
}

std::expected<std::filesystem::path, StorageFailure> select_webview_profile(std::string_view identifier,
                                                                            ProfileSystem& system) {
  const std::optional<std::filesystem::path> local = system.local_data_dir();
  // With no local data folder, the result is the local_data stage with no code.
  if (!local) return failure(stage::local_data);
  // If the user-data-folder variable is set, the check stops rather than choosing a folder itself.
  if (system.env_present(kUserDataFolderVariable)) return failure(stage::external_profile_override);
  if (auto ordinary = ensure_ordinary_dir(system, *local); !ordinary) return failure(stage::local_data, ordinary.error().code);

  const std::filesystem::path normal = *local / std::string(identifier);
  const std::filesystem::path recovery = *local / (std::string(identifier) + kRecoverySuffix);
  const std::filesystem::path marker = recovery / kMarkerName;

  // A recovery folder with its marker wins, without a prompt.
  if (auto recovery_kind = system.entry_kind(recovery); !recovery_kind) {
    // An absent recovery folder falls through to the normal one; any other error stops here.
    if (!recovery_kind.error().not_found()) return failure(stage::recovery_path, recovery_kind.error().code);
  } else {
    if (*recovery_kind != EntryKind::directory) return failure(stage::recovery_path);
    auto marker_kind = system.entry_kind(marker);
    if (!marker_kind && !marker_kind.error().not_found()) return failure(stage::recovery_marker, marker_kind.error().code);
    if (marker_kind) {
      // The marker must report EntryKind::other; any other kind ends with recovery_marker.
      if (*marker_kind != EntryKind::other) return failure(stage::recovery_marker);
      // A marked recovery folder that fails the probe is an error; there is no fallback to the
      // normal folder.
      if (auto probed = probe_as_desktop_user(system, recovery); !probed) {
        return failure(stage::recovery_access, probed.error().code);
      }
      return recovery;
    }
  }

  if (auto created = create_private_dir(system, normal); !created) return failure(stage::profile_path, created.error().code);
  if (probe_as_desktop_user(system, normal)) return normal;

  // The normal folder fails the probe; its error is not shown, only the prompt.
  if (!system.confirm_repair()) return failure(stage::repair_declined);
  if (auto created = create_private_dir(system, recovery); !created) {
    return failure(stage::recovery_create, created.error().code);
  }
  if (auto probed = probe_as_desktop_user(system, recovery); !probed) return failure(stage::recovery_access, probed.error().code);
  // The marker is written last, only after the recovery folder has passed its probe. Its presence
  // is what makes the next start pick the recovery folder without prompting.
  if (auto written = system.write_new_file(marker, "1"); !written) return failure(stage::recovery_marker, written.error().code);
  return recovery;
}

}  // namespace tessaline::desktop::app
