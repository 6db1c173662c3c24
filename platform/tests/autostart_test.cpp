/*
 * Tests the autostart helpers in two layers. Pure functions turn a program path into a
 * desktop-entry Exec value, build the entry text and judge whether an entry text would start a
 * program. File functions write, detect and remove the entry under a TempHome, which gives each
 * test an empty home whose autostart_file() is the entry's path. The file tests read the written
 * file back and compare it with autostart_entry_text. Failures are checked by the error's stage
 * (Open or Write) and by its system error code.
 */
#include "tessaline/platform/autostart.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_user_home.hpp"

namespace tessaline::platform {
namespace {

using tessaline::testing::TempHome;

// Reads the whole file through the stream buffer, so line endings and blank lines come back
// exactly as written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AutostartTest, ExecArgumentQuotingAndEscaping) {
  // Expected encodings: a plain path passes unchanged, and a space, quote, dollar, backslash,
  // backtick, single quote, shell sign, newline, tab or empty text forces double quotes. Inside
  // the quotes, a double quote, a dollar, a backtick or a backslash is preceded by an escaping
  // backslash, and every backslash is then doubled once more. For example, /a"b becomes "/a\\"b".
  // A percent is always doubled, quoted or not. Non-ASCII UTF-8 needs no quotes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/opt/tessaline/tessaline-vpn", "/opt/tessaline/tessaline-vpn"},
      {"/opt/My Apps/tessaline-vpn", R"("/opt/My Apps/tessaline-vpn")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b", R"("/a\\$b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/a`b", R"("/a\\`b")"},
      {"/a'b", R"("/a'b")"},
      {"/a;b&c|d", R"("/a;b&c|d")"},
      {"/a%b", "/a%%b"},
      {"/a%u b", R"("/a%%u b")"},
      {"/a\nb", R"("/a\nb")"},
      {"/a\tb", R"("/a\tb")"},
      {"/caf\xc3\xa9/x", "/caf\xc3\xa9/x"},
      {"", R"("")"},
  };
  // Streaming the argument names the failing case in the test output.
  for (const auto& [argument, exec] : cases) EXPECT_EQ(desktop_exec_argument(argument), exec) << argument;
}

TEST(AutostartTest, EntryAlwaysQuotesThePathAndAddsNoArguments) {
  // Unlike desktop_exec_argument, the entry quotes even a path with no special characters, and it
  // ends with a newline after the enabled key.
  EXPECT_EQ(autostart_entry_text("Tessaline", "/opt/tessaline/tessaline-vpn"),
            "[Desktop Entry]\nType=Application\nName=Tessaline\nExec=\"/opt/tessaline/tessaline-vpn\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_NE(autostart_entry_text("Tessaline", "/opt/My Apps/vpn").find("\nExec=\"/opt/My Apps/vpn\"\n"),
            std::string::npos);
}

// Only an entry that the session would run counts as on.
TEST(AutostartTest, AnEntryCountsOnlyWhenItWouldStartTheProgram) {
  // Rules expected here: the key must be Exec with a non-empty value inside the [Desktop Entry]
  // group, and spaces around the equals sign and a CRLF ending are accepted. Hidden=true or an
  // autostart-enabled value of false switches the entry off. An Exec under another group or in a
  // comment does not count, and the Exec target is never compared with any program.
  const std::pair<std::string_view, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/elsewhere\n", true},
      {"[Desktop Entry]\nExec = \"/opt/My Apps/vpn\"\r\nX-GNOME-Autostart-enabled=true\n", true},
      {"", false},
      {"\n\n", false},
      {"[Desktop Entry]\nType=Application\nName=Tessaline\n", false},
      {"[Desktop Entry]\nExec=\n", false},
      {"[Desktop Entry]\nExec=/x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled = false\n", false},
      {"[Other]\nExec=/x\n", false},
      {"[Desktop Entry]\nName=x\n[Desktop Action quit]\nExec=/x\n", false},
      {"[Desktop Entry]\n# Exec=/x\n", false},
  };
  for (const auto& [text, starts] : cases) EXPECT_EQ(autostart_entry_starts_program(text), starts) << text;
}

