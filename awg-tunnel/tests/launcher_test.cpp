// The launcher as a program: exit codes, log lines and the library search, in temporary
// installation layouts with copies of the launcher and the stand-in tunnel library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_rules.hpp"

// POSIX leaves declaring environ to the program; start copies it to build the child's environment.
extern char** environ;

namespace tessaline::awg_tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared byte for byte with the copy that appears under root/standin/awg-tunnels, and its size
// with the bytes= field of the log.
const std::string kGoodConf =
    "[Interface]\nPrivateKey = launcherTestKey=\nJc = 3\n[Peer]\nPublicKey = peer=\nEndpoint = 203.0.113.1:51820\n";

// Binary mode keeps line ends as written; a missing file gives an empty string rather than an
// error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// getline drops each line feed, so a final line feed adds no empty element, while a leading one
// gives an empty first element, as the log's opening blank line does.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets a fresh temporary root holding inst/vendor/awg with a copy of the launcher, a
// configuration file, the log's folder and root/standin; running_ tracks the one child started, so
// TearDown can end it.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "tessaline-launcher-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    awg_dir_ = root_ / "inst" / "vendor" / "awg";
    fs::create_directories(awg_dir_);
    // With the launcher in vendor/awg, installation_dir_of gives root/inst as the folder every
    // library candidate must lie in.
    fs::copy_file(LAUNCHER_PROGRAM, launcher());
    fs::create_directories(root_ / "standin");
    std::ofstream(conf_path()) << kGoodConf;
    fs::create_directories(log_path().parent_path());  // as the tunnel service makes it
  }
  void TearDown() override {
    // A test that fails before wait_exit leaves the child running; killing and reaping it keeps it
    // from outliving the root removed next.
    if (running_ > 0) {
      ::kill(running_, SIGKILL);
      ::waitpid(running_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  fs::path launcher() const { return awg_dir_ / "tessaline-awg-tunnel"; }
  fs::path conf_path() const { return root_ / "de-1.conf"; }
  fs::path log_path() const { return root_ / "data" / "Tessaline" / "awg-tunnel.log"; }
  // Every library, whatever its source file, lands under tunnel.so, the name the launcher's
  // messages show.
  void add_library(const fs::path& from, const fs::path& folder) { fs::copy_file(from, folder / "tunnel.so"); }

  // Starts the launcher with the arguments after argument 0, standard error into a file.
  pid_t start(const std::vector<std::string>& args, const std::string& argv0 = "") {
    // argv0 lets a test put any text in argument 0, which the usage line repeats; the program run
    // is still the copied launcher.
    std::vector<std::string> argv{argv0.empty() ? launcher().string() : argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      // Inherited ProgramData and TESSALINE_ variables are dropped, so only the two values set
      // below reach the child.
      if (!entry.starts_with("ProgramData=") && !entry.starts_with("TESSALINE_")) env.push_back(entry);
    }
    // Unless a test sets data_dir_, ProgramData is root/data, the folder under which log_path
    // lies.
    env.push_back("ProgramData=" + data_dir_.value_or(root_ / "data").string());
    env.push_back("TESSALINE_STANDIN_DIR=" + (root_ / "standin").string());
    std::vector<char*> argp, envp;
    // These pointers refer into argv and env, which stay alive in the child until execve copies
    // them.
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Computed before fork, so the child only opens, duplicates and executes.
    const std::string program = launcher().string();
    const std::string err = (root_ / "stderr.txt").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Truncated on each run, so the file holds only the latest launcher's standard error; if
      // open fails, the child keeps the test's own.
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
      ::execve(program.c_str(), argp.data(), envp.data());
      ::_exit(127);
    }
    running_ = pid;
    return pid;
  }

  // The exit code, or -1 when the launcher did not end in time.
  int wait_exit(std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Polls every 5 ms without blocking, so a launcher that never ends gives -1 at the limit
    // instead of hanging the test.
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(running_, &status, WNOHANG) == running_) {
        // Cleared so that TearDown does not signal a pid already reaped.
        running_ = -1;
        // A death by signal maps to 128 plus its number; SIGKILL, 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  int run(const std::vector<std::string>& args, const std::string& argv0 = "") {
    start(args, argv0);
    return wait_exit();
  }

  std::vector<std::string> log_lines() const { return lines_of(read_file(log_path())); }

  fs::path root_;
  fs::path awg_dir_;
  std::optional<fs::path> data_dir_;
  // -1 while no child is pending.
  pid_t running_ = -1;
};

TEST_F(Launcher, RunsTheTunnelUntilStoppedAndLogsEachStep) {
  add_library(TUNNEL_LIBRARY, awg_dir_);
  start({"/tunnelservice", conf_path().string()});
  // The record's appearance shows the call reached the loaded library; its absence after SIGTERM,
  // checked last, shows the tunnel was taken down before the launcher exited.
  const fs::path pid_record = root_ / "standin" / "awg-tunnels" / "de-1.pid";
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(pid_record) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(pid_record));
  // The library got the text itself under the name from the file's stem.
  EXPECT_EQ(read_file(root_ / "standin" / "awg-tunnels" / "de-1.conf"), kGoodConf);

  ::kill(running_, SIGTERM);
  // After SIGTERM the library's call returns and the launcher still exits 0.
  EXPECT_EQ(wait_exit(), 0);
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 6u);
  // The launcher opens each entry with a line feed, which separates it from any earlier run.
  EXPECT_EQ(lines[0], "");
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("--- awg-tunnel start unix=[0-9]+ ---"));
  EXPECT_EQ(lines[2], "[awg-tunnel] conf=" + conf_path().string() + " name=de-1 bytes=" +
                          std::to_string(kGoodConf.size()));
  // The library beside the launcher, in vendor/awg, is the first candidate and is taken.
  EXPECT_EQ(lines[3], "[awg-tunnel] loading " + (awg_dir_ / "tunnel.so").string());
  EXPECT_EQ(lines[4], "[awg-tunnel] calling WireGuardTunnelService");
  // Checked as the last line, since the lines between the call and its return are not fixed.
  EXPECT_EQ(lines.back(), "[awg-tunnel] WireGuardTunnelService returned ok=true");
  EXPECT_EQ(read_file(root_ / "stderr.txt"), "");  // both streams went to the log
  EXPECT_FALSE(fs::exists(pid_record));
}

