// The desktop program's tunnel-service client against the real tessaline-tunneld.exe under
// Windows (Wine): the service is started from the installation folder when the pipe does not
// answer, greeted, asked for its status, and it ends with the program that started it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tessaline/desktop/managed_state.hpp"
#include "tessaline/desktop/tunneld_client/start.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/pipe.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds only a failing run: Wine starts programs slowly on a loaded machine.
constexpr auto kPatience = 90s;

fs::path build_folder() { return platform::executable_dir()->parent_path(); }
fs::path installation() { return build_folder() / "bin"; }

void set_variable(const wchar_t* name, const fs::path& value) { ::SetEnvironmentVariableW(name, value.c_str()); }

// The service writes its state and log under ProgramData: a folder of the test's own.
class RealServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("tessaline-client-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(data_);
    set_variable(L"ProgramData", data_);
    ::SetEnvironmentVariableW(L"TESSALINE_PIPE", nullptr);  // the service's own name
    ::SetEnvironmentVariableW(L"TESSALINE_LOG", L"warn");
    ASSERT_EQ(platform::pipe_address(), "\\\\.\\pipe\\tessaline-tunnel");
    ASSERT_FALSE(probe_tunneld_pipe(system_pipe_opener())) << "a tunnel service already runs";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(data_, ignored);
  }

  fs::path data_;
};

// The process at the server end of the pipe, opened to wait for its end; null when none answers.
HANDLE open_service_process() {
  HANDLE pipe = ::CreateFileW(L"\\\\.\\pipe\\tessaline-tunnel", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return nullptr;
  ULONG pid = 0;
  const BOOL known = ::GetNamedPipeServerProcessId(pipe, &pid);
  ::CloseHandle(pipe);
  return known ? ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, pid) : nullptr;
}

fs::path image_of(HANDLE process) {
  std::wstring path(MAX_PATH * 4, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
  path.resize(size);
  return fs::path(path);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

TEST_F(RealServiceTest, StartsTheServiceFromTheInstallationAndTalksToIt) {
  auto options = TunneldStartOptions::system();
  options.current_executable = []() -> Result<fs::path> { return installation() / "tessaline-vpn.exe"; };
  options.restart_first = std::chrono::minutes(1);  // ended by the test below: not started again
  ManagedState state(nullptr);
  std::jthread start([&](std::stop_token stop) { run_tunneld_service(state, nullptr, options, stop); });
  const auto answered = [&] {
    auto gate = std::dynamic_pointer_cast<TunneldGate>(state.tunneld());
    return gate && gate->client();
  };
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!answered() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(answered()) << "no client registered";

  HANDLE service = open_service_process();
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(same_file(image_of(service), installation() / "tessaline-tunneld.exe")) << image_of(service);
  BOOL in_our_job = FALSE;
  EXPECT_TRUE(::IsProcessInJob(service, nullptr, &in_our_job));
  EXPECT_TRUE(in_our_job) << "the service must end with the program";

  auto client = state.tunneld();
  auto hello = client->request(protocol::request::Hello{});
  ASSERT_TRUE(hello) << to_json(hello.error());
  ASSERT_TRUE(std::holds_alternative<protocol::response::Hello>(*hello));
  EXPECT_EQ(std::get<protocol::response::Hello>(*hello).version, protocol::kServiceVersion);
  auto status = client->request(protocol::request::Status{});
  ASSERT_TRUE(status) << to_json(status.error());
  ASSERT_TRUE(std::holds_alternative<protocol::response::Status>(*status));
  EXPECT_EQ(std::get<protocol::response::Status>(*status).snapshot.state, protocol::TunnelState::Disconnected);

  // A second start of the program finds the service and starts none.
  auto second = TunneldStartOptions::system();
  second.current_executable = []() -> Result<fs::path> { return fail("must not be asked"); };
  EXPECT_TRUE(ensure_tunneld_running(second));

  // No request ends the service: it lives until our job closes, which is the end of this
  // process; the next test needs the pipe's name free, so it is ended here.
  ::TerminateProcess(service, 1);
  EXPECT_EQ(::WaitForSingleObject(service, 60'000), WAIT_OBJECT_0);
  ::CloseHandle(service);
}

// Ended in any way, even killed, the program takes the service it started with it: the job.
TEST_F(RealServiceTest, TheServiceEndsWithTheProgramThatStartedIt) {
  asio::io_context io;
  platform::ProcessSpec spec;
  spec.program = build_folder() / "tests" / "tunneld_client_test_helper.exe";
  auto program = platform::start_process(io.get_executor(), spec);
  ASSERT_TRUE(program) << program.error().message;

  HANDLE service = nullptr;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!(service = open_service_process()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  if (!service) program->kill();
  ASSERT_NE(service, nullptr) << "the service did not come up";
  EXPECT_TRUE(same_file(image_of(service), installation() / "tessaline-tunneld.exe")) << image_of(service);

  BOOL in_a_job = FALSE;
  EXPECT_TRUE(::IsProcessInJob(service, nullptr, &in_a_job) && in_a_job);
  program->kill();
  const DWORD ended_with_it = ::WaitForSingleObject(service, 60'000);
  EXPECT_EQ(ended_with_it, WAIT_OBJECT_0) << "the service outlived the program";
  if (ended_with_it != WAIT_OBJECT_0) ::TerminateProcess(service, 1);  // leave nothing behind
  ::CloseHandle(service);
  EXPECT_FALSE(probe_tunneld_pipe(system_pipe_opener()));
  auto ended = asio::co_spawn(io, program->wait(), asio::use_future);
  io.run();
  EXPECT_TRUE(ended.get());
}

}  // namespace
}  // namespace tessaline::desktop
