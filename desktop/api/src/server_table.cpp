/*
 * Completes each device's server entries with details taken from the panel's server list. A
 * country code comes from a server's country_code, else from the last comma part of its location,
 * else from the leading word of its name; the endpoint host is cut from the endpoint string.
 * ServerTable keeps the type, code and host for each server id, and fill copies them only into
 * entries that lack them. complete_devices reads the devices once to collect server ids, builds a
 * table of just those servers, then reads the devices again and writes each one completed.
 */
#include "tessaline/desktop/api/server_table.hpp"

#include <algorithm>
#include <unordered_map>

#include "tessaline/desktop/api/unicode_text.hpp"

namespace tessaline::desktop::api {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts exactly two ASCII letters and upper-cases them: de gives DE, while deu, d3 or an empty
// view gives nothing.
std::optional<std::string> two_letters_upper(std::string_view text) {
  if (text.size() != 2 || !is_ascii_letter(text[0]) || !is_ascii_letter(text[1])) return std::nullopt;
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::optional<std::string> country_from_name(std::string_view name) {
  // The name is cut at its first space, dash, dot or underscore, or taken whole when none occurs.
  // So de-fra-1 gives DE, while frankfurt gives nothing.
  return two_letters_upper(name.substr(0, name.find_first_of(" -._")));
}

std::optional<std::string> server_country_code(const Server& server) {
  if (server.country_code) {
    if (auto code = two_letters_upper(*server.country_code)) return code;
  }
  if (server.location) {
    std::string_view tail = *server.location;
    // Only the part after the last comma is tried, so Frankfurt, DE gives DE after trimming.
    if (const auto comma = tail.rfind(','); comma != std::string_view::npos) tail = tail.substr(comma + 1);
    if (auto code = two_letters_upper(trim_unicode(tail))) return code;
  }
  return country_from_name(server.name);
}

std::string endpoint_host_of(std::string_view endpoint) {
  const std::string_view text = trim_unicode(endpoint);
  if (text.starts_with("[")) {
    if (const auto close = text.find(']'); close != std::string_view::npos) return std::string(text.substr(1, close - 1));
  }
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    const std::string_view host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::string(text);  // a bare IPv6 address
    return std::string(host);
  }
  return std::string(text);
}

ServerTable::ServerTable(const std::vector<Server>& servers) {
  for (const auto& server : servers) add(server);
}

void ServerTable::add(const Server& server) {
  // A repeated id overwrites the earlier entry, so the last server with that id wins.
  table_[server.id] = Entry{server.server_type, server_country_code(server),
                            server.endpoint ? std::optional(endpoint_host_of(*server.endpoint)) : std::nullopt};
}

// wanted must be sorted for binary_search. With an empty span no server is kept, but every item is
// still decoded, and check_server_list relies on that. Any decode failure becomes a Network error
// with kDecodeFailureText, and the detailed message is dropped.
std::expected<ServerTable, CommandError> ServerTable::read(const PanelReply& servers,
                                                           std::span<const std::int64_t> wanted) {
  ServerTable table;
  auto done = json::read_each(
      servers.body, record_shape<Server>(),
      [&](json::Value&& item) -> std::expected<void, std::string> {
        auto server = read_server(item);
        if (!server) return std::unexpected(server.error());
        if (std::binary_search(wanted.begin(), wanted.end(), server->id)) table.add(*server);
        return {};
      },
      kMaxListedRecords);
  if (!done) return std::unexpected(CommandError::Network{std::string(kDecodeFailureText)});
  return table;
}

void ServerTable::fill(Device& device) const {
  for (auto& entry : device.servers) {
    if (const auto found = table_.find(entry.server_id); found != table_.end()) {
      if (!entry.server_type) entry.server_type = found->second.server_type;
      if (!entry.country_code) entry.country_code = found->second.country_code;
      if (!entry.endpoint_host) entry.endpoint_host = found->second.endpoint_host;
    }
    // Entries whose server is not in the table still get a code from their server_name.
    if (!entry.country_code) entry.country_code = country_from_name(entry.server_name);
  }
}

void fill_from_servers(std::vector<Device>& devices, const std::vector<Server>& servers) {
  const ServerTable table(servers);
  for (auto& device : devices) table.fill(device);
}

std::expected<void, CommandError> check_server_list(const PanelReply& servers) {
  auto table = ServerTable::read(servers, {});
  if (!table) return std::unexpected(table.error());
  return {};
}

std::expected<std::string, CommandError> complete_devices(const PanelReply& devices, const PanelReply& servers) {
  // First the ids the devices name, then the servers with those ids, then the devices again,
  // completed and written one by one.
  std::vector<std::int64_t> wanted;
  auto named = json::read_each(
      devices.body, record_shape<Device>(),
      [&](json::Value&& item) -> std::expected<void, std::string> {
        auto device = read_device(item);
        if (!device) return std::unexpected(device.error());
        for (const auto& entry : device->servers) wanted.push_back(entry.server_id);
        return {};
      },
      kMaxListedRecords);
  if (!named) return std::unexpected(CommandError::Network{std::string(kDecodeFailureText)});
  // Sorting and removing duplicates give ServerTable::read the sorted span that its binary search
  // needs.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  wanted.shrink_to_fit();

  auto table = ServerTable::read(servers, wanted);
  if (!table) return std::unexpected(table.error());
  // relay_json_list reads the device list a second time and applies fill to each device.
  return relay_json_list(devices, &read_device, [&table](Device& device) { table->fill(device); });
}

}  // namespace tessaline::desktop::api
