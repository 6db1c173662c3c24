// tessaline-vpn itself on a private display: its window, its page, and the repair prompt.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "x_session.hpp"

namespace tessaline::testing_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Unlike HostWindow, each test starts its own X session as a member, along with its own home
// folder.
class VpnWindow : public testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ok()) GTEST_SKIP() << "no X server (Xvfb) available";
    ASSERT_TRUE(session_.window_manager_ready()) << "the window manager did not start";
    home_ = fs::temp_directory_path() / ("vpn-gui-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { remove_tree(home_); }

  // Assigned after the caller's extra values, so HOME, the XDG folders, ProgramData and the pipe
  // name always point into the test's home.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra["HOME"] = home_.string();
    extra["XDG_DATA_HOME"] = (home_ / "data").string();
    extra["XDG_STATE_HOME"] = (home_ / "state").string();
    extra["XDG_CONFIG_HOME"] = (home_ / "config").string();
    // The tunnel service that the program starts answers here and keeps its files here.
    extra["TESSALINE_PIPE"] = "@tessaline-gui-test-" + std::to_string(::getpid());
    extra["ProgramData"] = (home_ / "programdata").string();
    return session_.env(extra);
  }
  // The two interface-storage folders under the state home: the normal one, and the recovery one a
  // repair creates.
  fs::path normal() const { return home_ / "state" / "digital.orvandel.tessaline"; }
  fs::path recovery() const { return home_ / "state" / "digital.orvandel.tessaline.webview-recovery-v1"; }

  // A folder only root may write in the home of the desktop user "nobody": the probe fails there.
  std::map<std::string, std::string> blocked_normal_folder() {
    // The home and state folders go to uid 65534, but the normal folder is created by root with
    // owner-only permissions. The user 65534 then cannot use it, and SUDO_UID makes the program
    // act for that user.
    fs::create_directories(home_ / "state");
    for (const auto& dir : {home_, home_ / "state"}) {
      if (::chown(dir.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << dir;
    }
    fs::create_directory(normal());
    fs::permissions(normal(), fs::perms::owner_all);
    return env({{"SUDO_UID", "65534"}});
  }

  // Counts the non-empty lines of the visible-window search every 100 ms, and is true once the
  // count matches exactly; a count of 0 therefore works for a minimized window.
  bool wait_for_window_count(std::size_t count, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::istringstream lines(session_.run({"xdotool", "search", "--onlyvisible", "--name", "^Tessaline$"}));
      std::size_t found = 0;
      for (std::string line; std::getline(lines, line);) found += line.empty() ? 0 : 1;
      if (found == count) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  XSession session_;
  fs::path home_;
};

TEST_F(VpnWindow, OpensCentredAtItsSizeAndKeepsItsMinimum) {
  Child vpn({TESSALINE_VPN_PATH}, env());
  const auto windows = session_.wait_for_windows("^Tessaline$", 20s);
  ASSERT_EQ(windows.size(), 1u) << vpn.wait(1s).err;
  const auto g = session_.geometry(windows[0]);
  ASSERT_TRUE(g);
  // Centred on the 1280x800 screen, a 360x600 window sits at x = 460 and y = 100, each within 2
  // pixels.
  EXPECT_EQ(g->width, 360);
  EXPECT_EQ(g->height, 600);
  EXPECT_NEAR(g->x, (session_.width() - 360) / 2, 2);
  EXPECT_NEAR(g->y, (session_.height() - 600) / 2, 2);

  // Titled, without a system frame, in the taskbar and not kept on top.
  const std::string props = session_.run({"xprop", "-id", windows[0], "_NET_WM_NAME", "_MOTIF_WM_HINTS", "_NET_WM_STATE"});
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Tessaline\""), std::string::npos) << props;
  // Flags 0x2 mark the decorations field as set, and its 0x0 asks for no frame.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << props;
  EXPECT_EQ(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_EQ(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;

  // A request for 100x100 must be held at the minimum of at least 330x520.
  session_.run({"xdotool", "windowsize", windows[0], "100", "100"});
  std::this_thread::sleep_for(500ms);
  const auto small = session_.geometry(windows[0]);
  ASSERT_TRUE(small);
  EXPECT_GE(small->width, 330);
  EXPECT_GE(small->height, 520);

  // Growing is polled for up to 10 s, because the resize arrives later; the program must still be
  // running afterwards.
  session_.run({"xdotool", "windowsize", windows[0], "700", "700"});
  auto large = session_.geometry(windows[0]);
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       large && large->width != 700 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    large = session_.geometry(windows[0]);
  }
  ASSERT_TRUE(large);
  EXPECT_EQ(large->width, 700);
  EXPECT_TRUE(vpn.running());
}

// What take_shot found: the image width, distinct colours, pure black pixels and the total pixel
// count.
struct Shot {
  int width = 0;
  std::size_t colours = 0;
  std::size_t black = 0;
  std::size_t pixels = 0;
};

// Writes the window as a binary PPM and reads its header: magic, width, height and maximum, then
// one whitespace byte. Then one byte per sample of RGB data follows. A bad header gives an
// all-zero Shot, which fails the later checks.
Shot take_shot(const XSession& session, const std::string& window, const fs::path& file) {
  session.run({"import", "-window", window, file.string()});
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  in.get();
  Shot shot;
  if (magic != "P6" || width <= 0 || height <= 0) return shot;
  shot.width = width;
  std::string pixels(static_cast<std::size_t>(width * height * 3), '\0');
  in.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  std::set<int> colours;
  // Each pixel's three bytes pack into one number: 0x12, 0x34, 0x56 give 0x123456, and pure black
  // gives 0.
  for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
    const int rgb = (static_cast<unsigned char>(pixels[i]) << 16) | (static_cast<unsigned char>(pixels[i + 1]) << 8) |
                    static_cast<unsigned char>(pixels[i + 2]);
    colours.insert(rgb);
    if (rgb == 0) ++shot.black;
  }
  shot.colours = colours.size();
  shot.pixels = pixels.size() / 3;
  return shot;
}

