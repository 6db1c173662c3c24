// The recording double's calls and the harness's runtime, compiled once for every test file that
// uses them: as inline coroutines they were compiled again in each of those files.

#include "engine_test_support.hpp"

namespace tessaline::tunneld::engine_testing {

// The conf is stored before the delay and before install_error is checked, so read_tunnel_conf
// finds it even for a failed install. "installed" is recorded after the delay, so a test can tell
// an install still in flight from one that ended.
asio::awaitable<Result<void>> RecordingOps::install_tunnel(std::string name, protocol::Flavor flavor, std::string conf) {
  record("install " + name + " " + flavor_word(flavor));
  {
    std::lock_guard lock(mutex_);
    written_confs[name] = conf;
  }
  co_await sleep(install_delay);
  record("installed " + name);
  if (install_error) co_return fail(*install_error);
  co_return Result<void>{};
}
// "uninstalled" is recorded even when uninstall_error makes the call fail, so the error only
// changes what the engine gets back.
asio::awaitable<Result<void>> RecordingOps::uninstall_tunnel(std::string name, protocol::Flavor flavor) {
  record("uninstall " + name + " " + flavor_word(flavor));
  co_await sleep(uninstall_delay);
  record("uninstalled " + name);
  if (uninstall_error) co_return fail(*uninstall_error);
  co_return Result<void>{};
}
// The answer is whatever the test's dump function gives for the name, after dump_delay.
asio::awaitable<std::optional<wg::PeerStats>> RecordingOps::peer_dump(std::string name, protocol::Flavor flavor) {
  record("dump " + name + " " + flavor_word(flavor));
  co_await sleep(dump_delay);
  co_return dump(name);
}
asio::awaitable<bool> RecordingOps::tunnel_service_down(std::string name, protocol::Flavor flavor) {
  record("service? " + name + " " + flavor_word(flavor));
  co_return service_down(name);
}
// Not recorded as a call. It finds only confs that install_tunnel stored and forget_confs has not
// cleared; any other name fails like a missing file.
Result<std::string> RecordingOps::read_tunnel_conf(std::string name) {
  std::lock_guard lock(mutex_);
  const auto found = written_confs.find(name);
  if (found == written_confs.end())
    return fail("read /tunnels/" + name + ".conf: No such file or directory (os error 2)");
  return found->second;
}
// A host absent from resolves gives none; a listed one gives its IPv4 text parsed.
asio::awaitable<std::optional<Ipv4>> RecordingOps::resolve_ipv4(std::string host) {
  record("resolve " + host);
  co_await sleep(resolve_delay);
  const auto found = resolves.find(host);
  if (found == resolves.end()) co_return std::nullopt;
  co_return asio::ip::make_address_v4(found->second);
}
// Refused addresses fail with the reason before anything is recorded. Needless ones, such as the
// gateway itself, succeed with no route and are also not recorded. Only the rest appear as
// "route+" and get a route via gateway, unless route_add_error is set.
asio::awaitable<routes::HostRouteResult> RecordingOps::add_endpoint_route(Ipv4 address) {
  // The route module refuses these before it runs anything, and skips those that need no route.
  if (const auto reason = routes::refused_host_route(address)) {
    co_return std::unexpected(
        routes::HostRouteError{address.to_string() + " cannot be routed outside the tunnel: it is " + *reason, true});
  }
  if (routes::needless_host_route(address, {}, gateway)) co_return routes::HostRouteResult{};
  record("route+ " + address.to_string());
  co_await sleep(route_add_delay);
  if (route_add_error) co_return std::unexpected(routes::HostRouteError{*route_add_error});
  co_return routes::HostRouteResult{routes::HostRoute{address, gateway}};
}
asio::awaitable<void> RecordingOps::remove_endpoint_route(routes::HostRoute route) {
  record("route- " + route.destination.to_string());
  co_return;
}
// still_active is asked only after the delay, so dns_still_active shows whether the tunnel was
// still the active one when the DNS step ended.
asio::awaitable<Result<void>> RecordingOps::apply_dns(std::string name, std::function<bool()> still_active) {
  record("dns " + name);
  co_await sleep(dns_delay);
  {
    std::lock_guard lock(mutex_);
    dns_still_active_.push_back(still_active());
  }
  co_return Result<void>{};
}
asio::awaitable<void> RecordingOps::clear_nrpt_rules() {
  record("clear-nrpt");
  co_return;
}
// Unlike uninstall, a failing removal never records "dns-removed".
asio::awaitable<Result<void>> RecordingOps::remove_dns_rule(std::string name) {
  record("dns- " + name);
  co_await sleep(dns_removal_delay);
  if (dns_removal_error) co_return fail(*dns_removal_error);
  record("dns-removed " + name);
  co_return Result<void>{};
}
asio::awaitable<std::vector<asio::ip::address>> RecordingOps::resolve_endpoint(std::string host) {
  record("lookup " + host);
  co_await sleep(lookup_delay);
  std::vector<asio::ip::address> found;
  asio::error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) found.push_back(literal);
  if (const auto listed = endpoint_addresses.find(host); listed != endpoint_addresses.end()) {
    for (const auto& text : listed->second) found.push_back(asio::ip::make_address(text));
  } else if (const auto v4 = resolves.find(host); v4 != resolves.end() && not_literal) {
    found.push_back(asio::ip::make_address(v4->second));
  }
  co_return found;
}
// Fails with machine_dns_error when set; otherwise each machine_dns text is parsed in order.
asio::awaitable<Result<std::vector<asio::ip::address>>> RecordingOps::machine_dns_servers() {
  record("dns-servers?");
  if (machine_dns_error) co_return fail(*machine_dns_error);
  std::vector<asio::ip::address> servers;
  for (const auto& text : machine_dns) servers.push_back(asio::ip::make_address(text));
  co_return servers;
}
asio::awaitable<Result<void>> RecordingOps::enable_kill_switch(killswitch::Opening opening) {
  std::string call = "killswitch+";
  const auto& open = opening.endpoint;
  for (std::size_t i = 0; i < open.size(); ++i) call += (i == 0 ? " except " : ",") + open[i].to_string();
  if (!open.empty() && opening.port) call += " udp " + std::to_string(*opening.port);
  if (!opening.dns_servers.empty()) call += " dns " + killswitch::joined(opening.dns_servers);
  co_await sleep(kill_switch_add_delay);
  record(call);
  if (const auto error = kill_switch_error.get()) co_return fail(*error);
  record_rule_change("block");
  co_return Result<void>{};
}
// Recorded before the delay; an "open" change is kept only if kill_switch_remove_error is unset.
asio::awaitable<Result<void>> RecordingOps::disable_kill_switch() {
  record("killswitch-");
  co_await sleep(kill_switch_remove_delay);
  if (const auto error = kill_switch_remove_error.get()) co_return fail(*error);
  record_rule_change("open");
  co_return Result<void>{};
}

