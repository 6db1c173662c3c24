#pragma once
// One desktop program per user session (a named mutex and a window message on Windows; here an
// abstract socket named after the user and the display). The first start owns the session; a
// later one asks it to bring its window forward and then ends.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "tessaline/common/error.hpp"

namespace tessaline::platform {

// Held by the program that owns the session, for its whole life.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Runs on a thread of its own for every later start; requests that came before a handler was
  // set are handed to it at once.
  virtual void on_activation(std::function<void()> handler) = 0;
};

struct AnotherInstanceRuns {};  // and was asked to come forward
using InstanceClaim = std::variant<std::unique_ptr<SingleInstance>, AnotherInstanceRuns>;

// The session's instance name for `program`: the program, the user and the display; empty
// without a display (there is no session then).
std::string session_instance_name(const std::string& program);

// Claims the name, or reaches the program that holds it.
Result<InstanceClaim> claim_single_instance(const std::string& name);

}  // namespace tessaline::platform
