// The log file's bounds: a cut for long field values and one rotation at the size limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.hpp"

namespace tessaline::tunneld::logging {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps parallel test processes apart; anything already at that
    // path is removed first.
    dir_ = fs::temp_directory_path() / ("tessaline-logfile-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Replaces the file subscriber with one that writes nowhere before the directory is removed,
    // so later logging does not go to it.
    Subscriber quiet;
    quiet.to_stderr = false;
    install(std::move(quiet));
    fs::remove_all(dir_);
  }

  // Logs every level to one file opened for append and rotates it at limit bytes; open_file is
  // kept on the subscriber and is also used for the first open.
  void install_file(std::uint64_t limit) {
    Subscriber subscriber;
    subscriber.filter = *Filter::parse("trace");
    subscriber.to_stderr = false;
    subscriber.file_path = dir_ / "tunneld.log";
    subscriber.open_file = [](const fs::path& path) { return std::fopen(path.string().c_str(), "ab"); };
    subscriber.file = subscriber.open_file(subscriber.file_path);
    subscriber.file_limit = limit;
    install(std::move(subscriber));
  }

  fs::path dir_;
};

TEST_F(LogFileTest, AFullFileMovesAsideOnceAndANewOneStarts) {
  // A stale older file that the rotation must replace.
  std::ofstream(dir_ / "tunneld.log.1") << "older\n";
  install_file(1000);
  // Thirty lines are enough to pass 1000 bytes.
  for (int i = 0; i < 30; ++i) log_event(Level::Info, kMainTarget, "line", {number("i", i)});
  const auto current = read_file(dir_ / "tunneld.log");
  const auto previous = read_file(dir_ / "tunneld.log.1");
  EXPECT_LE(current.size(), 1000u);
  EXPECT_LE(previous.size(), 1000u);
  EXPECT_GT(previous.size(), 900u);  // filled before it moved
  // The rotation replaced the stale file rather than appending to it.
  EXPECT_EQ(previous.find("older"), std::string::npos);
  EXPECT_NE(current.find("line i=29\n"), std::string::npos);
  // Nothing lost between the two: the newer file goes on where the older one ended.
  const auto last_before = previous.rfind("i=");
  // Reads the number after the last "i=" in the older file.
  const int last = std::stoi(previous.substr(last_before + 2));
  EXPECT_NE(current.find("line i=" + std::to_string(last + 1) + "\n"), std::string::npos);
}

TEST_F(LogFileTest, ALongValueIsCutAndItsLengthShown) {
  install_file(100 * 1024 * 1024);
  // A value far longer than the cut.
  const std::string value(1'000'000, '\x7f');
  log_event(Level::Warn, kPipeTarget, "m", {text("t", value), display("d", std::string(5000, 'x'))});
  const auto written = read_file(dir_ / "tunneld.log");
  // A loose bound showing that both values were cut, not written whole.
  EXPECT_LT(written.size(), 4 * kMaxFieldBytes * 2);
  EXPECT_NE(written.find("\xE2\x80\xA6(1000000 bytes) d="), std::string::npos);
  EXPECT_NE(written.find("\xE2\x80\xA6(5000 bytes)\n"), std::string::npos);
  // The cut values keep the event on a single line.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

}  // namespace
}  // namespace tessaline::tunneld::logging
