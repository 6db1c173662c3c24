// The pure rules of the panel client: URL forming, error mapping, record reading, the server table.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "tessaline/desktop/api/panel_errors.hpp"
#include "tessaline/desktop/api/server_table.hpp"
#include "url_policy.hpp"

namespace tessaline::desktop::api {
namespace {

TEST(PanelUrl, JoinDropsEveryTrailingSlashOfTheOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://panel.example.test", "https://panel.example.test/client-portal/devices"},
      {"https://panel.example.test/", "https://panel.example.test/client-portal/devices"},
      {"https://panel.example.test///", "https://panel.example.test/client-portal/devices"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(join_url(base, "/client-portal/devices"), url) << base;
}

TEST(PanelUrl, PercentEncodingOfATier) {
  const std::pair<const char*, const char*> cases[] = {
      {"pro", "pro"},           {"pro plus", "pro%20plus"}, {"a/b", "a%2Fb"},        {"", ""},
      {"A-z.0_9~", "A-z.0_9~"}, {"%", "%25"},               {"\xc3\xa9", "%C3%A9"}, {"?#&", "%3F%23%26"},
  };
  for (const auto& [tier, encoded] : cases) EXPECT_EQ(percent_encode(tier), encoded) << tier;
}

TEST(PanelUrl, OriginsAndRedirectTargets) {
  EXPECT_TRUE(check_panel_origin("https://panel.example.test"));
  EXPECT_TRUE(check_panel_origin("http://127.0.0.1:47800"));
  EXPECT_TRUE(check_panel_origin("http://localhost:47800"));
  EXPECT_TRUE(check_panel_origin("http://[::1]:47800"));
  EXPECT_FALSE(check_panel_origin("http://panel.example.test"));
  EXPECT_FALSE(check_panel_origin("http://127.0.0.1.example.test"));
  EXPECT_FALSE(check_panel_origin("ftp://127.0.0.1"));

  const char* https = "https://panel.example.test";
  const char* http = "http://127.0.0.1:47800";
  EXPECT_TRUE(check_redirect_target(https, "https://panel.example.test/a", "https://other.example.test/b"));
  EXPECT_FALSE(check_redirect_target(https, "https://panel.example.test/a", "http://panel.example.test/b"));
  EXPECT_FALSE(check_redirect_target(https, "https://panel.example.test/a", "http://127.0.0.1/b"));
  EXPECT_TRUE(check_redirect_target(http, "http://127.0.0.1:47800/a", "http://127.0.0.1:47800/b"));
  EXPECT_FALSE(check_redirect_target(http, "http://127.0.0.1:47800/a", "http://panel.example.test/b"));
  EXPECT_FALSE(check_redirect_target(http, "https://127.0.0.1:47843/a", "http://127.0.0.1:47800/b"));
  EXPECT_FALSE(check_redirect_target(https, "https://panel.example.test/a", "file:///etc/passwd"));

  EXPECT_EQ(resolve_location("https://p.test/client-portal/a", "/b?x=1"), "https://p.test/b?x=1");
  EXPECT_EQ(resolve_location("https://p.test/client-portal/a", "c"), "https://p.test/client-portal/c");
}

TEST(PanelUrl, RedirectLocationsResolve) {
  const std::string base = "https://p.test:8443/client-portal/a/b?old=1";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"../c", "https://p.test:8443/client-portal/c"},
      {"./c/./d/../e", "https://p.test:8443/client-portal/a/c/e"},
      {"/../../x", "https://p.test:8443/x"},
      {"?new=2", "https://p.test:8443/client-portal/a/b?new=2"},
      {"", "https://p.test:8443/client-portal/a/b?old=1"},
      {"#part", "https://p.test:8443/client-portal/a/b?old=1"},
      {"//other.test/p#frag", "https://other.test/p"},
      {"HTTPS://Other.Test", "https://Other.Test/"},
      {"http://[::1]:47800/z", "http://[::1]:47800/z"},
      {"/a b", std::nullopt},
      {"/a\r\nX: 1", std::nullopt},
      {"https://user:secret@other.test/", std::nullopt},
      {"https://other.test:99999/", std::nullopt},
      {"https://other.test:8x/", std::nullopt},
      {"https:///nohost", std::nullopt},
      {"1http://x.test/", std::nullopt},  // a colon in a first relative segment is no scheme
  };
  for (const auto& [location, expected] : cases) EXPECT_EQ(resolve_location(base, location), expected) << location;

