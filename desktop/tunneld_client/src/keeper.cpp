#include <condition_variable>
#include <mutex>

#include "start_steps.hpp"
#include "tessaline/desktop/tunneld_client/start.hpp"
#include "tessaline/desktop/tunneld_client/texts.hpp"

namespace tessaline::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds left_until(Clock::time_point until) {
  return std::max(std::chrono::ceil<milliseconds>(until - Clock::now()), milliseconds(0));
}

// Hands the events on and tells the watch what state the service reports.
class WatchedEvents final : public EventEmitter {
 public:
  WatchedEvents(std::shared_ptr<EventEmitter> events, std::shared_ptr<TunnelWatch> watch)
      : events_(std::move(events)), watch_(std::move(watch)) {}
  void emit(std::string_view event, std::string payload_json) override {
    if (event == kStateEvent) watch_->state_told(payload_json);
    if (events_) events_->emit(event, std::move(payload_json));
  }

 private:
  std::shared_ptr<EventEmitter> events_;
  std::shared_ptr<TunnelWatch> watch_;
};

}  // namespace

TunneldKeeper::TunneldKeeper(TunneldStartOptions options)
    : options_(std::move(options)), start_limit_(options_.start_limit) {}

void TunneldKeeper::note_down(const PipeOpenError& error) {
  auto text = service_down_text(error);
  if (!text) return;
  // A refusal is told once, not at every look.
  if (error.kind == PipeOpenError::Kind::Refused && *text != last_refusal_) {
    last_refusal_ = *text;
    tell(options_, *text);
  }
  gate_->set_down_text(std::move(*text));
}

std::optional<std::string> TunneldKeeper::start_one() {
  std::lock_guard lock(start_mutex_);
  if (quitting_) return "the program is quitting";
  if (auto started = start_service(options_, &ends_); !started) return started.error().message;
  last_start_ = Clock::now();
  return std::nullopt;
}

TunneldKeeper::Look TunneldKeeper::look(const std::shared_ptr<EventEmitter>& events, std::stop_token stop) {
  auto ends_before = ends_.reported();
  // One of ours that hangs before its first answer would leave the program without a service for
  // good, whether or not it opened its pipe (its start-up sweep runs with the pipe open). A slow
  // one gets twice as long at its next start, so that it is not ended every time.
  if (ends_.running() && Clock::now() - last_start_ >= start_limit_) {
    tell(options_, "the tunnel service has not answered " + duration_text(start_limit_) + " after its start: ending it");
    if (options_.end_services) options_.end_services();
    if (!ends_.wait_all_ended(options_.restart_first)) return {};
    while (auto how = ends_.take()) tell(options_, "the tunnel service ended (" + *how + ")");
    ends_before = ends_.reported();
    start_limit_ *= 2;
  }
  auto probe = probe_tunneld_pipe(options_.open_pipe);
  if (!service_present(probe)) {
    note_down(probe.error());
    // One of ours still coming up is waited for; its end is told when it comes.
    if (ends_.running()) return {};
    if (holder_silent_) {
      holder_silent_ = false;
      tell(options_, "the process that held the tunnel service's name has left it");
    }
    if (auto failed = start_one()) return {false, "the tunnel service could not be started: " + *failed};
    probe = wait_for_service(options_, stop, &ends_);
    if (!service_present(probe)) {
      note_down(probe.error());
      if (stop.stop_requested() || !ends_.running()) return {};
      return {false, "the tunnel service did not come up within " +
                         duration_text(options_.probe_count * options_.probe_interval)};
    }
  }
  return greet(events, stop, ends_before);
}