TEST_F(VpnWindow, ShowsTheEmbeddedPage) {
  Child vpn({TESSALINE_VPN_PATH}, env());
  const auto windows = session_.wait_for_windows("^Tessaline$", 20s);
  ASSERT_EQ(windows.size(), 1u) << vpn.wait(1s).err;
  // A painted page: text and background, not an empty or black window. A loaded machine may
  // take a few seconds to the first paint.
  Shot shot;
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Retakes the shot every 500 ms for up to 30 s, until it has more than 20 colours and fewer than
  // half of its pixels black.
  do {
    std::this_thread::sleep_for(500ms);
    shot = take_shot(session_, windows[0], home_ / "window.ppm");
  } while ((shot.colours <= 20 || shot.black >= shot.pixels / 2) && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(shot.width, 360);
  EXPECT_GT(shot.colours, 20u);
  EXPECT_LT(shot.black, shot.pixels / 2);
  EXPECT_TRUE(vpn.running());
}

TEST_F(VpnWindow, RepairPromptAnsweredNoEndsWithoutAWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  // The blocked normal folder makes the storage check fail, so the first window is the repair
  // prompt.
  Child vpn({TESSALINE_VPN_PATH}, blocked_normal_folder());
  const auto prompts = session_.wait_for_windows("^Tessaline$", 20s);
  ASSERT_EQ(prompts.size(), 1u) << vpn.wait(1s).err;
  const auto prompt_geometry = session_.geometry(prompts[0]);
  // Return answers the prompt; what follows expects a declined repair: exit code 0, no recovery
  // folder and no install_id.
  session_.run({"xdotool", "windowactivate", "--sync", prompts[0], "key", "--clearmodifiers", "Return"});
  const ProcessResult result = vpn.wait(10s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_FALSE(fs::exists(recovery()));
  EXPECT_FALSE(fs::exists(home_ / "data" / "Tessaline" / "install_id"));
  ASSERT_TRUE(prompt_geometry);
  // A 360x600 first window would be the main window rather than the prompt.
  EXPECT_FALSE(prompt_geometry->width == 360 && prompt_geometry->height == 600) << "the main window opened";
}

TEST_F(VpnWindow, RepairPromptAnsweredYesOpensOnTheRecoveryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  Child vpn({TESSALINE_VPN_PATH}, blocked_normal_folder());
  const auto prompts = session_.wait_for_windows("^Tessaline$", 20s);
  ASSERT_EQ(prompts.size(), 1u) << vpn.wait(1s).err;
  // Alt+Y chooses Yes on the prompt.
  session_.run({"xdotool", "windowactivate", "--sync", prompts[0], "key", "--clearmodifiers", "alt+y"});
  // The pause lets the prompt close, so the search finds the main window rather than the prompt.
  std::this_thread::sleep_for(1s);
  const auto windows = session_.wait_for_windows("^Tessaline$", 20s);
  ASSERT_EQ(windows.size(), 1u) << vpn.wait(1s).err;
  const auto g = session_.geometry(windows[0]);
  ASSERT_TRUE(g);
  EXPECT_EQ(std::pair(g->width, g->height), std::pair(360, 600));
  // The repair marks the recovery folder with "1" in active-profile-v1, and the folder must belong
  // to uid 65534, the user acted for, not root.
  std::ifstream marker(recovery() / "active-profile-v1");
  std::string content((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "1");
  struct stat info {};
  ASSERT_EQ(::stat(recovery().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
}

// One program per session: a second start brings the first one's window forward and ends,
// without a window or a tunnel service of its own.
TEST_F(VpnWindow, ASecondStartBringsTheFirstForwardAndEnds) {
  Child first({TESSALINE_VPN_PATH}, env());
  const auto windows = session_.wait_for_windows("^Tessaline$", 20s);
  ASSERT_EQ(windows.size(), 1u) << first.wait(1s).err;
  // A minimized window drops out of the visible-only search, so the count goes to 0.
  session_.run({"xdotool", "windowminimize", "--sync", windows[0]});
  ASSERT_TRUE(wait_for_window_count(0, 10s)) << "the window did not minimize";

  // The second start must end with code 0 within 20 s.
  Child second({TESSALINE_VPN_PATH}, env());
  const ProcessResult result = second.wait(20s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(wait_for_window_count(1, 10s)) << "the first window did not come forward";
  std::this_thread::sleep_for(500ms);
  // Exactly the first window's id and a newline: one visible window, and it is the original.
  EXPECT_EQ(session_.run({"xdotool", "search", "--onlyvisible", "--name", "^Tessaline$"}),
            windows[0] + "\n") << "one window, the first one's";
  EXPECT_TRUE(first.running());
}

// The shipped program shows no browser context menu (Back, Reload, Inspect) on the page.
TEST_F(VpnWindow, RightClickOpensNoBrowserMenu) {
  Child vpn({TESSALINE_VPN_PATH}, env());
  const auto windows = session_.wait_for_windows("^Tessaline$", 20s);
  ASSERT_EQ(windows.size(), 1u) << vpn.wait(1s).err;
  const auto g = session_.geometry(windows[0]);
  ASSERT_TRUE(g);
  std::this_thread::sleep_for(2s);  // the page is loaded and takes events
  // Three right clicks at the window's centre, each followed by up to 2 s of looking for any
  // window typed as a popup menu.
  for (int attempt = 0; attempt < 3; ++attempt) {
    session_.run({"xdotool", "mousemove", std::to_string(g->x + g->width / 2), std::to_string(g->y + g->height / 2),
                  "click", "3"});
    EXPECT_FALSE(session_.wait_for_popup_menu(2s)) << "a context menu opened";
  }
  const ProcessResult result = vpn.wait(1s);
  // The program's standard error must hold no line containing CRITICAL after the clicks.
  EXPECT_EQ(result.err.find("CRITICAL"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace tessaline::testing_gui
