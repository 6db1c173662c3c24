// The machine-wide folder made ours at the service's start, every entry in it included: each
// entry is opened without following links and changed through its descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fd.hpp"
#include "file_steps.hpp"
#include "kept_names.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/protected_files.hpp"

namespace tessaline::platform {
namespace {

// Deeper than anything of ours: a planted tree cannot run the walk out of stack.
constexpr int kMaxDepth = 32;

// Which tree is walked: ours, reset in place, or one someone else made, moved aside and locked.
enum class Tree { Ours, Aside };

// One walk: what it does, and what it had to leave as it was (it goes on past each).
struct Walk {
  Tree tree;
  std::span<const KeptName> kept;
  std::filesystem::path root;
  std::vector<LeftEntry> left;
  std::string root_failure;  // the reason the folder itself could not be taken

  void leave_text(const std::string& relative, std::string text, int error) {
    if (relative.empty() && root_failure.empty()) root_failure = os_error_text(error);
    left.push_back({relative, std::move(text)});
  }
  void leave(const std::string& relative, std::string_view what, int error) {
    leave_text(relative, left_text(shown(relative), what, os_error_text(error)), error);
  }
  std::string shown(const std::string& relative) const {
    return relative.empty() ? root.string() : (root / relative).string();
  }
};

bool is_kind(const struct stat& seen, EntryKind kind) {
  return kind == EntryKind::Folder ? S_ISDIR(seen.st_mode) : S_ISREG(seen.st_mode);
}

std::string_view found_words(const struct stat& seen) {
  if (S_ISLNK(seen.st_mode)) return "a link";
  if (S_ISDIR(seen.st_mode)) return "a folder";
  return S_ISREG(seen.st_mode) ? "a file" : "a special file";
}

void protect_tree(int parent, const char* name, const std::string& relative, int depth, Walk& walk);

// The entry under a new name beside it, and what it holds locked as far as it can be; 0 or the
// errno of the move.
int move_aside(int parent, const std::string& name) {
  const std::string aside = name + moved_aside_ending();
  if (::renameat(parent, name.c_str(), parent, aside.c_str()) != 0) return errno;
  Walk locked{Tree::Aside, {}, {}, {}, {}};
  protect_tree(parent, aside.c_str(), "", 0, locked);
  return 0;
}

// Folders 0700, files 0600, owned by us; links and other kinds are left alone (never followed).
void protect_tree(int parent, const char* name, const std::string& relative, int depth, Walk& walk) {
  struct stat seen {};
  if (::fstatat(parent, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return walk.leave(relative, "cannot be opened", errno);
  if (S_ISREG(seen.st_mode) && seen.st_nlink > 1) {
    // A file with another name elsewhere shares its owner and mode with that name: a reset would
    // change a file that is not ours. Our folder only loses the name planted in it.
    if (walk.tree == Tree::Ours && ::unlinkat(parent, name, 0) != 0) {
      walk.leave(relative, "has another name and cannot be removed", errno);
    }
    return;
  }
  if (walk.tree == Tree::Ours) {
    // Planted at a name the service uses, of the wrong kind: in the way of the service's own entry.
    if (const auto kind = kept_kind(walk.kept, relative); kind && !is_kind(seen, *kind)) {
      const int error = move_aside(parent, name);
      if (error == 0) return;
      walk.leave_text(
          relative, not_moved_aside_text(walk.shown(relative), found_words(seen), *kind, os_error_text(error)), error);
    }
  }
  if (!S_ISDIR(seen.st_mode) && !S_ISREG(seen.st_mode)) return;
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (S_ISDIR(seen.st_mode) ? O_DIRECTORY : 0);
  Fd entry(::openat(parent, name, flags));
  if (!entry) return walk.leave(relative, "cannot be opened", errno);
  struct stat info {};
  if (::fstat(entry.get(), &info) != 0) return walk.leave(relative, "cannot be opened", errno);
  // Replaced meanwhile, or given another name since: not what was looked at.
  if ((info.st_mode & S_IFMT) != (seen.st_mode & S_IFMT) || (S_ISREG(info.st_mode) && info.st_nlink > 1)) {
    return walk.leave(relative, "cannot be opened", EAGAIN);
  }
  if (info.st_uid != ::geteuid() && ::fchown(entry.get(), ::geteuid(), ::getegid()) != 0) {
    walk.leave(relative, "cannot be made the service's", errno);
  }
  const mode_t wanted = S_ISDIR(info.st_mode) ? 0700 : 0600;
  if ((info.st_mode & 07777) != wanted && ::fchmod(entry.get(), wanted) != 0) {
    walk.leave(relative, "cannot be made the service's", errno);
  }
  if (!S_ISDIR(info.st_mode)) return;
  // Nothing of ours lies this deep, and this folder is already locked: what a planted tree holds
  // below is left as it is rather than making the whole folder unusable.
  if (depth >= kMaxDepth) return;
  DIR* listing = ::fdopendir(::dup(entry.get()));
  if (listing == nullptr) return walk.leave(relative, "cannot be listed", errno);
  while (dirent* child = ::readdir(listing)) {
    const std::string child_name = child->d_name;
    if (child_name == "." || child_name == "..") continue;
    protect_tree(entry.get(), child_name.c_str(), relative.empty() ? child_name : relative + "/" + child_name,
                 depth + 1, walk);
  }
  ::closedir(listing);
}

std::unexpected<Error> failure(const std::error_code& error) { return fail(error_code_text(error)); }

}  // namespace

const LeftEntry* TakenTree::in_the_way(std::string_view relative) const {
  for (const auto& entry : left) {
    if (lies_at_or_below(relative, entry.relative)) return &entry;
  }
  return nullptr;
}

Result<TakenTree> take_data_tree(const std::filesystem::path& dir, std::span<const KeptName> kept) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail(os_error_text(errno));
    if (auto made = make_protected_dir(dir); !made) return failure(made.error());
    return TakenTree{};
  }
  const std::string parent = dir.parent_path().empty() ? std::string(".") : dir.parent_path().string();
  Fd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above) return fail(os_error_text(errno));
  const std::string name = dir.filename().string();
  if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
    Walk walk{Tree::Ours, kept, dir, {}, {}};
    protect_tree(above.get(), name.c_str(), "", 0, walk);
    if (!walk.root_failure.empty()) return fail(std::move(walk.root_failure));
    return TakenTree{std::move(walk.left)};
  }
  // Someone else's folder, or a file or link where it should be: moved aside, locked, and made anew.
  if (const int error = move_aside(above.get(), name); error != 0) {
    if (S_ISDIR(info.st_mode)) return fail("someone else made it, and it cannot be moved aside: " + os_error_text(error));
    return fail(not_moved_aside_text("it", found_words(info), EntryKind::Folder, os_error_text(error)));
  }
  if (auto made = make_protected_dir(dir); !made) return failure(made.error());
  return TakenTree{};
}

}  // namespace tessaline::platform
