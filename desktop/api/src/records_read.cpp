/*
 * Hand-written JSON decoders for the API records, one function per type. Each one builds a Fields
 * reader over the value and pulls every key into the record with a typed accessor: required_,
 * optional_, or a default such as string_or_empty or bool_or_false. It then returns whatever
 * f.finish makes of the filled record. Nested records are decoded by their own reader, and their
 * error text is recorded on the outer Fields with the key name in front. So a bad server entry
 * under a device reads as servers: followed by the inner message.
 */
#include "fields.hpp"
#include "tessaline/desktop/api/records.hpp"

namespace tessaline::desktop::api {

Decoded<ApiError> read_api_error(const json::Value& value) {
  // The accessors are called one after another even if one of them fails, and each result is
  // assigned to r. The outcome comes from f.finish, not from the individual calls.
  Fields f(value);
  ApiError r;
  r.detail = f.optional_string("detail");
  r.message = f.optional_string("message");
  return f.finish(std::move(r));
}

Decoded<UserSummary> read_user_summary(const json::Value& value) {
  Fields f(value);
  UserSummary r;
  r.id = f.required_i64("id");
  r.email = f.string_or_empty("email");
  r.username = f.string_or_empty("username");
  r.full_name = f.optional_string("full_name");
  return f.finish(std::move(r));
}

Decoded<LoginResponse> read_login_response(const json::Value& value) {
  Fields f(value);
  LoginResponse r;
  // The token goes by four names; more than one of them is as bad as one given twice.
  const json::Value* token = f.find_one_of({"access_token", "token", "jwt", "client_access_token"}, "access_token");
  // None of the four names is present. The missing-field fault is added only while f holds no
  // fault, so an already recorded fault is not followed by this one.
  if (token == nullptr) {
    if (f.ok()) f.fault("missing field `access_token`");
  } else {
    // value_or stores an empty string when as_string returns no value.
    r.access_token = f.as_string(*token, "access_token").value_or("");
  }
  r.token_type = f.optional_string("token_type");
  r.expires_in = f.optional_u64("expires_in");
  // A null user is treated like an absent one and leaves r.user unset. Any other value must decode
  // as a UserSummary; for example, a user without id records user: followed by the message from
  // read_user_summary.
  if (const auto* user = f.find("user"); user != nullptr && user->type != json::Value::Type::Null) {
    auto summary = read_user_summary(*user);
    if (summary) r.user = std::move(*summary);
    else f.fault("user: " + summary.error());
  }
  return f.finish(std::move(r));
}

Decoded<Subscription> read_subscription(const json::Value& value) {
  Fields f(value);
  Subscription r;
  r.id = f.required_i64("id");
  r.tier = f.required_string("tier");
  r.status = f.required_string("status");
  r.max_devices = f.required_i32("max_devices");
  r.devices_used = f.required_i32("devices_used");
  // optional_number keeps fractional values, unlike the integer accessors used for max_devices and
  // devices_used.
  r.traffic_limit_gb = f.optional_number("traffic_limit_gb");
  r.traffic_used_gb = f.optional_number("traffic_used_gb");
  r.bandwidth_limit_mbps = f.optional_number("bandwidth_limit_mbps");
  r.expiry_date = f.optional_string("expiry_date");
  r.days_remaining = f.optional_i32("days_remaining");
  r.auto_renew = f.bool_or_false("auto_renew");
  r.needs_plan = f.bool_or_false("needs_plan");
  return f.finish(std::move(r));
}

namespace {

// Reads one entry of a device's servers list; it is local to this file and called only from
// read_device. server_type, country_code and endpoint_host may be absent here, and
// ServerTable::fill in server_table.cpp later copies missing ones from the server list.
Decoded<DeviceServer> read_device_server(const json::Value& value) {
  Fields f(value);
  DeviceServer r;
  r.server_id = f.required_i64("server_id");
  r.server_name = f.required_string("server_name");
  r.server_display_name = f.required_string("server_display_name");
  r.ipv4 = f.required_string("ipv4");
  r.enabled = f.required_bool("enabled");
  r.is_active = f.required_bool("is_active");
  r.last_handshake = f.optional_string("last_handshake");
  r.server_type = f.optional_string("server_type");
  r.country_code = f.optional_string("country_code");
  r.endpoint_host = f.optional_string("endpoint_host");
  return f.finish(std::move(r));
}

}  // namespace

Decoded<Device> read_device(const json::Value& value) {
  Fields f(value);
  Device r;
  r.id = f.required_i64("id");
  r.label = f.required_string("label");
  r.active_server_id = f.optional_i64("active_server_id");
  r.active_server_name = f.optional_string("active_server_name");
  r.last_switched_at = f.optional_string("last_switched_at");
  r.created_at = f.optional_string("created_at");
  const json::Value* servers = f.find("servers");
  // servers has no default. An absent key is a fault, and a present list is not decoded at all
  // while f already holds a fault, so the earlier fault is the one kept.
  if (servers == nullptr) {
    if (f.ok()) f.fault("missing field `servers`");
  } else if (f.ok()) {
    // read_list applies read_device_server to each element. When it fails, its message is recorded
    // after the servers: prefix.
    auto list = read_list(*servers, &read_device_server);
    if (list) r.servers = std::move(*list);
    else f.fault("servers: " + list.error());
  }
  return f.finish(std::move(r));
}

Decoded<Server> read_server(const json::Value& value) {
  Fields f(value);
  Server r;
  r.id = f.required_i64("id");
  r.name = f.required_string("name");
  r.display_name = f.optional_string("display_name");
  r.endpoint = f.optional_string("endpoint");
  r.location = f.optional_string("location");
  r.server_type = f.optional_string("server_type");
  r.country_code = f.optional_string("country_code");
  r.is_default = f.bool_or_false("is_default");
  r.customer_visible = f.bool_or_false("customer_visible");
  return f.finish(std::move(r));
}

Decoded<ConfigBody> read_config_body(const json::Value& value) {
  Fields f(value);
  ConfigBody r;
  r.config_text = f.optional_string("config_text");
  // config may be any JSON value or null and is kept as a JSON value, not converted to a string.
  r.config = f.any_or_null("config");
  r.filename = f.optional_string("filename");
  r.server_endpoint = f.optional_string("server_endpoint");
  r.server_pubkey = f.optional_string("server_pubkey");
  return f.finish(std::move(r));
}

Decoded<Plan> read_plan(const json::Value& value) {
  Fields f(value);
  Plan r;
  // Plan's id and price are read as strings, unlike the integer ids of the other records.
  r.id = f.required_string("id");
  r.name = f.required_string("name");
  r.price = f.required_string("price");
  r.per = f.optional_string("per");
  // Absent features give an empty list and absent popular gives false. max_devices stays unset
  // rather than taking a default count.
  r.features = f.strings_or_empty("features");
  r.popular = f.bool_or_false("popular");
  r.max_devices = f.optional_i32("max_devices");
  return f.finish(std::move(r));
}

Decoded<SubscribeResponse> read_subscribe_response(const json::Value& value) {
  Fields f(value);
  SubscribeResponse r;
  r.redirect_url = f.required_string("redirect_url");
  return f.finish(std::move(r));
}

Decoded<Branding> read_branding(const json::Value& value) {
  Fields f(value);
  Branding r;
  r.branding_company_name = f.optional_string("branding_company_name");
  r.branding_app_name = f.optional_string("branding_app_name");
  r.branding_customer_app_name = f.optional_string("branding_customer_app_name");
  r.branding_logo_url = f.optional_string("branding_logo_url");
  r.branding_customer_logo_url = f.optional_string("branding_customer_logo_url");
  r.branding_favicon_url = f.optional_string("branding_favicon_url");
  r.branding_support_email = f.optional_string("branding_support_email");
  r.branding_support_url = f.optional_string("branding_support_url");
  r.branding_login_title = f.optional_string("branding_login_title");
  r.branding_footer_text = f.optional_string("branding_footer_text");
  return f.finish(std::move(r));
}

Decoded<NotificationItem> read_notification(const json::Value& value) {
  Fields f(value);
  NotificationItem r;
  r.id = f.required_i64("id");
  r.title = f.required_string("title");
  r.message = f.required_string("message");
  r.type = f.optional_string("type");
  r.created_at = f.optional_string("created_at");
  r.read = f.bool_or_false("read");
  return f.finish(std::move(r));
}

Decoded<SupportMessage> read_support_message(const json::Value& value) {
  Fields f(value);
  SupportMessage r;
  r.id = f.required_i64("id");
  r.text = f.required_string("text");
  r.from_support = f.bool_or_false("from_support");
  r.created_at = f.optional_string("created_at");
  return f.finish(std::move(r));
}

Decoded<PersistedSession> read_persisted_session(const json::Value& value) {
  Fields f(value);
  PersistedSession r;
  // Every key of a stored session is read with a required accessor. to_json in records_write.cpp
  // writes all six, so what it writes has every key this reader asks for.
  r.jwt = f.required_string("jwt");
  r.user_id = f.required_i64("user_id");
  r.username = f.required_string("username");
  r.email = f.required_string("email");
  r.issued_at_unix = f.required_i64("issued_at_unix");
  r.expires_in = f.required_u64("expires_in");
  return f.finish(std::move(r));
}

}  // namespace tessaline::desktop::api