  const auto ipv6 = url_parts("http://[::1]:47800/");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->host, "::1");
  EXPECT_TRUE(is_loopback_host(ipv6->host));
  EXPECT_EQ(url_parts("https://Panel.Example.Test"), (UrlParts{"https", "panel.example.test", 443}));
}

TEST(PanelUrl, HeaderValues) {
  EXPECT_TRUE(valid_header_value("eyJhbGciOi.abc-_=~"));
  EXPECT_TRUE(valid_header_value("with\ttab"));
  for (const char* bad : {"a\r\nX-Evil: 1", "a\nb", "a\rb", "nul\x01", "del\x7f"}) {
    EXPECT_FALSE(valid_header_value(bad)) << bad;
  }
  EXPECT_FALSE(valid_header_value(std::string_view("zero\0byte", 9)));
}

TEST(PanelErrors, SendFailures) {
  EXPECT_EQ(map_send_error({SendFailure::Kind::Connect, "Could not connect"}), CommandError(CommandError::PanelUnreachable{}));
  EXPECT_EQ(map_send_error({SendFailure::Kind::Timeout, "timed out"}), CommandError(CommandError::PanelUnreachable{}));
  EXPECT_EQ(map_send_error({SendFailure::Kind::Other, "Empty reply from server"}),
            CommandError(CommandError::Network{"Empty reply from server"}));
}