// Runs the whole cycle: absent, removed while absent, written, rewritten, then removed.
TEST(AutostartTest, OffOnOff) {
  TempHome home;
  EXPECT_FALSE(autostart_entry_present("Tessaline"));
  // Removing an entry that does not exist still succeeds.
  ASSERT_TRUE(remove_autostart_entry("Tessaline"));  // nothing there is fine

  ASSERT_TRUE(write_autostart_entry("Tessaline", "/opt/My Apps/tessaline-vpn"));
  EXPECT_TRUE(autostart_entry_present("Tessaline"));
  EXPECT_EQ(read_file(home.autostart_file()), autostart_entry_text("Tessaline", "/opt/My Apps/tessaline-vpn"));
  ASSERT_TRUE(write_autostart_entry("Tessaline", "/opt/other"));  // enabling again rewrites
  EXPECT_NE(read_file(home.autostart_file()).find("Exec=\"/opt/other\""), std::string::npos);
  const auto folder = home.autostart_file().parent_path();
  // Only the entry is left in the folder, which shows that the temporary used to replace the file
  // was renamed or removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "no temporary file left";

  ASSERT_TRUE(remove_autostart_entry("Tessaline"));
  EXPECT_FALSE(autostart_entry_present("Tessaline"));
  EXPECT_FALSE(std::filesystem::exists(home.autostart_file()));
}

// Files written by the test itself stand in for entries from other programs, so presence is judged
// from the file's content alone.
TEST(AutostartTest, ForeignEntries) {
  TempHome home;
  std::filesystem::create_directories(home.autostart_file().parent_path());

  // Someone else's entry for another path still counts as on; its content is not compared.
  std::ofstream(home.autostart_file()) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/elsewhere\n";
  EXPECT_TRUE(autostart_entry_present("Tessaline"));

  // A hidden, switched-off, empty or Exec-less entry is one the session will not start.
  for (const char* text : {"[Desktop Entry]\nExec=/x\nHidden=true\n", "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n",
                           "", "[Desktop Entry]\nType=Application\n"}) {
    // Each std::ofstream truncates the file, so each case sees only its own text.
    std::ofstream(home.autostart_file()) << text;
    EXPECT_FALSE(autostart_entry_present("Tessaline")) << text;
  }
  // Writing over a foreign entry replaces it with this program's entry.
  ASSERT_TRUE(write_autostart_entry("Tessaline", "/opt/vpn"));
  EXPECT_TRUE(autostart_entry_present("Tessaline"));
  ASSERT_TRUE(remove_autostart_entry("Tessaline"));

  // Something that is not a file is not an entry.
  std::filesystem::create_directories(home.autostart_file() / "inner");
  EXPECT_FALSE(autostart_entry_present("Tessaline"));
}

TEST(AutostartTest, FailuresCarryTheirStage) {
  TempHome home;
  // The child makes the directory non-empty, so it can be neither unlinked nor renamed over.
  std::filesystem::create_directories(home.autostart_file() / "inner");  // cannot be unlinked or replaced
  auto removed = remove_autostart_entry("Tessaline");
  ASSERT_FALSE(removed);
  // Removal reports EISDIR at the Write stage rather than treating the directory as an absent
  // entry.
  EXPECT_EQ(removed.error().stage, AutostartError::Stage::Write);
  EXPECT_EQ(removed.error().code.value(), EISDIR);
  auto written = write_autostart_entry("Tessaline", "/opt/vpn");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().stage, AutostartError::Stage::Write);
  // The failed write leaves only the blocking directory, with no temporary beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.autostart_file().parent_path()), {}), 1);

  // The folder itself cannot be had: a file stands where it should be. Both directions say so
  // the same way.
  for (const auto& blocker : {home.root() / "config", home.autostart_file().parent_path()}) {
    // Clears the previous pass's blocker so only one blocker exists at a time.
    std::filesystem::remove_all(home.root() / "config");
    std::filesystem::create_directories(blocker.parent_path());
    std::ofstream(blocker) << "x";
    auto blocked = write_autostart_entry("Tessaline", "/opt/vpn");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().stage, AutostartError::Stage::Open) << blocker;
    EXPECT_EQ(blocked.error().code.value(), ENOTDIR) << blocker;
    auto unblocked = remove_autostart_entry("Tessaline");
    ASSERT_FALSE(unblocked);
    EXPECT_EQ(unblocked.error().stage, AutostartError::Stage::Open) << blocker;
    EXPECT_EQ(unblocked.error().code.value(), ENOTDIR) << blocker;
    EXPECT_FALSE(autostart_entry_present("Tessaline"));
  }

  // With neither HOME nor XDG_CONFIG_HOME set, no entry path can be resolved.
  TempHome::unset("HOME");
  TempHome::unset("XDG_CONFIG_HOME");
  // An unresolvable path reads as no entry, while removing it fails at the Open stage.
  EXPECT_FALSE(autostart_entry_present("Tessaline"));
  auto unresolved = remove_autostart_entry("Tessaline");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().stage, AutostartError::Stage::Open);
}

}  // namespace
}  // namespace tessaline::platform