// annotate_ is copied under the lock but called outside it, since it may ask the engine for its
// status while other engine threads record. The lock is taken again only to append, giving lines
// such as "uninstall a standard @connected:a".
void RecordingOps::record(std::string call) {
  std::function<std::string()> annotate;
  {
    std::lock_guard lock(mutex_);
    annotate = annotate_;
  }
  if (annotate) call += " @" + annotate();
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}
void RecordingOps::record_rule_change(std::string change) {
  std::function<std::string()> annotate;
  {
    std::lock_guard lock(mutex_);
    annotate = annotate_;
  }
  // The time is taken here, after the call's delay, so each change carries when it ended.
  RuleChange made{std::move(change), std::chrono::steady_clock::now(), annotate ? annotate() : std::string()};
  std::lock_guard lock(mutex_);
  rule_changes_.push_back(std::move(made));
}
asio::awaitable<void> RecordingOps::sleep(std::chrono::milliseconds d) {
  // A zero delay returns at once without creating a timer.
  if (d.count() == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

EngineHarness::EngineHarness(Timings timings, std::shared_ptr<RecordingOps> ops)
    : ops(std::move(ops)), engine_(Engine::create(io_.get_executor(), this->ops, std::move(timings))) {
  // Subscriber 0 is added before the threads start, so it sees every event the engine sends.
  add_subscriber();
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  // The engine's start-up clean-up runs on its own, unordered against requests: it is let
  // finish first, or on a slow machine its rule removal lands after a test's own kill-switch calls.
  eventually([this] {
    const auto calls = this->ops->calls();
    return std::find(calls.begin(), calls.end(), "killswitch-") != calls.end() &&
           std::find(calls.begin(), calls.end(), "clear-nrpt") != calls.end();
  });
}
EngineHarness::~EngineHarness() {
  // Stopping io_ makes run return on both threads so they can be joined.
  io_.stop();
  for (auto& t : threads_) t.join();
}

protocol::Response EngineHarness::request(protocol::Request r) {
  // Blocks the test thread until the engine answers on io_; an exception from the handler comes
  // back through get().
  return asio::co_spawn(io_, engine_.handle_request(std::move(r)), asio::use_future).get();
}
// The answer, or none when it did not come within the limit.
std::optional<protocol::Response> EngineHarness::request_within(protocol::Request r, std::chrono::milliseconds limit) {
  auto answer = asio::co_spawn(io_, engine_.handle_request(std::move(r)), asio::use_future);
  // On timeout the request keeps running on io_; only its answer is dropped.
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

bool EngineHarness::terminate(std::chrono::milliseconds limit) {
  return asio::co_spawn(io_, engine_.terminate(limit), asio::use_future).get();
}

std::size_t EngineHarness::add_subscriber() {
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // The slot is reserved under the lock before subscribing, so collect's index is always valid.
    index = events_.size();
    events_.emplace_back();
    closed_.push_back(false);
  }
  auto receiver = std::make_shared<EventReceiver>(engine_.subscribe(io_.get_executor()));
  asio::co_spawn(io_, collect(receiver, index), asio::detached);
  return index;
}

asio::awaitable<void> EngineHarness::collect(std::shared_ptr<EventReceiver> receiver, std::size_t index) {
  while (true) {
    auto got = co_await receiver->recv();
    // A closed broadcast ends collection. Anything received that is neither Closed nor an Event is
    // skipped.
    if (std::holds_alternative<Closed>(got)) {
      std::lock_guard lock(mutex_);
      closed_[index] = true;
      co_return;
    }
    if (auto* e = std::get_if<protocol::Event>(&got)) {
      std::lock_guard lock(mutex_);
      events_[index].push_back(*e);
    }
  }
}

}  // namespace tessaline::tunneld::engine_testing