TEST(PanelErrors, ErrorFromResponse) {
  struct Case {
    std::uint16_t status;
    std::string body;
    CommandError expected;
  };
  const Case cases[] = {
      {403, "device_not_authorized", CommandError::DeviceNotAuthorized{}},
      {403, R"({"detail":"device_not_authorized: slot held"})", CommandError::DeviceNotAuthorized{}},
      {403, R"({"detail":{"code":"DEVICE_NOT_AUTHORIZED"}})", CommandError::Panel{403, "HTTP 403"}},
      {403, "DEVICE_NOT_AUTHORIZED", CommandError::Panel{403, "HTTP 403"}},
      {403, "\xff device_not_authorized", CommandError::Panel{403, "HTTP 403"}},
      {404, "device_not_authorized", CommandError::Panel{404, "HTTP 404"}},
      {500, R"({"message":"boom"})", CommandError::Panel{500, "boom"}},
      {500, R"({"detail":"first","message":"second"})", CommandError::Panel{500, "first"}},
      {500, R"({"detail":null,"message":"second"})", CommandError::Panel{500, "second"}},
      {500, R"({"detail":{"text":"x"},"message":"second"})", CommandError::Panel{500, "HTTP 500"}},
      {500, R"({"detail":"a","detail":"b"})", CommandError::Panel{500, "HTTP 500"}},
      {500, R"({"detail":"a"} x)", CommandError::Panel{500, "HTTP 500"}},
      {500, R"({"detail":"a"}  )", CommandError::Panel{500, "a"}},
      {500, "", CommandError::Panel{500, "HTTP 500"}},
      {502, "<html>Bad gateway</html>", CommandError::Panel{502, "HTTP 502"}},
      {422, R"({"detail":"text too long","extra":1})", CommandError::Panel{422, "text too long"}},
      {304, "", CommandError::Panel{304, "HTTP 304"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_from_response(PanelReply{c.status, c.body, std::nullopt}), c.expected) << c.status << " " << c.body;
  }
}

TEST(PanelErrors, CommonStatus) {
  EXPECT_TRUE(common_status(PanelReply{204, "", std::nullopt}));
  EXPECT_EQ(common_status(PanelReply{401, R"({"detail":"expired"})", std::nullopt}).error(),
            CommandError(CommandError::Unauthorized{}));
  EXPECT_EQ(common_status(PanelReply{500, "", std::nullopt}).error(), CommandError(CommandError::Panel{500, "HTTP 500"}));
}

TEST(PanelErrors, RetryAfter) {
  const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {"+5", 5},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {" 120", std::nullopt},
      {"120 ", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"1\t", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_retry_after(text), seconds) << text.value_or("<none>");
}

// Reads `body` with `read` through the one decoding path of 2xx replies.
template <class T>
std::expected<T, CommandError> decode(const std::string& body, Decoded<T> (*read)(const json::Value&)) {
  return decode_json_response(PanelReply{200, body, std::nullopt}, read);
}

const CommandError kDecodeFailure = CommandError::Network{"error decoding response body"};

TEST(PanelRecords, DecodeRules) {
  struct Case {
    const char* what;
    bool ok;
    std::expected<bool, CommandError> (*run)();
  };
  // Each case decodes one body and says whether it decoded.
#define DECODES(reader, body) +[]() -> std::expected<bool, CommandError> { \
    auto r = decode(body, reader);                                          \
    if (!r) return std::unexpected(r.error());                              \
    return true;                                                            \
  }
  const Case cases[] = {
      {"subscription minimal", true, DECODES(&read_subscription, R"({"id":1,"tier":"pro","status":"active","max_devices":5,"devices_used":0,"x":1})")},
      {"subscription without status", false, DECODES(&read_subscription, R"({"id":1,"tier":"pro","max_devices":5,"devices_used":0})")},
      {"subscription float id", false, DECODES(&read_subscription, R"({"id":1.0,"tier":"p","status":"a","max_devices":5,"devices_used":0})")},
      {"subscription max_devices past i32", false, DECODES(&read_subscription, R"({"id":1,"tier":"p","status":"a","max_devices":3000000000,"devices_used":0})")},
      {"subscription null auto_renew", false, DECODES(&read_subscription, R"({"id":1,"tier":"p","status":"a","max_devices":5,"devices_used":0,"auto_renew":null})")},
      {"subscription duplicate tier", false, DECODES(&read_subscription, R"({"id":1,"tier":"p","tier":"q","status":"a","max_devices":5,"devices_used":0})")},
      {"subscription trailing text", false, DECODES(&read_subscription, R"({"id":1,"tier":"p","status":"a","max_devices":5,"devices_used":0} x)")},
      {"login jwt alias", true, DECODES(&read_login_response, R"({"jwt":"t"})")},
      {"login two token names", false, DECODES(&read_login_response, R"({"access_token":"t","token":"u"})")},
      {"login no token", false, DECODES(&read_login_response, R"({"token_type":"bearer"})")},
      {"login negative expires_in", false, DECODES(&read_login_response, R"({"access_token":"t","expires_in":-1})")},
      {"device null label", false, DECODES(&read_device, R"({"id":1,"label":null,"servers":[]})")},
      {"device without servers", false, DECODES(&read_device, R"({"id":1,"label":"a"})")},
      {"device one bad server", false, DECODES(&read_device, R"({"id":1,"label":"a","servers":[{"server_id":1}]})")},
      {"device id past i64", false, DECODES(&read_device, R"({"id":9223372036854775808,"label":"a","servers":[]})")},
      {"device negative id", true, DECODES(&read_device, R"({"id":-9223372036854775808,"label":"a","servers":[]})")},
      {"server null is_default", false, DECODES(&read_server, R"({"id":1,"name":"a","is_default":null})")},
      {"server string id", false, DECODES(&read_server, R"({"id":"1","name":"a"})")},
      {"plan popular as text", false, DECODES(&read_plan, R"({"id":"a","name":"b","price":"c","popular":"yes"})")},
      {"plan null features", false, DECODES(&read_plan, R"({"id":"a","name":"b","price":"c","features":null})")},
      {"subscribe number url", false, DECODES(&read_subscribe_response, R"({"redirect_url":5})")},
      {"branding null body", false, DECODES(&read_branding, "null")},
      {"branding number field", false, DECODES(&read_branding, R"({"branding_app_name":5})")},
      {"branding nulls", true, DECODES(&read_branding, R"({"branding_app_name":null})")},
      {"notification null read", false, DECODES(&read_notification, R"({"id":1,"title":"t","message":"m","read":null})")},
      {"notification without title", false, DECODES(&read_notification, R"({"id":1,"message":"m"})")},
      {"support thread shape", false, DECODES(&read_support_message, R"({"id":1,"message":"m","direction":"in","replies":[]})")},
      {"support null from_support", false, DECODES(&read_support_message, R"({"id":1,"text":"m","from_support":null})")},
      {"config body object config", true, DECODES(&read_config_body, R"({"config":{"a":1}})")},
      {"config body duplicate config_text", false, DECODES(&read_config_body, R"({"config_text":"a","config_text":"b"})")},
      {"invalid UTF-8", false, DECODES(&read_support_message, "{\"id\":1,\"text\":\"\xff\"}")},
  };
#undef DECODES
  for (const auto& c : cases) {
    const auto result = c.run();
    EXPECT_EQ(result.has_value(), c.ok) << c.what;
    if (!result) {
      EXPECT_EQ(result.error(), kDecodeFailure) << c.what;
    }
  }
}

