/*
 * Maps each API record type to its JSON keys at compile time, and builds readers, shapes and
 * writers from those maps. Each Description<T> specialization holds a tuple, and each entry in it
 * pairs a JSON key with the member of T that it fills. The read_* wrappers pass a JSON value to
 * read_fields<T>. record_shape<T> returns described_shape<T>, and append_json passes a record to
 * detail::append_value. Only the Description specializations name keys here; the generic functions
 * below receive nothing but the type.
 */
#include "record_fields.hpp"

namespace tessaline::desktop::api {

namespace {
// The token goes by four names; more than one of them is as bad as one given twice.
constexpr std::string_view kOtherTokenNames[] = {"token", "jwt", "client_access_token"};
}  // namespace

template <>
struct Description<ApiError> {
  // ApiError has two keys, detail and message, both entered through field(). The hand-written
  // read_api_error in records_read.cpp reads both as optional strings.
  static constexpr auto fields = std::tuple{field("detail", &ApiError::detail), field("message", &ApiError::message)};
};

template <>
struct Description<UserSummary> {
  // email and username use or_default. They are the keys that read_user_summary reads with
  // string_or_empty. id and full_name use plain field(), and the hand-written reader treats them
  // as a required integer and an optional string.
  static constexpr auto fields =
      std::tuple{field("id", &UserSummary::id), or_default("email", &UserSummary::email),
                 or_default("username", &UserSummary::username), field("full_name", &UserSummary::full_name)};
};

template <>
struct Description<LoginResponse> {
  // The access_token entry is spelled out as a full Field so it can carry Presence::Required and
  // kOtherTokenNames as further keys for the same member. Together with its own name, that makes
  // the four names read_login_response passes to find_one_of. user holds the nested UserSummary
  // record.
  static constexpr auto fields = std::tuple{
      Field<LoginResponse, std::string>{"access_token", &LoginResponse::access_token, Presence::Required,
                                        kOtherTokenNames},
      field("token_type", &LoginResponse::token_type), field("expires_in", &LoginResponse::expires_in),
      field("user", &LoginResponse::user)};
};

template <>
struct Description<Subscription> {
  // to_json in records_write.cpp inserts the keys in this same order. auto_renew and needs_plan
  // use or_default, matching the bool_or_false reads in read_subscription; the other ten keys use
  // field().
  static constexpr auto fields = std::tuple{field("id", &Subscription::id),
                                            field("tier", &Subscription::tier),
                                            field("status", &Subscription::status),
                                            field("max_devices", &Subscription::max_devices),
                                            field("devices_used", &Subscription::devices_used),
                                            field("traffic_limit_gb", &Subscription::traffic_limit_gb),
                                            field("traffic_used_gb", &Subscription::traffic_used_gb),
                                            field("bandwidth_limit_mbps", &Subscription::bandwidth_limit_mbps),
                                            field("expiry_date", &Subscription::expiry_date),
                                            field("days_remaining", &Subscription::days_remaining),
                                            or_default("auto_renew", &Subscription::auto_renew),
                                            or_default("needs_plan", &Subscription::needs_plan)};
};

template <>
struct Description<DeviceServer> {
  // Device's servers list holds these records, as read_device shows by decoding each element with
  // read_device_server. This file gives DeviceServer an append_json writer but no read_ wrapper
  // and no record_shape instance.
  static constexpr auto fields = std::tuple{field("server_id", &DeviceServer::server_id),
                                            field("server_name", &DeviceServer::server_name),
                                            field("server_display_name", &DeviceServer::server_display_name),
                                            field("ipv4", &DeviceServer::ipv4),
                                            field("enabled", &DeviceServer::enabled),
                                            field("is_active", &DeviceServer::is_active),
                                            field("last_handshake", &DeviceServer::last_handshake),
                                            field("server_type", &DeviceServer::server_type),
                                            field("country_code", &DeviceServer::country_code),
                                            field("endpoint_host", &DeviceServer::endpoint_host)};
};

template <>
struct Description<Device> {
  // servers is the only entry whose value is a list of nested records. last_switched_at and
  // created_at are kept as optional strings by the hand-written reader, not parsed into other
  // types.
  static constexpr auto fields = std::tuple{field("id", &Device::id),
                                            field("label", &Device::label),
                                            field("active_server_id", &Device::active_server_id),
                                            field("active_server_name", &Device::active_server_name),
                                            field("last_switched_at", &Device::last_switched_at),
                                            field("created_at", &Device::created_at),
                                            field("servers", &Device::servers)};
};

template <>
struct Description<Server> {
  // ServerTable::read in server_table.cpp hands record_shape<Server>() to json::read_each when it
  // walks a server list. is_default and customer_visible use or_default, as bool_or_false does in
  // read_server.
  static constexpr auto fields = std::tuple{field("id", &Server::id),
                                            field("name", &Server::name),
                                            field("display_name", &Server::display_name),
                                            field("endpoint", &Server::endpoint),
                                            field("location", &Server::location),
                                            field("server_type", &Server::server_type),
                                            field("country_code", &Server::country_code),
                                            or_default("is_default", &Server::is_default),
                                            or_default("customer_visible", &Server::customer_visible)};
};

template <>
struct Description<ConfigBody> {
  // config is the one key read as any JSON value (any_or_null in read_config_body) rather than a
  // string. Every key here is optional in the hand-written reader.
  static constexpr auto fields = std::tuple{
      field("config_text", &ConfigBody::config_text), field("config", &ConfigBody::config),
      field("filename", &ConfigBody::filename), field("server_endpoint", &ConfigBody::server_endpoint),
      field("server_pubkey", &ConfigBody::server_pubkey)};
};

template <>
struct Description<Plan> {
  // id and price are read as strings in read_plan, not as numbers. features and popular use
  // or_default, matching strings_or_empty and bool_or_false there.
  static constexpr auto fields =
      std::tuple{field("id", &Plan::id),          field("name", &Plan::name),
                 field("price", &Plan::price),    field("per", &Plan::per),
                 or_default("features", &Plan::features), or_default("popular", &Plan::popular),
                 field("max_devices", &Plan::max_devices)};
};

template <>
struct Description<SubscribeResponse> {
  // A single key: read_subscribe_response reads redirect_url with required_string.
  static constexpr auto fields = std::tuple{field("redirect_url", &SubscribeResponse::redirect_url)};
};

template <>
struct Description<Branding> {
  // Every key keeps its branding_ prefix as sent, and read_branding reads all ten as optional
  // strings.
  static constexpr auto fields = std::tuple{field("branding_company_name", &Branding::branding_company_name),
                                            field("branding_app_name", &Branding::branding_app_name),
                                            field("branding_customer_app_name", &Branding::branding_customer_app_name),
                                            field("branding_logo_url", &Branding::branding_logo_url),
                                            field("branding_customer_logo_url", &Branding::branding_customer_logo_url),
                                            field("branding_favicon_url", &Branding::branding_favicon_url),
                                            field("branding_support_email", &Branding::branding_support_email),
                                            field("branding_support_url", &Branding::branding_support_url),
                                            field("branding_login_title", &Branding::branding_login_title),
                                            field("branding_footer_text", &Branding::branding_footer_text)};
};

template <>
struct Description<NotificationItem> {
  // read is the only or_default key, matching bool_or_false in read_notification. id, title and
  // message are required there.
  static constexpr auto fields =
      std::tuple{field("id", &NotificationItem::id),           field("title", &NotificationItem::title),
                 field("message", &NotificationItem::message), field("type", &NotificationItem::type),
                 field("created_at", &NotificationItem::created_at), or_default("read", &NotificationItem::read)};
};

template <>
struct Description<SupportMessage> {
  // from_support uses or_default, so read_support_message reads a message without it as false.
  static constexpr auto fields =
      std::tuple{field("id", &SupportMessage::id), field("text", &SupportMessage::text),
                 or_default("from_support", &SupportMessage::from_support),
                 field("created_at", &SupportMessage::created_at)};
};

template <>
struct Description<PersistedSession> {
  // This specialization has no or_default entries. read_persisted_session reads all six keys with
  // required accessors, and to_json writes all six with values.
  static constexpr auto fields = std::tuple{
      field("jwt", &PersistedSession::jwt),           field("user_id", &PersistedSession::user_id),
      field("username", &PersistedSession::username), field("email", &PersistedSession::email),
      field("issued_at_unix", &PersistedSession::issued_at_unix), field("expires_in", &PersistedSession::expires_in)};
};

// Each wrapper names its record type and nothing else. read_fields<T> is the one that uses the
// matching Description above.
Decoded<ApiError> read_api_error(const json::Value& value) { return read_fields<ApiError>(value); }
Decoded<UserSummary> read_user_summary(const json::Value& value) { return read_fields<UserSummary>(value); }
Decoded<LoginResponse> read_login_response(const json::Value& value) { return read_fields<LoginResponse>(value); }
Decoded<Subscription> read_subscription(const json::Value& value) { return read_fields<Subscription>(value); }
Decoded<Device> read_device(const json::Value& value) { return read_fields<Device>(value); }
Decoded<Server> read_server(const json::Value& value) { return read_fields<Server>(value); }
Decoded<ConfigBody> read_config_body(const json::Value& value) { return read_fields<ConfigBody>(value); }
Decoded<Plan> read_plan(const json::Value& value) { return read_fields<Plan>(value); }
Decoded<SubscribeResponse> read_subscribe_response(const json::Value& value) {
  return read_fields<SubscribeResponse>(value);
}
Decoded<Branding> read_branding(const json::Value& value) { return read_fields<Branding>(value); }
Decoded<NotificationItem> read_notification(const json::Value& value) { return read_fields<NotificationItem>(value); }
Decoded<SupportMessage> read_support_message(const json::Value& value) { return read_fields<SupportMessage>(value); }
Decoded<PersistedSession> read_persisted_session(const json::Value& value) {
  return read_fields<PersistedSession>(value);
}

// The template body sits in this file, so callers in other files get only the types explicitly
// instantiated below.
template <class T>
const json::Shape& record_shape() {
  return described_shape<T>();
}

// One explicit instantiation for each type that has a read_ wrapper above, thirteen in all. A new
// record type needs a line here before code in another file can call record_shape for it.
template const json::Shape& record_shape<ApiError>();
template const json::Shape& record_shape<UserSummary>();
template const json::Shape& record_shape<LoginResponse>();
template const json::Shape& record_shape<Subscription>();
template const json::Shape& record_shape<Device>();
template const json::Shape& record_shape<Server>();
template const json::Shape& record_shape<ConfigBody>();
template const json::Shape& record_shape<Plan>();
template const json::Shape& record_shape<SubscribeResponse>();
template const json::Shape& record_shape<Branding>();
template const json::Shape& record_shape<NotificationItem>();
template const json::Shape& record_shape<SupportMessage>();
template const json::Shape& record_shape<PersistedSession>();

// Writers for nine record types, the same nine that get to_json overloads in records_write.cpp.
// ApiError, UserSummary, LoginResponse, Server and ConfigBody have readers here but no writer.
void append_json(std::string& out, const Subscription& r) { detail::append_value(out, r); }
void append_json(std::string& out, const DeviceServer& r) { detail::append_value(out, r); }
void append_json(std::string& out, const Device& r) { detail::append_value(out, r); }
void append_json(std::string& out, const Plan& r) { detail::append_value(out, r); }
void append_json(std::string& out, const SubscribeResponse& r) { detail::append_value(out, r); }
void append_json(std::string& out, const Branding& r) { detail::append_value(out, r); }
void append_json(std::string& out, const NotificationItem& r) { detail::append_value(out, r); }
void append_json(std::string& out, const SupportMessage& r) { detail::append_value(out, r); }
void append_json(std::string& out, const PersistedSession& r) { detail::append_value(out, r); }

}  // namespace tessaline::desktop::api
