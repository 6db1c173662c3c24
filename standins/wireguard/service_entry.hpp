#pragma once
// "/tunnelservice <conf>" as the platform runs services: a plain process here, a service of the
// service control manager on Windows.

#include <string>

namespace tessaline::standins {

int run_as_tunnel_service(const std::string& conf_path);

}  // namespace tessaline::standins
