// What stands where the protection key or its folder should be. An entry that can never be read
// as a key is a lost key: its values are set aside and a new key serves from then on, while the
// entry itself is kept beside. A key that cannot be read for now changes nothing.

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_user_home.hpp"
#include "tessaline/desktop/store/protected_store.hpp"
#include "tessaline/desktop/store/unreadable_values.hpp"

namespace tessaline::desktop::store {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::TempHome;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::size_t set_aside_count(const TempHome& home) {
  std::error_code error;
  const auto dir = home.app_folder() / kUnreadableFolder;
  return fs::exists(dir, error) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})) : 0;
}

// The entries beside `path` that were moved out of its way.
std::vector<fs::path> moved_aside(const fs::path& path) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(path.parent_path(), error)) {
    if (entry.path().filename().string().starts_with(path.filename().string() + ".moved-")) found.push_back(entry.path());
  }
  return found;
}

std::string value_or_error(std::string_view key) {
  auto value = secure_get(key);
  if (!value) return "error " + to_json(value.error());
  return value->value_or("<none>");
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

TEST(KeyEntryTest, AnEntryThatNeverReadsAsAKeyIsALostKey) {
  struct Case {
    const char* what;
    bool folder;  // planted where the key's folder should be, else where the key file should be
    std::function<void(const fs::path& at, const fs::path& old_key)> plant;
    std::function<void(const fs::path& aside)> check_kept = [](const fs::path&) {};
  };
  const Case cases[] = {
      {"a folder where the key file should be", false,
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at / "inner");
         write_file(at / "inner" / "note", "kept");
       },
       [](const fs::path& aside) { EXPECT_EQ(read_file(aside / "inner" / "note"), "kept"); }},
      {"a link to nowhere where the key file should be", false,
       [](const fs::path& at, const fs::path&) { fs::create_symlink(at.parent_path() / "nowhere", at); },
       [](const fs::path& aside) { EXPECT_TRUE(fs::is_symlink(aside)); }},
      {"a link to the old key where the key file should be", false,
       [](const fs::path& at, const fs::path& old_key) { fs::create_symlink(old_key, at); }},
      {"a named pipe where the key file should be", false,
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       [](const fs::path& aside) { EXPECT_TRUE(S_ISFIFO(mode_of(aside))); }},
      {"a socket where the key file should be", false,
       [](const fs::path& at, const fs::path&) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(at.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, at.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       [](const fs::path& aside) { EXPECT_TRUE(S_ISSOCK(mode_of(aside))); }},
      {"a file where the key's folder should be", true,
       [](const fs::path& at, const fs::path&) { write_file(at, "not a folder"); },
       [](const fs::path& aside) { EXPECT_EQ(read_file(aside), "not a folder"); }},
      {"a link to nowhere where the key's folder should be", true,
       [](const fs::path& at, const fs::path&) { fs::create_symlink(at.parent_path() / "nowhere", at); }},
      {"a link to a file where the key's folder should be", true,
       [](const fs::path& at, const fs::path& old_key) { fs::create_symlink(old_key, at); }},
  };
  for (const auto& c : cases) {
    for (const bool save_first : {true, false}) {
      const std::string what = std::string(c.what) + (save_first ? ", then a save" : ", then a read");
      TempHome home;
      ASSERT_TRUE(secure_set("zvk.token", "old"));
      ASSERT_TRUE(secure_set("zvk.other", "also old"));
      const fs::path old_key = home.root() / "old.key";
      fs::rename(home.key_file(), old_key);
      const fs::path at = c.folder ? home.key_file().parent_path() : home.key_file();
      if (c.folder) fs::remove_all(at);
      c.plant(at, old_key);

      std::expected<void, CommandError> saved;
      if (save_first) {
        saved = secure_set("zvk.fresh", "new");
        EXPECT_EQ(value_or_error("zvk.token"), "<none>") << what;
      } else {
        EXPECT_EQ(value_or_error("zvk.token"), "<none>") << what;
        saved = secure_set("zvk.fresh", "new");
      }
      if (!saved) {
        ADD_FAILURE() << what << ": " << to_json(saved.error());
        continue;
      }
      EXPECT_EQ(value_or_error("zvk.fresh"), "new") << what;
      EXPECT_EQ(value_or_error("zvk.other"), "<none>") << what;
      EXPECT_EQ(set_aside_count(home), 2u) << what << ": both old values kept in unreadable/";

      // A key of our own in a folder of our own now, and what stood there kept beside it.
      EXPECT_TRUE(S_ISDIR(mode_of(home.key_file().parent_path()))) << what;
      EXPECT_TRUE(S_ISREG(mode_of(home.key_file()))) << what;
      EXPECT_EQ(mode_of(home.key_file()) & 07777, 0600u) << what;
      EXPECT_EQ(fs::file_size(home.key_file()), 32u) << what;
      const auto aside = moved_aside(at);
      ASSERT_EQ(aside.size(), 1u) << what;
      c.check_kept(aside[0]);
      EXPECT_EQ(fs::file_size(old_key), 32u) << what << ": a linked key is never touched";
    }
  }
}

