#pragma once
// One stand-in panel per test program, reset before each test; a dispatcher whose panel client
// trusts the panel's test CA; a private home for the per-user files.

#include <gtest/gtest.h>

#include <memory>

#include "../../../platform/tests/temp_user_home.hpp"
#include "harness.hpp"
#include "stand_in_panel.hpp"
#include "tessaline/desktop/api/http_client.hpp"

namespace tessaline::desktop::commands::testing {

inline constexpr const char* kDemoEmail = "demo@tessaline.test";
inline constexpr const char* kDemoPassword = "demo-password-1";

inline std::shared_ptr<api::HttpClient> test_client(std::chrono::milliseconds total = std::chrono::seconds(20),
                                                    bool trust_test_ca = true) {
  api::HttpClientSettings settings = api::panel_client_settings("0.2.45");
  settings.total_timeout = total;
  if (trust_test_ca) settings.ca_file = kPanelCa;
  return *api::HttpClient::create(settings);
}

class PanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback only: no proxy of the environment may stand in between.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    panel_ = new StandInPanel();
  }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
  }
  void SetUp() override {
    panel_->reset();
    use_client(test_client());
  }

  StandInPanel& panel() { return *panel_; }
  AppState& state() { return *harness_->managed->state(); }
  void use_client(std::shared_ptr<api::HttpClient> client) { state().client = std::move(client); }

  // A new dispatcher, as after a restart of the program.
  void restart() {
    harness_ = std::make_unique<Harness>(panel_->https_origin);
    use_client(test_client());
  }

  InvokeReply call(std::string command, std::string args = "{}") { return harness_->call(std::move(command), std::move(args)); }

  void sign_in() {
    const auto reply = call("login", R"({"email":")" + std::string(kDemoEmail) + R"(","password":")" + kDemoPassword + "\"}");
    ASSERT_NE(value_of(reply), "<not a value>") << error_of(reply);
    panel_->http("DELETE", "/__control/requests");
  }

  tessaline::testing::TempHome home_;
  std::unique_ptr<Harness> harness_ = std::make_unique<Harness>(panel_->https_origin);

 private:
  static inline StandInPanel* panel_ = nullptr;
};

}  // namespace tessaline::desktop::commands::testing
