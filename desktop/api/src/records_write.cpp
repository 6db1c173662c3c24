/*
 * Writes records as ordered JSON objects, with one to_json overload per type, inserting keys in
 * the order of the Description tuples in records.cpp. Members that always hold a value are
 * assigned directly. Optional ones go through or_null, and optional doubles through
 * number_or_null, so an unset member still appears as a key holding null rather than being left
 * out. Device hands its server list to to_json_list.
 */
#include <cmath>

#include "tessaline/desktop/api/records.hpp"

namespace tessaline::desktop::api {
namespace {

// Both branches are wrapped in OrderedJson so the conditional operator has one result type. T must
// be a type OrderedJson can be built from, such as a string or an integer.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Numbers that are not finite have no JSON form.
OrderedJson number_or_null(const std::optional<double>& value) {
  // For example, NaN or infinity in traffic_used_gb is written as null, the same as an unset
  // value. Once written, such a record cannot be told apart from one where the value was never
  // set.
  return value && std::isfinite(*value) ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson to_json(const Subscription& r) {
  // Starting from object() makes the result a JSON object before any key is added.
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["tier"] = r.tier;
  out["status"] = r.status;
  out["max_devices"] = r.max_devices;
  out["devices_used"] = r.devices_used;
  out["traffic_limit_gb"] = number_or_null(r.traffic_limit_gb);
  out["traffic_used_gb"] = number_or_null(r.traffic_used_gb);
  out["bandwidth_limit_mbps"] = number_or_null(r.bandwidth_limit_mbps);
  out["expiry_date"] = or_null(r.expiry_date);
  out["days_remaining"] = or_null(r.days_remaining);
  // auto_renew and needs_plan are always written as booleans, so a record read with either key
  // absent is written back with false.
  out["auto_renew"] = r.auto_renew;
  out["needs_plan"] = r.needs_plan;
  return out;
}

OrderedJson to_json(const DeviceServer& r) {
  OrderedJson out = OrderedJson::object();
  out["server_id"] = r.server_id;
  out["server_name"] = r.server_name;
  out["server_display_name"] = r.server_display_name;
  out["ipv4"] = r.ipv4;
  out["enabled"] = r.enabled;
  out["is_active"] = r.is_active;
  out["last_handshake"] = or_null(r.last_handshake);
  out["server_type"] = or_null(r.server_type);
  out["country_code"] = or_null(r.country_code);
  out["endpoint_host"] = or_null(r.endpoint_host);
  return out;
}

OrderedJson to_json(const Device& r) {
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["label"] = r.label;
  // active_server_id is written as null when unset, which read_device accepts through
  // optional_i64.
  out["active_server_id"] = or_null(r.active_server_id);
  out["active_server_name"] = or_null(r.active_server_name);
  out["last_switched_at"] = or_null(r.last_switched_at);
  out["created_at"] = or_null(r.created_at);
  out["servers"] = to_json_list(r.servers);
  return out;
}

OrderedJson to_json(const Plan& r) {
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["name"] = r.name;
  out["price"] = r.price;
  out["per"] = or_null(r.per);
  // features is written without or_null because the reader defaults it to an empty list instead of
  // leaving it unset.
  out["features"] = r.features;
  out["popular"] = r.popular;
  out["max_devices"] = or_null(r.max_devices);
  return out;
}

OrderedJson to_json(const SubscribeResponse& r) {
  OrderedJson out = OrderedJson::object();
  out["redirect_url"] = r.redirect_url;
  return out;
}

OrderedJson to_json(const Branding& r) {
  OrderedJson out = OrderedJson::object();
  out["branding_company_name"] = or_null(r.branding_company_name);
  out["branding_app_name"] = or_null(r.branding_app_name);
  out["branding_customer_app_name"] = or_null(r.branding_customer_app_name);
  out["branding_logo_url"] = or_null(r.branding_logo_url);
  out["branding_customer_logo_url"] = or_null(r.branding_customer_logo_url);
  out["branding_favicon_url"] = or_null(r.branding_favicon_url);
  out["branding_support_email"] = or_null(r.branding_support_email);
  out["branding_support_url"] = or_null(r.branding_support_url);
  out["branding_login_title"] = or_null(r.branding_login_title);
  out["branding_footer_text"] = or_null(r.branding_footer_text);
  return out;
}

OrderedJson to_json(const NotificationItem& r) {
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["title"] = r.title;
  out["message"] = r.message;
  out["type"] = or_null(r.type);
  out["created_at"] = or_null(r.created_at);
  out["read"] = r.read;
  return out;
}

OrderedJson to_json(const SupportMessage& r) {
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["text"] = r.text;
  out["from_support"] = r.from_support;
  out["created_at"] = or_null(r.created_at);
  return out;
}

OrderedJson to_json(const PersistedSession& r) {
  OrderedJson out = OrderedJson::object();
  // Like read_persisted_session, which requires all six keys, this writer emits every key with a
  // value and never null.
  out["jwt"] = r.jwt;
  out["user_id"] = r.user_id;
  out["username"] = r.username;
  out["email"] = r.email;
  out["issued_at_unix"] = r.issued_at_unix;
  out["expires_in"] = r.expires_in;
  return out;
}

}  // namespace tessaline::desktop::api
