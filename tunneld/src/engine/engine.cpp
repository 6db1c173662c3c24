#include "engine/engine.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/async_event.hpp"
#include "engine/early_answer.hpp"
#include "engine/engine_shared.hpp"
#include "engine/names.hpp"
#include "engine/on_strand.hpp"
#include "log/log.hpp"

namespace tessaline::tunneld {
namespace {

using protocol::StatusSnapshot;
using protocol::TunnelState;

using SharedPtr = std::shared_ptr<Engine::Shared>;

// How often a connect waiting for a name look-up checks whether a later request came.
constexpr std::chrono::milliseconds kLookupPoll{20};

// A new request's generation. The running supervisor and DNS step are asked to stop at once,
// before the request's turn in the life cycle comes, under the same lock: what they are is then
// always of an older request, never of one that takes its generation after this. None when the
// process is ending and `refused_when_ending`.
std::optional<std::uint64_t> begin_request(const SharedPtr& shared, bool refused_when_ending) {
  std::lock_guard lock(shared->state_mutex);
  if (refused_when_ending && shared->terminating) return std::nullopt;
  const std::uint64_t generation = shared->status.begin_generation();
  if (shared->state.supervisor) shared->state.supervisor->abort();
  if (shared->state.dns) shared->state.dns->abort();
  return generation;
}

// Whether a shutdown step may act: a later request's own steps decide about the tunnel and its
// supervisor. At the end of the process nothing newer is accepted, and its shutdown takes
// everything down.
bool still_decides(const SharedPtr& shared, std::uint64_t generation) {
  std::lock_guard lock(shared->state_mutex);
  return shared->terminating || shared->status.is_current(generation);
}

void reached_request_seam(const SharedPtr& shared) {
  if (shared->timings.request_seam) shared->timings.request_seam();
}

// Cancels the supervisor and waits until it has ended, so it does nothing after this.
asio::awaitable<void> stop_supervisor(SharedPtr shared) {
  std::optional<TaskHandle> supervisor;
  {
    std::lock_guard lock(shared->state_mutex);
    supervisor.swap(shared->state.supervisor);
  }
  if (!supervisor) co_return;
  supervisor->abort();
  co_await supervisor->join();
}

bool has_active(const SharedPtr& shared) {
  std::lock_guard lock(shared->state_mutex);
  return shared->state.active.has_value();
}

std::optional<ActiveTunnel> take_active(const SharedPtr& shared) {
  std::lock_guard lock(shared->state_mutex);
  std::optional<ActiveTunnel> taken;
  taken.swap(shared->state.active);
  return taken;
}

// A tunnel whose removal failed still runs: it stays the active record (routes included) and
// the status says "failed" with its name, so the next disconnect or shutdown tries again.
void keep_failed_tunnel(const SharedPtr& shared, std::uint64_t generation, ActiveTunnel tunnel) {
  const std::string name = tunnel.name;
  {
    std::lock_guard lock(shared->state_mutex);
    if (!shared->state.active) shared->state.active = std::move(tunnel);
  }
  shared->status.set_if_current(generation,
                                StatusSnapshot{TunnelState::Failed, name, shared->unix_now(), std::nullopt});
}

asio::awaitable<void> remove_routes(SharedPtr shared, const ActiveTunnel& tunnel) {
  if (tunnel.endpoint_route) co_await shared->ops->remove_endpoint_route(*tunnel.endpoint_route);
  if (tunnel.panel_route) co_await shared->ops->remove_endpoint_route(*tunnel.panel_route);
}

struct LookupResult {
  std::mutex mutex;
  std::optional<Ipv4> address;
  AsyncEvent done;
};

asio::awaitable<void> resolve_into(std::shared_ptr<TunnelOps> ops, std::string host,
                                   std::shared_ptr<LookupResult> result) {
  const auto address = co_await ops->resolve_ipv4(std::move(host));
  {
    std::lock_guard lock(result->mutex);
    result->address = address;
  }
  result->done.set();
}

// A name look-up cannot be cancelled: it runs apart from the connect that waits for it.
struct LookUp {
  std::string host;
  std::shared_ptr<LookupResult> result;
};

LookUp start_look_up(const SharedPtr& shared, std::string host) {
  auto result = std::make_shared<LookupResult>();
  asio::co_spawn(shared->executor, resolve_into(shared->ops, host, result), asio::detached);
  return LookUp{std::move(host), std::move(result)};
}

// The connect waits for a look-up until the time point, and only while it is still the newest
// request, so a slow resolver never holds a later disconnect behind it.
asio::awaitable<std::optional<Ipv4>> look_up_result(SharedPtr shared, std::uint64_t generation, LookUp look_up,
                                                    std::chrono::steady_clock::time_point until) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!look_up.result->done.is_set()) {
    const auto now = std::chrono::steady_clock::now();
    if (!shared->status.is_current(generation)) co_return std::nullopt;
    if (now >= until) {
      logging::log_event(logging::Level::Warn, logging::kEngineTarget, "name look-up timed out",
                         {logging::text("host", look_up.host),
                          logging::number("limit_ms", static_cast<std::uint64_t>(shared->timings.lookup_limit.count()))});
      co_return std::nullopt;
    }
    poll.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, kLookupPoll));
    co_await poll.async_wait(asio::use_awaitable);
  }
  std::lock_guard lock(look_up.result->mutex);
  co_return look_up.result->address;
}

