// Benchmark (not a test): list_devices against the stand-in panel with 200 servers, and
// probe_endpoints over 100 servers that each answer after 50 ms. Prints the figures.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../../../platform/tests/temp_user_home.hpp"
#include "../tests/harness.hpp"
#include "../tests/stand_in_panel.hpp"
#include "tessaline/desktop/api/http_client.hpp"

using namespace tessaline::desktop;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts a copy and takes the middle element; for 20 runs that is index 10, the upper of the two
// middle values. Needs at least one sample.
double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Any other alternative counts as a failed call.
bool is_value(const InvokeReply& reply) { return std::holds_alternative<ReplyValue>(reply); }

}  // namespace

int main() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  tessaline::testing::TempHome home;
  commands::testing::StandInPanel panel;
  commands::testing::Harness harness(panel.https_origin);
  api::HttpClientSettings settings = api::panel_client_settings("0.2.45");
  settings.ca_file = commands::testing::kPanelCa;
  harness.managed->state()->client = *api::HttpClient::create(settings);

  constexpr int kServers = 200;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kServers; ++i) {
    // Server types alternate between the two kinds.
    ids.push_back(panel.add_server({{"name", "xx-bench-" + std::to_string(i)},
                                    {"location", "Bench, de"},
                                    {"server_type", i % 2 ? "amneziawg" : "wireguard"},
                                    {"customer_visible", true}}));
  }
  if (!is_value(harness.call("login", R"({"email":"demo@tessaline.test","password":"demo-password-1"})"))) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  harness.call("create_device", R"({"label":"bench"})");

  std::vector<double> list;
  for (int i = 0; i < 20; ++i) {
    double ms = time_ms([&] {
      if (!is_value(harness.call("list_devices"))) std::fprintf(stderr, "list_devices failed\n");
    });
    list.push_back(ms);
  }
  std::printf("list_devices with %d servers: median %.1f ms, best %.1f ms (20 runs)\n", kServers + 3, median_ms(list),
              *std::min_element(list.begin(), list.end()));

  // Every probe request gets a 50 ms delay and still reaches the panel; persistent keeps the delay
  // for all five runs.
  panel.script({{"method", "GET"}, {"path", "/client-portal/servers/*/probe"}, {"delayMs", 50}, {"passThrough", true},
                {"persistent", true}});
  std::string probe_ids = "[";
  // Builds a JSON array of the first 100 ids, e.g. "[1,2,...,100]".
  for (int i = 0; i < 100; ++i) probe_ids += std::to_string(ids[static_cast<std::size_t>(i)]) + (i < 99 ? "," : "]");
  std::vector<double> probe;
  for (int i = 0; i < 5; ++i) {
    probe.push_back(time_ms([&] {
      if (!is_value(harness.call("probe_endpoints", R"({"serverIds":)" + probe_ids + "}"))) {
        std::fprintf(stderr, "probe_endpoints failed\n");
      }
    }));
  }
  // 100 servers at 16 at a time take ceil(100/16) = 7 rounds, and 7 × 50 ms ≈ 350 ms.
  std::printf("probe_endpoints over 100 servers answering after 50 ms, 16 at a time (7 rounds, ideal ~350 ms): "
              "median %.1f ms, best %.1f ms (5 runs)\n",
              median_ms(probe), *std::min_element(probe.begin(), probe.end()));
  return 0;
}
