// Devices and servers, region connect, probes, plans, branding, notifications and support
// messages through the dispatcher against the stand-in panel over HTTPS.

#include <atomic>

#include "../../tunneld_client/tests/fake_service.hpp"
#include "panel_fixture.hpp"
#include "tessaline/desktop/tunneld_client/pipe_connection.hpp"
#include "tessaline/desktop/tunneld_client/tunneld_client.hpp"

namespace tessaline::desktop::commands {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::PanelTest;
using testing::rejection_of;
using testing::value_of;

using PanelCommands = PanelTest;

json value_json(const InvokeReply& reply) { return json::parse(value_of(reply), nullptr, false); }

TEST_F(PanelCommands, DevicesAreCompletedFromTheServerList) {
  sign_in();
  harness_->register_tunnel();
  const auto created = value_json(call("create_device", R"({"label":"Laptop"})"));
  ASSERT_TRUE(created.is_object()) << created;
  const auto sent = panel().requests("/client-portal/devices");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["rawBody"], R"({"label":"Laptop"})");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");

  // A peer on server 1, so the slot lists a server.
  const std::string slot = std::to_string(created["id"].get<std::int64_t>());
  ASSERT_NE(value_of(call("connect_to_region", R"({"slotId":)" + slot +
                                                   R"(,"serverId":1,"serverType":"wireguard","regionName":"de"})")),
            "<not a value>");
  const auto devices = value_json(call("list_devices"));
  ASSERT_TRUE(devices.is_array()) << devices;
  const json* mine = nullptr;
  for (const auto& device : devices) {
    if (device["id"] == created["id"]) mine = &device;
  }
  ASSERT_NE(mine, nullptr);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(value_of(call("list_devices")));
  for (const auto& [key, value] : ordered[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "active_server_id", "active_server_name", "last_switched_at",
                                             "created_at", "servers"}));
  ASSERT_FALSE((*mine)["servers"].empty());
  const auto& entry = (*mine)["servers"][0];
  EXPECT_EQ(entry.size(), 10u);
  EXPECT_FALSE(entry.contains("is_bound"));
  EXPECT_EQ(entry["country_code"], "DE");
  EXPECT_FALSE(entry["server_type"].is_null());
  EXPECT_FALSE(entry["endpoint_host"].is_null());
}

TEST_F(PanelCommands, ListDevicesFailsWithTheFirstFailure) {
  sign_in();
  panel().script({{"method", "GET"}, {"path", "/client-portal/servers"}, {"status", 500}});
  EXPECT_EQ(error_of(call("list_devices")), R"({"code":"panel","data":{"detail":"HTTP 500","status":500}})");
  panel().script({{"method", "GET"}, {"path", "/client-portal/devices"}, {"status", 200},
                  {"body", json::array({{{"id", 1}, {"label", nullptr}, {"servers", json::array()}}})}});
  EXPECT_EQ(error_of(call("list_devices")), R"({"code":"network","data":{"message":"error decoding response body"}})");
}

TEST_F(PanelCommands, ConnectToRegion) {
  sign_in();
  harness_->register_tunnel();
  const auto created = value_json(call("create_device", R"({"label":"Laptop"})"));
  const std::string slot = std::to_string(created["id"].get<std::int64_t>());
  const std::string args = R"({"slotId":)" + slot + R"(,"serverId":2,"serverType":"AmneziaWG","regionName":"Amsterdam",)"
                           R"("dnsOverride":"9.9.9.9, 1.1.1.1"})";
  EXPECT_EQ(value_of(call("connect_to_region", args)), "null");

  const auto switched = panel().requests("/client-portal/devices/*/switch-server");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["rawBody"], R"({"server_id":2})");
  EXPECT_EQ(panel().requests("/client-portal/devices/*/config/2").size(), 1u);
  const auto requests = harness_->tunnel->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& tunnel = std::get<protocol::request::Connect>(requests[0]).tunnel;
  EXPECT_EQ(tunnel.flavor, protocol::Flavor::Amnezia);
  EXPECT_EQ(tunnel.name, "Amsterdam");
  EXPECT_EQ(tunnel.panel_host, "127.0.0.1");
  EXPECT_NE(tunnel.conf.find("\nDNS = 9.9.9.9, 1.1.1.1\n"), std::string::npos) << "configuration without the DNS line";
  EXPECT_NE(tunnel.conf.find("[Peer]"), std::string::npos);
}

