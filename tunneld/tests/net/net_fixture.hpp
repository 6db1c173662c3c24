#pragma once
// A private ProgramData and stand-in folder; the route, netsh and powershell stand-ins run from the
// build's tool folder and keep the machine's state there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../engine_log_capture.hpp"
#include "record_machine.hpp"
#include "tessaline/platform/service_manager.hpp"
#include "tools/outside_tool.hpp"

namespace tessaline::tunneld::net_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where tool_options() tells the code under test to find its tools; the path comes from the
// TESSALINE_BIN_DIR build macro.
inline const fs::path kBinDir = TESSALINE_BIN_DIR;

template <class T>
T run(asio::awaitable<T> task) {
  // Each call gets a fresh io_context, so io.run() returns once the coroutine and all work it
  // started are done, and get() rethrows any exception the coroutine threw.
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent test processes and tests apart. remove_all
    // then clears a folder left behind by an earlier run that stopped before TearDown.
    root_ = fs::temp_directory_path() / ("net-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(standin_dir());
    ::setenv("ProgramData", (root_ / "data").c_str(), 1);
    ::setenv("TESSALINE_STANDIN_DIR", standin_dir().c_str(), 1);
    ::setenv("TESSALINE_SERVICES_DIR", (root_ / "services").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path standin_dir() const { return root_ / "standin"; }
  tools::ToolOptions tool_options() const { return {.install_dir = kBinDir, .limit = 20s}; }
  void scenario(const std::string& text) const { std::ofstream(standin_dir() / "scenario") << text; }

  // Each call as its tool and arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(standin_dir() / "calls.log");
    // A missing log gives no calls; otherwise each line becomes its tab-separated fields.
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> parts;
      std::istringstream fields(line);
      for (std::string part; std::getline(fields, part, '\t');) parts.push_back(part);
      out.push_back(parts);
    }
    return out;
  }
  std::string calls_text() const {
    std::ifstream in(standin_dir() / "calls.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  engine_testing::LogCapture log;
  fs::path root_;
};

using Call = std::vector<std::string>;

}  // namespace tessaline::tunneld::net_testing
