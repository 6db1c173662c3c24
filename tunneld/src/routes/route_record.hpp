#pragma once
// The host routes this installation is adding or has added, and has not removed yet, kept in a
// file of the data folder: a service that was killed removes them at its next start, and only
// them. Only a record the service wrote itself is read.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "routes/host_route_rules.hpp"
#include "tessaline/common/error.hpp"

namespace tessaline::tunneld::routes {

// More routes than the record ever holds: a tunnel has two, a server switch can overlap the old
// tunnel's with the new one's, and a removal whose tool could not run stays for the next start.
inline constexpr std::size_t kMaxRecordedRoutes = 16;

std::filesystem::path route_record_path();

// At start, before the data folder is made the service's (which gives every entry the service's
// owner and access): the record as it is found there. A record is read only when it was found so
// as the service writes it (owner, access, one name) and is still that file; any other is moved
// aside, with a WARN, the first time it would be read.
void note_route_record_before_reset();

// The routes of the record; none when there is no record or it is not one the service wrote.
// Lines that do not read are passed over; past kMaxRecordedRoutes nothing more is read (a WARN,
// and the record is cut back to what was read).
std::vector<HostRoute> read_route_record();
// The record gains the route; an error when it cannot be written or is full.
Result<void> remember_route(const HostRoute& route);
Result<void> forget_route(const HostRoute& route);

// At start: the record's temporary files that a write cut short left in the data folder are
// removed, each one logged.
void remove_record_temporaries();

}  // namespace tessaline::tunneld::routes
