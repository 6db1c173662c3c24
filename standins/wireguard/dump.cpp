/*
 * Builds two tab-separated lines. The interface line carries the config's private key and listen
 * port; the peer line carries its public key, endpoint and allowed IPs, a handshake time chosen by
 * the scenario, and the scenario's rx and tx counters. conf_value reads the config text line by
 * line and ignores section headers, so the first matching key in any section wins.
 */
#include "dump.hpp"

#include <sstream>

namespace tessaline::standins {
namespace {

// The value of the first "key = value" line with that key (case-insensitive), or "(none)".
std::string conf_value(std::string_view conf, std::string_view key) {
  std::istringstream in{std::string(conf)};
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    // Removes every blank, not only those at the ends, so "Private Key" also matches PrivateKey.
    std::erase_if(k, [](char c) { return c == ' ' || c == '\t'; });
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size(); ++i) {
      // The cast to unsigned char keeps tolower defined for bytes above 127.
      if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(key[i])))
        same = false;
    }
    if (!same) continue;
    // Split at the first '=', so base64 padding survives: "PrivateKey = priv=" yields "priv=".
    std::string v = line.substr(eq + 1);
    std::erase_if(v, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
    return v.empty() ? "(none)" : v;
  }
  return "(none)";
}

}  // namespace

std::string format_dump(const Scenario& scenario, std::string_view conf, std::int64_t now_unix) {
  std::int64_t handshake = 0;
  switch (scenario.handshake) {
    case Handshake::Now:
      handshake = now_unix;
      break;
    case Handshake::None:
      handshake = 0;
      break;
    case Handshake::Stale:
      // With now_unix 1000 and kStaleAgeSeconds 200 this gives 800.
      handshake = now_unix - kStaleAgeSeconds;
      break;
    case Handshake::At:
      handshake = scenario.handshake_at;
      break;
  }
  const std::string port = conf_value(conf, "ListenPort");
  std::string out;
  // A config without ListenPort prints 51820.
  out += conf_value(conf, "PrivateKey") + "\t(derived)\t" + (port == "(none)" ? "51820" : port) + "\toff\n";
  out += conf_value(conf, "PublicKey") + "\t(none)\t" + conf_value(conf, "Endpoint") + "\t" +
         conf_value(conf, "AllowedIPs") + "\t" + std::to_string(handshake) + "\t" + std::to_string(scenario.rx) + "\t" +
         std::to_string(scenario.tx) + "\toff\n";
  return out;
}

}  // namespace tessaline::standins
