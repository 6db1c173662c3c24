#pragma once
// The stand-in panel server (tests/panel/server.mjs) in a child process on free loopback ports,
// driven through its control API. HTTPS with the test CA; the control API over its http listener.

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

// Passed to execve so the child keeps the test's environment.
extern char** environ;

namespace tessaline::desktop::commands::testing {

inline constexpr const char* kPanelCa = TESSALINE_PANEL_DIR "/certs/ca.pem";

class StandInPanel {
 public:
  StandInPanel() {
    int out[2];
    // O_CLOEXEC keeps the read end out of the executed server. The dup2 copy on stdout has no
    // close-on-exec flag, so it survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string node = TESSALINE_NODE;
    const std::string script = TESSALINE_PANEL_DIR "/server.mjs";
    // "--port 0" asks the server to choose free ports, which it then announces on its first line.
    char* argv[] = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()), const_cast<char*>("--port"),
                    const_cast<char*>("0"), nullptr};
    // Taken before the fork for the check in the child.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server ends with the test, even when the test itself is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent died before prctl ran, the death signal would never come, so a child whose
      // parent has already changed exits at once.
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], STDOUT_FILENO);
      ::execve(node.c_str(), argv, environ);
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the stand-in panel");
    }
    // Its first line names the ports; the limit only bounds a failing start.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // The 500 ms poll lets the loop recheck the deadline; a timeout just goes around again.
      if (::poll(&p, 1, 500) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      // A read of 0 is end of file: the child closed stdout or died. This can only be seen because
      // the parent closed its own write end after the fork.
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Only the first line is parsed, without exceptions; bad JSON gives a discarded value, which
    // fails is_object.
    const auto info = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (!info.is_object() || !info.contains("https_origin")) {
      // The destructor does not run for a constructor that throws, so the child is stopped here
      // explicitly.
      stop();
      throw std::runtime_error("the stand-in panel did not announce its ports");
    }
    https_origin = info["https_origin"].get<std::string>();
    http_origin = info["http_origin"].get<std::string>();
  }
  ~StandInPanel() { stop(); }
  StandInPanel(const StandInPanel&) = delete;
  StandInPanel& operator=(const StandInPanel&) = delete;

  // status stays 0 when the transfer fails, and body is a discarded value when the reply was not
  // JSON.
  struct Reply {
    long status = 0;
    nlohmann::json body;
  };

  // One control call (or any plain call) to the http listener.
  Reply http(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const {
    CURL* h = curl_easy_init();
    const std::string url = http_origin + path;
    // text must outlive curl_easy_perform, because CURLOPT_POSTFIELDS does not copy the data.
    std::string text = body.is_null() ? "" : body.dump();
    std::string received;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Keeps any proxy set in the environment from taking loopback calls.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    if (!body.is_null()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
    // The unary plus turns the captureless lambda into the plain function pointer that curl's
    // variadic setopt needs.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
      static_cast<std::string*>(out)->append(data, size * count);
      return size * count;
    });
    Reply reply;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    reply.body = nlohmann::json::parse(received, nullptr, false);
    return reply;
  }

  void reset() const { http("POST", "/__control/reset", nlohmann::json::object()); }
  void script(const nlohmann::json& spec) const {
    const auto reply = http("POST", "/__control/scripts", spec);
    if (reply.status != 201) throw std::runtime_error("script refused: " + reply.body.dump());
  }
  // The logged panel requests whose path matches the glob.
  nlohmann::json requests(const std::string& path_glob = "/**") const {
    return http("GET", "/__control/requests?path=" + path_glob).body["requests"];
  }
  // Adds a server; returns its id.
  std::int64_t add_server(const nlohmann::json& fields) const {
    const auto reply = http("POST", "/__control/servers", fields);
    if (reply.status != 201 && reply.status != 200) throw std::runtime_error("server refused: " + reply.body.dump());
    // The new id is read either at the top level or under a nested server object.
    return reply.body.contains("id") ? reply.body["id"].get<std::int64_t>() : reply.body["server"]["id"].get<std::int64_t>();
  }

  std::string https_origin;
  std::string http_origin;

 private:
  void stop() {
    // Stopping twice does nothing, because pid_ is reset to -1 after the child is reaped.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

}  // namespace tessaline::desktop::commands::testing
