#pragma once
// Keys of the test network's peers: made for these tests and used nowhere else.

namespace tessaline::live_tests {

inline constexpr const char* kServerPrivate = "OPKprXb/0YOMzKeE+mwosF6dyM8+XITTUTGVmGtwPG0=";
inline constexpr const char* kServerPublic = "jSPvHT8xPPg7XBIBEqc4AFjwSW/QsNENfsq83FR02Sc=";
inline constexpr const char* kClientPrivate = "EC/R/vV+GNIIDJ0Ajh+ywcYa+afi5jGkOWB+7kVPrWM=";
inline constexpr const char* kClientPublic = "f7SyflX4nnXZa1RNo6/WI4y6cRBiHRgmDIrl4B0MP2Q=";
inline constexpr const char* kPreshared = "H+akWT//pWJ9vd5XZIBqitGKPYYyDHW0nJVYwgvVolE=";

inline constexpr int kPeerPort = 51820;
inline constexpr const char* kPeerTunnelAddress = "10.70.1.1";
inline constexpr const char* kClientTunnelAddress = "10.70.1.2";

// The AmneziaWG-only lines of an AmneziaWG configuration, as the panel hands them out.
inline constexpr const char* kAmneziaKeys =
    "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 52\nS2 = 113\nH1 = 1109430401\nH2 = 1452930209\nH3 = 1782935702\n"
    "H4 = 2040192837\n";

// The server side of the one test peer.
inline std::string server_setconf() {
  return std::string("[Interface]\nPrivateKey = ") + kServerPrivate + "\n\n[Peer]\nPublicKey = " + kClientPublic +
         "\nPresharedKey = " + kPreshared + "\nAllowedIPs = " + kClientTunnelAddress + "/32\n";
}

// The client's configuration as the panel hands it out: a full tunnel to the test peer.
inline std::string client_conf(const std::string& server_addr, const std::string& interface_extra = "") {
  return std::string("[Interface]\nPrivateKey = ") + kClientPrivate + "\nAddress = " + kClientTunnelAddress +
         "/32\nDNS = " + kPeerTunnelAddress + "\nMTU = 1420\n" + interface_extra + "\n[Peer]\nPublicKey = " +
         kServerPublic + "\nPresharedKey = " + kPreshared + "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = " + server_addr +
         ":" + std::to_string(kPeerPort) + "\nPersistentKeepalive = 25\n";
}

}  // namespace tessaline::live_tests