TEST(PanelRecords, DefaultsAndWrittenForm) {
  auto plan = decode(R"({"id":"pro","name":"Pro","price":"$5","extra":true})", &read_plan);
  ASSERT_TRUE(plan);
  EXPECT_EQ(write_json(*plan),
            R"({"id":"pro","name":"Pro","price":"$5","per":null,"features":[],"popular":false,"max_devices":null})");

  auto branding = decode("{}", &read_branding);
  ASSERT_TRUE(branding);
  const auto written = nlohmann::ordered_json::parse(write_json(*branding));
  EXPECT_EQ(written.size(), 10u);
  for (const auto& [key, value] : written.items()) EXPECT_TRUE(value.is_null()) << key;

  auto login = decode(R"({"access_token":"t"})", &read_login_response);
  ASSERT_TRUE(login);
  EXPECT_FALSE(login->expires_in);
  EXPECT_FALSE(login->user);

  auto sub = decode(R"({"id":1,"tier":"pro","status":"active","max_devices":5,"devices_used":2,"traffic_used_gb":1.5,"traffic_limit_gb":100})",
                    &read_subscription);
  ASSERT_TRUE(sub);
  EXPECT_EQ(write_json(*sub),
            R"({"id":1,"tier":"pro","status":"active","max_devices":5,"devices_used":2,"traffic_limit_gb":100.0,)"
            R"("traffic_used_gb":1.5,"bandwidth_limit_mbps":null,"expiry_date":null,"days_remaining":null,"auto_renew":false,"needs_plan":false})");

  auto note = decode(R"({"id":1,"title":"t","message":"m","is_read":true,"extra":1})", &read_notification);
  ASSERT_TRUE(note);
  EXPECT_EQ(write_json(*note), R"({"id":1,"title":"t","message":"m","type":null,"created_at":null,"read":false})");

  auto message = decode(R"({"id":2,"text":"hi"})", &read_support_message);
  ASSERT_TRUE(message);
  EXPECT_EQ(write_json(*message), R"({"id":2,"text":"hi","from_support":false,"created_at":null})");
}

TEST(ServerTable, CountryFromName) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"us_east", "US"}, {"gb.lon", "GB"}, {"nl ams", "NL"}, {"xx-1", "XX"}, {"de", "DE"}, {"de-fra-1", "DE"},
      {"usa-1", std::nullopt}, {"u-s", std::nullopt}, {"1a-x", std::nullopt}, {"", std::nullopt},
      {"germany-1", std::nullopt}, {"\xc3\xa9s-1", std::nullopt},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(country_from_name(name), code) << name;
}

TEST(ServerTable, ServerCountryCode) {
  const auto server = [](std::optional<std::string> code, std::optional<std::string> location, std::string name) {
    Server s;
    s.name = std::move(name);
    s.country_code = std::move(code);
    s.location = std::move(location);
    return s;
  };
  EXPECT_EQ(server_country_code(server("nl", std::nullopt, "x")), "NL");
  EXPECT_EQ(server_country_code(server("NLD", "Berlin, de", "x")), "DE");
  EXPECT_EQ(server_country_code(server("", "Paris", "fr-par-2")), "FR");
  EXPECT_EQ(server_country_code(server(std::nullopt, std::nullopt, "germany-1")), std::nullopt);
  EXPECT_EQ(server_country_code(server("1a", "Oslo ,  no\t", "x")), "NO");
}

TEST(ServerTable, EndpointHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.7:443", "203.0.113.7"}, {"[2001:db8::1]:443", "2001:db8::1"}, {"2001:db8::1", "2001:db8::1"},
      {"vpn.example.test", "vpn.example.test"}, {":443", ""}, {"[]:443", ""}, {"  203.0.113.7:443 ", "203.0.113.7"},
      {"host:51820", "host"}, {"[2001:db8::1", "[2001:db8::1"},
  };
  for (const auto& [endpoint, host] : cases) EXPECT_EQ(endpoint_host_of(endpoint), host) << endpoint;
}