// A key folder reached through a link to a folder is still the key's folder.
TEST(KeyEntryTest, AKeyFolderReachedThroughALinkIsUsed) {
  TempHome home;
  ASSERT_TRUE(secure_set("zvk.token", "kept"));
  const fs::path folder = home.key_file().parent_path();
  fs::rename(folder, home.root() / "elsewhere");
  fs::create_symlink(home.root() / "elsewhere", folder);
  EXPECT_EQ(value_or_error("zvk.token"), "kept");
  ASSERT_TRUE(secure_set("zvk.other", "also"));
  EXPECT_EQ(value_or_error("zvk.other"), "also");
  EXPECT_EQ(set_aside_count(home), 0u);
}

// Runs `body` in a child process that file modes bind (as nobody when the tests run as root, the
// home handed to it first); returns what the body returned.
std::string in_a_plain_process(const TempHome& home, const std::function<std::string()>& body) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& entry : fs::recursive_directory_iterator(home.root())) ::lchown(entry.path().c_str(), kNobody, kNobody);
    ::lchown(home.root().c_str(), kNobody, kNobody);
  }
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    const std::string result = body();
    (void)!::write(out[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return result;
}

// A key that cannot be read for now (its file or its folder closed to this user) says nothing
// about the values: every call is a storage error, and the key, the values and the folders stay
// exactly as they were.
TEST(KeyEntryTest, AKeyThatCannotBeReadNowChangesNothing) {
  const std::pair<const char*, bool> cases[] = {
      {"the key file cannot be read", false},
      {"the key's folder cannot be searched", true},
  };
  for (const auto& [what, folder] : cases) {
    TempHome home;
    ASSERT_TRUE(secure_set("zvk.token", "precious"));
    const fs::path value = home.kv_folder() / secure_file_name("zvk.token");
    const std::string blob = read_file(value);
    const std::string key = read_file(home.key_file());
    const fs::path closed = folder ? home.key_file().parent_path() : home.key_file();
    fs::permissions(closed, fs::perms::none);

    const std::string result = in_a_plain_process(home, [] {
      auto got = secure_get("zvk.token");
      auto set = secure_set("zvk.other", "x");
      auto session = protect_bytes({});
      return std::string(got ? "value" : to_json(got.error())) + "\n" + (set ? "saved" : to_json(set.error())) + "\n" +
             (session ? "protected" : to_json(session.error()));
    });
    fs::permissions(closed, fs::perms::owner_all);
    std::istringstream lines(result);
    std::string got, set, session;
    std::getline(lines, got);
    std::getline(lines, set);
    std::getline(lines, session);
    EXPECT_TRUE(got.starts_with(R"({"code":"storage","data":{"message":"CryptUnprotectData: )")) << what << ": " << result;
    EXPECT_TRUE(set.starts_with(R"({"code":"storage","data":{"message":"CryptProtectData: )")) << what << ": " << result;
    EXPECT_TRUE(session.starts_with(R"({"code":"storage","data":{"message":"CryptProtectData: )")) << what;

    EXPECT_EQ(read_file(value), blob) << what;
    EXPECT_EQ(read_file(home.key_file()), key) << what;
    EXPECT_FALSE(fs::exists(home.kv_folder() / secure_file_name("zvk.other"))) << what;
    EXPECT_EQ(set_aside_count(home), 0u) << what;
    EXPECT_TRUE(moved_aside(home.key_file()).empty()) << what;
    EXPECT_TRUE(moved_aside(home.key_file().parent_path()).empty()) << what;
    EXPECT_EQ(std::distance(fs::directory_iterator(home.key_file().parent_path()), {}), 1) << what;
  }
}

}  // namespace
}  // namespace tessaline::desktop::store
