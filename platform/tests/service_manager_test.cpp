// The service-manager stand-in: records, detached service processes, marking, faults, locking.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tessaline/platform/service_manager.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every service right these tests use, so one handle can query, change, start, stop and delete;
// HandlesCarryOnlyTheRightsAskedFor opens narrower handles on purpose.
constexpr AccessMask kAllRights =
    kServiceQueryConfig | kServiceChangeConfig | kServiceQueryStatus | kServiceStart | kServiceStop | kServiceDelete;

// A private state folder; every service process still running at the end is stopped.
class ServiceManagerStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessaline-services-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::setenv("TESSALINE_SERVICES_DIR", (root_ / "services").c_str(), 1);
  }
  // Stops each listed service and waits for Stopped before the folder goes, so no sleep process
  // outlives its test. A manager or service that will not open is passed over silently, and no
  // record is removed here: records vanish only with the folder.
  void TearDown() override {
    if (auto manager = ServiceManager::open(kManagerConnect | kManagerEnumerate)) {
      for (const auto& name : manager->list_services().value_or(std::vector<std::string>{})) {
        if (auto service = manager->open_service(name, kAllRights)) {
          (void)service->stop();
          // The wait's result is ignored: after 20 s without Stopped, teardown simply carries on.
          wait_for_state(*service, ServiceState::Stopped);
        }
      }
    }
    ::unsetenv("TESSALINE_SERVICES_DIR");
    fs::remove_all(root_);
  }

  // Asks for connect, create and enumerate, the rights most tests need; calling value() assumes
  // the open succeeds.
  static ServiceManager manager() {
    return ServiceManager::open(kManagerConnect | kManagerCreateService | kManagerEnumerate).value();
  }
  // A service that sleeps until stopped.
  static NewService sleeper(const std::string& name) { return {name, "Sleeper " + name, "/bin/sleep 120"}; }

  // Polls every 10 ms for up to 20 s. A failed query counts as not yet, so only the wanted state
  // ends the wait early.
  static bool wait_for_state(Service& service, ServiceState wanted) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      const auto state = service.query_state();
      if (state && *state == wanted) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Gone means opening reports NotFound; any other error, such as MarkedForDeletion, keeps the
  // poll going.
  static bool wait_until_gone(const ServiceManager& m, const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      const auto service = m.open_service(name, kServiceQueryStatus);
      if (!service && service.error().kind == ServiceErrorKind::NotFound) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Appends one line to the faults file. As TestsCanMakeOperationsFail writes them, a line names
  // an operation, a service in lower case or * for any, and the error kind to report.
  void fault(const std::string& line) { std::ofstream(root_ / "services" / "faults", std::ios::app) << line << "\n"; }

  fs::path root_;
};

TEST_F(ServiceManagerStandin, CreateStartStopDeleteRunsARealDetachedProcess) {
  auto m = manager();
  // The quoted command line is kept exactly as given. Start type Demand and error control Normal
  // are what a new service gets, as checked below.
  auto service = m.create_service({"Demo$one", "Demo one", R"("/bin/sleep" 120)"}, kAllRights).value();
  EXPECT_EQ(service.query_state().value(), ServiceState::Stopped);
  const auto config = service.query_config().value();
  EXPECT_EQ(config.display_name, "Demo one");
  EXPECT_EQ(config.command_line, R"("/bin/sleep" 120)");
  EXPECT_EQ(config.start_type, ServiceStartType::Demand);
  EXPECT_EQ(config.error_control, ServiceErrorControl::Normal);
  ASSERT_TRUE(service.set_sid_type(ServiceSidType::Unrestricted));

  ASSERT_TRUE(service.start());
  EXPECT_EQ(service.query_state().value(), ServiceState::Running);
  // A second start reports the generic kind Other, not a kind of its own.
  EXPECT_EQ(service.start().error().kind, ServiceErrorKind::Other);  // already running
  // Names are compared without regard to ASCII case.
  EXPECT_TRUE(m.open_service("DEMO$ONE", kServiceQueryStatus));
  // Listing gives the name in the case it was created with, not the case used to open it.
  EXPECT_EQ(m.list_services().value(), std::vector<std::string>{"Demo$one"});

  ASSERT_TRUE(service.stop());
  ASSERT_TRUE(wait_for_state(service, ServiceState::Stopped));
  EXPECT_EQ(service.stop().error().kind, ServiceErrorKind::Other);  // not running
  ASSERT_TRUE(service.remove());
  EXPECT_EQ(m.open_service("Demo$one", kServiceQueryStatus).error().kind, ServiceErrorKind::NotFound);
  EXPECT_TRUE(m.list_services().value().empty());
}

