#pragma once
// The tunnel services of the stand-in tools, kept by the platform's service manager.

#include <string>
#include <string_view>

namespace tessaline::standins {

// "/installtunnelservice <conf>": (re)creates and starts the service named after the file's stem.
int install_tunnel_service(const std::string& self_path, const std::string& conf_path);
// "/uninstalltunnelservice <name>": stops and removes the service.
int uninstall_tunnel_service(const std::string& name);
// "/tunnelservice <conf>": the service's own process. In record mode it only stays alive until
// stopped or until its registration is gone.
int run_tunnel_service(const std::string& conf_path);
// "wg show <name> dump": the running WireGuard tunnel service of that name.
int show_dump(const std::string& name);
// "awg show <name> dump": the tunnel that the stand-in tunnel library runs under that name.
int show_awg_dump(const std::string& name);

}  // namespace tessaline::standins
