#pragma once
// The panel's records as the backend reads them. Fields are in declaration order, which is also
// the order their keys are written in. Absent optional values are written as null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaline/common/json_value.hpp"
#include "tessaline/desktop/app_state.hpp"

namespace tessaline::desktop::api {

struct ApiError {
  std::optional<std::string> detail;
  std::optional<std::string> message;
};

struct UserSummary {
  std::int64_t id = 0;
  std::string email;
  std::string username;
  std::optional<std::string> full_name;
};

struct LoginResponse {
  std::string access_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<UserSummary> user;
};

struct Subscription {
  std::int64_t id = 0;
  std::string tier;
  std::string status;
  std::int32_t max_devices = 0;
  std::int32_t devices_used = 0;
  std::optional<double> traffic_limit_gb;
  std::optional<double> traffic_used_gb;
  std::optional<double> bandwidth_limit_mbps;
  std::optional<std::string> expiry_date;
  std::optional<std::int32_t> days_remaining;
  bool auto_renew = false;
  bool needs_plan = false;
};

struct DeviceServer {
  std::int64_t server_id = 0;
  std::string server_name;
  std::string server_display_name;
  std::string ipv4;
  bool enabled = false;
  bool is_active = false;
  std::optional<std::string> last_handshake;
  std::optional<std::string> server_type;
  std::optional<std::string> country_code;
  std::optional<std::string> endpoint_host;
};

struct Device {
  std::int64_t id = 0;
  std::string label;
  std::optional<std::int64_t> active_server_id;
  std::optional<std::string> active_server_name;
  std::optional<std::string> last_switched_at;
  std::optional<std::string> created_at;
  std::vector<DeviceServer> servers;
};

struct Server {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> endpoint;
  std::optional<std::string> location;
  std::optional<std::string> server_type;
  std::optional<std::string> country_code;
  bool is_default = false;
  bool customer_visible = false;
};

struct ConfigBody {
  std::optional<std::string> config_text;
  json::Value config;  // null when absent
  std::optional<std::string> filename;
  std::optional<std::string> server_endpoint;
  std::optional<std::string> server_pubkey;
};

struct Plan {
  std::string id;
  std::string name;
  std::string price;
  std::optional<std::string> per;
  std::vector<std::string> features;
  bool popular = false;
  std::optional<std::int32_t> max_devices;
};

struct SubscribeResponse {
  std::string redirect_url;
};

struct Branding {
  std::optional<std::string> branding_company_name;
  std::optional<std::string> branding_app_name;
  std::optional<std::string> branding_customer_app_name;
  std::optional<std::string> branding_logo_url;
  std::optional<std::string> branding_customer_logo_url;
  std::optional<std::string> branding_favicon_url;
  std::optional<std::string> branding_support_email;
  std::optional<std::string> branding_support_url;
  std::optional<std::string> branding_login_title;
  std::optional<std::string> branding_footer_text;
};

struct NotificationItem {
  std::int64_t id = 0;
  std::string title;
  std::string message;
  std::optional<std::string> type;
  std::optional<std::string> created_at;
  bool read = false;
};

struct SupportMessage {
  std::int64_t id = 0;
  std::string text;
  bool from_support = false;
  std::optional<std::string> created_at;
};

// Readers: unknown keys ignored; a listed key given twice, a missing required field, a wrong
// type or an out-of-range number fails with a short text naming the field.
template <class T>
using Decoded = std::expected<T, std::string>;

Decoded<ApiError> read_api_error(const json::Value& value);
Decoded<UserSummary> read_user_summary(const json::Value& value);
Decoded<LoginResponse> read_login_response(const json::Value& value);
Decoded<Subscription> read_subscription(const json::Value& value);
Decoded<Device> read_device(const json::Value& value);
Decoded<Server> read_server(const json::Value& value);
Decoded<ConfigBody> read_config_body(const json::Value& value);
Decoded<Plan> read_plan(const json::Value& value);
Decoded<SubscribeResponse> read_subscribe_response(const json::Value& value);
Decoded<Branding> read_branding(const json::Value& value);
Decoded<NotificationItem> read_notification(const json::Value& value);
Decoded<SupportMessage> read_support_message(const json::Value& value);
Decoded<PersistedSession> read_persisted_session(const json::Value& value);

// Lengths no real panel reaches: a longer list is a decode error before its next item is built.
inline constexpr std::size_t kMaxListedRecords = 100'000;  // the items of a list of records
inline constexpr std::size_t kMaxListedTexts = 1'000;      // the texts of a list of texts (a plan's features)

// The shape a reply holding this record is read by: only the record's own keys are built.
template <class T>
const json::Shape& record_shape();

// A JSON array of records, each read by `read`.
template <class T>
Decoded<std::vector<T>> read_list(const json::Value& value, Decoded<T> (*read)(const json::Value&)) {
  if (value.type != json::Value::Type::Array) return std::unexpected("expected a sequence, found " + json::describe(value));
  std::vector<T> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto record = read(item);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

// Writers: the compact JSON text, appended straight from the record (no tree in between).
void append_json(std::string& out, const Subscription& record);
void append_json(std::string& out, const DeviceServer& record);
void append_json(std::string& out, const Device& record);
void append_json(std::string& out, const Plan& record);
void append_json(std::string& out, const SubscribeResponse& record);
void append_json(std::string& out, const Branding& record);
void append_json(std::string& out, const NotificationItem& record);
void append_json(std::string& out, const SupportMessage& record);
void append_json(std::string& out, const PersistedSession& record);

template <class T>
std::string write_json(const T& record) {
  std::string out;
  append_json(out, record);
  return out;
}

template <class T>
std::string write_json_list(const std::vector<T>& records) {
  std::string out = "[";
  for (const auto& record : records) {
    if (out.size() > 1) out += ',';
    append_json(out, record);
  }
  return out + "]";
}

}  // namespace tessaline::desktop::api
