#pragma once
// What the stand-in tunnel library needs of the operating system: how its call carries the tunnel
// as a service (a signal-stopped process here, a service of the service control manager on
// Windows), owner-only files, and the identity of a running process.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessaline::standins::awg {

struct TunnelControl {
  // The service was asked to stop (its stop control, or a signal).
  std::function<bool()> asked_to_stop;
  // The tunnel should end: asked to stop, or its service's registration is gone.
  std::function<bool()> should_end;
  // The tunnel is up: the service reports itself running.
  std::function<void()> running;
};

// Runs the tunnel as the service process would and returns its outcome.
bool host_tunnel(const std::function<bool(const TunnelControl&)>& tunnel);

// Writes one line to the process's standard error (on Windows its standard handle, which the
// launcher points at its log; a service has no C runtime stream).
void say(const std::string& line);

// Writes the file whole, readable by its owner (and the system's administrators) only.
bool write_private_file(const std::filesystem::path& path, const std::string& text);
// Appends one line in a single write.
void append_line(const std::filesystem::path& path, const std::string& line);

long current_process_id();
// A value that tells a running process from a later one with the same id; none once it has ended.
std::optional<std::string> process_start_time(long pid);

}  // namespace tessaline::standins::awg