TEST(ServerTable, FillFromServers) {
  const auto device_with = [](std::optional<std::string> country) {
    DeviceServer entry;
    entry.server_id = 7;
    entry.server_name = "de-fra-1";
    entry.country_code = std::move(country);
    Device device;
    device.servers.push_back(entry);
    return std::vector<Device>{device};
  };
  Server seven;
  seven.id = 7;
  seven.name = "whatever";
  seven.endpoint = "203.0.113.7:443";
  seven.location = "Amsterdam, nl";
  seven.server_type = "amneziawg";

  auto devices = device_with(std::nullopt);
  fill_from_servers(devices, {seven});
  const auto& entry = devices[0].servers[0];
  EXPECT_EQ(entry.server_type, "amneziawg");
  EXPECT_EQ(entry.country_code, "NL");
  EXPECT_EQ(entry.endpoint_host, "203.0.113.7");

  devices = device_with(std::nullopt);
  fill_from_servers(devices, {});
  EXPECT_EQ(devices[0].servers[0].country_code, "DE");
  EXPECT_EQ(devices[0].servers[0].server_type, std::nullopt);

  devices = device_with(std::string());
  fill_from_servers(devices, {seven});
  EXPECT_EQ(devices[0].servers[0].country_code, "");  // a present value is never replaced

  Server later = seven;
  later.server_type = "wireguard";
  later.endpoint.reset();
  devices = device_with(std::nullopt);
  fill_from_servers(devices, {seven, later});
  EXPECT_EQ(devices[0].servers[0].server_type, "wireguard");
  EXPECT_EQ(devices[0].servers[0].endpoint_host, std::nullopt);
}

// The devices completed from the server list as list_devices reads both: only the servers the
// devices name are kept, and they complete the entries as the whole list would.
TEST(ServerTable, CompleteDevicesFromTheServerList) {
  const auto reply = [](std::string body) { return PanelReply{200, std::move(body), std::nullopt}; };
  const auto entry = [](int id, const char* name, const char* country) {
    return R"({"server_id":)" + std::to_string(id) + R"(,"server_name":")" + name +
           R"(","server_display_name":"d","ipv4":"10.0.0.2","enabled":true,"is_active":false,"country_code":)" +
           country + "}";
  };
  const std::string devices = "[" + std::string(R"({"id":1,"label":"a","servers":[)") + entry(7, "de-fra-1", "null") +
                              "," + entry(9, "fr-par-1", "null") + "," + entry(7, "de-fra-1", R"("")") +
                              R"(]},{"id":2,"label":"b","servers":[]}])";
  const std::string servers =
      R"([{"id":7,"name":"x","endpoint":"203.0.113.7:443","location":"Amsterdam, nl","server_type":"wireguard"},)"
      R"({"id":8,"name":"us-1","server_type":"wireguard"},)"
      R"({"id":7,"name":"x","endpoint":"[2001:db8::7]:443","location":"Amsterdam, nl","server_type":"amneziawg"}])";
  const auto text = complete_devices(reply(devices), reply(servers));
  ASSERT_TRUE(text.has_value());
  const auto completed = nlohmann::json::parse(*text);
  ASSERT_EQ(completed.size(), 2u);
  const auto& found = completed[0]["servers"];
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0]["server_type"], "amneziawg");  // the later of two servers with one id
  EXPECT_EQ(found[0]["country_code"], "NL");
  EXPECT_EQ(found[0]["endpoint_host"], "2001:db8::7");
  EXPECT_TRUE(found[1]["server_type"].is_null());  // not listed: only its own name's country
  EXPECT_EQ(found[1]["country_code"], "FR");
  EXPECT_TRUE(found[1]["endpoint_host"].is_null());
  EXPECT_EQ(found[2]["country_code"], "");  // a present value is never replaced
  EXPECT_EQ(found[2]["server_type"], "amneziawg");
  EXPECT_EQ(completed[1]["servers"], nlohmann::json::array());

  // Either list failing to decode, even in an item no device names, fails the whole.
  const CommandError failure = CommandError::Network{"error decoding response body"};
  const std::pair<std::string, std::string> broken[] = {
      {devices, R"([{"id":8,"name":null}])"},
      {devices, "[" + servers.substr(1) + ",1]"},
      {R"([{"id":1,"label":null,"servers":[]}])", servers},
      {devices, "{}"},
  };
  for (const auto& [d, s] : broken) {
    EXPECT_EQ(complete_devices(reply(d), reply(s)), std::unexpected(failure)) << d << " / " << s;
    if (s != servers) {
      EXPECT_EQ(check_server_list(reply(s)), std::unexpected(failure)) << s;
    }
  }
  EXPECT_TRUE(check_server_list(reply(servers)).has_value());
  EXPECT_EQ(complete_devices(reply("[]"), reply("[]")), std::string("[]"));
}

}  // namespace
}  // namespace tessaline::desktop::api
