/*
 * Drives run_command_line through a table of argument lists, with a service callback that returns
 * 7 and a cleanup callback that returns 5. The returned code therefore shows which path ran. Each
 * case also checks the exact stdout and stderr text and whether the service ran. A second test
 * checks the column layout of the usage text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli.hpp"

namespace tessaline::tunneld {
namespace {

// Help cases expect exactly this text on stdout, followed by one extra "\n". Unknown-command cases
// expect it on stderr after the error line.
const std::string kUsage =
    "tessaline-tunneld \xE2\x80\x94 Tessaline VPN tunnel service\n"
    "\n"
    "USAGE:\n"
    "    tessaline-tunneld <COMMAND>\n"
    "\n"
    "COMMANDS:\n"
    "    run          Run in the foreground (dev mode). Logs to stderr.\n"
    "    install      Register the service with SCM (TODO)\n"
    "    uninstall    Remove the service registration (TODO)\n"
    "    start        Start the installed service (TODO)\n"
    "    stop         Stop the installed service (TODO)\n"
    "    cleanup-owned Remove only this installation's WG/AWG tunnel services.\n"
    "\n"
    "When launched by SCM with no arguments, the binary enters service mode (TODO).\n";

// The four subcommands that are not wired write this line to stderr and return 2 without running
// anything.
std::string refusal(const std::string& word) {
  return "[tunneld] '" + word + "' subcommand not yet wired \xE2\x80\x94 see tessaline_platform::service_manager\n";
}

// args[0] is the program name. runs_service records whether the service callback was called.
struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int code;
  bool runs_service;
};

class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, WritesTheTextAndReturnsTheCode) {
  std::ostringstream out, err;
  bool ran = false;
  int code = run_command_line(
      GetParam().args, out, err,
      [&] {
        ran = true;
        return 7;
      },
      [] { return 5; });
  EXPECT_EQ(out.str(), GetParam().out);
  EXPECT_EQ(err.str(), GetParam().err);
  EXPECT_EQ(code, GetParam().code);
  EXPECT_EQ(ran, GetParam().runs_service);
}

// No command or "run" starts the service, and anything after "run", "--help" included, is ignored.
// Command words match case-sensitively, so "RUN", "Install", "help" and the empty string are all
// unknown and return 2. Extra arguments after the other commands are ignored too.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(Case{{"tunneld"}, "", "", 7, true},
                    Case{{"tunneld", "run"}, "", "", 7, true},
                    Case{{"tunneld", "run", "--help"}, "", "", 7, true},
                    Case{{"tunneld", "-h"}, kUsage + "\n", "", 0, false},
                    Case{{"tunneld", "--help", "extra"}, kUsage + "\n", "", 0, false},
                    Case{{"tunneld", "install"}, "", refusal("install"), 2, false},
                    Case{{"tunneld", "uninstall"}, "", refusal("uninstall"), 2, false},
                    Case{{"tunneld", "start"}, "", refusal("start"), 2, false},
                    Case{{"tunneld", "stop", "now"}, "", refusal("stop"), 2, false},
                    Case{{"tunneld", "cleanup-owned"}, "", "", 5, false},
                    Case{{"tunneld", "cleanup-owned", "extra"}, "", "", 5, false},
                    Case{{"tunneld", "RUN"}, "", "unknown command: RUN\n\n" + kUsage + "\n", 2, false},
                    Case{{"tunneld", "help"}, "", "unknown command: help\n\n" + kUsage + "\n", 2, false},
                    Case{{"tunneld", "Install"}, "", "unknown command: Install\n\n" + kUsage + "\n", 2, false},
                    Case{{"tunneld", ""}, "", "unknown command: \n\n" + kUsage + "\n", 2, false}));

TEST(Usage, DescriptionsStartInColumn18) {
  std::istringstream lines{std::string(usage_text())};
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    if (count >= 7 && count <= 11) {
      EXPECT_NE(line[17], ' ') << line;
      EXPECT_EQ(line[16], ' ') << line;
    }
  }
  EXPECT_EQ(count, 14);
}

}  // namespace
}  // namespace tessaline::tunneld
