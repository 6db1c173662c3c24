#pragma once
// One client's session: the reader (request lines in, one at a time, to the engine), the event
// task (engine broadcasts out) and the writer (the outgoing queue onto the stream, whole lines).
// All three run on the strand the session is started on.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "byte_stream.hpp"
#include "engine/engine.hpp"
#include "line_reader.hpp"
#include "outgoing_queue.hpp"

namespace tessaline::tunneld::pipe {

struct SessionLimits {
  std::size_t max_line = kMaxRequestLine;
  std::size_t queue_capacity = kOutgoingQueueCapacity;
};

// Runs the session; the error text when a read failed, nothing when it ended otherwise.
asio::awaitable<std::optional<std::string>> handle_client(std::shared_ptr<ByteStream> stream, Engine engine,
                                                          SessionLimits limits = {});

// Runs the session and writes its closing log line.
asio::awaitable<void> run_client(std::shared_ptr<ByteStream> stream, Engine engine, SessionLimits limits = {});

}  // namespace tessaline::tunneld::pipe
