#pragma once
// A connected duplex byte stream as the pipe sessions see it, whatever carries it
// (the platform's pipe, or a socket in tests). One read and one write may be under way at once.

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/socket_base.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tessaline::tunneld::pipe {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes, or an error (asio::error::eof at the end of the stream).
  virtual asio::awaitable<std::pair<asio::error_code, std::size_t>> read_some(asio::mutable_buffer buffer) = 0;
  // Every byte, or the first error.
  virtual asio::awaitable<asio::error_code> write_all(asio::const_buffer data) = 0;
  // Ends reading: a pending or later read sees the end of the stream. Writes go on.
  virtual void stop_reading() = 0;
  // Gives the client up: a pending or later read sees the end of the stream, writes fail.
  virtual void drop() = 0;
  // Bytes written that the client has not read yet, where the stream can tell. Any thread.
  virtual std::optional<std::size_t> unread_output() { return std::nullopt; }
};

template <class Stream>
class AsioByteStream : public ByteStream {
 public:
  explicit AsioByteStream(Stream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::pair<asio::error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
    if (reading_stopped_) co_return std::pair{asio::error_code(asio::error::eof), std::size_t{0}};
    auto [error, n] = co_await stream_.async_read_some(buffer, asio::experimental::as_tuple(asio::use_awaitable));
    if (reading_stopped_ && error == asio::error::operation_aborted) error = asio::error::eof;
    co_return std::pair{error, n};
  }

  asio::awaitable<asio::error_code> write_all(asio::const_buffer data) override {
    // Most lines fit into a socket's buffer at once: try that first and save a trip through the
    // scheduler; wait for room only when it is full. Streams without a non-blocking mode just wait.
    if constexpr (requires { stream_.non_blocking(); }) {
      asio::error_code error;
      if (!stream_.non_blocking()) stream_.non_blocking(true, error);
      if (!error) {
        std::size_t written = stream_.write_some(data, error);
        if (!error && written == data.size()) co_return error;
        if (error && error != asio::error::would_block && error != asio::error::try_again) co_return error;
        if (!error) data += written;
      }
    }
    writing_ = true;
    auto [async_error, n] = co_await asio::async_write(stream_, data, asio::experimental::as_tuple(asio::use_awaitable));
    writing_ = false;
    if (cancel_read_after_write_) {
      // Only the read can be pending now: the cancel reaches nothing else.
      cancel_read_after_write_ = false;
      asio::error_code ignored;
      stream_.cancel(ignored);
    }
    co_return async_error;
  }

  void stop_reading() override {
    asio::error_code ignored;
    if constexpr (requires { stream_.shutdown(asio::socket_base::shutdown_receive, ignored); }) {
      stream_.shutdown(asio::socket_base::shutdown_receive, ignored);
    } else {
      // A pipe handle has no half-close: the pending read is cancelled and taken as the end.
      // Cancelling the handle would abort a write under way too (the last status of a service
      // that ends, say), so while one is out the cancel waits for its end.
      reading_stopped_ = true;
      if (writing_) {
        cancel_read_after_write_ = true;
      } else {
        stream_.cancel(ignored);
      }
    }
  }

  void drop() override {
    asio::error_code ignored;
    reading_stopped_ = true;
    cancel_read_after_write_ = false;
    if constexpr (requires { stream_.shutdown(asio::socket_base::shutdown_both, ignored); }) {
      stream_.shutdown(asio::socket_base::shutdown_both, ignored);
    }
    stream_.cancel(ignored);
  }

  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  bool reading_stopped_ = false;
  bool writing_ = false;
  bool cancel_read_after_write_ = false;
};

// "<system message> (os error N)" for system errors, the plain message otherwise.
std::string io_error_text(const asio::error_code& error);

}  // namespace tessaline::tunneld::pipe
