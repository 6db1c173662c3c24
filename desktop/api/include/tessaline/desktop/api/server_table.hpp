#pragma once
// Completing a slot's servers from the panel's server list: type, country and endpoint host.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessaline/desktop/api/panel_errors.hpp"
#include "tessaline/desktop/api/records.hpp"

namespace tessaline::desktop::api {

// The text before the first blank, hyphen, full stop or underscore, when that is two ASCII
// letters: those letters in upper case.
std::optional<std::string> country_from_name(std::string_view name);

// The server's own two-letter code, else the last part of its location, else its name.
std::optional<std::string> server_country_code(const Server& server);

// The host of "host:port", "[v6]:port", a bare host or a bare IPv6 address (possibly empty).
std::string endpoint_host_of(std::string_view endpoint);

// What a slot's servers take from the panel's server list, by server id (a later server with
// the same id wins).
class ServerTable {
 public:
  explicit ServerTable(const std::vector<Server>& servers);
  // The server list read item by item, keeping only the servers whose ids are in `wanted`
  // (sorted): neither the records nor the entries of the others ever stand at once. A list that
  // does not decode is network "error decoding response body".
  static std::expected<ServerTable, CommandError> read(const PanelReply& servers,
                                                       std::span<const std::int64_t> wanted);
  // Fills each of the device's servers' absent type, country code and endpoint host; a country
  // code still absent comes from the entry's own name.
  void fill(Device& device) const;

 private:
  ServerTable() = default;
  void add(const Server& server);

  struct Entry {
    std::optional<std::string> server_type, country_code, endpoint_host;
  };
  std::unordered_map<std::int64_t, Entry> table_;
};

// ServerTable's fill for every device.
void fill_from_servers(std::vector<Device>& devices, const std::vector<Server>& servers);

// The server list checked as list_devices reads it, keeping nothing.
std::expected<void, CommandError> check_server_list(const PanelReply& servers);

// list_devices' reply text: the devices relayed record by record, each completed from the server
// list, of which only the servers the devices name are kept.
std::expected<std::string, CommandError> complete_devices(const PanelReply& devices, const PanelReply& servers);

}  // namespace tessaline::desktop::api