// Under the kill switch's block the connect's own look-up of a name cannot get out: the rule's
// owner has looked it up while it let DNS through (the connect waited for that in open_gap), and
// its answer is taken instead of a second look-up.
bool found_by_kill_switch(const SharedPtr& shared, const std::string& host) {
  return blocks(shared->kill_switch.wanted()) && names_a_host(host);
}

std::optional<Ipv4> ipv4_found_by_kill_switch(const SharedPtr& shared, const std::string& host) {
  for (const auto& address : shared->kill_switch.addresses_found(host).value_or(std::vector<asio::ip::address>{})) {
    if (address.is_v4()) return address.to_v4();
  }
  return std::nullopt;
}

// A route to the address that the tunnel being replaced added is kept as it is; otherwise one is
// added where needed.
asio::awaitable<routes::HostRouteResult> route_outside(SharedPtr shared, Ipv4 address,
                                                       std::array<std::optional<routes::HostRoute>, 2> owned) {
  for (const auto& route : owned) {
    if (route && route->destination == address) co_return routes::HostRouteResult{route};
  }
  co_return co_await shared->ops->add_endpoint_route(address);
}

// Resolves the AmneziaWG endpoint and the panel host and pins both outside the tunnel. Returns
// why the connect cannot go on: an endpoint address that may never be routed around the tunnel.
asio::awaitable<std::optional<std::string>> add_host_routes(SharedPtr shared, std::uint64_t generation,
                                                            const protocol::TunnelConfig& config, ActiveTunnel& next,
                                                            std::array<std::optional<routes::HostRoute>, 2> owned) {
  const auto host = endpoint_host(config.conf);
  // Both names are looked up at once and within one limit: two stalled look-ups in a row would
  // hold the connect's answer past the client's wait.
  const auto until = std::chrono::steady_clock::now() + shared->timings.lookup_limit;
  const bool from_kill_switch = host && found_by_kill_switch(shared, *host);
  std::optional<LookUp> endpoint_look_up;
  if (host && !from_kill_switch) endpoint_look_up = start_look_up(shared, *host);
  std::optional<LookUp> panel_look_up;
  if (config.panel_host) panel_look_up = start_look_up(shared, *config.panel_host);
  std::optional<Ipv4> ip;
  if (from_kill_switch) {
    ip = ipv4_found_by_kill_switch(shared, *host);
  } else if (endpoint_look_up) {
    ip = co_await look_up_result(shared, generation, *endpoint_look_up, until);
  }
  if (!host) {
    logging::log_event(logging::Level::Warn, logging::kEngineTarget, "AWG conf has no Endpoint line");
  } else if (!ip) {
    if (!shared->status.is_current(generation)) co_return std::nullopt;  // a later request decides
    logging::log_event(logging::Level::Warn, logging::kEngineTarget, "could not resolve AWG endpoint to IPv4",
                       {logging::text("host", *host)});
  } else if (auto added = co_await route_outside(shared, *ip, owned); !added && added.error().refused) {
    co_return std::optional<std::string>("AmneziaWG endpoint " + added.error().message);
  } else if (!added) {
    logging::log_event(logging::Level::Warn, logging::kEngineTarget, "add_endpoint_route failed; tunnel may loop",
                       {logging::display("ip", ip->to_string()), logging::text("error", added.error().message)});
  } else {
    // Only a route that was added is removed later: a failed add may have met a route of the user's.
    next.endpoint_route = *added;
  }
  if (!panel_look_up || !shared->status.is_current(generation)) co_return std::nullopt;
  const auto panel = co_await look_up_result(shared, generation, *panel_look_up, until);
  if (!panel) {
    logging::log_event(logging::Level::Warn, logging::kEngineTarget, "could not resolve panel host to IPv4",
                       {logging::text("host", *config.panel_host)});
    co_return std::nullopt;
  }
  if (next.endpoint_route && *panel == next.endpoint_route->destination) co_return std::nullopt;
  auto added = co_await route_outside(shared, *panel, owned);
  if (!added) {
    logging::log_event(logging::Level::Warn, logging::kEngineTarget, "add_endpoint_route for panel failed",
                       {logging::display("ip", panel->to_string()), logging::text("error", added.error().message)});
    co_return std::nullopt;
  }
  next.panel_route = *added;
  co_return std::nullopt;
}

