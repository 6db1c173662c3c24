// The desktop shell's set-up hook in the real application host, around a page that reports every
// backend event it receives. Prints "READY", "EVENT <name> <payload>" and "CONNECT <outcome>".
//   shell_probe <data folder> <folder of the service program> [quit wait in ms]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "tessaline/desktop/host/application.hpp"
#include "tessaline/desktop/shell/setup_app.hpp"

namespace host = tessaline::desktop::host;
using namespace tessaline::desktop;

namespace tessaline::desktop::host {
const EmbeddedFileSet& shell_page_files();
}

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: shell_probe <data folder> <service folder> [quit wait ms]\n");
    return 2;
  }
  const std::filesystem::path data_folder = argv[1];
  const std::filesystem::path service_folder = argv[2];

  host::AppContext context = app::build_app_context(host::shell_page_files());
  host::WindowDescription window = context.config.windows.at(0);
  context.config.windows[0].create_at_start = false;
  auto built = host::Application::build(std::move(context));
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
    return 1;
  }
  host::Application& app = **built;
  auto managed = std::make_shared<ManagedState>(nullptr);
  auto page_ready = std::make_shared<std::atomic<bool>>(false);

  app.set_invoke_handler([&](InvokeMessage& message) {
    if (message.command == "seen") {
      auto seen = nlohmann::json::parse(message.args_json);
      say("EVENT " + seen["name"].get<std::string>() + " " + seen["payload"].get<std::string>());
    } else if (message.command == "ready") {
      say("READY");
      *page_ready = true;
    } else {
      return false;
    }
    message.respond(ReplyValue{"null"});
    return true;
  });

  shell::SetupOptions options;
  options.tunneld.current_executable = [service_folder]() -> tessaline::Result<std::filesystem::path> {
    return service_folder / "tessaline-vpn";
  };
  if (argc > 3) options.timings.quit_wait = std::chrono::milliseconds(std::atoi(argv[3]));
  app.set_setup_hook(shell::make_setup_hook(managed, options), {host::PendingWindow{window, data_folder}});

  // A connect through the registered client once it exists and the page listens, so a real
  // service changes state in front of the page.
  std::thread([managed, page_ready] {
    for (int i = 0; i < 400 && !(managed->tunneld() && *page_ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (std::getenv("SHELL_PROBE_CONNECT") == nullptr || !managed->tunneld()) return;
    tessaline::protocol::request::Connect connect;
    connect.tunnel.name = "probe";
    connect.tunnel.conf = "[Interface]\nPrivateKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAddress = 10.9.0.2/32\n";
    auto outcome = managed->tunneld()->request(connect);
    say(std::string("CONNECT ") + (outcome ? "ok" : "failed"));
  }).detach();

  // Never hang a test run.
  std::thread([&app] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    app.exit(3);
  }).detach();
  const int code = app.run();
  std::fflush(nullptr);
  std::_Exit(code);
}
