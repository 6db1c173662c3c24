// The server's places: a client that never reads what it was sent gives its place up to a new
// client; one that has read everything keeps it however long it is idle.

#include <cstdlib>
#include <mutex>

#include "log/log.hpp"
#include "runtime.hpp"
#include "pipe/server.hpp"
#include "service_fixture.hpp"

namespace tessaline::tunneld::testing_support {
namespace {

constexpr const char* kStatus = R"({"kind":"request","request_id":2,"request":{"op":"status"}})";

class ClientPlacesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ::setenv("ProgramData", (dir_ / "pd").c_str(), 1);
    logging::Subscriber subscriber;
    subscriber.filter = *logging::Filter::parse("info");
    subscriber.to_stderr = false;
    subscriber.capture = [this](const std::string& line) {
      std::lock_guard lock(log_lock_);
      log_ += line;
    };
    logging::install(std::move(subscriber));
    runtime_ = std::move(*Runtime::build(2));
    pipe::ServerOptions options;
    options.address = address_;
    options.unread_limit = std::chrono::milliseconds(300);
    asio::co_spawn(runtime_->executor(), pipe::serve_pipe(options), asio::detached);
  }
  void TearDown() override {
    runtime_.reset();
    logging::Subscriber quiet;
    quiet.to_stderr = false;
    logging::install(std::move(quiet));
    ServiceTest::TearDown();
  }

  // A client that sends a request and never reads the answer.
  platform::PipeStream silent_client(asio::io_context& io) {
    auto stream = connect(io);
    EXPECT_TRUE(stream.has_value());
    asio::write(*stream, asio::buffer(std::string(kStatus) + "\n"));
    return std::move(*stream);
  }

  // A client that is answered, trying again while it is turned away (at most 10 s).
  std::optional<platform::PipeStream> answered_client(asio::io_context& io) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      auto stream = connect(io);
      if (stream && exchange(io, *stream, std::string(kStatus) + "\n", 1).size() == 1) return stream;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  std::string log() {
    std::lock_guard lock(log_lock_);
    return log_;
  }

  std::unique_ptr<Runtime> runtime_;
  std::mutex log_lock_;
  std::string log_;
};

TEST_F(ClientPlacesTest, ClientsThatNeverReadGiveTheirPlacesUpWhileAnIdleReaderKeepsItsOwn) {
  asio::io_context io;
  auto reader = answered_client(io);
  ASSERT_TRUE(reader.has_value());
  std::vector<platform::PipeStream> silent;
  for (int i = 0; i < 7; ++i) silent.push_back(silent_client(io));

  // All eight places are taken; the next client (the desktop program) still gets in, and so
  // does one for each client that does not read.
  std::vector<platform::PipeStream> later;
  for (int i = 0; i < 7; ++i) {
    auto client = answered_client(io);
    ASSERT_TRUE(client.has_value()) << "client " << i;
    later.push_back(std::move(*client));
  }
  EXPECT_NE(log().find("WARN tessaline_tunneld::pipe: client does not read; its place goes to a new client"),
            std::string::npos) << log();

  // Every place is now held by a client that read what it was sent: none of them is given up.
  auto one_too_many = connect(io);
  ASSERT_TRUE(one_too_many.has_value());
  EXPECT_TRUE(exchange(io, *one_too_many, std::string(kStatus) + "\n", 1).empty());
  EXPECT_EQ(exchange(io, *reader, std::string(kStatus) + "\n", 1).size(), 1u);
  for (auto& client : later) EXPECT_EQ(exchange(io, client, std::string(kStatus) + "\n", 1).size(), 1u);
}

}  // namespace
}  // namespace tessaline::tunneld::testing_support