// Lambdas are built in plain functions: GCC 12 mishandles capturing lambdas inside coroutines.
TaskHandle spawn_supervisor(const SharedPtr& shared, std::uint64_t generation, const std::string& name,
                            protocol::Flavor flavor, const std::string& conf) {
  return TaskHandle::spawn(shared->executor,
                           [=] { return supervise_connection(shared, generation, name, flavor, conf); });
}

// Changes of the kill switch's wanted state, built outside the coroutines (see above).
// Only while no later request has come, whose own steps decide.
KillSwitchOwner::Change back_in_force_unless_overtaken(const StatusCell& status, std::uint64_t generation) {
  return [&status, generation](WantedRule& wanted) {
    if (status.is_current(generation)) wanted.released = false;
  };
}
KillSwitchOwner::Change flag_set(bool enabled) {
  return [enabled](WantedRule& wanted) {
    wanted.enabled = enabled;
    wanted.released = false;
    ++wanted.flag_requests;
  };
}
KillSwitchOwner::Change as_it_is() {
  return [](WantedRule&) {};
}

// The connect's turn in the life cycle. `refused` receives why the connect could not go on.
asio::awaitable<void> connect_step(SharedPtr shared, std::uint64_t generation, protocol::TunnelConfig config,
                                   std::shared_ptr<std::optional<std::string>> refused) {
  // A later connect, disconnect or shutdown arrived before this one's turn: it decides.
  if (!shared->status.is_current(generation)) co_return;
  const std::string name = sanitize_tunnel_name(config.name);
  // A rule that an earlier shutdown took away follows the tunnel again, whatever this step's
  // outcome (a refusal, a failed removal of the previous tunnel); before the gap, so that an
  // endpoint given by name is looked up under the block as in any other connect.
  if (shared->kill_switch.wanted().released) {
    shared->kill_switch.want(back_in_force_unless_overtaken(shared->status, generation));
  }
  co_await stop_supervisor(shared);
  // Until "connecting" is written the status may still say "connected" of the tunnel being
  // replaced: the kill switch blocks meanwhile, leaving the new endpoint reachable.
  co_await open_gap(shared, generation, endpoint_of(config.conf));
  // The rule's look-up of the endpoint may have taken a while: a later request decides now.
  if (!shared->status.is_current(generation)) co_return;

  // The same tunnel is installed over; another name or flavour is removed first.
  std::optional<ActiveTunnel> same;
  if (auto previous = take_active(shared)) {
    if (previous->name == name && previous->flavor == config.flavor) {
      same = std::move(previous);
    } else {
      if (auto removed = co_await shared->ops->uninstall_tunnel(previous->name, previous->flavor); !removed) {
        logging::log_event(logging::Level::Warn, logging::kEngineTarget, "uninstall of the previous tunnel failed",
                           {logging::text("name", previous->name), logging::text("error", removed.error().message)});
        // A second tunnel beside one that still runs would fight it for the routes.
        keep_failed_tunnel(shared, generation, std::move(*previous));
        co_return;
      }
      co_await remove_routes(shared, *previous);
    }
  }

  ActiveTunnel next{name, config.flavor, std::nullopt, std::nullopt, endpoint_of(config.conf)};
  if (config.flavor == protocol::Flavor::Amnezia) {
    std::array<std::optional<routes::HostRoute>, 2> owned;
    if (same) {
      owned[0] = same->endpoint_route;
      owned[1] = same->panel_route;
    }
    *refused = co_await add_host_routes(shared, generation, config, next, owned);
  }
  if (*refused) {
    logging::log_event(logging::Level::Error, logging::kEngineTarget, "connect refused",
                       {logging::text("name", name), logging::text("error", **refused)});
    // The tunnel this connect was to replace goes as it would have; nothing new is installed.
    if (same) {
      if (auto removed = co_await shared->ops->uninstall_tunnel(same->name, same->flavor); !removed) {
        keep_failed_tunnel(shared, generation, std::move(*same));
        co_return;
      }
      co_await remove_routes(shared, *same);
    }
    shared->status.set_if_current(generation,
                                  StatusSnapshot{TunnelState::Failed, name, shared->unix_now(), std::nullopt});
    co_return;
  }
  if (same) {
    // Routes of the previous connect that this one does not use again are removed now.
    const std::array<std::optional<routes::HostRoute>, 2> old_routes{same->endpoint_route, same->panel_route};
    for (const auto& old : old_routes) {
      if (old && old != next.endpoint_route && old != next.panel_route) {
        co_await shared->ops->remove_endpoint_route(*old);
      }
    }
  }

  // The record goes in before "connecting" is written: the kill switch reads its endpoint then.
  {
    std::lock_guard lock(shared->state_mutex);
    shared->state.active = std::move(next);
  }
  if (!shared->status.set_if_current(generation,
                                     StatusSnapshot{TunnelState::Connecting, name, shared->unix_now(), std::nullopt})) {
    co_return;
  }
  auto supervisor = spawn_supervisor(shared, generation, name, config.flavor, config.conf);
  std::lock_guard lock(shared->state_mutex);
  // A request that came before the handle was stored could not stop it; its step waits for it.
  if (!shared->status.is_current(generation)) supervisor.abort();
  shared->state.supervisor = std::move(supervisor);
}

