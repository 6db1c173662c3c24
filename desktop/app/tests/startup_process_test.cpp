// tessaline-vpn's start-up failures, run as a process without a display.

#include <gtest/gtest.h>

#include <ostream>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "gui/x_session.hpp"

namespace tessaline::testing_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// arrange edits the temporary home and the environment before launch; stderr_start is a prefix the
// child's standard error must begin with; the last two flags say whether install_id and the
// profile folder must exist after exit.
struct StartCase {
  const char* name;
  std::function<void(const fs::path& home, std::map<std::string, std::string>& env)> arrange;
  int exit_code;
  const char* stderr_start;
  bool install_id_created;
  bool profile_created;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartUp : public testing::TestWithParam<StartCase> {};

TEST_P(StartUp, EndsWithTheRightMessageAndCode) {
  const StartCase& c = GetParam();
  // The pid and case name keep runs apart; the folder is removed before the run and after it.
  const fs::path home = fs::temp_directory_path() / ("vpn-start-" + std::to_string(::getpid()) + "-" + c.name);
  fs::remove_all(home);
  fs::create_directories(home);
  // Both XDG folders lie inside home, and the checks at the end look there for install_id and the
  // profile folder.
  std::map<std::string, std::string> env{{"HOME", home.string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_STATE_HOME", (home / "state").string()},
                                         {"TESSALINE_PIPE", "@tessaline-start-test-" + std::to_string(::getpid())}};
  c.arrange(home, env);
  Child vpn({TESSALINE_VPN_PATH}, env);
  // An exit code of -1 means the child ran past 20 seconds and was killed.
  const ProcessResult result = vpn.wait(20s);
  EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
  EXPECT_TRUE(result.err.starts_with(c.stderr_start)) << result.err;
  EXPECT_EQ(fs::exists(home / "data" / "Tessaline" / "install_id"), c.install_id_created);
  EXPECT_EQ(fs::exists(home / "state" / "digital.orvandel.tessaline"), c.profile_created);
  fs::remove_all(home);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartUp,
    testing::Values(
        StartCase{"storage_override_even_empty",
                  [](const fs::path&, auto& env) { env["WEBVIEW2_USER_DATA_FOLDER"] = ""; }, 0,
                  "Tessaline could not open its interface storage. Your account data has not been deleted.\n\n"
                  "Please send support a screenshot of this message. Do not uninstall the app or clear its data.\n\n"
                  "Storage check: external_profile_override / None\n",
                  false, false},
        StartCase{"local_data_folder_is_a_link",
                  [](const fs::path& home, auto&) {
                    // With the state folder a link, start-up ends with exit code 0 after the
                    // storage message, and nothing is created.
                    fs::create_directories(home / "real-state");
                    fs::create_directory_symlink(home / "real-state", home / "state");
                  },
                  0, "Tessaline could not open its interface storage.", false, false},
        StartCase{"app_folder_cannot_be_created",
                  [](const fs::path& home, auto& env) {
                    // A regular file in the data path blocks install_id, but the expectations show
                    // the profile folder is made before that.
                    std::ofstream(home / "file") << "x";
                    env["XDG_DATA_HOME"] = (home / "file" / "data").string();
                  },
                  1, "failed to load/create install_id: Storage(", false, true},
        StartCase{"no_display",
                  [](const fs::path&, auto& env) {
                    // With neither display variable, both start-up files exist and only running
                    // the application fails.
                    env.erase("DISPLAY");
                    env.erase("WAYLAND_DISPLAY");
                  },
                  1, "error while running the application: ", true, true}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaline::testing_gui
