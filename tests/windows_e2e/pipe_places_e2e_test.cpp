// tessaline-tunneld.exe under Wine: clients that asked something and never read the answer hold
// every place on the pipe. They give their places up, or a hung or leaked client would lock the
// desktop program out for good.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "e2e_support.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::e2e {
namespace {

constexpr int kPlaces = 8;

// A client that says hello and then never reads: the answer stays in the pipe.
HANDLE hello_and_never_read(const std::string& pipe) {
  HANDLE client = INVALID_HANDLE_VALUE;
  wait_for([&] {
    client = ::CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return client != INVALID_HANDLE_VALUE;
  });
  if (client == INVALID_HANDLE_VALUE) return client;
  const std::string line = protocol::format_client_message({1, protocol::request::Hello{}}) + "\n";
  DWORD written = 0;
  ::WriteFile(client, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  return client;
}

TEST(WindowsTunneld, ClientsThatNeverReadGiveTheirPlacesUp) {
  const fs::path data = own_data_folder("places");
  const std::string pipe = own_pipe("places");

  asio::io_context io;
  auto service = start_tunneld(io);
  ASSERT_TRUE(service.has_value()) << service.error().message;

  std::vector<HANDLE> held;
  for (int i = 0; i < kPlaces; ++i) held.push_back(hello_and_never_read(pipe));
  // Past the time after which a client that leaves its answers unread counts as not reading.
  std::this_thread::sleep_for(12s);

  const std::string hello = hello_answer(io, pipe);
  service->kill();
  for (HANDLE client : held) {
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    if (client != INVALID_HANDLE_VALUE) ::CloseHandle(client);
  }
  EXPECT_FALSE(hello.empty()) << "the desktop program's client never got a place";
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

}  // namespace
}  // namespace tessaline::e2e