TunneldKeeper::Look TunneldKeeper::greet(const std::shared_ptr<EventEmitter>& events, std::stop_token stop,
                                         int ends_before) {
  if (!client_) {
    client_ = std::make_shared<TunneldClient>(
        TunneldClient::start(options_.open_pipe, std::make_shared<WatchedEvents>(events, watch_), options_.client));
  } else {
    // A service that has just come up is reached now, not at the client's next try.
    client_->reopen_now();
  }
  struct Outcome {
    std::mutex mutex;
    std::condition_variable_any told;
    std::optional<Greeting> greeting;
  };
  // Whose answer it is, by what ran when the hello went out: ours may end right after answering.
  const bool ours = ends_.running();
  auto outcome = std::make_shared<Outcome>();
  client_->greet(Clock::now(), [outcome](Greeting greeting) {
    {
      std::lock_guard lock(outcome->mutex);
      outcome->greeting = greeting;
    }
    outcome->told.notify_all();
  });
  Greeting greeting;
  {
    // The program may end meanwhile: then nothing is handed on. Ours may end before the hello
    // reached it: its end is told and it is started again, not waited for up to the hello's limit.
    std::unique_lock lock(outcome->mutex);
    while (!outcome->told.wait_for(lock, stop, options_.probe_interval, [&] { return outcome->greeting.has_value(); })) {
      if (stop.stop_requested() || ends_.reported() != ends_before) return {};
    }
    greeting = *outcome->greeting;
  }

  switch (greeting) {
    case Greeting::Answered: {
      bool foreign;
      {
        std::lock_guard lock(start_mutex_);
        foreign_answers_ = foreign = !ours;
      }
      if (holder_silent_) tell(options_, "the process that holds the tunnel service's name answers now");
      holder_silent_ = false;
      start_limit_ = options_.start_limit;
      tell(options_, foreign ? "a tunnel service not started by this program answers: it is used and not watched"
                             : "the tunnel service answers");
      gate_->attach(client_);
      return {true, {}};
    }
    case Greeting::Unanswered:
      // Requests fail at once rather than wait for a holder that does not answer.
      gate_->detach(std::string(kServiceSilentText));
      if (ours) {
        return {false, "the tunnel service started here did not answer a hello within " +
                           duration_text(options_.client.reply_wait)};
      }
      if (holder_silent_) return {};
      holder_silent_ = true;
      return {false, "the tunnel service's name is held by a process that did not answer a hello within " +
                         duration_text(options_.client.reply_wait) + ": it is not used"};
    case Greeting::Dropped:
      // Our own service closes a client it has no place for: greeted again, never taken for a holder
      // that does not answer.
      return {false, "the tunnel service's pipe closed before a hello was answered"};
    case Greeting::Unsent:
      if (auto probe = probe_tunneld_pipe(options_.open_pipe); !probe && probe.error().kind == PipeOpenError::Kind::Busy) {
        return {false, "the tunnel service's pipe stayed busy for " + duration_text(options_.client.reply_wait)};
      }
      return {};
    case Greeting::ClientGone: break;
  }
  return {};
}

void TunneldKeeper::tell_ends(milliseconds next) {
  while (auto how = ends_.take()) {
    tell(options_, "the tunnel service ended (" + *how + "); starting it again in " + duration_text(next));
  }
}

bool TunneldKeeper::rest(milliseconds wait, std::stop_token stop) {
  const auto until = Clock::now() + wait;
  for (;;) {
    const auto left = left_until(until);
    if (left <= milliseconds(0)) return !stop.stop_requested();
    auto how = ends_.wait(stop, left);
    if (stop.stop_requested()) return false;
    if (how) tell(options_, "the tunnel service ended (" + *how + "); starting it again in " + duration_text(left_until(until)));
  }
}

bool TunneldKeeper::wait_until_foreign_left(std::stop_token stop) {
  for (;;) {
    // The client tries the pipe anyway while its connection is down: only then is it probed.
    if (!sleep_unless_stopped(stop, options_.restart_first)) return false;
    if (!client_->service_gone() || service_present(probe_tunneld_pipe(options_.open_pipe))) continue;
    std::lock_guard lock(start_mutex_);
    if (quitting_) return false;
    foreign_answers_ = false;
    tell(options_, "the tunnel service not started by this program has left");
    return true;
  }
}

