#include "line_reader.hpp"

#include <algorithm>

#include <asio/error.hpp>
#include <fmt/format.h>

namespace tessaline::tunneld::pipe {

std::string io_error_text(const asio::error_code& error) {
  if (error.category() == asio::system_category()) {
    return fmt::format("{} (os error {})", error.message(), error.value());
  }
  return error.message();
}

LineReader::LineReader(ByteStream& stream, std::size_t max_line)
    : stream_(stream), max_line_(max_line), buffer_(kReadBufferSize) {}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> LineReader::next_line() {
  std::string line;
  while (true) {
    auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto newline = std::find(first, last, '\n');
    bool complete = newline != last;
    auto take_end = complete ? newline + 1 : last;
    line.append(first, take_end);
    begin_ = static_cast<std::size_t>(take_end - buffer_.begin());
    // The line end itself does not count toward the cap.
    if (line.size() > max_line_ + (complete ? 1 : 0)) {
      co_return std::unexpected(fmt::format("request line longer than {} bytes", max_line_));
    }
    if (complete) co_return std::optional<std::string>(std::move(line));

    begin_ = end_ = 0;
    if (ended_) co_return std::optional<std::string>();
    auto [error, n] = co_await stream_.read_some(asio::buffer(buffer_));
    // A Windows pipe reports a client that closed its end as a broken pipe: the end as well.
    if (error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::broken_pipe ||
        (!error && n == 0)) {
      // A read after the end may never complete: the stream is not asked again.
      ended_ = true;
      if (line.empty()) co_return std::optional<std::string>();
      co_return std::optional<std::string>(std::move(line));
    }
    if (error) co_return std::unexpected(io_error_text(error));
    end_ = n;
  }
}

}  // namespace tessaline::tunneld::pipe