// Delete only marks a running service; the record stays until its process ends.
TEST_F(ServiceManagerStandin, DeletingARunningServiceMarksItUntilItsProcessEnds) {
  auto m = manager();
  auto service = m.create_service(sleeper("Mark$me"), kAllRights).value();
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(service.remove());
  // Still there, marked: no second delete, no start, no new service of that name.
  EXPECT_EQ(service.remove().error().kind, ServiceErrorKind::MarkedForDeletion);
  EXPECT_EQ(service.start().error().kind, ServiceErrorKind::MarkedForDeletion);
  // The new name differs only in case, so it counts as the marked one.
  EXPECT_EQ(m.create_service(sleeper("mark$ME"), kAllRights).error().kind, ServiceErrorKind::MarkedForDeletion);
  EXPECT_EQ(m.open_service("Mark$me", kServiceQueryStatus).value().query_state().value(), ServiceState::Running);

  ASSERT_TRUE(service.stop());
  // Once stop ends the process, the marked record disappears and the same name may be created
  // anew.
  ASSERT_TRUE(wait_until_gone(m, "Mark$me"));
  EXPECT_TRUE(m.create_service(sleeper("Mark$me"), kAllRights));
}

TEST_F(ServiceManagerStandin, CreateOverAnExistingServiceFails) {
  auto m = manager();
  ASSERT_TRUE(m.create_service(sleeper("Twice"), kAllRights));
  const auto again = m.create_service(sleeper("TWICE"), kAllRights);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ServiceErrorKind::Exists);
  // The message is a fixed text; it does not name the service.
  EXPECT_EQ(again.error().message, "IO error in winapi call");
}

// Eight threads, each with its own manager, race to create one shared name. created[i] packs two
// results: the ones digit counts the shared name, the tens digit the writer's own. The winner ends
// with 11 and each other writer with 10, so the ones digits must sum to 1 and every tens digit
// must be 1, leaving nine names in all.
TEST_F(ServiceManagerStandin, WritersAtOnceCreateEachNameOnce) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  std::vector<int> created(kWriters, 0);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto m = manager();
      // Each writer creates the shared name and one of its own.
      created[i] += m.create_service(sleeper("Shared"), kAllRights).has_value();
      created[i] += m.create_service(sleeper("Own" + std::to_string(i)), kAllRights).has_value() ? 10 : 0;
    });
  }
  for (auto& writer : writers) writer.join();
  int shared = 0;
  for (int c : created) {
    shared += c % 10;
    EXPECT_EQ(c / 10, 1);
  }
  EXPECT_EQ(shared, 1);
  const auto names = manager().list_services().value();
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kWriters + 1));
  // Each of the nine records reads back whole, with the command line it was created with.
  for (const auto& name : names) {
    EXPECT_EQ(manager().open_service(name, kServiceQueryConfig).value().query_config().value().command_line,
              "/bin/sleep 120");
  }
}