// A disconnect's teardown, in its turn.
asio::awaitable<void> teardown_step(SharedPtr shared, std::uint64_t generation) {
  // A later request came before this one's turn: its own steps decide about the tunnel too.
  if (!shared->status.is_current(generation)) co_return;
  co_await stop_supervisor(shared);
  if (has_active(shared)) {
    // With the kill switch on, the block of "disconnecting" is in force before the tunnel goes.
    co_await block_before_teardown(shared, generation);
    if (!shared->status.is_current(generation)) co_return;
  }
  if (auto taken = take_active(shared)) {
    if (auto removed = co_await shared->ops->uninstall_tunnel(taken->name, taken->flavor); !removed) {
      logging::log_event(logging::Level::Warn, logging::kEngineTarget, "uninstall failed",
                         {logging::text("name", taken->name), logging::text("error", removed.error().message)});
      keep_failed_tunnel(shared, generation, std::move(*taken));
      co_return;
    }
    co_await remove_routes(shared, *taken);
  }
  shared->status.set_if_current(generation, StatusSnapshot{});
  logging::log_event(logging::Level::Info, logging::kEngineTarget, "tunnel down");
}

asio::awaitable<void> leftover_routes_step(SharedPtr shared) { co_await shared->ops->remove_leftover_routes(); }

