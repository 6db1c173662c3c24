// tessaline-tunneld.exe under Wine, started over a data folder that an earlier install left open
// to every user: once it runs, nothing in the folder is readable by anyone but SYSTEM and
// Administrators, and the tunnel files stay where they are; entries of the wrong kind planted at
// its names make way; a folder it could not take at start is taken before a connect writes there;
// a second name of a read-only file outside leaves the folder usable and that file as it was, and
// one that cannot be removed, or a file held open there, stops only the connect of its own name,
// which names it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>
#include <utility>

#include "e2e_support.hpp"
#include "tessaline/common/service_names.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::e2e {
namespace {

// Everyone may read, as a folder or file made by another program may say.
void give_everyone_read(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;SY)(A;;0x1200a9;;;WD)",
                                                                     SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  EXPECT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(descriptor);
  ASSERT_NE(access_list(path).find(L"WD"), std::wstring::npos) << path;
}

// Built outside the coroutines: GCC 12 miscompiles braced lists inside them.
protocol::Request connect_request(const std::string& tunnel) {
  const std::string conf = "[Interface]\nPrivateKey = cE2eTestPrivateKeyNeverToBeLoggedAAAAAAAAA=\n"
                           "Address = 10.8.0.2/32\n\n[Peer]\nPublicKey = peerkey=\nEndpoint = 203.0.113.7:51820\n"
                           "AllowedIPs = 0.0.0.0/0\n";
  return protocol::request::Connect{{protocol::Flavor::Standard, tunnel, conf, std::nullopt}};
}

// Connects the tunnel on the session and, when it comes up, disconnects it again: the state line
// that ended the connect ("connected" or "failed"), empty when the pipe ended first.
asio::awaitable<std::string> connect_once(Session& session, std::uint64_t id, std::string tunnel) {
  co_await session.send(id, connect_request(tunnel));
  while (true) {
    const std::string line = co_await session.read_until_line_with(R"("event":"state_changed")");
    const bool up = line.find(R"("state":"connected")") != std::string::npos;
    if (!line.empty() && !up && line.find(R"("state":"failed")") == std::string::npos) continue;
    if (up) {
      co_await session.send(id + 1, protocol::request::Disconnect{});
      co_await session.read_until_line_with(R"("state":"disconnected")");
    }
    co_return line;
  }
}

// Runs the steps on one client session of the service, within the patience.
void with_session(asio::io_context& io, const std::string& pipe,
                  const std::function<asio::awaitable<void>(Session&)>& steps) {
  asio::steady_timer limit(io, kPatience * 2);
  limit.async_wait([&](std::error_code error) {
    if (!error) io.stop();
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Session session(io);
    if (co_await session.open(pipe)) co_await steps(session);
    limit.cancel();
  }, asio::detached);
  io.run();
}