// What a writer killed in the middle of a create leaves behind.
TEST_F(ServiceManagerStandin, AHalfWrittenRecordNeverBlocksANewServiceOfItsName) {
  // One leftover folder below services and the record files it holds.
  struct Leftover {
    std::string folder;
    std::vector<std::string> files;
  };
  // Each leftover lacks part of a record. The last folder's name holds a backslash, the form the
  // final loop expects no entry to have once the creates are done.
  const std::vector<Leftover> leftovers{
      {"empty", {}},
      {"named", {"name"}},
      {"nocommand", {"name", "display_name", "config"}},
      {"partial\\partial", {"name", "display_name", "command_line", "config"}},
  };
  fs::create_directories(root_ / "services");
  for (const auto& leftover : leftovers) {
    fs::create_directories(root_ / "services" / leftover.folder);
    for (const auto& file : leftover.files) {
      // Only command_line gets a plausible value; every other file holds junk.
      std::ofstream(root_ / "services" / leftover.folder / file) << (file == "command_line" ? "/bin/false" : "half");
    }
  }
  auto m = manager();
  // No leftover counts as a service.
  EXPECT_TRUE(m.list_services().value().empty());
  // Despite the leftovers, opening reports NotFound and creating succeeds, and the new config
  // replaces whatever was there.
  for (const std::string name : {"Empty", "Named", "NoCommand", "Partial"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(m.open_service(name, kServiceQueryStatus).error().kind, ServiceErrorKind::NotFound);
    ASSERT_TRUE(m.create_service(sleeper(name), kAllRights));
    const auto config = m.open_service(name, kServiceQueryConfig).value().query_config().value();
    EXPECT_EQ(config.command_line, "/bin/sleep 120");
    EXPECT_EQ(config.display_name, "Sleeper " + name);
  }
  auto names = m.list_services().value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Empty", "Named", "NoCommand", "Partial"}));
  // Records are written in a temporary folder and renamed into place: none is left beside them.
  for (const auto& entry : fs::directory_iterator(root_ / "services")) {
    EXPECT_EQ(entry.path().filename().string().find('\\'), std::string::npos) << entry.path();
  }
}

TEST_F(ServiceManagerStandin, HandlesCarryOnlyTheRightsAskedFor) {
  auto m = manager();
  ASSERT_TRUE(m.create_service(sleeper("Rights"), kAllRights));
  auto query_only = m.open_service("Rights", kServiceQueryStatus).value();
  EXPECT_EQ(query_only.start().error().kind, ServiceErrorKind::AccessDenied);
  EXPECT_EQ(query_only.remove().error().kind, ServiceErrorKind::AccessDenied);
  EXPECT_EQ(query_only.query_config().error().kind, ServiceErrorKind::AccessDenied);
  auto connect_only = ServiceManager::open(kManagerConnect).value();
  EXPECT_EQ(connect_only.create_service(sleeper("New"), kAllRights).error().kind, ServiceErrorKind::AccessDenied);
  EXPECT_EQ(connect_only.list_services().error().kind, ServiceErrorKind::AccessDenied);
  // A name with a slash is refused as Other, not reported as NotFound.
  EXPECT_EQ(m.open_service("a/b", kServiceQueryStatus).error().kind, ServiceErrorKind::Other);
}

TEST_F(ServiceManagerStandin, TestsCanMakeOperationsFail) {
  auto m = manager();
  ASSERT_TRUE(m.create_service(sleeper("Denied"), kAllRights));
  ASSERT_TRUE(m.create_service(sleeper("Fine"), kAllRights));
  // Written after m was opened, these faults still take effect on m's next calls.
  fault("open_service denied access_denied");
  fault("delete fine marked_for_deletion");
  EXPECT_EQ(m.open_service("Denied", kAllRights).error().kind, ServiceErrorKind::AccessDenied);
  auto fine = m.open_service("Fine", kAllRights).value();
  EXPECT_EQ(fine.remove().error().kind, ServiceErrorKind::MarkedForDeletion);
  // The * makes every manager open fail, whatever rights are asked for.
  fault("open_manager * access_denied");
  EXPECT_EQ(ServiceManager::open(kManagerConnect).error().kind, ServiceErrorKind::AccessDenied);
}

TEST_F(ServiceManagerStandin, UnreadableSettingsAreNamedInTheError) {
  auto m = manager();
  ASSERT_TRUE(m.create_service(sleeper("Odd"), kAllRights));
  // The record's folder is the lower-cased name odd; an unknown start type makes query_config fail
  // with a message naming that setting.
  std::ofstream(root_ / "services" / "odd" / "config") << "start_type=sometimes\nerror_control=normal\n";
  EXPECT_EQ(m.open_service("Odd", kServiceQueryConfig).value().query_config().error().message,
            "invalid service start type value");
  std::ofstream(root_ / "services" / "odd" / "config") << "start_type=demand\nerror_control=loud\n";
  EXPECT_EQ(m.open_service("Odd", kServiceQueryConfig).value().query_config().error().message,
            "invalid service error control value");
}

TEST_F(ServiceManagerStandin, NoStateFolderMeansNoServices) {
  auto m = ServiceManager::open(kManagerConnect | kManagerEnumerate).value();
  EXPECT_EQ(m.open_service("Any", kServiceQueryStatus).error().kind, ServiceErrorKind::NotFound);
  EXPECT_TRUE(m.list_services().value().empty());
  // Opening and listing without the services folder both succeed and leave it uncreated.
  EXPECT_FALSE(fs::exists(root_ / "services"));  // looking creates nothing
}

TEST_F(ServiceManagerStandin, AServiceThatCannotBeStartedStaysStopped) {
  auto m = manager();
  // An empty display name is accepted. Starting a program that does not exist fails with Other,
  // and the service is left Stopped.
  auto service = m.create_service({"Missing", "", "/nonexistent/program"}, kAllRights).value();
  EXPECT_EQ(service.start().error().kind, ServiceErrorKind::Other);
  EXPECT_EQ(service.query_state().value(), ServiceState::Stopped);
}

}  // namespace
}  // namespace tessaline::platform