asio::awaitable<void> shutdown_step(SharedPtr shared, std::uint64_t generation, std::uint64_t flag_requests) {
  if (!still_decides(shared, generation)) co_return;
  co_await stop_supervisor(shared);
  // The rule goes only once the tunnel is down; until then it blocks as in any other gap.
  co_await open_gap(shared, generation, std::nullopt);
  if (auto taken = take_active(shared)) {
    if (auto removed = co_await shared->ops->uninstall_tunnel(taken->name, taken->flavor); !removed) {
      logging::log_event(logging::Level::Warn, logging::kEngineTarget, "uninstall on shutdown failed",
                         {logging::text("name", taken->name), logging::text("error", removed.error().message)});
      keep_failed_tunnel(shared, generation, std::move(*taken));
      co_await release_kill_switch(shared, generation, flag_requests);
      co_return;
    }
    co_await remove_routes(shared, *taken);
  }
  shared->status.set_if_current(generation, StatusSnapshot{});
  co_await release_kill_switch(shared, generation, flag_requests);
}

}  // namespace

Engine Engine::create(const asio::any_io_executor& executor, std::shared_ptr<TunnelOps> ops, Timings timings) {
  auto shared = std::make_shared<Shared>(executor, std::move(ops), std::move(timings));
  auto watcher = shared->status.watch(executor);
  asio::co_spawn(executor, run_status_publisher(shared, std::move(watcher), shared->status.get().state),
                 asio::detached);
  asio::co_spawn(executor, run_stats_sampler(shared), asio::detached);
  // The first wanted state (flag off) removes a rule left by an earlier run.
  shared->kill_switch.want(as_it_is());
  asio::co_spawn(executor, shared->ops->clear_nrpt_rules(), asio::detached);
  // The first step of the life cycle, so no connect adds a route of the same address before.
  shared->lifecycle.post([shared] { return leftover_routes_step(shared); });
  return Engine(std::move(shared));
}

protocol::StatusSnapshot Engine::status() const { return shared_->status.get(); }

void Engine::set_status(protocol::StatusSnapshot snapshot) const {
  shared_->status.set_if_current(shared_->status.generation(), std::move(snapshot));
}

const StatusCell& Engine::status_cell() const { return shared_->status; }

EventReceiver Engine::subscribe(const asio::any_io_executor& executor) const {
  return shared_->events.subscribe(executor);
}

const EventBroadcast& Engine::events() const { return shared_->events; }

asio::awaitable<protocol::Response> Engine::handle_request(protocol::Request request) const {
  if (std::holds_alternative<protocol::request::Hello>(request)) {
    co_return protocol::response::Hello{protocol::kServiceVersion};
  }
  if (std::holds_alternative<protocol::request::Status>(request)) {
    co_return protocol::response::Status{status()};
  }
  if (auto* connect_request = std::get_if<protocol::request::Connect>(&request)) {
    const auto refused = co_await connect(std::move(connect_request->tunnel));
    if (refused) co_return protocol::response::Error{*refused};
    co_return protocol::response::Ok{};
  }
  if (std::holds_alternative<protocol::request::Disconnect>(request)) {
    if (!disconnect()) co_return protocol::response::Error{std::string(kShuttingDownText)};
    co_return protocol::response::Ok{};
  }
  if (std::holds_alternative<protocol::request::Shutdown>(request)) {
    co_await shutdown();
    co_return protocol::response::Ok{};
  }
  co_return co_await set_kill_switch(std::get<protocol::request::SetKillSwitch>(request).enabled);
}

namespace {

Sequencer::Job connect_job(const SharedPtr& shared, std::uint64_t generation, protocol::TunnelConfig config,
                           const std::shared_ptr<std::optional<std::string>>& refused) {
  return [shared, generation, config = std::move(config), refused] {
    return connect_step(shared, generation, config, refused);
  };
}

Sequencer::Job shutdown_job(const SharedPtr& shared, std::uint64_t generation, std::uint64_t flag_requests) {
  return [shared, generation, flag_requests] { return shutdown_step(shared, generation, flag_requests); };
}

}  // namespace

