/*
 * The plain-process form: the tunnel service runs directly in this process.
 */
#include "service_entry.hpp"

#include "tunnel_service.hpp"

namespace tessaline::standins {

int run_as_tunnel_service(const std::string& conf_path) { return run_tunnel_service(conf_path); }

}  // namespace tessaline::standins
