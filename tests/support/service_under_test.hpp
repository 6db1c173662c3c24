#pragma once
// The real tessaline-tunneld as a service under test: a private ProgramData, stand-in folder and
// socket address under one folder, its output in a file there, and a client that talks to it
// over the socket. The command that starts it is the caller's (directly, or inside a namespace).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessaline/common/pipe_codec.hpp"
#include "tessaline/common/pipe_protocol.hpp"

extern char** environ;

namespace tessaline::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One client connection: whole lines out, lines in with a time limit.
class LineClient {
 public:
  explicit LineClient(int fd) : fd_(fd) {}
  LineClient(LineClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  static std::optional<LineClient> connect(const std::string& address, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      socklen_t length = 0;
      if (address.starts_with('@')) {
        std::memcpy(sa.sun_path + 1, address.data() + 1, address.size() - 1);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
      } else {
        std::memcpy(sa.sun_path, address.data(), address.size());
        length = static_cast<socklen_t>(sizeof sa);
      }
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) == 0) return LineClient(fd);
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  int fd() const { return fd_; }

  bool send_line(const std::string& line) {
    const std::string data = line + "\n";
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  bool send(std::uint64_t id, protocol::Request request) {
    return send_line(protocol::format_client_message({id, std::move(request)}));
  }

  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (true) {
      if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::optional<protocol::ServerMessage> read_message(std::chrono::milliseconds limit) {
    const auto line = read_line(limit);
    if (!line) return std::nullopt;
    auto message = protocol::parse_server_message(*line);
    if (!message) return std::nullopt;
    return *message;
  }

 private:
  int fd_;
  std::string buffer_;
};

// The service's process and its private folder. Who ends it, and how, is the owner's choice.
class ServiceUnderTest {
 public:
  // `command` starts the service; `extra_env` holds more environment lines for it.
  ServiceUnderTest(fs::path root_dir, std::string pipe_address, std::vector<std::string> command,
                   std::string extra_env = "")
      : root(std::move(root_dir)), pipe(std::move(pipe_address)), command_(std::move(command)),
        extra_env_(std::move(extra_env)) {}
  ServiceUnderTest(const ServiceUnderTest&) = delete;
  ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;

  void scenario(const std::string& text) const { std::ofstream(root / "standin" / "scenario") << text; }
  std::string log() const { return read_file(root / "data" / "Tessaline" / "tunneld.log"); }

  // Starts the service, or starts it again after an end, with the same folders and socket.
  void start() { pid = spawn(root / "stderr.txt"); }

  // Sends the signal and waits up to the limit for the exit; returns the exit status.
  std::optional<int> end_with(int signal, std::chrono::milliseconds limit) {
    ::kill(pid, signal);
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  fs::path root;
  std::string pipe;
  pid_t pid = -1;

 protected:
  // One more process of the command; its standard output and error go to the file.
  pid_t spawn(const fs::path& output_file) const {
    std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command_;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = output_file.string();

    const pid_t child = ::fork();
    if (child == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      // The tools the service runs write to its standard output: into the log, not the caller's terminal.
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return child;
  }

 private:
  // The caller's environment without its own service settings, then the private ones.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (!entry.starts_with("ProgramData=") && !entry.starts_with("TESSALINE_")) env.push_back(entry);
    }
    env.push_back("ProgramData=" + (root / "data").string());
    env.push_back("TESSALINE_PIPE=" + pipe);
    env.push_back("TESSALINE_STANDIN_DIR=" + (root / "standin").string());
    env.push_back("TESSALINE_SERVICES_DIR=" + (root / "services").string());
    env.push_back("TESSALINE_LOG=info");
    env.push_back("NO_COLOR=1");
    std::istringstream extra(extra_env_);
    for (std::string line; std::getline(extra, line);) {
      if (!line.empty()) env.push_back(line);
    }
    return env;
  }

  std::vector<std::string> command_;
  std::string extra_env_;
};

}  // namespace tessaline::e2e
