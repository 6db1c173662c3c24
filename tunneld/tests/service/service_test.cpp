#include "service_fixture.hpp"
#include "support/immutable_entry.hpp"

#include <fcntl.h>

#include <cstdlib>

#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/service_manager.hpp"

namespace tessaline::tunneld::testing_support {
namespace {

using tessaline::testing_support::ImmutableEntry;

constexpr const char* kHello = R"({"kind":"request","request_id":1,"request":{"op":"hello"}})";
constexpr const char* kStatus = R"({"kind":"request","request_id":2,"request":{"op":"status"}})";
constexpr const char* kHelloAnswer = R"({"kind":"response","request_id":1,"response":{"op":"hello","version":"0.2.45"}})";
constexpr const char* kStatusAnswer =
    R"({"kind":"response","request_id":2,"response":{"op":"status","state":"disconnected","active":null,)"
    R"("since_unix":null,"last_handshake_unix":null}})";

// A standard tunnel's connect request, as one line.
std::string connect_line(const std::string& name) {
  return R"({"kind":"request","request_id":3,"request":{"op":"connect","tunnel":{"type":"wire_guard",)"
         R"("flavor":"standard","name":")" + name + R"(","conf":"[Interface]\n","panel_host":null}}})" "\n";
}

TEST_F(ServiceTest, HelpPrintsTheUsageOnStandardOutputOnly) {
  ServiceProcess help({"--help"}, env(), dir_ / "err", dir_ / "out");
  EXPECT_EQ(help.wait_exit(), 0);
  auto out = read_file(dir_ / "out");
  EXPECT_TRUE(out.starts_with("tessaline-tunneld \xE2\x80\x94 Tessaline VPN tunnel service\n\nUSAGE:\n"));
  EXPECT_TRUE(out.ends_with("service mode (TODO).\n\n"));
  EXPECT_EQ(read_file(dir_ / "err"), "");
}

TEST_F(ServiceTest, AnswersHelloAndStatusAndASecondServiceExitsWithCode1) {
  ServiceProcess service({"run"}, env({{"NO_COLOR", "1"}}), dir_ / "err1");
  asio::io_context io;
  auto stream = connect(io);
  ASSERT_TRUE(stream.has_value());
  auto answers = exchange(io, *stream, std::string(kHello) + "\n" + kStatus + "\n", 2);
  EXPECT_EQ(answers, (std::vector<std::string>{kHelloAnswer, kStatusAnswer}));

  ServiceProcess second({}, env({{"NO_COLOR", "1"}}), dir_ / "err2");
  EXPECT_EQ(second.wait_exit(), 1);
  auto err = read_file(dir_ / "err2");
  EXPECT_NE(err.find(" INFO tessaline_tunneld::pipe: tunneld pipe server listening pipe=\"" + address_ + "\"\n"),
            std::string::npos) << err;
  EXPECT_NE(err.find("ERROR tessaline_tunneld: pipe server exited with error: Address already in use (os error 98)\n"),
            std::string::npos) << err;

  // The first keeps serving; both runs appended to the one log file.
  auto again = exchange(io, *stream, std::string(kStatus) + "\n", 1);
  EXPECT_EQ(again, (std::vector<std::string>{kStatusAnswer}));
  auto file = read_file(log_file());
  auto first = file.find("tunneld pipe server listening");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(file.find("tunneld pipe server listening", first + 1), std::string::npos);
  EXPECT_NE(file.find("pipe server exited with error"), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

TEST_F(ServiceTest, ManyClientsAtOnceNeverStopTheService) {
  ServiceProcess service({"run"}, env(), dir_ / "err");
  asio::io_context io;
  std::vector<platform::PipeStream> clients;
  for (int i = 0; i < 20; ++i) {
    auto stream = connect(io);
    ASSERT_TRUE(stream.has_value());
    clients.push_back(std::move(*stream));
  }
  EXPECT_FALSE(service.wait_exit(std::chrono::milliseconds(300)).has_value());
  // The first clients are served; the ones past the limit were closed.
  EXPECT_EQ(exchange(io, clients.front(), std::string(kHello) + "\n", 1), (std::vector<std::string>{kHelloAnswer}));
  EXPECT_TRUE(exchange(io, clients.back(), std::string(kHello) + "\n", 1).empty());
  EXPECT_TRUE(wait_for_text(log_file(), "WARN tessaline_tunneld::pipe: too many clients; connection closed limit=8\n"));
  clients.clear();
  // Once they are gone, a new client is served.
  std::optional<platform::PipeStream> later;
  for (int attempt = 0; attempt < 100; ++attempt) {
    later = connect(io);
    if (later && !exchange(io, *later, std::string(kHello) + "\n", 1).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(service.wait_exit(std::chrono::milliseconds(50)).has_value());
}

TEST_F(ServiceTest, ClientsThatLeaveMidLineFreeTheirPlaces) {
  ServiceProcess service({"run"}, env(), dir_ / "err");
  asio::io_context io;
  for (int i = 0; i < 8; ++i) {
    auto stream = connect(io);
    ASSERT_TRUE(stream.has_value());
    asio::write(*stream, asio::buffer(std::string("{")));
  }  // each closed right after its half line
  // With every place taken by a session that never ended, every later client would be turned away.
  // The sessions end a moment after their clients: try again until then.
  std::vector<std::string> answers;
  for (int attempt = 0; attempt < 100 && answers.empty(); ++attempt) {
    auto later = connect(io);
    ASSERT_TRUE(later.has_value());
    answers = exchange(io, *later, std::string(kHello) + "\n", 1);
    if (answers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{kHelloAnswer}));
}

// An install that never returns (the stand-in tool hangs) must not keep SIGTERM from ending the
// process; the client is told "disconnected" before its connection closes.
TEST_F(ServiceTest, TerminationEndsAHungInstallAndTellsTheClient) {
  std::filesystem::create_directories(dir_ / "pd" / "Tessaline-standins");
  std::ofstream(dir_ / "pd" / "Tessaline-standins" / "scenario") << "install_delay_ms=600000\n";
  ServiceProcess service({"run"}, env({{"TESSALINE_SERVICES_DIR", (dir_ / "services").string()}}), dir_ / "err");
  asio::io_context io;
  auto stream = connect(io);
  ASSERT_TRUE(stream.has_value());
  auto answers = exchange(io, *stream, connect_line("hung"), 2);  // the answer and "connecting"
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(wait_for_text(dir_ / "pd" / "Tessaline-standins" / "calls.log", "/installtunnelservice"));

  service.send_signal(SIGTERM);
  const auto rest = exchange(io, *stream, "", 100);  // everything until the end of the stream
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(),
            R"({"kind":"event","event":{"event":"state_changed","state":"disconnected","active":null,)"
            R"("since_unix":null,"last_handshake_unix":null}})");
  EXPECT_EQ(service.wait_exit(std::chrono::seconds(30)), 0);
}

// A tunnel left running by a service that was killed is removed when the service starts again.
TEST_F(ServiceTest, ATunnelLeftByAKilledServiceIsRemovedAtStart) {
  const auto services = dir_ / "services";
  const auto tunnels = dir_ / "pd" / "Tessaline" / "tunnels";
  std::filesystem::create_directories(tunnels);
  std::ofstream(tunnels / "left.conf") << "[Interface]\n";
  {
    ServiceProcess first({"run"}, env({{"TESSALINE_SERVICES_DIR", services.string()}}), dir_ / "err1");
    asio::io_context io;
    auto stream = connect(io);
    ASSERT_TRUE(stream.has_value());
    ASSERT_EQ(exchange(io, *stream, connect_line("left"), 1).size(), 1u);
    ASSERT_TRUE(wait_for_text(log_file(), "tunnel installed; awaiting handshake"));
  }  // killed with the tunnel up
  ::setenv("TESSALINE_SERVICES_DIR", services.c_str(), 1);
  const auto registered = [] {
    const auto manager = platform::ServiceManager::open(platform::kManagerConnect);
    return manager && manager->open_service("WireGuardTunnel$left", platform::kServiceQueryStatus).has_value();
  };
  ASSERT_TRUE(registered());
  ServiceProcess second({"run"}, env({{"TESSALINE_SERVICES_DIR", services.string()}}), dir_ / "err2");
  EXPECT_TRUE(wait_for_text(log_file(), "removed leftover tunnel service service=\"WireGuardTunnel$left\""));
  // Deleting a service that still stops completes once it has stopped.
  for (int i = 0; i < 1000 && registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(registered());
  ::unsetenv("TESSALINE_SERVICES_DIR");
}

TEST_F(ServiceTest, LogFileThatCannotBeOpenedLeavesStandardErrorOnly) {
  std::filesystem::create_directories(log_file().parent_path());
  std::filesystem::permissions(log_file().parent_path(), std::filesystem::perms::owner_all);
  { std::ofstream(log_file()) << ""; }
  std::filesystem::permissions(log_file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ImmutableEntry unwritable(log_file());
  if (!unwritable.set()) GTEST_SKIP() << "the file system has no immutable flag";
  ServiceProcess service({"run"}, env(), dir_ / "err");
  asio::io_context io;
  auto stream = connect(io);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(exchange(io, *stream, std::string(kHello) + "\n", 1), (std::vector<std::string>{kHelloAnswer}));
  EXPECT_NE(read_file(dir_ / "err").find("tunneld pipe server listening"), std::string::npos);
}

// Planted before the folder was the service's, a file where the tunnels folder should be and a
// folder where the log should be are moved aside at start: the log is written, a connect writes
// its tunnel file, and the sweep at start has nothing to complain about.
TEST_F(ServiceTest, EntriesOfTheWrongKindInTheDataFolderMakeWayAtStart) {
  const auto data = dir_ / "pd" / "Tessaline";
  std::filesystem::create_directories(log_file() / "planted");
  std::ofstream(data / "tunnels") << "planted";
  ServiceProcess service({"run"}, env({{"TESSALINE_SERVICES_DIR", (dir_ / "services").string()}}), dir_ / "err");
  asio::io_context io;
  auto stream = connect(io);
  ASSERT_TRUE(stream.has_value());
  ASSERT_EQ(exchange(io, *stream, connect_line("home"), 1).size(), 1u);
  EXPECT_TRUE(wait_for_text(log_file(), "tunnel installed; awaiting handshake"));
  EXPECT_EQ(read_file(data / "tunnels" / "home.conf"), "[Interface]\n");
  const auto err = read_file(dir_ / "err");
  EXPECT_EQ(err.find("not removed"), std::string::npos) << err;
  EXPECT_EQ(err.find("cannot make the data folder"), std::string::npos) << err;
}

// Entries that cannot be taken (here: the folder is immutable) are named at start, with what
// they are: a file where the tunnels folder should be, and a log that is a second name of a file
// outside, which gets no line; the sweep at start then finds no tunnels folder and says nothing
// more.
TEST_F(ServiceTest, EntriesThatCannotBeTakenAreNamedAtStart) {
  const auto data = dir_ / "pd" / "Tessaline";
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  std::ofstream(data / "tunnels") << "planted";
  std::ofstream(dir_ / "outside.txt") << "not ours\n";
  std::filesystem::create_hard_link(dir_ / "outside.txt", log_file());
  ImmutableEntry stuck(data);
  if (!stuck.set()) GTEST_SKIP() << "the file system has no immutable flag";
  ServiceProcess service({"run"}, env({{"NO_COLOR", "1"}}), dir_ / "err");
  asio::io_context io;
  auto stream = connect(io);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(exchange(io, *stream, std::string(kHello) + "\n", 1), (std::vector<std::string>{kHelloAnswer}));
  const auto err = read_file(dir_ / "err");
  const std::string left = "ERROR tessaline_tunneld: data folder entry left as it was: ";
  EXPECT_NE(
      err.find(left + (data / "tunnels").string() + " is a file where a folder should be, and cannot be moved aside: " +
               platform::os_error_text(EPERM) + "\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find(left + log_file().string() +
                     " has another name and cannot be removed: " + platform::os_error_text(EPERM) + "\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("not removed"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir_ / "outside.txt"), "not ours\n");
}

struct FilterRun {
  std::map<std::string, std::string> extra;
  bool debug_shown;
  bool coloured;
};

class ServiceLogging : public ServiceTest, public ::testing::WithParamInterface<FilterRun> {};

// Removing the test's folder removes all it made: nothing is left in the temporary folder.
TEST_P(ServiceLogging, ItsFolderIsOneLevelInTheTemporaryFolder) {
  EXPECT_EQ(dir_.parent_path(), std::filesystem::temp_directory_path());
}

TEST_P(ServiceLogging, FilterAndColoursFromTheEnvironment) {
  ServiceProcess service({"run"}, env(GetParam().extra), dir_ / "err");
  asio::io_context io;
  {
    auto stream = connect(io);  // one probe: "client connected" then "client connection closed"
    ASSERT_TRUE(stream.has_value());
  }
  ASSERT_TRUE(wait_for_text(log_file(), "listening"));
  // A line let through may take a moment to be written; one filtered out never comes.
  if (GetParam().debug_shown) {
    EXPECT_TRUE(wait_for_text(log_file(), "client connection closed")) << read_file(log_file());
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(read_file(log_file()).find("client connection closed"), std::string::npos) << read_file(log_file());
  }
  auto err = read_file(dir_ / "err");
  auto file = read_file(log_file());
  EXPECT_EQ(err.find('\x1b') != std::string::npos, GetParam().coloured) << err;
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ServiceLogging,
    ::testing::Values(FilterRun{{}, false, true},
                      FilterRun{{{"TESSALINE_LOG", "debug"}, {"NO_COLOR", ""}}, true, true},
                      FilterRun{{{"TESSALINE_LOG", "debug,what=ever=1"}, {"NO_COLOR", "1"}}, false, false},
                      FilterRun{{{"TESSALINE_LOG", "warn,tessaline_tunneld::pipe=debug"}, {"NO_COLOR", "yes"}}, true,
                                false}));

}  // namespace
}  // namespace tessaline::tunneld::testing_support