// Planted before the folder was the service's: a file where the tunnels folder should be and a
// folder where its log and the log's older half should be. All are moved aside at start, so the
// log is written and a connect writes its tunnel file.
TEST(WindowsTunneld, EntriesOfTheWrongKindInTheDataFolderMakeWayAtStart) {
  const fs::path data = own_data_folder("kinds");
  const fs::path tree = data / "Tessaline";
  write_file(tree / "tunnels", "planted\n");
  fs::create_directories(tree / "tunneld.log");
  // Where the log's rotation moves it, which a folder would refuse for good.
  fs::create_directories(tree / "tunneld.log.1" / "inside");
  const std::string pipe = own_pipe("kinds");
  const std::string tunnel = "kinds" + std::to_string(::GetCurrentProcessId());

  asio::io_context io;
  auto service = start_tunneld(io);
  ASSERT_TRUE(service.has_value()) << service.error().message;
  std::string ended;
  with_session(io, pipe, [&](Session& session) -> asio::awaitable<void> { ended = co_await connect_once(session, 1, tunnel); });
  service->kill();

  EXPECT_NE(ended.find(R"("state":"connected")"), std::string::npos) << ended;
  EXPECT_TRUE(fs::is_regular_file(tree / "tunnels" / (tunnel + ".conf")));
  ASSERT_TRUE(fs::is_regular_file(tree / "tunneld.log"));
  EXPECT_FALSE(fs::exists(tree / "tunneld.log.1"));
  const std::string log = read_file(tree / "tunneld.log");
  EXPECT_NE(log.find("installing WG tunnel via wireguard.exe"), std::string::npos) << log;
  EXPECT_EQ(log.find("Invalid name"), std::string::npos) << log;
  EXPECT_EQ(log.find("leftover tunnel services not removed"), std::string::npos) << log;
  EXPECT_FALSE(service_exists(wireguard_service_name(tunnel)));
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

// A file where the data folder should be, held open without delete sharing while the service
// starts, cannot be moved aside: the connect then fails and writes nothing. Once it is let go,
// the next connect takes the folder first and goes on.
TEST(WindowsTunneld, ADataFolderThatCouldNotBeTakenAtStartIsTakenBeforeAConnect) {
  const fs::path data = own_data_folder("held");
  const fs::path tree = data / "Tessaline";
  write_file(tree, "planted\n");
  HANDLE held = ::CreateFileW(tree.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string pipe = own_pipe("held");
  const std::string tunnel = "held" + std::to_string(::GetCurrentProcessId());

  asio::io_context io;
  auto service = start_tunneld(io);
  if (!service.has_value()) ::CloseHandle(held);
  ASSERT_TRUE(service.has_value()) << service.error().message;
  std::string refused, held_text, ended;
  with_session(io, pipe, [&](Session& session) -> asio::awaitable<void> {
    refused = co_await connect_once(session, 1, tunnel);
    held_text = read_file(tree);
    ::CloseHandle(std::exchange(held, INVALID_HANDLE_VALUE));  // whoever held it let go
    ended = co_await connect_once(session, 3, tunnel);
  });
  if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
  service->kill();

  EXPECT_NE(refused.find(R"("state":"failed")"), std::string::npos) << refused;
  EXPECT_EQ(held_text, "planted\n");
  EXPECT_NE(ended.find(R"("state":"connected")"), std::string::npos) << ended;
  EXPECT_TRUE(fs::is_regular_file(tree / "tunnels" / (tunnel + ".conf")));
  EXPECT_FALSE(service_exists(wireguard_service_name(tunnel)));
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

// How many names the file has (the C runtime's count is always 1 here).
DWORD names_of(const fs::path& path) {
  HANDLE file =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = file != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &info);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  return read ? info.nNumberOfLinks : 0;
}

// A file of someone else's beside the data folder: read-only, with a second name planted in the
// open folder's tunnels folder; what it is before the service starts.
struct PlantedLink {
  fs::path outside;
  fs::path link;
  std::wstring access;
  DWORD attributes = 0;

  PlantedLink(const fs::path& data, const std::string& name)
      : outside(data / "outside.conf"), link(data / "Tessaline" / "tunnels" / (name + ".conf")) {
    write_file(outside, "not ours\n");
    fs::create_directories(link.parent_path());
    for (const auto& entry : {link.parent_path().parent_path(), link.parent_path()}) give_everyone_read(entry);
    ::SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(::CreateHardLinkW(link.c_str(), outside.c_str(), nullptr));
    access = access_list(outside);
    attributes = ::GetFileAttributesW(outside.c_str());
  }
  // Lets the folder be removed: a read-only name cannot be deleted.
  ~PlantedLink() { ::SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL); }
  void expect_outside_untouched() const {
    EXPECT_EQ(read_file(outside), "not ours\n");
    EXPECT_EQ(access_list(outside), access);
    EXPECT_EQ(::GetFileAttributesW(outside.c_str()), attributes);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
  }
};

// The system refuses to delete a read-only name whatever the caller's rights: the planted names
// go without the outside file losing its attribute, the service logs into a file of its own, and
// connects work, of the planted name too.
TEST(WindowsTunneld, AReadOnlyFilesNamePlantedInTheDataFolderLeavesItUsable) {
  const fs::path data = own_data_folder("link");
  const RemovedAtEnd removed{data};
  const std::string suffix = std::to_string(::GetCurrentProcessId());
  const PlantedLink planted(data, "link" + suffix);
  // And at each of the service's other names.
  for (const char* name : {"tunneld.log", "host-routes", "awg-tunnel.log"}) {
    ASSERT_TRUE(::CreateHardLinkW((data / "Tessaline" / name).c_str(), planted.outside.c_str(), nullptr)) << name;
  }
  ASSERT_EQ(names_of(planted.outside), 5u);
  const std::string pipe = own_pipe("link");

  asio::io_context io;
  auto service = start_tunneld(io);
  ASSERT_TRUE(service.has_value()) << service.error().message;
  std::string home, link;
  with_session(io, pipe, [&](Session& session) -> asio::awaitable<void> {
    home = co_await connect_once(session, 1, "home" + suffix);
    link = co_await connect_once(session, 3, "link" + suffix);
  });
  service->kill();

  EXPECT_NE(home.find(R"("state":"connected")"), std::string::npos) << home;
  EXPECT_NE(link.find(R"("state":"connected")"), std::string::npos) << link;
  planted.expect_outside_untouched();
  EXPECT_EQ(names_of(planted.outside), 1u);
  EXPECT_NE(read_file(planted.link).find("PrivateKey"), std::string::npos);
  const std::string log = read_file(data / "Tessaline" / "tunneld.log");
  EXPECT_NE(log.find("tunneld pipe server listening"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// Held open without delete sharing, the planted name cannot be removed: it is named at start and
// left as it was; every other connect works, and the connect of that name fails, naming it,
// without writing through it. Once it is let go, that connect takes it first and goes on.
TEST(WindowsTunneld, APlantedNameThatCannotBeRemovedStopsOnlyItsOwnConnect) {
  const fs::path data = own_data_folder("held-link");
  const RemovedAtEnd removed{data};
  const std::string suffix = std::to_string(::GetCurrentProcessId());
  const PlantedLink planted(data, "held" + suffix);
  HANDLE held = ::CreateFileW(planted.link.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string pipe = own_pipe("held-link");

  asio::io_context io;
  auto service = start_tunneld(io);
  if (!service.has_value()) ::CloseHandle(held);
  ASSERT_TRUE(service.has_value()) << service.error().message;
  std::string home, refused, log_while_held, ended;
  with_session(io, pipe, [&](Session& session) -> asio::awaitable<void> {
    home = co_await connect_once(session, 1, "home" + suffix);
    refused = co_await connect_once(session, 3, "held" + suffix);
    log_while_held = read_file(data / "Tessaline" / "tunneld.log");
    ::CloseHandle(std::exchange(held, INVALID_HANDLE_VALUE));  // whoever held it let go
    ended = co_await connect_once(session, 5, "held" + suffix);
  });
  if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
  service->kill();

  EXPECT_NE(home.find(R"("state":"connected")"), std::string::npos) << home;
  EXPECT_NE(refused.find(R"("state":"failed")"), std::string::npos) << refused;
  const std::string named =
      "data folder entry left as it was: " + planted.link.string() +
      " has another name and cannot be removed: " + platform::os_error_text(ERROR_SHARING_VIOLATION);
  EXPECT_NE(log_while_held.find("ERROR tessaline_tunneld: " + named), std::string::npos) << log_while_held;
  // The connect's own line quotes its error, with the path's backslashes escaped.
  const auto failed_at = log_while_held.find("ERROR tessaline_tunneld::engine: tunnel install failed");
  ASSERT_NE(failed_at, std::string::npos) << log_while_held;
  const std::string failed = log_while_held.substr(failed_at, log_while_held.find('\n', failed_at) - failed_at);
  EXPECT_NE(failed.find("data folder entry left as it was: "), std::string::npos) << failed;
  EXPECT_NE(failed.find("held" + suffix + ".conf has another name and cannot be removed"), std::string::npos) << failed;
  EXPECT_NE(ended.find(R"("state":"connected")"), std::string::npos) << ended;
  planted.expect_outside_untouched();
  EXPECT_EQ(names_of(planted.outside), 1u);
}

// A file planted at a tunnel's name and held open without delete sharing is made the service's
// but cannot be replaced: that connect fails, naming the file, and the other connects work.
TEST(WindowsTunneld, APlantedFileHeldOpenIsNamedByTheConnectOfItsName) {
  const fs::path data = own_data_folder("held-file");
  const fs::path tree = data / "Tessaline";
  const std::string suffix = std::to_string(::GetCurrentProcessId());
  const fs::path planted = tree / "tunnels" / ("held" + suffix + ".conf");
  write_file(planted, "planted\n");
  for (const auto& entry : {tree, tree / "tunnels", planted}) give_everyone_read(entry);
  HANDLE held = ::CreateFileW(planted.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string pipe = own_pipe("held-file");

  asio::io_context io;
  auto service = start_tunneld(io);
  if (!service.has_value()) ::CloseHandle(held);
  ASSERT_TRUE(service.has_value()) << service.error().message;
  std::string home, refused;
  with_session(io, pipe, [&](Session& session) -> asio::awaitable<void> {
    home = co_await connect_once(session, 1, "home" + suffix);
    refused = co_await connect_once(session, 3, "held" + suffix);
  });
  ::CloseHandle(held);
  service->kill();

  EXPECT_NE(home.find(R"("state":"connected")"), std::string::npos) << home;
  EXPECT_NE(refused.find(R"("state":"failed")"), std::string::npos) << refused;
  EXPECT_EQ(access_list(planted), kProtectedFileList);
  EXPECT_EQ(read_file(planted), "planted\n");
  const std::string log = read_file(tree / "tunneld.log");
  const auto failed_at = log.find("ERROR tessaline_tunneld::engine: tunnel install failed");
  ASSERT_NE(failed_at, std::string::npos) << log;
  const std::string failed = log.substr(failed_at, log.find('\n', failed_at) - failed_at);
  EXPECT_NE(failed.find("write conf: "), std::string::npos) << failed;
  EXPECT_NE(failed.find("held" + suffix + ".conf: "), std::string::npos) << failed;
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

TEST(WindowsTunneld, AnOpenDataFolderIsMadeTheServicesWholeAtStart) {
  const std::string suffix = std::to_string(::GetCurrentProcessId());
  const fs::path data = fs::temp_directory_path() / ("tessaline-e2e-tree-" + suffix);
  const fs::path tree = data / "Tessaline";
  const std::vector<fs::path> files = {tree / "tunnels" / "old.conf", tree / "awg-tunnel.log",
                                       tree / "other" / "deeper" / "note"};
  for (const auto& file : files) write_file(file, "PrivateKey = secret\n");
  for (const auto& entry : {tree, tree / "tunnels", tree / "other", tree / "other" / "deeper"}) give_everyone_read(entry);
  for (const auto& file : files) give_everyone_read(file);
  set_env(L"ProgramData", data);
  const std::string pipe = own_pipe("tree");

  asio::io_context io;
  auto service = start_tunneld(io);
  ASSERT_TRUE(service.has_value()) << service.error().message;
  const std::string hello = hello_answer(io, pipe);
  service->kill();

  ASSERT_FALSE(hello.empty()) << "the service never answered";
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    EXPECT_EQ(access_list(entry.path()), entry.is_directory() ? kProtectedFolderList : kProtectedFileList)
        << entry.path();
  }
  EXPECT_EQ(access_list(tree), kProtectedFolderList);
  EXPECT_EQ(read_file(tree / "tunnels" / "old.conf"), "PrivateKey = secret\n");  // reset in place
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

}  // namespace
}  // namespace tessaline::e2e
