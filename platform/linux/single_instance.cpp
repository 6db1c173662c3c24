/*
 * Lets one process per session own a name and lets later starts ask it to come forward. The owner
 * binds a Unix socket in the abstract namespace, and a thread serves it. Each connection from the
 * same user or root that sends exactly "activate\n" runs the activation handler and gets "ok\n". A
 * later start that finds the name taken sends the request and reports another instance once any
 * reply arrives. An eventfd wakes the serving thread so the destructor can join it.
 */
#include "tessaline/platform/single_instance.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "fd.hpp"
#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform {
namespace {

constexpr std::string_view kRequest = "activate\n";
constexpr int kReplyWaitMs = 3000;

struct Address {
  sockaddr_un storage{};
  socklen_t length = 0;
};

Address abstract_address(const std::string& name) {
  Address out;
  out.storage.sun_family = AF_UNIX;
  const std::size_t size = std::min(name.size(), sizeof(out.storage.sun_path) - 1);
  std::memcpy(out.storage.sun_path + 1, name.data(), size);  // leading NUL: abstract
  // A name too long for sun_path is cut; the length counts the leading NUL and the name bytes
  // only, because abstract names match by length rather than by a final NUL.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return out;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // Root is accepted as well as the same effective user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && (peer.uid == ::geteuid() || peer.uid == 0);
}

// Waits until `fd` is readable or the time is up; false on time-out or error.
bool wait_readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

class Owner final : public SingleInstance {
 public:
  Owner(Fd listener, Fd stop) : listener_(std::move(listener)), stop_(std::move(stop)), thread_([this] { serve(); }) {}

  ~Owner() override {
    const std::uint64_t one = 1;
    // Writing 1 makes the eventfd readable, which ends serve's poll so the join returns.
    [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

  void on_activation(std::function<void()> handler) override {
    int missed;
    {
      std::lock_guard lock(mutex_);
      handler_ = std::move(handler);
      missed = std::exchange(missed_, 0);
    }
    // Activations that came before any handler was set give one call now, however many there were.
    if (missed > 0 && handler_) handler_();
  }

 private:
  void serve() {
    for (;;) {
      pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (entries[1].revents != 0) return;
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client || !same_user(client.get())) continue;
      char buffer[32];
      // The wait holds up the loop, so one silent client delays the others by up to kReplyWaitMs.
      if (!wait_readable(client.get(), kReplyWaitMs)) continue;
      const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
      // The request must arrive whole in one read and match exactly.
      if (n <= 0 || std::string_view(buffer, static_cast<std::size_t>(n)) != kRequest) continue;
      activate();
      (void)::send(client.get(), "ok\n", 3, MSG_NOSIGNAL);
    }
  }

  void activate() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) {
        ++missed_;
        return;
      }
      handler = handler_;
    }
    // The copy runs outside the lock, so another handler can be set while it runs.
    handler();
  }

  Fd listener_;
  Fd stop_;
  std::mutex mutex_;
  std::function<void()> handler_;
  int missed_ = 0;
  std::thread thread_;  // last: starts once the rest is ready
};

// Asks the owner to come forward; true once it confirmed.
bool ask_owner(const Address& address) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) return false;
  if (::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
    return false;
  }
  char reply[8];
  // Any reply byte within kReplyWaitMs counts as confirmation.
  return wait_readable(fd.get(), kReplyWaitMs) && ::recv(fd.get(), reply, sizeof reply, 0) > 0;
}

}  // namespace

std::string session_instance_name(const std::string& program) {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display == nullptr || *display == '\0') display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return {};
  // E.g. program "tessaline", uid 1000 and WAYLAND_DISPLAY "wayland-0" give
  // "tessaline.1000.wayland-0"; with neither display variable set, the name is empty.
  return program + "." + std::to_string(::getuid()) + "." + display;
}

Result<InstanceClaim> claim_single_instance(const std::string& name) {
  const Address address = abstract_address(name);
  // Two rounds: an owner that ends between our bind and our connect leaves the name free again.
  for (int round = 0; round < 2; ++round) {
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return fail(last_os_error_text());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
      if (::listen(listener.get(), 8) != 0) return fail(last_os_error_text());
      Fd stop(::eventfd(0, EFD_CLOEXEC));
      if (!stop) return fail(last_os_error_text());
      return InstanceClaim(std::make_unique<Owner>(std::move(listener), std::move(stop)));
    }
    // Only a taken name leads to asking the owner; any other bind error fails.
    if (errno != EADDRINUSE) return fail(last_os_error_text());
    if (ask_owner(address)) return InstanceClaim(AnotherInstanceRuns{});
  }
  return fail("another start holds the session but does not answer");
}

}  // namespace tessaline::platform
