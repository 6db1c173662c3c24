#pragma once
// The machine of the live mode of route, netsh and powershell, inside the network namespace the
// stand-in settings name: routes and the adapter are the namespace's own (ip route, ip link);
// adapter DNS servers, the firewall rule and the name-resolution rules are kept as the record
// mode keeps them and also applied: the all-names rule and the adapter's servers become the
// namespace's resolver file (/etc/netns/<ns>/resolv.conf; once the rule is gone, the namespace's
// own file again, or none), the block rule an nft table that drops outbound traffic to the
// rule's remote addresses.

#include <memory>
#include <string>

#include "machine.hpp"

namespace tessaline::standins {

struct LiveMachineSettings {
  std::string netns;      // the namespace's name (the resolver file's folder); we already run in it
  std::string interface;  // the tunnel's interface; empty: the adapter's own name
};

std::unique_ptr<Machine> open_live_machine(std::unique_ptr<Machine> record, LiveMachineSettings settings);

}  // namespace tessaline::standins