// Once the panel's part is done, the connect waits for the tunnel service without its worker: with
// the connect's reply held, every worker of the pool still takes work.
TEST_F(PanelCommands, ConnectToRegionLetsItsWorkerGoWhileTheTunnelServiceAnswers) {
  sign_in();
  harness_->register_tunnel();
  const auto created = value_json(call("create_device", R"({"label":"Laptop"})"));
  const std::string slot = std::to_string(created["id"].get<std::int64_t>());
  harness_->tunnel->hold_connects();
  auto pending = harness_->send("connect_to_region", R"({"slotId":)" + slot +
                                                         R"(,"serverId":1,"serverType":"wireguard","regionName":"de"})");
  ASSERT_TRUE(pending);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (harness_->tunnel->requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(harness_->tunnel->requests().size(), 1u) << "the connect never reached the tunnel service";

  std::atomic<int> started = 0;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  for (int i = 0; i < 4; ++i) harness_->pool.post([&started, opened] { ++started; opened.wait(); });
  while (started < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int took_work = started;
  gate.set_value();
  harness_->tunnel->release();
  EXPECT_EQ(took_work, 4) << "a worker stayed with the connect";
  ASSERT_EQ(pending->wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(value_of(pending->get()), "null");
}

class NoEvents final : public EventEmitter {
 public:
  void emit(std::string_view, std::string) override {}
};

// From the switch on the panel to the connect line arriving at a recording tunnel service,
// through the real tunnel-service client.
TEST_F(PanelCommands, ConnectToRegionReachesTheTunnelService) {
  const std::string address = desktop::testing::private_pipe_address();
  ::setenv("TESSALINE_PIPE", address.c_str(), 1);
  desktop::testing::FakeService service(address);
  service.set_script([](const std::string& line) -> std::vector<std::string> {
    return {R"({"kind":"response","request_id":)" + std::to_string(desktop::testing::request_id_of(line)) +
            R"(,"response":{"op":"ok"}})" "\n"};
  });
  ASSERT_TRUE(service.listen());
  harness_->managed->register_tunneld(
      std::make_shared<TunneldClient>(TunneldClient::start(system_pipe_opener(), std::make_shared<NoEvents>())));

  sign_in();
  const auto created = value_json(call("create_device", R"({"label":"Laptop"})"));
  const std::string slot = std::to_string(created["id"].get<std::int64_t>());
  EXPECT_EQ(value_of(call("connect_to_region", R"({"slotId":)" + slot +
                                                   R"(,"serverId":1,"serverType":"wireguard","regionName":"Frankfurt"})")),
            "null");
  ASSERT_TRUE(service.wait_for_lines(1));
  const auto line = json::parse(service.lines().back(), nullptr, false);
  ASSERT_TRUE(line.is_object()) << service.lines().back();
  EXPECT_EQ(line["request"]["op"], "connect");
  EXPECT_EQ(line["request"]["tunnel"]["flavor"], "standard");
  EXPECT_EQ(line["request"]["tunnel"]["name"], "Frankfurt");
  EXPECT_EQ(line["request"]["tunnel"]["panel_host"], "127.0.0.1");
  EXPECT_NE(line["request"]["tunnel"]["conf"].get<std::string>().find("[Interface]"), std::string::npos);
  EXPECT_EQ(panel().requests("/client-portal/devices/*/switch-server").size(), 1u);
  harness_.reset();  // the client ends before the service it talks to
  ::unsetenv("TESSALINE_PIPE");
}

TEST_F(PanelCommands, ConnectToRegionRefusals) {
  sign_in();
  harness_->register_tunnel();
  const auto connect = [&](const std::string& extra) {
    return call("connect_to_region", R"({"slotId":5,"serverId":1,"regionName":"x",)" + extra + "}");
  };
  EXPECT_EQ(error_of(connect(R"("serverType":" wireguard")")),
            R"({"code":"internal","data":{"message":"Unsupported protocol ' wireguard'. Only wireguard and amneziawg are wired."}})");
  // A line break would add any line to a configuration a privileged service runs.
  EXPECT_EQ(error_of(connect(R"("serverType":"wireguard","dnsOverride":"9.9.9.9\nPostUp = touch /tmp/x")")),
            R"({"code":"internal","data":{"message":"dnsOverride must be IP addresses separated by commas"}})");
  EXPECT_TRUE(panel().requests().empty());

  panel().script({{"method", "POST"}, {"path", "/client-portal/devices/5/switch-server"}, {"status", 429},
                  {"headers", {{"Retry-After", "30"}}}});
  EXPECT_EQ(error_of(connect(R"("serverType":"wireguard")")), R"({"code":"account_locked","data":{"retry_after_seconds":30}})");
  panel().script({{"method", "POST"}, {"path", "/client-portal/devices/5/switch-server"}, {"status", 429}});
  EXPECT_EQ(error_of(connect(R"("serverType":"wireguard")")), R"({"code":"account_locked","data":{"retry_after_seconds":6}})");
  panel().script({{"method", "POST"}, {"path", "/client-portal/devices/5/switch-server"}, {"status", 200}, {"body", json::object()}});
  EXPECT_EQ(error_of(connect(R"("serverType":"wireguard")")),
            R"({"code":"network","data":{"message":"error decoding response body"}})");

  const json device = {{"id", 5}, {"label", "a"}, {"servers", json::array()}};
  panel().script({{"method", "POST"}, {"path", "/client-portal/devices/5/switch-server"}, {"status", 200}, {"body", device}});
  panel().script({{"method", "GET"}, {"path", "/client-portal/devices/5/config/1"}, {"status", 200},
                  {"body", {{"config", {{"a", 1}}}}}});
  EXPECT_EQ(error_of(connect(R"("serverType":"wireguard")")),
            R"({"code":"internal","data":{"message":"panel returned an empty tunnel config"}})");
  EXPECT_TRUE(harness_->tunnel->requests().empty());

  // An empty config_text goes out as it is; a blank override leaves the text alone.
  panel().script({{"method", "POST"}, {"path", "/client-portal/devices/5/switch-server"}, {"status", 200}, {"body", device}});
  panel().script({{"method", "GET"}, {"path", "/client-portal/devices/5/config/1"}, {"status", 200},
                  {"body", {{"config_text", "[Interface]\r\nAddress = 10.0.0.2/32\r\n"}}}});
  EXPECT_EQ(value_of(connect(R"("serverType":"wireguard","dnsOverride":"  ")")), "null");
  ASSERT_EQ(harness_->tunnel->requests().size(), 1u);
  EXPECT_EQ(std::get<protocol::request::Connect>(harness_->tunnel->requests()[0]).tunnel.conf,
            "[Interface]\r\nAddress = 10.0.0.2/32\r\n");
}

TEST_F(PanelCommands, ProbesEachDistinctServerOnce) {
  sign_in();
  std::string ids = "[";
  for (int i = 0; i < 40; ++i) ids += std::to_string(1 + i % 3) + (i < 39 ? "," : "]");
  const auto result = value_json(call("probe_endpoints", R"({"serverIds":)" + ids + "}"));
  ASSERT_TRUE(result.is_object()) << result;
  EXPECT_EQ(result.size(), 3u);
  for (const char* id : {"1", "2", "3"}) {
    EXPECT_TRUE(result[id].is_number_unsigned()) << id;
    EXPECT_EQ(panel().requests(std::string("/client-portal/servers/") + id + "/probe").size(), 1u) << id;
  }

  // Faults give null for that id only; a huge time is clamped.
  panel().script({{"path", "/client-portal/servers/1/probe"}, {"status", 401}});
  panel().script({{"path", "/client-portal/servers/2/probe"}, {"status", 200}, {"body", {{"rtt_ms", 4294967296ull}}}});
  panel().script({{"path", "/client-portal/servers/3/probe"}, {"status", 200}, {"body", {{"rtt_ms", 12.5}}}});
  EXPECT_EQ(value_json(call("probe_endpoints", R"({"serverIds":[1,2,3,-4]})")),
            json::parse(R"({"1":null,"2":4294967295,"3":null,"-4":null})"));
  EXPECT_EQ(value_of(call("probe_endpoints", R"({"serverIds":[]})")), "{}");

  std::string many = "[";
  for (int i = 0; i < 257; ++i) many += std::to_string(i) + (i < 256 ? "," : "]");
  panel().http("DELETE", "/__control/requests");
  EXPECT_TRUE(error_of(call("probe_endpoints", R"({"serverIds":)" + many + "}")).starts_with(R"({"code":"internal")"));
  EXPECT_TRUE(panel().requests().empty());
  EXPECT_TRUE(rejection_of(call("probe_endpoints", R"({"serverIds":[1.5]})")).find("serverIds") != std::string::npos);
}

TEST_F(PanelCommands, PlansSubscribeAndBranding) {
  // Branding needs no session, and its 401 is an ordinary panel error.
  const auto branding = value_json(call("get_branding"));
  ASSERT_TRUE(branding.is_object()) << branding;
  EXPECT_EQ(branding.size(), 10u);
  const auto sent = panel().requests("/api/v1/public/branding");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
  EXPECT_FALSE(sent[0]["headers"].contains("x-device-id"));
  panel().script({{"path", "/api/v1/public/branding"}, {"status", 401}, {"body", {{"detail", "nope"}}}});
  EXPECT_EQ(error_of(call("get_branding")), R"({"code":"panel","data":{"detail":"nope","status":401}})");

  sign_in();
  const auto plans = value_json(call("list_plans"));
  ASSERT_TRUE(plans.is_array());
  ASSERT_FALSE(plans.empty());
  EXPECT_EQ(plans[0].size(), 7u);

  const auto checkout = value_json(call("subscribe", R"({"tier":"pro"})"));
  ASSERT_TRUE(checkout.is_object()) << value_of(call("subscribe", R"({"tier":"pro"})"));
  EXPECT_TRUE(checkout["redirect_url"].get<std::string>().starts_with("https://"));

  EXPECT_EQ(error_of(call("subscribe", R"({"tier":"pro plus"})")), R"({"code":"panel","data":{"detail":"Unknown plan","status":404}})");
  EXPECT_EQ(panel().requests("/client-portal/subscribe/**").back()["url"], "/client-portal/subscribe/pro%20plus");
  call("subscribe", R"({"tier":"a/b"})");
  EXPECT_EQ(panel().requests("/client-portal/subscribe/**").back()["url"], "/client-portal/subscribe/a%2Fb");

  // The page would open this address: only https with a plain host passes. The refusal is the
  // program's own (not a panel error with the reply's 200) and names the scheme at most.
  const std::pair<std::string, std::string> checkouts[] = {
      {"javascript:alert(document.cookie)", "checkout address must be an https URL, not javascript"},
      {"http://pay.example/checkout", "checkout address must be an https URL, not http"},
      {"pay.example/checkout", "checkout address must be an https URL, not one without a scheme"},
      {"https://user:secret@pay.example/checkout", "checkout address must not carry a user name"},
      {"https://pay.example@evil.example/", "checkout address must not carry a user name"},
      {"https:///checkout", "checkout address is not a valid https URL"},
      {"HTTPS://Pay.Example/checkout?plan=pro", ""},
  };
  for (const auto& [url, refusal] : checkouts) {
    panel().script({{"method", "POST"}, {"path", "/client-portal/subscribe/pro"}, {"status", 200},
                    {"body", {{"redirect_url", url}}}});
    const auto reply = call("subscribe", R"({"tier":"pro"})");
    if (refusal.empty()) {
      EXPECT_EQ(value_of(reply), json({{"redirect_url", url}}).dump()) << url;
    } else {
      EXPECT_EQ(error_of(reply), json({{"code", "internal"}, {"data", {{"message", refusal}}}}).dump()) << url;
    }
  }
}

TEST_F(PanelCommands, NotificationsAndSupportMessages) {
  sign_in();
  panel().script({{"path", "/client-portal/notifications"}, {"status", 200},
                  {"body", json::array({{{"id", 42}, {"title", "t"}, {"message", "m"}, {"is_read", true}, {"x", 1}}})}});
  EXPECT_EQ(value_of(call("list_notifications")),
            R"([{"id":42,"title":"t","message":"m","type":null,"created_at":null,"read":false}])");

  panel().script({{"method", "POST"}, {"path", "/client-portal/notifications/42/read"}, {"status", 204}});
  EXPECT_EQ(value_of(call("mark_notification_read", R"({"id":42})")), "null");
  panel().script({{"method", "POST"}, {"path", "/client-portal/notifications/mark-all-read"}, {"status", 200},
                  {"bodyText", "not json"}});
  EXPECT_EQ(value_of(call("mark_all_notifications_read")), "null");
  const auto marks = panel().requests("/client-portal/notifications/*/read");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0]["url"], "/client-portal/notifications/42/read");
  EXPECT_FALSE(marks[0]["headers"].contains("content-type"));

  call("send_support_message", R"({"text":""})");  // sent as it is; the panel may refuse it
  EXPECT_EQ(value_of(call("send_support_message", R"({"text":"My tunnel drops"})")), "null");
  const auto posted = panel().requests("/client-portal/support/send");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["rawBody"], R"({"text":""})");
  const auto messages = value_json(call("list_support_messages"));
  ASSERT_TRUE(messages.is_array()) << value_of(call("list_support_messages"));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().size(), 4u);

  panel().script({{"method", "POST"}, {"path", "/client-portal/support/send"}, {"status", 422}, {"body", {{"detail", "too long"}}}});
  EXPECT_EQ(error_of(call("send_support_message", R"({"text":"x"})")), R"({"code":"panel","data":{"detail":"too long","status":422}})");
  panel().script({{"path", "/client-portal/support/messages"}, {"status", 200},
                  {"body", json::array({{{"id", 1}, {"message", "m"}, {"direction", "in"}, {"replies", json::array()}}})}});
  EXPECT_EQ(error_of(call("list_support_messages")), R"({"code":"network","data":{"message":"error decoding response body"}})");
}

}  // namespace
}  // namespace tessaline::desktop::commands
