#pragma once
// One client's session: the reader (request lines in, one at a time, to the engine), the event
// task (engine broadcasts out) and the writer (the outgoing queue onto the stream, whole lines).
// All three run on the strand the session is started on.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "byte_stream.hpp"
#include "engine/engine.hpp"
#include "line_reader.hpp"
#include "outgoing_queue.hpp"
#include "reading_watch.hpp"

namespace tessaline::tunneld::pipe {

// A client whose writer has waited this long on one line, while nothing more can be queued for it,
// is not reading: it is dropped rather than left holding its connection.
inline constexpr std::chrono::milliseconds kWriteStallLimit{5000};

struct SessionLimits {
  std::size_t max_line = kMaxRequestLine;
  std::size_t queue_capacity = kOutgoingQueueCapacity;
  std::chrono::milliseconds write_stall_limit = kWriteStallLimit;
};

// Runs the session; the error text when a read failed, nothing when it ended otherwise. Returns
// once all of its tasks have ended, so the stream is no longer used. The watch, when given, is
// told of every write.
asio::awaitable<std::optional<std::string>> handle_client(std::shared_ptr<ByteStream> stream, Engine engine,
                                                          SessionLimits limits = {},
                                                          std::shared_ptr<ReadingWatch> watch = {});

// Runs the session and writes its closing log line.
asio::awaitable<void> run_client(std::shared_ptr<ByteStream> stream, Engine engine, SessionLimits limits = {},
                                 std::shared_ptr<ReadingWatch> watch = {});

}  // namespace tessaline::tunneld::pipe
