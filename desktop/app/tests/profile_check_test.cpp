/*
 * Tests select_webview_profile, which chooses the web engine's profile folder under the local data
 * folder, and write_check_dir, which tests a folder by writing and then removing a uniquely named
 * file. A parameterised table runs the selector against FakeSystem, an in-memory ProfileSystem
 * whose per-path maps inject faults and which counts prompts and keeps written files. Each case
 * checks four things: the chosen folder or the failing stage and OS code, the prompt count,
 * whether the recovery marker was newly written, and that no probe file is left. RealSystem passes
 * file operations to make_system_profile_access() but fixes the local folder, reports no
 * environment variables and scripts the repair answer. The RealFolders tests therefore run on a
 * fresh temporary folder; the root-only ones skip otherwise and change HOME and SUDO_UID, which
 * SetUp and TearDown reset.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "profile_check.hpp"
#include "profile_system.hpp"

namespace tessaline::desktop::app {
namespace {

namespace fs = std::filesystem;

// Cases compare the failure's os_error with the plain errno, so a fault built here is expected to
// come back with that same number, e.g. os(EIO) on "/local" yields code EIO.
StorageIoError os(int code) { return platform::storage_os_error(code); }

// A file system in memory; the desktop user cannot write into the folders in `unwritable`.
class FakeSystem : public ProfileSystem {
 public:
  // Resetting this makes local_data_dir report no folder, which the no_local_folder case uses.
  std::optional<fs::path> local = fs::path("/local");
  // Only presence is checked, so a variable set to an empty value still counts.
  std::set<std::string> env;
  // Paths missing here read as ENOENT; only "/local" exists at first, so a default case starts
  // with no profile folder at all.
  std::map<fs::path, EntryKind> entries{{"/local", EntryKind::directory}};
  // The three fault maps are checked before entries, so an injected fault wins even for a path
  // that exists.
  std::map<fs::path, StorageIoError> kind_faults;
  std::map<fs::path, StorageIoError> mkdir_faults;
  std::map<fs::path, StorageIoError> write_faults;
  // Any file written directly inside one of these folders fails with EACCES before any other
  // check.
  std::set<fs::path> unwritable;
  // When set, run_as_desktop_user fails without running its body.
  std::optional<StorageIoError> identity_fault;
  int leftover_probe_files = 0;  // the next n probe names are taken by an earlier run
  bool answer = false;

  // Outputs read by the tests: made lists created folders, files keeps the content of every file
  // still present, and writes counts every attempt including failed ones.
  int prompts = 0;
  std::vector<fs::path> made;
  std::map<fs::path, std::string> files;
  int writes = 0;

  std::optional<fs::path> local_data_dir() override { return local; }
  bool env_present(const char* name) override { return env.contains(name); }
  // Order: injected fault, then known kind, else ENOENT.
  StorageResult<EntryKind> entry_kind(const fs::path& path) override {
    if (auto f = kind_faults.find(path); f != kind_faults.end()) return std::unexpected(f->second);
    if (auto e = entries.find(path); e != entries.end()) return e->second;
    return std::unexpected(os(ENOENT));
  }
  // Like mkdir, an existing path gives EEXIST; a successful call records the folder as a
  // directory.
  StorageResult<void> make_private_dir(const fs::path& path) override {
    if (auto f = mkdir_faults.find(path); f != mkdir_faults.end()) return std::unexpected(f->second);
    if (entries.contains(path)) return std::unexpected(os(EEXIST));
    entries[path] = EntryKind::directory;
    made.push_back(path);
    return {};
  }
  // Checks run in order: unwritable parent (EACCES), injected fault, leftover probe name (EEXIST),
  // existing path (EEXIST). With leftover_probe_files = 2 the first two probe names fail and only
  // the third is written.
  StorageResult<void> write_new_file(const fs::path& path, std::string_view bytes) override {
    ++writes;
    if (unwritable.contains(path.parent_path())) return std::unexpected(os(EACCES));
    if (auto f = write_faults.find(path); f != write_faults.end()) return std::unexpected(f->second);
    // Only names starting with kProbePrefix use up a leftover, so marker writes are never
    // affected.
    if (leftover_probe_files > 0 && path.filename().string().starts_with(kProbePrefix)) {
      --leftover_probe_files;
      return std::unexpected(os(EEXIST));
    }
    if (entries.contains(path)) return std::unexpected(os(EEXIST));
    entries[path] = EntryKind::other;
    files[path] = std::string(bytes);
    return {};
  }
  // Removes both the kind and the content, so a removed probe no longer shows up in files.
  StorageResult<void> remove_file(const fs::path& path) override {
    if (entries.erase(path) == 0) return std::unexpected(os(ENOENT));
    files.erase(path);
    return {};
  }
  // The body runs under the test's own identity; only identity_fault changes the outcome.
  StorageResult<void> run_as_desktop_user(const std::function<StorageResult<void>()>& body) override {
    if (identity_fault) return std::unexpected(*identity_fault);
    return body();
  }
  // This fixed id is the 42 expected inside probe names below.
  std::uint32_t process_id() override { return 42; }
  bool confirm_repair() override {
    ++prompts;
    return answer;
  }
};

// The selector is expected to derive these paths from the identifier under "/local": the normal
// profile, the recovery folder, and the marker inside the recovery folder.
const fs::path kNormal = "/local/digital.orvandel.tessaline";
const fs::path kRecovery = "/local/digital.orvandel.tessaline.webview-recovery-v1";
const fs::path kMarker = kRecovery / "active-profile-v1";

// When chosen is set, success is expected; otherwise stage and code describe the failure, and a
// null code means a failure without an OS error.
struct CheckCase {
  const char* name;
  std::function<void(FakeSystem&)> arrange;
  // Either the chosen folder or the failure.
  std::optional<fs::path> chosen;
  const char* stage = nullptr;
  std::optional<std::uint32_t> code;
  int prompts = 0;
  bool marker_written = false;
};

// The state a finished repair leaves: a recovery folder holding the marker.
void recovery_with_marker(FakeSystem& s) {
  s.entries[kRecovery] = EntryKind::directory;
  s.entries[kMarker] = EntryKind::other;
}

// The normal folder exists, but probe writes into it fail with EACCES.
void normal_unwritable(FakeSystem& s) {
  s.entries[kNormal] = EntryKind::directory;
  s.unwritable.insert(kNormal);
}

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class StorageCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(StorageCheck, ChoosesOrFailsAtTheRightStage) {
  const CheckCase& c = GetParam();
  FakeSystem system;
  c.arrange(system);
  // Taken after arrange, so a marker the case put in place beforehand is not counted as written by
  // this run.
  const bool marker_before = system.files.contains(kMarker);
  const auto result = select_webview_profile("digital.orvandel.tessaline", system);
  if (c.chosen) {
    ASSERT_TRUE(result) << result.error().stage;
    EXPECT_EQ(*result, *c.chosen);
  } else {
    // Prints the chosen path, which exists whenever this assertion fails.
    ASSERT_FALSE(result) << *result;
    EXPECT_STREQ(result.error().stage, c.stage);
    EXPECT_EQ(result.error().os_error, c.code);
  }
  EXPECT_EQ(system.prompts, c.prompts);
  // True only for a marker that the selector itself wrote.
  EXPECT_EQ(!marker_before && system.files.contains(kMarker), c.marker_written);
  if (c.marker_written) {
    EXPECT_EQ(system.files[kMarker], "1");
  }
  // Probes must be removed on every path, failures included.
  for (const auto& [path, content] : system.files) {
    EXPECT_FALSE(path.filename().string().starts_with(kProbePrefix)) << "probe file left: " << path;
  }
}

// Each case's name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageCheck,
    testing::Values(
        CheckCase{"first_start", [](FakeSystem&) {}, kNormal},
        CheckCase{"override_even_empty", [](FakeSystem& s) { s.env.insert("WEBVIEW2_USER_DATA_FOLDER"); }, std::nullopt,
                  "external_profile_override"},
        CheckCase{"no_local_folder", [](FakeSystem& s) { s.local.reset(); }, std::nullopt, "local_data"},
        CheckCase{"local_folder_is_a_link", [](FakeSystem& s) { s.entries["/local"] = EntryKind::link; }, std::nullopt,
                  "local_data"},
        CheckCase{"local_folder_unreadable", [](FakeSystem& s) { s.kind_faults["/local"] = os(EIO); }, std::nullopt,
                  "local_data", EIO},
        CheckCase{"normal_blocked_repair_declined", normal_unwritable, std::nullopt, "repair_declined", std::nullopt, 1},
        CheckCase{"normal_blocked_repair_accepted",
                  [](FakeSystem& s) {
                    // After the prompt is accepted, the recovery folder is made and chosen, and
                    // the marker is written.
                    normal_unwritable(s);
                    s.answer = true;
                  },
                  kRecovery, nullptr, std::nullopt, 1, true},
        CheckCase{"marked_recovery_wins_without_prompt", recovery_with_marker, kRecovery},
        CheckCase{"marked_recovery_blocked_does_not_fall_back",
                  [](FakeSystem& s) {
                    // A marked recovery folder that fails its probe is a failure; the normal
                    // folder is not tried.
                    recovery_with_marker(s);
                    s.unwritable.insert(kRecovery);
                  },
                  std::nullopt, "recovery_access", EACCES},
        CheckCase{"recovery_without_marker_is_ignored", [](FakeSystem& s) { s.entries[kRecovery] = EntryKind::directory; },
                  kNormal},
        CheckCase{"marker_is_a_folder",
                  [](FakeSystem& s) {
                    // A marker of the wrong kind fails without an OS code, as does the link case
                    // below.
                    s.entries[kRecovery] = EntryKind::directory;
                    s.entries[kMarker] = EntryKind::directory;
                  },
                  std::nullopt, "recovery_marker"},
        CheckCase{"marker_is_a_link",
                  [](FakeSystem& s) {
                    s.entries[kRecovery] = EntryKind::directory;
                    s.entries[kMarker] = EntryKind::link;
                  },
                  std::nullopt, "recovery_marker"},
        CheckCase{"marker_unreadable_is_a_failure_not_a_fallback",
                  [](FakeSystem& s) {
                    // An unreadable marker fails with its code and is not treated as absent.
                    s.entries[kRecovery] = EntryKind::directory;
                    s.kind_faults[kMarker] = os(EIO);
                  },
                  std::nullopt, "recovery_marker", EIO},
        CheckCase{"recovery_is_a_file", [](FakeSystem& s) { s.entries[kRecovery] = EntryKind::other; }, std::nullopt,
                  "recovery_path"},
        CheckCase{"recovery_unreadable", [](FakeSystem& s) { s.kind_faults[kRecovery] = os(EIO); }, std::nullopt,
                  "recovery_path", EIO},
        CheckCase{"normal_is_a_link", [](FakeSystem& s) { s.entries[kNormal] = EntryKind::link; }, std::nullopt,
                  "profile_path"},
        CheckCase{"normal_cannot_be_created", [](FakeSystem& s) { s.mkdir_faults[kNormal] = os(EACCES); }, std::nullopt,
                  "profile_path", EACCES},
        CheckCase{"recovery_cannot_be_created",
                  [](FakeSystem& s) {
                    // The repair is accepted, but the recovery folder cannot be made.
                    normal_unwritable(s);
                    s.answer = true;
                    s.mkdir_faults[kRecovery] = os(EACCES);
                  },
                  std::nullopt, "recovery_create", EACCES, 1},
        CheckCase{"new_recovery_fails_its_probe",
                  [](FakeSystem& s) {
                    // The new recovery folder is made, but writing into it fails.
                    normal_unwritable(s);
                    s.answer = true;
                    s.unwritable.insert(kRecovery);
                  },
                  std::nullopt, "recovery_access", EACCES, 1},
        CheckCase{"marker_cannot_be_written",
                  [](FakeSystem& s) {
                    // Everything else succeeds; the marker write runs out of space.
                    normal_unwritable(s);
                    s.answer = true;
                    s.write_faults[kMarker] = os(ENOSPC);
                  },
                  std::nullopt, "recovery_marker", ENOSPC, 1},
        CheckCase{"engine_profile_folder_blocked",
                  [](FakeSystem& s) {
                    // Only the engine's nested Default folder is blocked, yet the case ends at the
                    // prompt, so the probe reaches into it.
                    s.entries[kNormal] = EntryKind::directory;
                    s.entries[kNormal / "EBWebView"] = EntryKind::directory;
                    s.entries[kNormal / "EBWebView" / "Default"] = EntryKind::directory;
                    s.unwritable.insert(kNormal / "EBWebView" / "Default");
                  },
                  std::nullopt, "repair_declined", std::nullopt, 1},
        CheckCase{"engine_folder_unreadable",
                  [](FakeSystem& s) { s.kind_faults[kNormal / "EBWebView"] = os(EIO); },
                  std::nullopt, "repair_declined", std::nullopt, 1},
        CheckCase{"identity_switch_fails",
                  [](FakeSystem& s) { s.identity_fault = os(EPERM); }, std::nullopt, "repair_declined", std::nullopt, 1},
        CheckCase{"leftover_probe_file_takes_the_next_name", [](FakeSystem& s) { s.leftover_probe_files = 2; }, kNormal}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Two separate calls on one system must produce consecutive numbers after "<prefix><pid>-".
TEST(StorageCheck, ProbeNamesCarryTheProcessIdAndAGrowingNumber) {
  FakeSystem system;
  system.entries["/d"] = EntryKind::directory;
  std::vector<std::string> names;
  // Records each attempted name before delegating, so failed attempts would be recorded too.
  struct Recording : FakeSystem {
    std::vector<std::string>* names;
    StorageResult<void> write_new_file(const fs::path& path, std::string_view bytes) override {
      names->push_back(path.filename().string());
      return FakeSystem::write_new_file(path, bytes);
    }
  } recording;
  recording.names = &names;
  recording.entries["/d"] = EntryKind::directory;
  ASSERT_TRUE(write_check_dir(recording, "/d"));
  ASSERT_TRUE(write_check_dir(recording, "/d"));
  ASSERT_EQ(names.size(), 2u);
  const std::string prefix = ".webview-write-check-42-";
  ASSERT_TRUE(names[0].starts_with(prefix));
  ASSERT_TRUE(names[1].starts_with(prefix));
  // Example: a first probe "...-42-7" requires a second "...-42-8".
  EXPECT_EQ(std::stoull(names[1].substr(prefix.size())), std::stoull(names[0].substr(prefix.size())) + 1);
  // Both probes were removed again.
  EXPECT_TRUE(recording.files.empty());
}

// The real system in a temporary local data folder, with the prompt answered by the test.
class RealSystem : public ProfileSystem {
 public:
  explicit RealSystem(fs::path local) : local_(std::move(local)), real_(make_system_profile_access()) {}
  std::optional<fs::path> local_data_dir() override { return local_; }
  // Always false, so an override variable in the test's environment cannot end these runs at
  // external_profile_override.
  bool env_present(const char*) override { return false; }
  StorageResult<EntryKind> entry_kind(const fs::path& p) override { return real_->entry_kind(p); }
  StorageResult<void> make_private_dir(const fs::path& p) override { return real_->make_private_dir(p); }
  StorageResult<void> write_new_file(const fs::path& p, std::string_view b) override { return real_->write_new_file(p, b); }
  StorageResult<void> remove_file(const fs::path& p) override { return real_->remove_file(p); }
  StorageResult<void> run_as_desktop_user(const std::function<StorageResult<void>()>& body) override {
    return real_->run_as_desktop_user(body);
  }
  // Forwarded so the real system can return folders made as root; the handed-back test checks
  // this.
  StorageResult<void> hand_over(const fs::path& p) override { return real_->hand_over(p); }
  std::uint32_t process_id() override { return real_->process_id(); }
  bool confirm_repair() override {
    ++prompts;
    return answer;
  }
  int prompts = 0;
  bool answer = false;

 private:
  fs::path local_;
  std::unique_ptr<ProfileSystem> real_;
};

class RealFolders : public testing::Test {
 protected:
  // The pid and test name keep runs and tests apart; remove_all clears what an aborted earlier run
  // left.
  void SetUp() override {
    local_ = fs::temp_directory_path() / ("tessaline-profile-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(local_);
    fs::create_directories(local_);
    ::unsetenv("SUDO_UID");
    ::unsetenv("PKEXEC_UID");
    // Saved so TearDown can restore HOME after tests that point it at local_.
    const char* home = ::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
  }
  void TearDown() override {
    ::unsetenv("SUDO_UID");
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    fs::remove_all(local_);
  }
  // Root runs for "nobody", whose home the local data folder lies in.
  void act_for_nobody_at_home() {
    ::setenv("HOME", local_.c_str(), 1);
    // nobody must own the folder to create profile folders in it.
    ASSERT_EQ(::chown(local_.c_str(), 65534, 65534), 0);
    ::setenv("SUDO_UID", "65534", 1);
  }
  std::optional<std::string> saved_home_;
  fs::path normal() const { return local_ / "digital.orvandel.tessaline"; }
  fs::path recovery() const { return local_ / "digital.orvandel.tessaline.webview-recovery-v1"; }
  fs::path local_;
};

TEST_F(RealFolders, FirstStartMakesAPrivateFolderAndLeavesNoProbeFile) {
  RealSystem system(local_);
  const auto chosen = select_webview_profile("digital.orvandel.tessaline", system);
  ASSERT_TRUE(chosen) << chosen.error().stage;
  EXPECT_EQ(*chosen, normal());
  struct stat info {};
  ASSERT_EQ(::stat(normal().c_str(), &info), 0);
  // The mask keeps the permission bits and setuid/setgid/sticky bits, so 0700 means exactly
  // owner-only.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // Empty means the probe file was removed.
  EXPECT_TRUE(fs::is_empty(normal()));
}

TEST_F(RealFolders, ALinkInPlaceOfTheFolderIsRefused) {
  fs::create_directories(local_ / "elsewhere");
  fs::create_directory_symlink(local_ / "elsewhere", normal());
  RealSystem system(local_);
  const auto chosen = select_webview_profile("digital.orvandel.tessaline", system);
  ASSERT_FALSE(chosen);
  EXPECT_STREQ(chosen.error().stage, "profile_path");
  // A link is refused by kind, with no OS error.
  EXPECT_EQ(chosen.error().os_error, std::nullopt);
}

TEST_F(RealFolders, AMarkerThatIsAFolderIsRefused) {
  // The recovery folder exists only as the parent of this folder and has no real marker.
  fs::create_directories(recovery() / "active-profile-v1");
  RealSystem system(local_);
  const auto chosen = select_webview_profile("digital.orvandel.tessaline", system);
  ASSERT_FALSE(chosen);
  EXPECT_STREQ(chosen.error().stage, "recovery_marker");
}

// Root acting for another user probes as that user: a root-only folder fails the probe, the
// repair makes a recovery folder that user owns, and the next start goes there directly.
TEST_F(RealFolders, RepairThenSecondStartPicksTheRecoveryFolderWithoutPrompt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  act_for_nobody_at_home();
  // Made by root with owner-only access, so writing into it as nobody fails.
  fs::create_directory(normal());
  fs::permissions(normal(), fs::perms::owner_all);

  RealSystem declined(local_);
  auto first = select_webview_profile("digital.orvandel.tessaline", declined);
  ASSERT_FALSE(first);
  EXPECT_STREQ(first.error().stage, "repair_declined");
  EXPECT_EQ(declined.prompts, 1);
  // Declining makes nothing.
  EXPECT_FALSE(fs::exists(recovery()));

  RealSystem accepted(local_);
  accepted.answer = true;
  auto repaired = select_webview_profile("digital.orvandel.tessaline", accepted);
  ASSERT_TRUE(repaired) << repaired.error().stage;
  EXPECT_EQ(*repaired, recovery());
  struct stat info {};
  ASSERT_EQ(::stat(recovery().c_str(), &info), 0);
  // The recovery folder belongs to the user acted for, not to root.
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  RealSystem again(local_);
  auto second = select_webview_profile("digital.orvandel.tessaline", again);
  ASSERT_TRUE(second) << second.error().stage;
  EXPECT_EQ(*second, recovery());
  // The marker alone leads here on the third start.
  EXPECT_EQ(again.prompts, 0);
}

// What the web engine made as root in the user's folder is the user's again at the next start:
// no prompt, and the folder keeps working for the user.
TEST_F(RealFolders, FoldersTheEngineMadeAsRootAreHandedBackBeforeTheProbe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  act_for_nobody_at_home();
  RealSystem first(local_);
  // The first start makes the normal folder as nobody.
  ASSERT_TRUE(select_webview_profile("digital.orvandel.tessaline", first));
  // Created by the test as root, then limited to owner-only, so nobody could not write into them.
  fs::create_directories(normal() / "EBWebView" / "Default" / "localstorage");
  for (const auto& dir : {normal() / "EBWebView", normal() / "EBWebView" / "Default"}) {
    fs::permissions(dir, fs::perms::owner_all);
  }

  RealSystem second(local_);
  auto chosen = select_webview_profile("digital.orvandel.tessaline", second);
  ASSERT_TRUE(chosen) << chosen.error().stage;
  EXPECT_EQ(*chosen, normal());
  EXPECT_EQ(second.prompts, 0);
  struct stat info {};
  // The deepest folder's owner shows the hand-back reached the whole tree.
  ASSERT_EQ(::stat((normal() / "EBWebView" / "Default" / "localstorage").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
}

// Root in a home only root may read acts for itself there, however it was started.
TEST_F(RealFolders, ARootOnlyHomeIsProbedAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  ::setenv("HOME", local_.c_str(), 1);
  // local_ stays root-owned and becomes owner-only, so nobody could not even enter it.
  fs::permissions(local_, fs::perms::owner_all);
  ::setenv("SUDO_UID", "65534", 1);
  RealSystem system(local_);
  auto chosen = select_webview_profile("digital.orvandel.tessaline", system);
  ASSERT_TRUE(chosen) << chosen.error().stage;
  EXPECT_EQ(*chosen, normal());
  EXPECT_EQ(system.prompts, 0);
}

}  // namespace
}  // namespace tessaline::desktop::app