asio::awaitable<std::optional<std::string>> Engine::connect(protocol::TunnelConfig config) const {
  // Checked with the generation taken under one lock: a connect either began before the end
  // (whose own generation then overtakes it, so it never runs) or is refused.
  const auto generation = begin_request(shared_, true);
  if (!generation) co_return std::optional<std::string>(kShuttingDownText);
  reached_request_seam(shared_);
  auto refused = std::make_shared<std::optional<std::string>>();
  AnnouncedConnect announced{*generation, sanitize_tunnel_name(config.name), endpoint_of(config.conf)};
  auto steps = connect_job(shared_, *generation, std::move(config), refused);
  const bool ended = co_await run_connect_steps(shared_, std::move(steps), std::move(announced));
  if (!ended) co_return std::nullopt;  // answered at the limit; the status tells the rest
  co_return *refused;
}

bool Engine::disconnect() const {
  // As for a connect: the end of the process takes the tunnel down itself.
  const auto taken = begin_request(shared_, true);
  if (!taken) return false;
  const std::uint64_t generation = *taken;
  reached_request_seam(shared_);
  std::optional<std::string> name;
  {
    std::lock_guard lock(shared_->state_mutex);
    if (shared_->state.active) name = shared_->state.active->name;
  }
  if (!name) name = shared_->status.get().active;
  shared_->status.set_if_current(generation,
                                 StatusSnapshot{TunnelState::Disconnecting, name, shared_->unix_now(), std::nullopt});
  shared_->lifecycle.post([shared = shared_, generation] { return teardown_step(shared, generation); });
  return true;
}

asio::awaitable<void> Engine::shutdown() const {
  // Counted before the generation is taken: a set_kill_switch taken once the shutdown has begun,
  // even while it is pre-empted right after its generation, stands against its release of the rule.
  const std::uint64_t flag_requests = shared_->kill_switch.wanted().flag_requests;
  const std::uint64_t generation = *begin_request(shared_, false);
  reached_request_seam(shared_);
  co_await shared_->lifecycle.run(shutdown_job(shared_, generation, flag_requests));
}

namespace {

asio::awaitable<bool> shutdown_within(Engine engine, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  const auto first = co_await (engine.shutdown() || deadline.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace

asio::awaitable<bool> Engine::terminate(std::chrono::milliseconds limit) const {
  {
    std::lock_guard lock(shared_->state_mutex);
    shared_->terminating = true;
  }
  const bool finished = co_await on_own_strand(shutdown_within(*this, limit));
  if (!finished) {
    logging::log_event(logging::Level::Error, logging::kEngineTarget, "tunnel teardown did not end in time",
                       {logging::number("limit_ms", static_cast<std::uint64_t>(limit.count()))});
  }
  // The rule's last word: removed, whatever a late state change or request still asks for.
  const std::uint64_t ticket = shared_->kill_switch.want_last(rule_released());
  // Failed removals are tried again meanwhile.
  const std::chrono::milliseconds removal_limit = finished ? limit : std::chrono::milliseconds(0);
  const auto removed = co_await shared_->kill_switch.matched(ticket, removal_limit);
  if (!removed) {
    logging::log_event(logging::Level::Error, logging::kEngineTarget, "kill-switch rule may be left in place",
                       {logging::text("error", removed.error().message)});
    std::lock_guard lock(shared_->state_mutex);
    shared_->kill_switch_left = true;
  }
  // Not left to the publisher alone, which may not have run yet.
  publish_final_status(shared_);
  co_return finished;
}

bool Engine::kill_switch_left() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->kill_switch_left;
}

asio::awaitable<protocol::Response> Engine::set_kill_switch(bool enabled) const {
  bool terminating = false;
  {
    std::lock_guard lock(shared_->state_mutex);
    terminating = shared_->terminating;
  }
  // After the end's last change the owner takes no other, so a late request is refused too.
  const auto ticket = terminating ? std::nullopt : shared_->kill_switch.want(flag_set(enabled));
  if (!ticket) co_return protocol::response::Error{std::string(kShuttingDownText)};
  // Answered once the rule on the machine is as asked (or as a newer request asked).
  const auto applied = co_await shared_->kill_switch.settled(*ticket);
  if (!applied) co_return protocol::response::Error{applied.error().message};
  co_return protocol::response::Ok{};
}

}  // namespace tessaline::tunneld
