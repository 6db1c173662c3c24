#pragma once
// What a WinHTTP or socket error code means for a hop: its kind and its text.

#include <windows.h>

#include "tessaline/platform/http_hop.hpp"

namespace tessaline::platform::win {

HttpHopFailure http_hop_failure(DWORD code);

}  // namespace tessaline::platform::win
