// The machine-wide folder made the service's at its start, every entry in it included: a reset
// of the folder alone never reaches what it already holds.
#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <string>
#include <system_error>

#include "kept_names.hpp"
#include "security.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/protected_files.hpp"
#include "tessaline/platform/text_case.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;
using win::OwnedHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Deeper than anything of ours: a planted tree cannot run the walk out of stack.
constexpr int kMaxDepth = 32;

// Restore rights open it whatever its list says; a link is opened itself.
OwnedHandle open_entry(const fs::path& path) {
  return OwnedHandle(::CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Which tree is walked: ours, reset in place, or one someone else made, moved aside and locked.
enum class Tree { Ours, Aside };

// One walk: what it does, and the first failure it met (it goes on past each).
struct Walk {
  Tree tree;
  std::span<const KeptName> kept;
  std::string failure;

  void failed(std::string text) {
    if (failure.empty()) failure = std::move(text);
  }
  void failed_with(DWORD error) {
    if (error != ERROR_SUCCESS) failed(os_error_text(static_cast<int>(error)));
  }
};

bool is_kind(const BY_HANDLE_FILE_INFORMATION& info, EntryKind kind) {
  return kind == EntryKind::Folder ? win::is_plain_folder(info) : win::is_plain_file(info);
}

std::string_view found_words(const BY_HANDLE_FILE_INFORMATION& info) {
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link";
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "a folder" : "a file";
}

void protect_tree(const fs::path& path, const std::string& relative, int depth, Walk& walk);

// The entry under a new name beside it, and what it holds locked as far as it can be; 0 or the
// system's error of the move.
DWORD move_aside(const fs::path& path) {
  const fs::path aside = path.parent_path() / (path.filename().wstring() + win::to_wide(moved_aside_ending()));
  if (!::MoveFileExW(path.c_str(), aside.c_str(), 0)) return ::GetLastError();
  Walk locked{Tree::Aside, {}, {}};
  protect_tree(aside, "", 0, locked);
  return ERROR_SUCCESS;
}

// The entry and, for a plain folder, everything below it.
void protect_tree(const fs::path& path, const std::string& relative, int depth, Walk& walk) {
  OwnedHandle entry = open_entry(path);
  if (!entry.valid()) return walk.failed_with(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(entry.get(), &info)) return walk.failed_with(::GetLastError());
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!folder && info.nNumberOfLinks > 1) {
    // A file with another name elsewhere shares its access list with that name: a reset would
    // change a file that is not ours. Our folder only loses the name planted in it.
    entry.reset();
    if (walk.tree == Tree::Ours && !::DeleteFileW(path.c_str())) walk.failed_with(::GetLastError());
    return;
  }
  walk.failed_with(win::protect_open_entry(entry.get(), folder));
  entry.reset();
  if (walk.tree == Tree::Ours) {
    // Planted at a name the service uses, of the wrong kind: in the way of the service's own entry.
    if (const auto kind = kept_kind(walk.kept, relative); kind && !is_kind(info, *kind)) {
      const DWORD error = move_aside(path);
      if (error == ERROR_SUCCESS) return;
      walk.failed(not_moved_aside_text(win::from_wide(path.wstring()), found_words(info), *kind,
                                       os_error_text(static_cast<int>(error))));
    }
  }
  if (!win::is_plain_folder(info)) return;
  // Nothing of ours lies this deep: what a planted tree holds below is left as it is rather than
  // making the whole folder unusable.
  if (depth >= kMaxDepth) return;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW((path / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    if (const DWORD error = ::GetLastError(); error != ERROR_FILE_NOT_FOUND) walk.failed_with(error);
    return;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // Names are the same in any case here: the kept ones are matched in lower case.
    const std::string lower = lower_case_text(win::from_wide(name));
    protect_tree(path / name, relative.empty() ? lower : relative + "/" + lower, depth + 1, walk);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

enum class Found { Missing, Ours, Someone, Thing };

struct Seen {
  Found found;
  std::string_view words;  // what stands there, for a thing that is no folder
};

std::expected<Seen, DWORD> who_made(const fs::path& dir) {
  OwnedHandle folder = open_entry(dir);
  if (!folder.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Seen{Found::Missing, {}};
    return std::unexpected(error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder.get(), &info)) return std::unexpected(::GetLastError());
  // A file, or a reparse point, where the folder should be is nobody's folder of ours.
  if (!win::is_plain_folder(info)) return Seen{Found::Thing, found_words(info)};
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(folder.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                        nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return std::unexpected(error);
  auto own_user = win::own_user_sid();
  const bool ours = win::made_by_us(owner, own_user.empty() ? nullptr : own_user.data());
  ::LocalFree(descriptor);
  return Seen{ours ? Found::Ours : Found::Someone, {}};
}

std::unexpected<Error> os_failure(DWORD error) { return fail(os_error_text(static_cast<int>(error))); }

Result<void> make_anew(const fs::path& dir) {
  if (auto made = make_protected_dir(dir); !made) return fail(error_code_text(made.error()));
  return {};
}

}  // namespace

Result<void> take_data_tree(const fs::path& dir, std::span<const KeptName> kept) {
  win::enable_ownership_rights();
  const auto seen = who_made(dir);
  if (!seen) return os_failure(seen.error());
  if (seen->found == Found::Missing) return make_anew(dir);
  if (seen->found == Found::Ours) {
    Walk walk{Tree::Ours, kept, {}};
    protect_tree(dir, "", 0, walk);
    if (!walk.failure.empty()) return fail(std::move(walk.failure));
    return {};
  }
  if (const DWORD error = move_aside(dir); error != ERROR_SUCCESS) {
    const std::string reason = os_error_text(static_cast<int>(error));
    if (seen->found == Found::Someone) return fail("someone else made it, and it cannot be moved aside: " + reason);
    return fail(not_moved_aside_text("it", seen->words, EntryKind::Folder, reason));
  }
  return make_anew(dir);
}

}  // namespace tessaline::platform
