/*
 * Tests the ServiceManager and Service wrappers against the system's real service control manager.
 * SetUp opens the manager with connect, create and enumerate rights. TearDown stops, waits for and
 * removes any service still registered under the test's name, so a test that fails midway leaves
 * no registration behind. The life-cycle test goes through creating, reading the configuration,
 * listing, creating a duplicate, starting, stopping, removing, and then waits for the record to
 * disappear.
 */
#include "tessaline/platform/service_manager.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tessaline/common/windows_command_line.hpp"
#include "test_support.hpp"

namespace tessaline::platform {
namespace {

// Every service right the tests use. With these, TearDown can stop and delete whatever a test
// left, and the configuration and status calls do not fail on access.
constexpr AccessMask kAll =
    kServiceQueryConfig | kServiceChangeConfig | kServiceQueryStatus | kServiceStart | kServiceStop | kServiceDelete;

// Waits for a state change of a real service; the limit only bounds a failing test.
bool wait_for_state(Service& service, ServiceState wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto state = service.query_state();
    // A failed query counts as not yet in the wanted state, so polling goes on until the deadline
    // instead of ending early.
    if (state && *state == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class WindowsServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ServiceManager::open(kManagerConnect | kManagerCreateService | kManagerEnumerate);
    ASSERT_TRUE(opened.has_value());
    manager_.emplace(std::move(*opened));
  }
  void TearDown() override {
    if (!manager_) return;
    // Only a service that still opens is cleaned up. The stop result is ignored because the
    // service may already be stopped, and the wait lets remove act on a service that is no longer
    // running.
    if (auto service = manager_->open_service(name_, kAll)) {
      (void)service->stop();
      wait_for_state(*service, ServiceState::Stopped);
      (void)service->remove();
    }
  }
  // The process id in the name keeps test processes that run at the same time from sharing one
  // service.
  std::string name_ = "TessalineTest$" + std::to_string(::GetCurrentProcessId());
  std::optional<ServiceManager> manager_;
};

// A real service under the system's manager: created, configured, started, stopped, deleted.
TEST_F(WindowsServiceManager, ServiceLifeCycle) {
  const std::vector<std::string> words{testing::helper_program().string(), "service", name_};
  const NewService spec{name_, "Tessaline test service", join_command_line(words)};
  auto service = manager_->create_service(spec, kAll);
  ASSERT_TRUE(service.has_value()) << service.error().message;

  const auto config = service->query_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->display_name, "Tessaline test service");
  EXPECT_EQ(config->command_line, spec.command_line);
  EXPECT_EQ(config->start_type, ServiceStartType::Demand);
  EXPECT_EQ(config->error_control, ServiceErrorControl::Normal);

  const auto names = manager_->list_services();
  ASSERT_TRUE(names.has_value());
  EXPECT_NE(std::find(names->begin(), names->end(), name_), names->end());

  // A second create with the same spec must fail with the typed Exists kind, not a generic error.
  const auto again = manager_->create_service(spec, kAll);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ServiceErrorKind::Exists);

  const auto started = service->start();
  ASSERT_TRUE(started.has_value()) << spec.command_line;
  EXPECT_TRUE(wait_for_state(*service, ServiceState::Running));
  ASSERT_TRUE(service->stop().has_value());
  EXPECT_TRUE(wait_for_state(*service, ServiceState::Stopped));
  // Stopping a service that is already stopped must fail.
  const auto stopped_again = service->stop();
  EXPECT_FALSE(stopped_again.has_value());

  ASSERT_TRUE(service->remove().has_value());
  // The handle is closed before polling, since an open handle to a service marked for deletion
  // keeps its record in place.
  service->close();
  // The record goes once the service's process has ended, which may be just after it reported
  // itself stopped.
  auto gone = manager_->open_service(name_, kServiceQueryStatus);
  // Up to 1200 tries 50 ms apart, about 60 seconds. Each successful open is closed before the next
  // wait so that it does not itself hold the record.
  for (int i = 0; i < 1200 && gone.has_value(); ++i) {
    gone->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gone = manager_->open_service(name_, kServiceQueryStatus);
  }
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, ServiceErrorKind::NotFound);
  EXPECT_EQ(gone.error().message, kFailedCallText);
}

// Wine does not implement the service SID setting (ERROR_INVALID_LEVEL, 124): the call is made
// and its failure comes back typed, as callers expect from any refused configuration change.
TEST_F(WindowsServiceManager, SidTypeFailureIsReported) {
  const std::vector<std::string> words{testing::helper_program().string(), "service", name_};
  auto service = manager_->create_service({name_, "Tessaline test service", join_command_line(words)}, kAll);
  ASSERT_TRUE(service.has_value());
  const auto set = service->set_sid_type(ServiceSidType::Unrestricted);
  // Only a failure is checked for its kind; a successful call is accepted too.
  if (!set) {
    EXPECT_EQ(set.error().kind, ServiceErrorKind::Other);
  }
}

// A name that was never created must come back as NotFound, not as a generic failure.
TEST_F(WindowsServiceManager, UnknownServiceIsNotFound) {
  const auto missing = manager_->open_service("TessalineNoSuchService", kServiceQueryStatus);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ServiceErrorKind::NotFound);
}

}  // namespace
}  // namespace tessaline::platform