TEST_F(Launcher, UsageForMissingOrWrongArguments) {
  const struct {
    std::vector<std::string> args;
  } cases[] = {{{}}, {{"/tunnelservice"}}, {{"/TunnelService", conf_path().string()}}};
  for (const auto& c : cases) {
    // Removed before each run, so the log holds exactly one run's four lines.
    fs::remove(log_path());
    EXPECT_EQ(run(c.args, "awg-launcher-as-started"), 2);
    EXPECT_THAT(log_lines(), ElementsAre("", StartsWith("--- awg-tunnel start unix="),
                                         "Usage: awg-launcher-as-started /tunnelservice <conf-path>",
                                         "This binary is invoked by SCM as a per-tunnel service."));
  }
}

TEST_F(Launcher, ExitCodesForEachFailure) {
  fs::create_directories(root_ / "fixtures");
  std::ofstream(root_ / "fixtures" / "not-a-library.so") << "this is no library";
  // The library refuses this configuration, which gives exit code 6.
  std::ofstream(root_ / "bad.conf") << "[Interface]\nPrivateKey = k\n";
  // Holds a byte sequence that is not valid UTF-8, which read_utf8_file rejects before any library
  // is loaded.
  std::ofstream(root_ / "latin1.conf") << "[Interface]\n# caf\xE9\n";
  const std::string exe_dir = awg_dir_.string();
  const struct {
    const char* what;
    std::optional<fs::path> library;
    fs::path conf;
    int code;
    std::string last_line;
  } cases[] = {
      {"no library", std::nullopt, conf_path(), 3, "[awg-tunnel] tunnel.so not found near " + exe_dir},
      {"not a library", root_ / "fixtures" / "not-a-library.so", conf_path(), 4,
       "[awg-tunnel] failed to load " + exe_dir + "/tunnel.so: "},
      {"no export", fs::path(NO_EXPORT_LIBRARY), conf_path(), 5, "[awg-tunnel] WireGuardTunnelService not exported: "},
      {"refused configuration", fs::path(TUNNEL_LIBRARY), root_ / "bad.conf", 6,
       "[awg-tunnel] WireGuardTunnelService returned ok=false"},
      {"not UTF-8", fs::path(TUNNEL_LIBRARY), root_ / "latin1.conf", 7,
       "[awg-tunnel] cannot read " + (root_ / "latin1.conf").string() + ": stream did not contain valid UTF-8"},
      {"missing file", fs::path(TUNNEL_LIBRARY), root_ / "gone.conf", 7,
       "[awg-tunnel] cannot read " + (root_ / "gone.conf").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log and the previous case's library are removed, so each case runs with only its own
    // library, or none.
    fs::remove(log_path());
    fs::remove(awg_dir_ / "tunnel.so");
    if (c.library) add_library(*c.library, awg_dir_);
    // Arguments after the path are ignored; only args[1] and args[2] are read.
    EXPECT_EQ(run({"/tunnelservice", c.conf.string(), "extra", "ignored"}), c.code);
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    // Only the start is compared, since load and symbol errors end in a text from the system.
    EXPECT_THAT(lines.back(), StartsWith(c.last_line));
  }
}

TEST_F(Launcher, ALibraryOutsideTheInstallationIsNotLoaded) {
  // Two folders above a launcher beside the tunnel service lies outside the installation.
  const fs::path beside = root_ / "a" / "inst";
  fs::create_directories(beside);
  fs::copy_file(launcher(), beside / "tessaline-awg-tunnel");
  fs::remove(launcher());
  // The launcher now lies in root/a/inst, not in vendor/awg, so its installation folder is its own
  // folder. The second candidate resolves to root/vendor/awg/tunnel.so, which exists but lies
  // outside root/a/inst, so the search finds nothing and the exit code is 3.
  awg_dir_ = beside;
  fs::create_directories(root_ / "vendor" / "awg");
  add_library(TUNNEL_LIBRARY, root_ / "vendor" / "awg");
  EXPECT_EQ(run({"/tunnelservice", conf_path().string()}), 3);
  EXPECT_EQ(log_lines().back(), "[awg-tunnel] tunnel.so not found near " + beside.string());
}

TEST_F(Launcher, RunsWithoutALogFile) {
  std::ofstream(root_ / "not-a-folder") << "";
  // ProgramData names a plain file, so no folder can hold the log.
  data_dir_ = root_ / "not-a-folder";
  // Exit code 2 with the usage on stderr.txt shows the launcher went on without a log.
  EXPECT_EQ(run({"/tunnelservice"}), 2);
  EXPECT_THAT(read_file(root_ / "stderr.txt"), HasSubstr("This binary is invoked by SCM"));
  add_library(TUNNEL_LIBRARY, awg_dir_);
  std::ofstream(root_ / "bad.conf") << "";
  // An empty configuration is valid UTF-8 and reaches the library, which refuses it; exit code 6
  // shows the whole path runs without a log.
  EXPECT_EQ(run({"/tunnelservice", (root_ / "bad.conf").string()}), 6);
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // lstat describes a link itself, not its target; 0 when the path cannot be read.
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

uid_t owner_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : 0;
}

// The service may be taking its folder while a tunnel starts: the launcher appends to its log
// there and makes or resets nothing.
TEST_F(Launcher, AppendsToItsLogAndLeavesTheServicesFolderAsItIs) {
  const fs::path folder = log_path().parent_path();
  // The folder and the log get modes 0750 and 0640 before the run, so any reset of either shows
  // below.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::ofstream(log_path()) << "earlier\n";
  fs::permissions(log_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // /tunnelservice alone is a usage error, enough to make the launcher open its log.
  EXPECT_EQ(run({"/tunnelservice"}), 2);
  // The earlier text comes first, so the launcher appended instead of recreating the file.
  EXPECT_THAT(read_file(log_path()), StartsWith("earlier\n\n--- awg-tunnel start unix="));
  EXPECT_EQ(mode_of(folder), 0750u);
  EXPECT_EQ(mode_of(log_path()), 0640u);
}

// Anywhere but in a plain folder of the service's own user, or over anything but a plain file
// with one name, it writes no log, and goes on with its messages on standard error.
TEST_F(Launcher, WritesNoLogOutsideTheServicesFolderNorThroughAPlantedName) {
  const fs::path folder = log_path().parent_path();
  const fs::path outside = root_ / "outside.txt";
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"no folder", [&] { fs::remove_all(folder); }},
      {"a folder of another user",
       [&] {
         // Only a process with effective uid 0 may change the owner; otherwise this case runs with
         // the folder unchanged.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         }
       }},
      {"a link where the folder should be",
       [&] {
         fs::remove_all(folder);
         fs::create_directories(root_ / "elsewhere");
         fs::create_directory_symlink(root_ / "elsewhere", folder);
       }},
      {"a second name of a file outside", [&] { fs::create_hard_link(outside, log_path()); }},
      {"a link to a file outside", [&] { fs::create_symlink(outside, log_path()); }},
      {"a pipe nobody reads", [&] { ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0); }},
      {"a folder where the log should be", [&] { fs::create_directories(log_path() / "inside"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh data tree with the folder re-made, since earlier cases remove
    // it or plant in it.
    fs::remove_all(root_ / "data");
    fs::remove_all(root_ / "elsewhere");
    fs::create_directories(folder);
    std::ofstream(outside) << "not ours\n";
    // Rewritten with mode 0604 in each case, so any write or permission change through a planted
    // name shows below.
    fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    c.plant();
    // Read after planting, so the checks compare against the state the run started from.
    const uid_t owner = owner_of(folder);
    const mode_t mode = mode_of(folder);

    EXPECT_EQ(run({"/tunnelservice"}), 2);
    EXPECT_THAT(read_file(root_ / "stderr.txt"), HasSubstr("This binary is invoked by SCM"));
    EXPECT_EQ(read_file(outside), "not ours\n");
    EXPECT_EQ(mode_of(outside), 0604u);
    // A log made through the folder link would appear here.
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "awg-tunnel.log"));
    EXPECT_EQ(owner_of(folder), owner);
    EXPECT_EQ(mode_of(folder), mode);
  }
}

TEST(LauncherRules, TunnelNameFromTheConfigurationPath) {
  EXPECT_EQ(tunnel_name_from_conf_path("/x/tunnels/de-1.conf"), "de-1");
  // Without an extension, the whole file name is the tunnel name.
  EXPECT_EQ(tunnel_name_from_conf_path("/x/tunnels/home"), "home");
  // stem drops only the last extension.
  EXPECT_EQ(tunnel_name_from_conf_path("/x/a.b.conf"), "a.b");
  // A last component of .. names no tunnel, so the fallback applies.
  EXPECT_EQ(tunnel_name_from_conf_path("/x/.."), "tunnel");
  EXPECT_EQ(tunnel_name_from_conf_path("/x/\xFF.conf"), "tunnel");
}

TEST(LauncherRules, InstallationFolderOfTheLauncher) {
  // Only a folder ending in vendor/awg moves two folders up; any other folder is its own
  // installation folder.
  EXPECT_EQ(installation_dir_of("/opt/t/vendor/awg"), fs::path("/opt/t"));
  EXPECT_EQ(installation_dir_of("/opt/t"), fs::path("/opt/t"));
}

}  // namespace
}  // namespace tessaline::awg_tunnel
