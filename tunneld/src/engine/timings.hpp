#pragma once
// Every period and limit of the engine's tasks, so tests can shorten them.

#include <chrono>
#include <cstdint>
#include <functional>

namespace tessaline::tunneld {

std::int64_t system_unix_now();

struct Timings {
  std::chrono::milliseconds handshake_poll{500};
  std::chrono::milliseconds handshake_deadline{15000};
  std::chrono::milliseconds watchdog_period{5000};
  std::int64_t stale_after_seconds = 180;
  std::int64_t reinstall_gap_seconds = 60;
  std::chrono::milliseconds reinstall_pause{1000};
  std::chrono::milliseconds stats_period{3000};
  // How long a connect waits for its name look-ups (the AmneziaWG endpoint and the panel host, together).
  std::chrono::milliseconds lookup_limit{5000};
  // How long a connect's answer waits for its steps (the previous tunnel's removal, look-ups, host
  // routes): the desktop program gives up after 10 s, and outside tools have limits of their own.
  // The steps go on after the answer; their outcome comes as the status.
  std::chrono::milliseconds connect_answer_limit{7000};
  // How long the kill switch waits for its look-up of a tunnel's endpoint host.
  std::chrono::milliseconds endpoint_lookup_limit{3000};
  // How long a teardown or a shutdown waits for the kill-switch rule before it goes on: one
  // firewall call's limit (kToolTimeLimit, 10 s), so a hung tool holds it no longer than that.
  std::chrono::milliseconds kill_switch_wait{10000};
  // The first wait before a failed kill-switch step is tried again; it doubles up to 30 s.
  std::chrono::milliseconds kill_switch_retry{1000};
  // Whole Unix seconds, rounded down, 0 before 1970.
  std::function<std::int64_t()> unix_now = system_unix_now;
  // Tests only: called by a connect, disconnect or shutdown once it has its generation and before
  // its step is queued, where another client's request may overtake it.
  std::function<void()> request_seam;
};

}  // namespace tessaline::tunneld