void TunneldKeeper::run(ManagedState& state, std::shared_ptr<EventEmitter> events, std::stop_token stop) {
  // From the start, so that the tunnel commands say why they fail until a service answers.
  state.register_tunneld(gate_);
  {
    std::lock_guard lock(start_mutex_);
    if (quitting_) return;
  }
  auto wait = options_.restart_first;
  for (;;) {
    const auto seen = look(events, stop);
    if (stop.stop_requested()) return;
    if (seen.answers) {
      bool foreign;
      {
        std::lock_guard lock(start_mutex_);
        foreign = foreign_answers_;
      }
      if (foreign) {
        // Not ours: used, never ended or watched; once it has left the name, ours is started.
        if (!wait_until_foreign_left(stop)) return;
        wait = options_.restart_first;
        continue;
      }
      const auto answered_at = Clock::now();
      const auto how = ends_.wait(stop);
      if (!how) return;
      if (Clock::now() - answered_at >= options_.restart_max) wait = options_.restart_first;  // it ran well
      tell(options_, "the tunnel service ended (" + *how + "); starting it again in " + duration_text(wait));
    } else {
      tell_ends(wait);
      if (!seen.why.empty()) tell(options_, seen.why + "; trying again in " + duration_text(wait));
    }
    if (!rest(wait, stop)) return;
    wait = std::min(wait * 2, options_.restart_max);
  }
}

void TunneldKeeper::sweep_with_a_fresh_service(std::unique_lock<std::mutex>& lock, milliseconds limit) {
  if (auto started = start_service(options_, &ends_); !started) {
    tell(options_, "the tunnel service could not be started: " + started.error().message + "; a tunnel may be left up");
    return;
  }
  lock.unlock();
  const auto until = Clock::now() + limit;
  // Its start-up sweep runs before it serves anyone: an answer means it has run, and the shutdown
  // has taken down what the sweep left. A service does not end by itself: it is ended then.
  auto client = TunneldClient::start(options_.open_pipe, nullptr, {.reply_wait = limit, .reopen_delay = options_.probe_interval});
  auto reply = client.request(protocol::request::Shutdown{});
  if (reply && options_.end_services) options_.end_services();
  if (!reply) {
    const auto* internal = std::get_if<CommandError::Internal>(&reply.error().kind);
    tell(options_, "the tunnel service did not take the shutdown: " + (internal ? internal->message : "failed"));
  } else if (ends_.wait_all_ended(left_until(until))) {
    tell(options_, "the tunnel service removed what was left and ended");
  } else {
    tell(options_, "the tunnel service did not end within " + duration_text(limit));
  }
}

bool TunneldKeeper::end_tunnel_left_behind(milliseconds limit) {
  std::unique_lock lock(start_mutex_);
  quitting_ = true;
  if (foreign_answers_ || !ends_.watching() || ends_.running()) return false;
  if (!watch_->may_be_up()) return true;
  tell(options_, "quitting while the tunnel service is down and a tunnel may be up: starting it once to remove what is left");
  sweep_with_a_fresh_service(lock, limit);
  return true;
}

void TunneldKeeper::end_unanswering_service(milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::unique_lock lock(start_mutex_);
  quitting_ = true;
  const bool ours = !foreign_answers_ && ends_.watching();
  if (!ours) {
    if (watch_->may_be_up()) {
      tell(options_, "the tunnel service did not answer the shutdown; it was not started by this program and is left "
                     "alone: a tunnel may be left up");
    }
    return;
  }
  if (ends_.running()) {
    // Stopped or hung, it would not end with us either, nor take its tunnel down.
    tell(options_, "the tunnel service did not answer the shutdown: ending it");
    if (options_.end_services) options_.end_services();
    lock.unlock();
    const bool ended = ends_.wait_all_ended(left_until(until));
    lock.lock();
    if (!ended) {
      tell(options_, "the tunnel service did not end: a tunnel may be left up");
      return;
    }
  }
  while (auto how = ends_.take()) tell(options_, "the tunnel service ended (" + *how + ")");
  if (!watch_->may_be_up()) return;
  tell(options_, "quitting while a tunnel may be up: starting the tunnel service once to remove what is left");
  sweep_with_a_fresh_service(lock, left_until(until));
}

}  // namespace tessaline::desktop
