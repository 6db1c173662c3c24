// "tessaline-tunneld.exe cleanup-owned" under Wine's service manager: the services that run this
// installation's programs on its tunnel files go (both flavours, running ones too); a service of
// the same name that runs another installation's launcher stays, with a message.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "e2e_support.hpp"
#include "tessaline/common/service_names.hpp"
#include "sweep/cleanup.hpp"
#include "tessaline/common/windows_command_line.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::e2e {
namespace {

constexpr platform::AccessMask kAllRights = platform::kServiceQueryConfig | platform::kServiceQueryStatus |
                                            platform::kServiceStart | platform::kServiceStop |
                                            platform::kServiceDelete;

std::string amnezia_conf() {
  return "[Interface]\nPrivateKey = sE2eTestPrivateKeyNeverToBeLoggedAAAAAAAAA=\nAddress = 10.9.0.3/32\nJc = 4\n\n"
         "[Peer]\nPublicKey = peerkey=\nEndpoint = 203.0.113.10:51820\nAllowedIPs = 0.0.0.0/0\n";
}

// Registers a service that runs the program on the tunnel's file, as the installation would.
bool register_service(const std::string& name, const fs::path& program, const fs::path& conf, bool start) {
  auto manager = platform::ServiceManager::open(platform::kManagerConnect | platform::kManagerCreateService);
  if (!manager) return false;
  const std::vector<std::string> command{program.string(), "/tunnelservice", conf.string()};
  auto service = manager->create_service({name, name, join_command_line(command)}, kAllRights);
  if (!service) return false;
  return !start || service->start().has_value();
}

void remove_service(const std::string& name) {
  if (auto service = open_service(name, kAllRights)) {
    (void)service->stop();
    (void)service->remove();
  }
}

struct Sweep {
  std::optional<platform::ProcessOutput> output;
};

Sweep run_cleanup_owned() {
  asio::io_context io;
  Sweep sweep;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    platform::ProcessSpec spec;
    spec.program = bin_dir() / "tessaline-tunneld.exe";
    spec.args = {"cleanup-owned"};
    spec.output = platform::ChildOutput::Capture;
    if (auto done = co_await platform::run_process(spec)) sweep.output = std::move(*done);
  }, asio::detached);
  io.run();
  return sweep;
}

TEST(WindowsTunneld, CleanupOwnedRemovesThisInstallationsServicesOnly) {
  const std::string suffix = std::to_string(::GetCurrentProcessId());
  const fs::path data = fs::temp_directory_path() / ("tessaline-e2e-sweep-" + suffix);
  const fs::path tunnels = data / "Tessaline" / "tunnels";
  set_env(L"ProgramData", data);
  const std::string own = "own" + suffix;
  const std::string other = "oth" + suffix;
  write_file(tunnels / (own + ".conf"), amnezia_conf());
  write_file(tunnels / (other + ".conf"), amnezia_conf());

  // Left over from a run that ended while its tunnels were up: both flavours, running.
  const fs::path wireguard = bin_dir() / "vendor" / "wireguard" / "wireguard.exe";
  const fs::path launcher = bin_dir() / "vendor" / "awg" / "tessaline-awg-tunnel.exe";
  ASSERT_TRUE(register_service(wireguard_service_name(own), wireguard, tunnels / (own + ".conf"), true));
  ASSERT_TRUE(register_service(amnezia_service_name(own), launcher, tunnels / (own + ".conf"), true));
  // Another installation's launcher on a tunnel file of the same name.
  const fs::path foreign = fs::path(L"C:\\Other Vendor\\vendor\\awg\\tessaline-awg-tunnel.exe");
  ASSERT_TRUE(register_service(amnezia_service_name(other), foreign, tunnels / (other + ".conf"), false));
  for (const auto& name : {wireguard_service_name(own), amnezia_service_name(own)}) {
    EXPECT_TRUE(wait_for([&] { return service_state(name) == platform::ServiceState::Running; })) << name;
  }

  const Sweep sweep = run_cleanup_owned();

  ASSERT_TRUE(sweep.output.has_value());
  EXPECT_EQ(sweep.output->status.code, 0u);
  EXPECT_EQ(sweep.output->err, "[tunneld] refusing to remove non-owned service " + amnezia_service_name(other) + "\n");
  EXPECT_EQ(sweep.output->out, "");
  // A running service goes once its process has ended on the stop control.
  for (const auto& name : {wireguard_service_name(own), amnezia_service_name(own)}) {
    EXPECT_TRUE(wait_for([&] { return !service_exists(name); })) << name;
  }
  EXPECT_TRUE(service_exists(amnezia_service_name(other)));

  remove_service(amnezia_service_name(other));
  std::error_code ec;
  fs::remove_all(data, ec);
  for (const auto& folder : service_program_data_candidates()) {
    fs::remove(folder / "Tessaline-standins" / "awg-tunnels" / (own + ".conf"), ec);
  }
}

