// tessaline-tunneld.exe under Wine: clients that read slowly or never, and a storm of clients that
// connect and leave, beside a client that always has a read pending as the desktop program's
// does. That client is always served, a new one gets in, and a Shutdown is still answered.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "e2e_support.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::e2e {
namespace {

using Clock = std::chrono::steady_clock;

HANDLE open_client(const std::string& pipe, bool overlapped) {
  HANDLE client = INVALID_HANDLE_VALUE;
  wait_for([&] {
    client = ::CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    return client != INVALID_HANDLE_VALUE;
  }, 30s);
  return client;
}

std::string request_line(std::uint64_t id, protocol::Request request) {
  return protocol::format_client_message({id, std::move(request)}) + "\n";
}

bool write_sync(HANDLE h, const std::string& line) {
  DWORD written = 0;
  return ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) && written == line.size();
}

// A client that always has a read pending (overlapped) and sends a status request every period,
// measuring each answer's time.
struct DesktopClient {
  HANDLE h;
  std::mutex mutex;
  std::string seen;
  std::atomic<bool> ended{false};
  std::jthread reader;
  explicit DesktopClient(HANDLE handle) : h(handle) {
    reader = std::jthread([this](std::stop_token stop) {
      OVERLAPPED o{};
      o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      char buf[4096];
      while (!stop.stop_requested()) {
        ::ResetEvent(o.hEvent);
        DWORD got = 0;
        if (!::ReadFile(h, buf, sizeof buf, nullptr, &o) && ::GetLastError() != ERROR_IO_PENDING) break;
        while (::WaitForSingleObject(o.hEvent, 100) == WAIT_TIMEOUT) {
          if (stop.stop_requested()) {
            ::CancelIoEx(h, &o);
          }
        }
        if (!::GetOverlappedResult(h, &o, &got, TRUE) || got == 0) break;
        std::lock_guard lock(mutex);
        seen.append(buf, got);
      }
      ended = true;
      ::CloseHandle(o.hEvent);
    });
  }
  bool send(const std::string& line) {
    OVERLAPPED o{};
    o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    bool ok = ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), nullptr, &o) || ::GetLastError() == ERROR_IO_PENDING;
    ok = ok && ::GetOverlappedResult(h, &o, &written, TRUE) && written == line.size();
    ::CloseHandle(o.hEvent);
    return ok;
  }
  // Sends a status request and waits for its answer; its time, none within the limit.
  std::optional<Clock::duration> status(std::uint64_t id, std::chrono::milliseconds limit = 15s) {
    const auto sent = Clock::now();
    if (!send(request_line(id, protocol::request::Status{}))) return std::nullopt;
    const std::string key = "\"request_id\":" + std::to_string(id) + ",";
    while (Clock::now() - sent < limit) {
      {
        std::lock_guard lock(mutex);
        if (seen.find(key) != std::string::npos) return Clock::now() - sent;
      }
      if (ended) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  ~DesktopClient() {
    reader.request_stop();
    ::CancelIoEx(h, nullptr);
    reader.join();
    ::CloseHandle(h);
  }
};

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

TEST(WindowsTunneld, ClientsThatReadBadlyBesideADesktopClient) {
  const fs::path data = own_data_folder("attack");
  const std::string pipe = own_pipe("attack");
  asio::io_context io;
  auto service = start_tunneld(io);
  ASSERT_TRUE(service.has_value()) << service.error().message;

  auto desktop = std::make_unique<DesktopClient>(open_client(pipe, true));
  ASSERT_TRUE(desktop->status(1, 60s));

  // Eight clients that never read, one more than the places left, each asking many times so that
  // answers wait for them.
  std::vector<HANDLE> held;
  for (int i = 0; i < 8; ++i) {
    HANDLE h = open_client(pipe, false);
    held.push_back(h);
    if (h == INVALID_HANDLE_VALUE) continue;
    // 40 short lines fit the pipe's inbound buffer: these writes never wait for the service.
    for (int j = 0; j < 40; ++j) {
      if (!write_sync(h, request_line(static_cast<std::uint64_t>(j), protocol::request::Status{}))) break;
    }
  }
  // The desktop client keeps asking, past the time after which a stalled write drops a client:
  // every request is answered.
  long long worst = 0;
  int failed = 0;
  const auto until = Clock::now() + 15s;
  std::uint64_t id = 100;
  while (Clock::now() < until) {
    auto took = desktop->status(id++);
    if (!took) {
      ++failed;
    } else {
      worst = std::max(worst, ms(*took));
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(failed, 0) << "of " << (id - 100) << " requests beside clients that never read; worst answer " << worst << " ms";
  // A new desktop client gets in beside them.
  auto second = std::make_unique<DesktopClient>(open_client(pipe, true));
  const auto second_answer = second->status(1, 60s);
  EXPECT_TRUE(second_answer.has_value()) << "a new client got no place beside clients that never read";

  // A client that reads one byte at a time, with a pause after each.
  {
    HANDLE slow = open_client(pipe, false);
    EXPECT_NE(slow, INVALID_HANDLE_VALUE);
    int answered = 0;
    const auto slow_until = Clock::now() + 60s;
    for (int i = 0; i < 20 && slow != INVALID_HANDLE_VALUE; ++i) {
      if (!write_sync(slow, request_line(static_cast<std::uint64_t>(500 + i), protocol::request::Status{}))) break;
      std::string line;
      char c = 0;
      DWORD got = 0;
      // Only what is there is read, so a service that stops answering ends the loop at the limit.
      const auto byte_there = [&] {
        DWORD available = 0;
        while (Clock::now() < slow_until) {
          if (!::PeekNamedPipe(slow, nullptr, 0, nullptr, &available, nullptr)) return false;
          if (available > 0) return true;
          std::this_thread::sleep_for(1ms);
        }
        return false;
      };
      while (byte_there() && ::ReadFile(slow, &c, 1, &got, nullptr) && got == 1) {
        if (c == '\n') {
          if (line.find("\"response\"") != std::string::npos) break;
          line.clear();
          continue;
        }
        line += c;
        std::this_thread::sleep_for(1ms);
      }
      if (line.find("\"response\"") != std::string::npos) ++answered;
    }
    EXPECT_EQ(answered, 20) << "a client reading one byte at a time lost answers";
    if (slow != INVALID_HANDLE_VALUE) ::CloseHandle(slow);
  }
  // Clients that connect and leave at once, half of them after a request.
  {
    int opened = 0;
    for (int i = 0; i < 300; ++i) {
      HANDLE h = ::CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) continue;
      ++opened;
      if (i % 2) write_sync(h, request_line(1, protocol::request::Hello{}));
      ::CloseHandle(h);
    }
    EXPECT_GT(opened, 0);
    EXPECT_TRUE(desktop->status(9000, 30s).has_value()) << "after " << opened << " clients came and went";
  }
  // The end with clients attached that never read: a Shutdown is still answered.
  const auto shutdown_start = Clock::now();
  ASSERT_TRUE(desktop->send(request_line(7777, protocol::request::Shutdown{})));
  bool answered = false;
  while (Clock::now() - shutdown_start < 60s) {
    {
      std::lock_guard lock(desktop->mutex);
      if (desktop->seen.find("\"request_id\":7777") != std::string::npos) {
        answered = true;
        break;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(answered) << "a Shutdown beside clients that never read was not answered";
  desktop.reset();
  second.reset();
  service->kill();
  for (HANDLE h : held) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

}  // namespace
}  // namespace tessaline::e2e
