// Measures a status round trip through the real pipe server next to a bare echo server on the same
// kind of socket, and the protocol reader's lines per second. A benchmark, not a test.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "log/log.hpp"
#include "pipe/server.hpp"
#include "runtime.hpp"
#include "tessaline/common/pipe_codec.hpp"
#include "tessaline/platform/pipe.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessaline::platform::PipeStream;

// The request sent on every round trip. The service answers it with a status response, while the
// echo server returns it byte for byte; both replies end in a newline, which is what the client
// waits for.
constexpr const char* kStatusLine = "{\"kind\":\"request\",\"request_id\":7,\"request\":{\"op\":\"status\"}}\n";
// Warm-up trips are run but not sampled: of 22000 trips in total, the first 2000 are dropped,
// leaving 20000 samples.
constexpr int kWarmup = 2000;
constexpr int kRoundTrips = 20000;

// Times in microseconds; both stay zero when the client could not connect.
struct Figures {
  double mean_us = 0;
  double median_us = 0;
};

// Writes back exactly the n bytes up to and including the newline, then erases only those, so
// bytes already read past the newline start the next line. Any read or write error, such as the
// client leaving, ends the coroutine.
asio::awaitable<void> echo_lines(PipeStream stream) {
  std::string buffer;
  while (true) {
    auto [error, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), '\n',
                                                      asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return;
    auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(buffer.data(), n),
                                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
    buffer.erase(0, n);
  }
}

// Each accepted stream gets a coroutine of its own, so a client in the middle of a line does not
// hold up the next accept; a failed accept ends the loop.
asio::awaitable<void> echo_server(tessaline::platform::PipeListener listener) {
  while (true) {
    auto stream = co_await listener.accept();
    if (!stream) co_return;
    asio::co_spawn(stream->get_executor(), echo_lines(std::move(*stream)), asio::detached);
  }
}

// Round trips of one status line, measured one by one from a client thread of its own.
asio::awaitable<Figures> measure(std::string address) {
  // The server was spawned on other threads and may not listen yet: up to 200 attempts, 10 ms
  // apart, about two seconds in all.
  std::optional<PipeStream> stream;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < 200 && !stream; ++attempt) {
    auto connected = co_await tessaline::platform::connect_pipe(address);
    if (connected) {
      stream.emplace(std::move(*connected));
    } else {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  // No connection gives the zeroed figures.
  if (!stream) co_return Figures{};
  std::string buffer;
  std::vector<double> samples;
  samples.reserve(kRoundTrips);
  // Each sample covers the write and the read up to the newline.
  for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
    auto start = Clock::now();
    co_await asio::async_write(*stream, asio::buffer(std::string_view(kStatusLine)), asio::use_awaitable);
    auto n = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buffer), '\n', asio::use_awaitable);
    buffer.erase(0, n);
    if (i >= kWarmup) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Figures figures;
  for (double s : samples) figures.mean_us += s;
  figures.mean_us /= static_cast<double>(samples.size());
  // A partial sort is enough for the median: with 20000 samples, the value at index 10000 is the
  // one a full sort would put there.
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
  figures.median_us = samples[samples.size() / 2];
  co_return figures;
}

// Its own io_context on the calling thread keeps the client's work off the runtime's worker
// threads. run returns once measure finishes, and get hands over its figures or rethrows its
// exception.
Figures client_run(const std::string& address) {
  asio::io_context io;
  auto future = asio::co_spawn(io, measure(address), asio::use_future);
  io.run();
  return future.get();
}

// Parses the same line count times; the rate is count divided by the elapsed seconds. A rejected
// line is reported but still counted.
double reader_lines_per_second(const std::string& line, int count) {
  auto start = Clock::now();
  std::size_t ok = 0;
  for (int i = 0; i < count; ++i) ok += tessaline::protocol::parse_client_message(line).has_value() ? 1 : 0;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (ok != static_cast<std::size_t>(count)) std::fprintf(stderr, "reader rejected the sample line\n");
  return count / seconds;
}

}  // namespace

int main() {
  using namespace tessaline;
  // Without stderr output, logging does not add to the measured times.
  tunneld::logging::Subscriber quiet;
  quiet.to_stderr = false;
  tunneld::logging::install(std::move(quiet));
  // A write to a client that has gone would otherwise raise SIGPIPE and end the process.
  platform::ignore_broken_pipe_signal();

  // Worker threads as the service would have them (TESSALINE_WORKER_THREADS, else one per processor).
  auto runtime = tunneld::Runtime::build(tunneld::worker_threads_from(std::getenv(tunneld::kWorkerThreadsVariable)));
  if (!runtime) return 1;
  // The process id in both addresses keeps runs on one machine apart.
  std::string suffix = std::to_string(::getpid());

  tunneld::pipe::ServerOptions options;
  options.address = "@tessaline-bench-server-" + suffix;
  asio::co_spawn((*runtime)->executor(), tunneld::pipe::serve_pipe(options), asio::detached);
  // The service is measured first, then the echo server on the same runtime.
  Figures server = client_run(options.address);

  std::string echo_address = "@tessaline-bench-echo-" + suffix;
  auto listener = platform::PipeListener::create((*runtime)->executor(), echo_address);
  if (!listener) return 1;
  asio::co_spawn((*runtime)->executor(), echo_server(std::move(*listener)), asio::detached);
  Figures echo = client_run(echo_address);

  std::printf("status round trip, service: mean %.1f us, median %.1f us (%d trips)\n", server.mean_us, server.median_us,
              kRoundTrips);
  std::printf("line round trip, bare echo: mean %.1f us, median %.1f us\n", echo.mean_us, echo.median_us);
  std::printf("ratio service/echo: mean %.2f, median %.2f\n", server.mean_us / echo.mean_us,
              server.median_us / echo.median_us);

  const std::string status = R"({"kind":"request","request_id":7,"request":{"op":"status"}})";
  std::string conf = "[Interface]\nPrivateKey = " + std::string(44, 'A') + "\nAddress = 10.0.0.2/32\nDNS = 1.1.1.1\n\n"
                     "[Peer]\nPublicKey = " + std::string(44, 'B') + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.7:51820\n";
  std::string escaped;
  // Newlines become the two characters backslash and n so the configuration fits one JSON string
  // on one line; every other character is copied as it is.
  for (char c : conf) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string connect = R"({"kind":"request","request_id":8,"request":{"op":"connect","tunnel":{"type":"wire_guard",)"
                              R"("flavor":"amnezia","name":"Frankfurt","conf":")" + escaped + R"(","panel_host":"panel.example"}}})";
  std::printf("reader: %.0f status lines/s, %.0f connect lines/s (%zu bytes each)\n",
              reader_lines_per_second(status, 1000000), reader_lines_per_second(connect, 300000), connect.size());
  // _Exit does not flush stdio, so the results are pushed out here.
  std::fflush(stdout);
  // Ends without destructors or exit handlers, so the runtime and its serving coroutines are never
  // stopped or joined.
  std::_Exit(0);  // the server runs forever; nothing to tear down
}
