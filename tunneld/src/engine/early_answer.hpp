#pragma once
// A connect held by hung outside tools is answered at its limit while its steps go on in their
// turn. From that answer on the status says "connecting" with the new name, as the client was
// told, and the kill switch's owner leaves the new endpoint open, as when the step writes it.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine_shared.hpp"

namespace tessaline::tunneld {

// Runs the connect's steps in their turn and waits for them up to the answer limit; true when
// they ended by then. Otherwise the connect is announced before this returns.
asio::awaitable<bool> run_connect_steps(std::shared_ptr<Engine::Shared> shared, Sequencer::Job steps,
                                        AnnouncedConnect connect);

// The endpoint of the announced connect whose name the status shows, while it is the newest
// request; none when there is no such connect. Called with the state mutex held.
std::optional<std::optional<std::string>> announced_endpoint(const Engine::Shared& shared, const std::string& name);

}  // namespace tessaline::tunneld
