// A small program around the application host for the window tests: it serves a test page,
// answers a few test commands, and prints what the page reports.
//   host_probe <mode> <data folder> [value]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "tessaline/desktop/host/application.hpp"
#include "tessaline/desktop/host/csp.hpp"

namespace host = tessaline::desktop::host;
using namespace tessaline::desktop;

namespace tessaline::desktop::host {
// The probe's own page files, passed to build_app_context below in place of the application's
// page.
const EmbeddedFileSet& probe_page_files();
}

namespace {

// A variable of this program's web process's environment, "-" when it is unset or there is no
// such process.
std::string web_process_variable(const std::string& name) {
  // Scans /proc for a direct child of this process whose stat name begins "(WebKitWebProc" and
  // reads its NUL-separated environ. The first such child decides: if it lacks the variable, the
  // scan ends with "-".
  const std::string parent = std::to_string(::getpid());
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    // The kernel cuts the command name short, so only its start is compared.
    if (!(stat >> pid >> comm >> state >> ppid) || ppid != parent || !comm.starts_with("(WebKitWebProc")) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(environ, variable, '\0');) {
      if (variable.starts_with(name + "=")) return variable.substr(name.size() + 1);
    }
    return "-";
  }
  return "-";
}

}  // namespace

int main(int argc, char** argv) {
  // Too few arguments ends with code 2, before any window or host exists.
  if (argc < 3) {
    std::fprintf(stderr, "usage: host_probe <mode> <data folder> [value]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string data_folder = argv[2];
  const std::string value = argc > 3 ? argv[3] : "";

  host::AppContext context = app::build_app_context(host::probe_page_files());
  // The first window's description is copied before its start flag is cleared. The host then does
  // not create it itself; create_pending_windows does, below, with the test's data folder.
  host::WindowDescription window = context.config.windows.at(0);
  context.config.windows[0].create_at_start = false;

  auto built = host::Application::build(std::move(context));
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
    return 1;
  }
  host::Application& app = **built;
  auto events = app.events();
  int frame_calls = 0;

  // Answers each known test command and returns true; any other command name returns false.
  app.set_invoke_handler([&](InvokeMessage& message) {
    const std::string& c = message.command;
    if (c == "mode") {
      message.respond(ReplyValue{nlohmann::json{{"name", mode}, {"value", value}}.dump()});
    } else if (c == "echo") {
      message.respond(ReplyValue{message.args_json});
    } else if (c == "command_error") {
      message.respond(ReplyCommandError{R"({"code":"storage","data":{"message":"disk \"full\""}})"});
    } else if (c == "framework_error") {
      message.respond(ReplyFrameworkError{"invalid args `key` for command `secure_get`: missing"});
    } else if (c == "echo_later") {
      // The respond function and the arguments are copied into a thread that answers 50 ms later,
      // after the handler has returned.
      std::thread([respond = message.respond, args = message.args_json] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        respond(ReplyValue{args});
      }).detach();
    } else if (c == "emit_burst") {
      // The events handle is copied into the worker, which emits 100 events while the call itself
      // answers null at once.
      std::thread([events] {
        for (int i = 0; i < 100; ++i) events->emit("burst", R"({"n":)" + std::to_string(i) + R"(,"k":"v"})");
      }).detach();
      message.respond(ReplyValue{"null"});
    } else if (c == "ready") {
      std::printf("READY\n");
      std::fflush(stdout);
      message.respond(ReplyValue{"null"});
    } else if (c == "frame_call") {
      // The GUI test requires this count to stay 0, since only the foreign frame's page sends
      // frame_call.
      ++frame_calls;
      message.respond(ReplyValue{"null"});
    } else if (c == "report") {
      // Prints the three labelled lines the GUI test parses and flushes them before the exit, so
      // they reach the output file.
      std::printf("REPORT %s\n", message.args_json.c_str());
      std::printf("FRAME_CALLS %d\n", frame_calls);
      std::printf("WEB_DFG_JIT %s\n", web_process_variable("JSC_useDFGJIT").c_str());
      std::fflush(stdout);
      message.respond(ReplyValue{"null"});
      app.exit(0);
    } else {
      return false;
    }
    return true;
  });
  app.set_setup_hook(host::create_pending_windows, {host::PendingWindow{window, data_folder}});

  // Never hang a test run.
  std::thread([&app] {
    std::this_thread::sleep_for(std::chrono::seconds(40));
    app.exit(3);
  }).detach();
  const int code = app.run();
  std::fflush(nullptr);
  // _Exit skips static destructors and atexit handlers; the flush just above keeps all printed
  // output.
  std::_Exit(code);
}
