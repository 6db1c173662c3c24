// Reader of the lines the desktop program sends (ClientMessage).

#include "pipe_read_support.hpp"
#include "tessaline/common/pipe_codec.hpp"

namespace tessaline::protocol {
namespace {

using namespace detail;

// read_tag gives an index into these lists, and the switches and enum casts below rely on their
// order. In kOps, index 1 is connect and index 5 is set_kill_switch; kFlavors follows the order of
// Flavor.
constexpr std::array<std::string_view, 1> kKinds{"request"};
constexpr std::array<std::string_view, 6> kOps{"hello", "connect", "disconnect", "status", "shutdown", "set_kill_switch"};
constexpr std::array<std::string_view, 1> kConfigTypes{"wire_guard"};
constexpr std::array<std::string_view, 2> kFlavors{"standard", "amnezia"};

// The keys any variant reads, level by level; values under other keys are never built.
constexpr json::KnownKey kTunnelKeys[] = {{"type"}, {"flavor"}, {"name"}, {"conf"}, {"panel_host"}};
constexpr json::Shape kTunnelShape{kTunnelKeys};
// tunnel carries a nested shape so its object is built with its own keys. All ops share this one
// shape.
constexpr json::KnownKey kRequestKeys[] = {{"op"}, {"tunnel", &kTunnelShape}, {"enabled"}};
constexpr json::Shape kRequestShape{kRequestKeys};
// The outermost shape, passed to json::read in parse_client_message.
constexpr json::KnownKey kMessageKeys[] = {{"kind"}, {"request_id"}, {"request", &kRequestShape}};
constexpr json::Shape kClientMessageShape{kMessageKeys};

// Each key's index in `keys` reaches the callback as i. panel_host (3) is the one key left out of
// the {0, 1, 2} list, and it is read through read_nullable.
Read<TunnelConfig> read_tunnel_config(const Value& value) {
  if (auto fault = require_object(value, "internally tagged enum TunnelConfig")) return std::unexpected(*fault);
  auto tag = read_tag(value, "type", kConfigTypes);
  if (!tag) return std::unexpected(tag.error());

  static constexpr std::array<std::string_view, 4> keys{"flavor", "name", "conf", "panel_host"};
  TunnelConfig config;
  auto fault = read_members(value, "type", keys, {0, 1, 2}, [&](std::size_t i, const Value& v) -> std::optional<Fault> {
    switch (i) {
      case 0: {
        auto flavor = read_enum_name(v, kFlavors);
        if (!flavor) return flavor.error();
        // Valid because kFlavors lists the names in Flavor's order.
        config.flavor = static_cast<Flavor>(*flavor);
        return std::nullopt;
      }
      case 1: {
        auto name = read_string(v);
        if (!name) return name.error();
        config.name = std::move(*name);
        return std::nullopt;
      }
      case 2: {
        auto conf = read_string(v);
        if (!conf) return conf.error();
        config.conf = std::move(*conf);
        return std::nullopt;
      }
      default: {
        auto host = read_nullable<std::string>(v, read_string);
        if (!host) return host.error();
        config.panel_host = std::move(*host);
        return std::nullopt;
      }
    }
  });
  if (fault) return std::unexpected(*fault);
  return config;
}

// Ops without data return their empty struct straight from the tag. For connect and
// set_kill_switch, the tag key "op" is passed to read_members along with the member keys.
Read<Request> read_request(const Value& value) {
  if (auto fault = require_object(value, "internally tagged enum Request")) return std::unexpected(*fault);
  auto tag = read_tag(value, "op", kOps);
  if (!tag) return std::unexpected(tag.error());

  switch (*tag) {
    case 0: return request::Hello{};
    case 2: return request::Disconnect{};
    case 3: return request::Status{};
    case 4: return request::Shutdown{};
    case 1: {
      static constexpr std::array<std::string_view, 1> keys{"tunnel"};
      request::Connect connect;
      auto fault = read_members(value, "op", keys, {0}, [&](std::size_t, const Value& v) -> std::optional<Fault> {
        auto tunnel = read_tunnel_config(v);
        if (!tunnel) return tunnel.error();
        connect.tunnel = std::move(*tunnel);
        return std::nullopt;
      });
      if (fault) return std::unexpected(*fault);
      return connect;
    }
    // Index 5, set_kill_switch, is the only op of kOps left for this branch.
    default: {
      static constexpr std::array<std::string_view, 1> keys{"enabled"};
      request::SetKillSwitch set;
      auto fault = read_members(value, "op", keys, {0}, [&](std::size_t, const Value& v) -> std::optional<Fault> {
        auto enabled = read_bool(v);
        if (!enabled) return enabled.error();
        set.enabled = *enabled;
        return std::nullopt;
      });
      if (fault) return std::unexpected(*fault);
      return set;
    }
  }
}

}  // namespace

// The line is read with the client message shape, so only the keys listed above are built. The
// kind tag must then be "request". read_numbered gets both keys and the member pointer for
// request, which read_request fills.
std::expected<ClientMessage, std::string> parse_client_message(std::string_view line) {
  auto document = json::read(line, kClientMessageShape);
  if (!document) return std::unexpected(document.error());
  const Value& value = *document;
  if (auto fault = require_object(value, "internally tagged enum ClientMessage")) return std::unexpected(*fault);
  auto tag = read_tag(value, "kind", kKinds);
  if (!tag) return std::unexpected(tag.error());

  static constexpr std::array<std::string_view, 2> keys{"request_id", "request"};
  return read_numbered(value, keys, &ClientMessage::request, read_request);
}

}  // namespace tessaline::protocol