// A service that was deleted while it ran is only marked for deletion: the sweep stops it, its
// delete request fails, and the sweep reports that and ends with exit code 1.
TEST(WindowsTunneld, CleanupOwnedReportsAServiceItCannotDelete) {
  const std::string suffix = std::to_string(::GetCurrentProcessId());
  const fs::path data = fs::temp_directory_path() / ("tessaline-e2e-marked-" + suffix);
  const fs::path tunnels = data / "Tessaline" / "tunnels";
  set_env(L"ProgramData", data);
  const std::string tunnel = "mrk" + suffix;
  const std::string name = wireguard_service_name(tunnel);
  write_file(tunnels / (tunnel + ".conf"), amnezia_conf());
  ASSERT_TRUE(register_service(name, bin_dir() / "vendor" / "wireguard" / "wireguard.exe", tunnels / (tunnel + ".conf"),
                               true));
  EXPECT_TRUE(wait_for([&] { return service_state(name) == platform::ServiceState::Running; }));
  if (auto service = open_service(name, kAllRights)) {
    EXPECT_TRUE(service->remove().has_value());
  }

  const Sweep sweep = run_cleanup_owned();

  ASSERT_TRUE(sweep.output.has_value());
  EXPECT_EQ(sweep.output->status.code, 1u);
  EXPECT_EQ(sweep.output->err, "[tunneld] cannot delete " + name + ": IO error in winapi call\n");
  // Stopped by the sweep, the marked service goes.
  EXPECT_TRUE(wait_for([&] { return !service_exists(name); }));
  remove_service(name);
  std::error_code ec;
  fs::remove_all(data, ec);
}

// A file name holding an unpaired surrogate is not valid Unicode text, so it names no tunnel: the
// sweep skips it and goes on with the other files, and the service's start-up sweep does too.
TEST(WindowsTunneld, NamesThatAreNotUnicodeTextAreSkipped) {
  const std::string suffix = std::to_string(::GetCurrentProcessId());
  const fs::path data = fs::temp_directory_path() / ("tessaline-e2e-odd-" + suffix);
  const fs::path tunnels = data / "Tessaline" / "tunnels";
  fs::create_directories(tunnels);
  const std::wstring odd = std::wstring(L"odd") + wchar_t(0xDC00) + L".conf";
  HANDLE made = ::CreateFileW((tunnels / odd).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  // Wine keeps names as UTF-8 on disk, where an unpaired surrogate has no form.
  if (made == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    std::error_code ec;
    fs::remove_all(data, ec);
    GTEST_SKIP() << "the system refused the name: error " << error;
  }
  ::CloseHandle(made);
  set_env(L"ProgramData", data);
  const std::string pipe = own_pipe("odd");
  const std::string own = "odd" + suffix;
  write_file(tunnels / (own + ".conf"), amnezia_conf());
  const std::string name = wireguard_service_name(own);
  ASSERT_TRUE(register_service(name, bin_dir() / "vendor" / "wireguard" / "wireguard.exe", tunnels / (own + ".conf"),
                               false));

  const Sweep sweep = run_cleanup_owned();

  ASSERT_TRUE(sweep.output.has_value());
  EXPECT_EQ(sweep.output->status.code, 0u);
  EXPECT_EQ(sweep.output->err, "");
  EXPECT_TRUE(wait_for([&] { return !service_exists(name); }));
  remove_service(name);

  asio::io_context io;
  auto service = start_tunneld(io);
  ASSERT_TRUE(service.has_value()) << service.error().message;
  const std::string hello = hello_answer(io, pipe);
  service->kill();
  EXPECT_NE(hello.find(R"("op":"hello")"), std::string::npos) << hello;
  std::error_code ec;
  fs::remove_all(data, ec);
}

// What decides it, shown where the system cannot make such a name: a listed name holding an
// unpaired surrogate is skipped without a word, an entry that cannot be read is reported, and
// the entries after both are still taken.
TEST(WindowsSweep, ListedNamesThatAreNotUnicodeTextAreSkippedAndTheListingGoesOn) {
  const fs::path dir = fs::temp_directory_path() / ("tessaline-e2e-listed-" + std::to_string(::GetCurrentProcessId()));
  write_file(dir / "home.conf", "");
  write_file(dir / "away.conf", "");
  const std::vector<platform::FolderEntry> entries{
      {dir / "home.conf", {}},
      {dir / (std::wstring(L"odd") + wchar_t(0xDC00) + L".conf"), {}},
      {dir, std::error_code(ERROR_FILE_CORRUPT, std::system_category())},
      {dir / (std::wstring(L"x") + wchar_t(0xD800)), {}},
      {dir / "away.conf", {}},
  };
  std::vector<std::string> errors;
  const auto files = tunneld::sweep::select_tunnel_files(entries, [&](const std::string& error) { errors.push_back(error); });
  std::vector<std::string> stems;
  for (const auto& file : files) stems.push_back(file.stem);
  EXPECT_EQ(stems, (std::vector<std::string>{"home", "away"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with("(os error 1392)")) << errors[0];
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tessaline::e2e
