// What decoding one panel reply costs in memory, counted through operator new (its own test
// program, since the count replaces the allocator of the whole program).
#include <gtest/gtest.h>

#include <string>

#include "tessaline/desktop/api/panel_errors.hpp"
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

TEST(ReplyMemory, ALargeReplyCostsASmallMultipleOfItsBytes) {
  const std::string numbers = list_of("0", 2'000'000);  // about 4 MiB
  const std::string device = R"({"id":1,"label":"a","servers":[]})";
  struct Case {
    const char* what;
    PanelReply reply;
    bool list;
  };
  const Case cases[] = {
      {"a list of numbers where devices belong", ok(numbers), true},
      {"numbers under an unknown key", ok(R"({"id":1,"tier":"p","status":"a","max_devices":5,"devices_used":0,"x":)" +
                                          numbers + "}"),
       false},
      {"numbers as a device's servers", ok("[" + std::string(R"({"id":1,"label":"a","servers":)") + numbers + "}]"), true},
      {"numbers as a plan's features", ok(R"({"id":"a","name":"b","price":"c","features":)" + numbers + "}"), false},
      {"numbers as a config", ok(R"({"config":)" + numbers + "}"), false},
      {"numbers in an error body", PanelReply{500, R"({"detail":"x","extra":)" + numbers + "}", std::nullopt}, false},
      {"many empty devices", ok(list_of(device, 120'000)), true},
  };
  for (const auto& c : cases) {
    const std::size_t peak = testing::peak_allocated_while([&] {
      if (c.reply.status != 200) {
        (void)error_from_response(c.reply);
      } else if (c.list) {
        (void)decode_json_list(c.reply, &read_device);
      } else if (std::string_view(c.what).find("features") != std::string_view::npos) {
        (void)decode_json_response(c.reply, &read_plan);
      } else if (std::string_view(c.what).find("config") != std::string_view::npos) {
        (void)decode_json_response(c.reply, &read_config_body);
      } else {
        (void)decode_json_response(c.reply, &read_subscription);
      }
    });
    // The decoded records themselves are the largest part: a minimal device of 34 bytes is a
    // record of about 200, and its list grows by doubling.
    EXPECT_LT(peak, 12 * c.reply.body.size()) << c.what << ": " << peak << " bytes for " << c.reply.body.size();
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
