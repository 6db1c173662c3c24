#pragma once
// Reads lines through an 8 KiB buffer: every byte up to and including the next line feed, or what
// is left at the end of the stream. A line longer than the cap is an error, not a memory hog.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "byte_stream.hpp"

namespace tessaline::tunneld::pipe {

inline constexpr std::size_t kReadBufferSize = 8192;
inline constexpr std::size_t kMaxRequestLine = 1024 * 1024;

class LineReader {
 public:
  LineReader(ByteStream& stream, std::size_t max_line = kMaxRequestLine);

  // The next line with its line end; nothing at the end of the stream (and at every call after
  // it: a stream that ended is not read again); an error text on failure. A client that resets
  // the connection has ended its stream too.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_line();

 private:
  ByteStream& stream_;
  std::size_t max_line_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace tessaline::tunneld::pipe
