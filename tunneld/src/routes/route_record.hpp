#pragma once
// The host routes this installation added and has not removed yet, kept in a file of the data
// folder: a service that was killed removes them at its next start, and only them.

#include <filesystem>
#include <vector>

#include "routes/host_route_rules.hpp"
#include "tessaline/common/error.hpp"

namespace tessaline::tunneld::routes {

std::filesystem::path route_record_path();

// The routes of the record; none when there is no record. Lines that do not read are passed over.
std::vector<HostRoute> read_route_record();
Result<void> remember_route(const HostRoute& route);
Result<void> forget_route(const HostRoute& route);

}  // namespace tessaline::tunneld::routes
