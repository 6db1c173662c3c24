#pragma once
// Why a client could not open the tunnel service's pipe. The kind says whether a server is
// there at all: a busy one is, and a second service must not be started for it.

#include <string>

namespace tessaline::platform {

struct PipeConnectError {
  enum class Kind {
    Absent,   // nobody serves the address
    Busy,     // a server is there, with no room for another client just now
    Refused,  // a server is there and failed the check ("tunnel service refused: ...")
    Failed,   // anything else
  };
  Kind kind = Kind::Failed;
  std::string message;
};

}  // namespace tessaline::platform
