// What decoding one panel reply costs in memory, counted through operator new (its own test
// program, since the count replaces the allocator of the whole program).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tessaline/desktop/api/panel_errors.hpp"
#include "tessaline/desktop/api/server_table.hpp"
#include "support/allocation_count.hpp"

namespace tessaline::desktop::api {
namespace {

// `count` copies of `item` as a JSON list.
std::string list_of(std::string_view item, std::size_t count) {
  std::string list = "[";
  list.reserve(count * (item.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) list += ',';
    list += item;
  }
  return list + "]";
}

PanelReply ok(std::string body) { return PanelReply{200, std::move(body), std::nullopt}; }

const std::string kServer =
    R"({"server_id":1,"server_name":"de-1","server_display_name":"Germany","ipv4":"10.0.0.1","enabled":true,"is_active":false})";

// A JSON list of the items `item(i)` makes, as many as fit in `bytes`.
std::string list_up_to(std::size_t bytes, const std::function<std::string(std::size_t)>& item) {
  std::string list = "[";
  for (std::size_t i = 0;; ++i) {
    const std::string next = item(i);
    if (list.size() + next.size() + 2 > bytes) break;
    if (i != 0) list += ',';
    list += next;
  }
  return list + "]";
}

constexpr std::size_t kFourMiB = 4 * 1024 * 1024;

// From the reply's bytes to the command's reply text, as the commands do it: a list relayed
// record by record, a single record decoded and written.
TEST(ReplyMemory, ALargeReplyCostsASmallMultipleOfItsBytes) {
  const std::string numbers = list_of("0", 2'000'000);  // about 4 MiB
  const std::string device = R"({"id":1,"label":"a","servers":[]})";
  const std::string plan_features = list_of(R"("")", 1'000);
  enum class Read { Devices, Plans, Device, Plan, Config, Subscription, ErrorBody };
  struct Case {
    const char* what;
    PanelReply reply;
    Read read;
  };
  const Case cases[] = {
      {"a list of numbers where devices belong", ok(numbers), Read::Devices},
      {"numbers under an unknown key", ok(R"({"id":1,"tier":"p","status":"a","max_devices":5,"devices_used":0,"x":)" +
                                          numbers + "}"),
       Read::Subscription},
      {"numbers as a device's servers", ok("[" + std::string(R"({"id":1,"label":"a","servers":)") + numbers + "}]"),
       Read::Devices},
      {"numbers as a plan's features", ok(R"({"id":"a","name":"b","price":"c","features":)" + numbers + "}"), Read::Plan},
      {"numbers as a config", ok(R"({"config":)" + numbers + "}"), Read::Config},
      {"numbers in an error body", PanelReply{500, R"({"detail":"x","extra":)" + numbers + "}", std::nullopt},
       Read::ErrorBody},
      {"many empty devices", ok(list_of(device, 90'000)), Read::Devices},
      {"more devices than any account has", ok(list_of(device, 120'000)), Read::Devices},
      {"a device whose servers are empty objects",
       ok(R"([{"id":1,"label":"a","servers":)" + list_of("{}", 1'390'000) + "}]"), Read::Devices},
      {"a device with very many servers", ok(R"([{"id":1,"label":"a","servers":)" + list_of(kServer, 34'000) + "}]"),
       Read::Devices},
      {"one device with very many servers", ok(R"({"id":1,"label":"a","servers":)" + list_of(kServer, 34'000) + "}"),
       Read::Device},
      {"a plan list of 4 MiB",
       ok(list_up_to(kFourMiB, [](std::size_t i) {
         return R"({"id":"p)" + std::to_string(i) + R"(","name":"Plan","price":"$5","features":["Fast","Many devices"]})";
       })),
       Read::Plans},
      {"plans with as many empty features as they may have",
       ok(list_up_to(kFourMiB, [&](std::size_t) { return R"({"id":"p","name":"b","price":"c","features":)" + plan_features + "}"; })),
       Read::Plans},
      {"a plan with more features than any plan has",
       ok(R"([{"id":"p","name":"b","price":"c","features":)" + list_of(R"("")", 1'390'000) + "}]"), Read::Plans},
  };
  for (const auto& c : cases) {
    ASSERT_LE(c.reply.body.size(), kFourMiB + 1024) << c.what;
    const std::size_t peak = testing::peak_allocated_while([&] {
      switch (c.read) {
        case Read::Devices: (void)relay_json_list(c.reply, &read_device); break;
        case Read::Plans: (void)relay_json_list(c.reply, &read_plan); break;
        case Read::Device:
          if (auto record = decode_json_response(c.reply, &read_device)) (void)write_json(*record);
          break;
        case Read::Plan:
          if (auto record = decode_json_response(c.reply, &read_plan)) (void)write_json(*record);
          break;
        case Read::Config: (void)decode_json_response(c.reply, &read_config_body); break;
        case Read::Subscription: (void)decode_json_response(c.reply, &read_subscription); break;
        case Read::ErrorBody: (void)error_from_response(c.reply); break;
      }
    });
    EXPECT_LT(peak, 12 * c.reply.body.size()) << c.what << ": " << peak << " bytes for " << c.reply.body.size();
  }
}

// list_devices keeps of the server list only what the devices name: a long list of servers costs
// little beyond its bytes however small its items, and a list past the bound fails without its
// items ever standing whole.
TEST(ReplyMemory, TheServerListCostsLittleBeyondItsBytes) {
  const auto tiny_server = [](std::size_t i) { return R"({"id":)" + std::to_string(i) + R"(,"name":"a"})"; };
  const auto full_server = [](std::size_t i) {
    return R"({"id":)" + std::to_string(i) + R"(,"name":"de-fra-)" + std::to_string(i) +
           R"(","display_name":"Frankfurt","endpoint":"[2001:db8::1]:51820","location":"Frankfurt am Main, de",)"
           R"("server_type":"amneziawg","country_code":"DE","is_default":false,"customer_visible":true})";
  };
  const auto entry = [](std::size_t id) {
    return R"({"server_id":)" + std::to_string(id) +
           R"(,"server_name":"de-1","server_display_name":"Germany","ipv4":"10.0.0.1","enabled":true,"is_active":false})";
  };
  // A few devices, each naming a few servers; a device naming every one of `count` servers.
  std::string few_devices = "[";
  for (std::size_t d = 0; d < 3; ++d) {
    few_devices += (d ? "," : "") + std::string(R"({"id":)") + std::to_string(d) + R"(,"label":"a","servers":[)";
    for (std::size_t s = 0; s < 3; ++s) few_devices += (s ? "," : "") + entry(d * 1000 + s);
    few_devices += "]}";
  }
  few_devices += "]";
  const auto naming_every = [&](std::size_t count) {
    std::string device = R"([{"id":1,"label":"a","servers":[)";
    for (std::size_t i = 0; i < count; ++i) device += (i ? "," : "") + entry(i);
    return device + "]}]";
  };
  const auto servers_of = [](std::size_t count, const std::function<std::string(std::size_t)>& item) {
    std::string list = "[";
    for (std::size_t i = 0; i < count; ++i) list += (i ? "," : "") + item(i);
    return list + "]";
  };
  const std::size_t full_count = kFourMiB / (full_server(99'999).size() + 1);
  struct Case {
    const char* what;
    PanelReply devices, servers;
    bool decodes;
  };
  const Case cases[] = {
      {"as many tiny servers as a list may hold", ok(few_devices), ok(servers_of(kMaxListedRecords, tiny_server)), true},
      {"one tiny server more than that", ok(few_devices), ok(servers_of(kMaxListedRecords + 1, tiny_server)), false},
      {"4 MiB of servers with every field", ok(few_devices), ok(servers_of(full_count, full_server)), true},
      {"a device naming every one of them", ok(naming_every(full_count)), ok(servers_of(full_count, full_server)), true},
  };
  for (const auto& c : cases) {
    ASSERT_LE(c.servers.body.size(), kFourMiB + 1024) << c.what;
    std::expected<std::string, CommandError> result;
    const std::size_t peak = testing::peak_allocated_while([&] { result = complete_devices(c.devices, c.servers); });
    EXPECT_EQ(result.has_value(), c.decodes) << c.what;
    const std::size_t bytes = c.devices.body.size() + c.servers.body.size();
    EXPECT_LT(peak, 12 * bytes) << c.what << ": " << peak << " bytes for " << bytes;
    // What the devices do not name is never kept: beyond the reply text, less than the list's bytes.
    if (c.devices.body == few_devices) {
      EXPECT_LT(peak, c.servers.body.size()) << c.what << ": " << peak << " bytes for " << c.servers.body.size();
    }
  }
}

// Past the bounds, a decode error; up to them, the whole list.
TEST(ReplyMemory, ListsHaveBoundsNoPanelReaches) {
  const CommandError failure = CommandError::Network{"error decoding response body"};
  const std::string device = R"({"id":1,"label":"a","servers":[]})";
  const auto features = [](std::size_t n) {
    return ok(R"([{"id":"p","name":"b","price":"c","features":)" + list_of(R"("f")", n) + "}]");
  };
  const auto servers = [](std::size_t n) { return ok(R"([{"id":1,"label":"a","servers":)" + list_of(kServer, n) + "}]"); };
  struct Case {
    const char* what;
    std::expected<std::string, CommandError> result;
    bool ok;
  };
  const Case cases[] = {
      {"devices at the bound", relay_json_list(ok(list_of(device, kMaxListedRecords)), &read_device), true},
      {"devices past it", relay_json_list(ok(list_of(device, kMaxListedRecords + 1)), &read_device), false},
      {"features at the bound", relay_json_list(features(kMaxListedTexts), &read_plan), true},
      {"features past it", relay_json_list(features(kMaxListedTexts + 1), &read_plan), false},
      {"a device's servers", relay_json_list(servers(3), &read_device), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.has_value(), c.ok) << c.what;
    if (!c.ok && !c.result) {
      EXPECT_EQ(c.result.error(), failure) << c.what;
    }
  }
}

TEST(ReplyMemory, ListsDecodeItemByItem) {
  auto devices = decode_json_list(ok("[" + std::string(R"({"id":1,"label":"a","servers":)") + list_of(kServer, 3) +
                                     R"(},{"id":2,"label":"b","servers":[],"x":[1,{"y":2}]}])"),
                                  &read_device);
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].servers.size(), 3u);
  EXPECT_EQ((*devices)[0].servers[2].server_display_name, "Germany");
  EXPECT_EQ((*devices)[1].label, "b");

  const CommandError failure = CommandError::Network{"error decoding response body"};
  for (const char* body : {"[1]", "{}", "[{\"id\":1,\"label\":\"a\",\"servers\":[]},]", "[] x", "[",
                           R"([{"id":1,"label":"a","servers":[1]}])", R"([{"id":1,"label":"a","servers":[],"n":1e999}])"}) {
    auto result = decode_json_list(ok(body), &read_device);
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_EQ(result.error(), failure) << body;
  }
  EXPECT_TRUE(decode_json_list(ok(" [ ] "), &read_device).has_value());

  // Relayed, each record is written in its own key order, absent values as null.
  auto relayed = relay_json_list(ok(R"([{"servers":[)" + kServer + R"(],"label":"a\u0001\"","id":-3,"x":1}])"), &read_device);
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(*relayed, R"([{"id":-3,"label":"a\u0001\"","active_server_id":null,"active_server_name":null,)"
                      R"("last_switched_at":null,"created_at":null,"servers":[{"server_id":1,"server_name":"de-1",)"
                      R"("server_display_name":"Germany","ipv4":"10.0.0.1","enabled":true,"is_active":false,)"
                      R"("last_handshake":null,"server_type":null,"country_code":null,"endpoint_host":null}]}])");
  EXPECT_EQ(relay_json_list(ok("[]"), &read_device), std::string("[]"));
}

TEST(ReplyMemory, KnownNumbersKeepTheirValues) {
  auto sub = decode_json_response(
      ok(R"({"id":1,"tier":"p","status":"a","max_devices":5,"devices_used":0,"traffic_used_gb":2.5,"traffic_limit_gb":100})"),
      &read_subscription);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->traffic_used_gb, 2.5);
  EXPECT_EQ(sub->traffic_limit_gb, 100.0);
  auto plan = decode_json_response(ok(R"({"id":"a","name":"b","price":"c","features":["x","y"]})"), &read_plan);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->features, (std::vector<std::string>{"x", "y"}));
  auto config = decode_json_response(ok(R"({"config":"[Interface]"})"), &read_config_body);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->config.text, "[Interface]");
}

}  // namespace
}  // namespace tessaline::desktop::api
