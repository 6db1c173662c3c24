// tessaline-vpn.exe under Wine against the stand-in WebView2 runtime (standins/webview2): the
// window, the page's files and messages, the tray, the shortcut, hide-on-close, Quit and the
// service's end, a second start, and the start's failures with their dialogs and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "../e2e_support.hpp"
#include "desktop_driver.hpp"
#include "tessaline/platform/sha256.hpp"

namespace tessaline::e2e {
namespace {

using namespace desktop;

constexpr auto kExitWait = std::chrono::milliseconds(60000);

// The folder the build embedded into the program (TESSALINE_EMBED_DIR), where the served files
// must come from byte for byte.
fs::path embed_dir() { return fs::path(TESSALINE_EMBED_DIR); }

std::string sha256_of(const fs::path& file) {
  const std::string bytes = read_file(file);
  const auto digest = platform::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// One page message of the bridge, as the page's script would post it.
std::string page_call(int id, std::string_view command, const Json& args) {
  return Json{{"token", "@TOKEN@"}, {"id", id}, {"cmd", command}, {"args", args.dump()}}.dump();
}

std::string listen_call(int id, std::string_view event) { return page_call(id, "plugin:event|listen", Json{{"event", event}}); }

// What reaches the page: the bridge's fixed function applied to the data, a JSON array written
// as a string literal ([id,kind,text] for a reply, kind 0 a value; [name,payload] for an event).
std::string reply_sent(int id) { return "(\"[" + std::to_string(id) + ","; }
std::string reply_sent(int id, int kind) { return reply_sent(id) + std::to_string(kind) + ","; }
std::string event_sent(std::string_view name) { return "(\"[\\\"" + std::string(name) + "\\\""; }

// A test's own folder with the scenario, the runtime's record and the GUI seam log.
struct TestRun {
  explicit TestRun(const std::string& tag)
      : data(own_data_folder("desktop-" + tag)),
        removed{data},
        scenario(data / "scenario.txt"),
        record(data / "webview2-record.jsonl"),
        seam_log(data / "gui-seam.jsonl") {
    own_pipe("desktop-" + tag);
    make_service_data_folders();
  }
  std::vector<std::pair<std::wstring, std::wstring>> env(std::wstring answer = L"") const {
    return {{L"TESSALINE_WEBVIEW2_SCENARIO", scenario.wstring()},
            {L"TESSALINE_WEBVIEW2_RECORD", record.wstring()},
            {L"TESSALINE_GUI_SEAM_LOG", seam_log.wstring()},
            {L"TESSALINE_GUI_SEAM_ANSWER", answer}};
  }
  void write_scenario(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_file(scenario, text);
  }
  std::vector<Json> runtime(std::string_view event) const { return events(json_lines(record), event); }
  std::vector<Json> seams(std::string_view event) const { return events(json_lines(seam_log), event); }

  fs::path data;
  RemovedAtEnd removed;
  fs::path scenario, record, seam_log;
};

// The service the program started: tessaline-tunneld.exe, a child of the program.
std::optional<DWORD> service_child(const Program& program) {
  std::optional<DWORD> pid;
  wait_for([&] {
    const auto children = children_named(program.pid(), L"tessaline-tunneld.exe");
    if (!children.empty()) pid = children.front();
    return pid.has_value();
  });
  return pid;
}

// Asks the program to quit as the system would (a close sent to its hidden quit window), once
// that window is there.
void ask_to_quit(const Program& program) {
  HWND quit = nullptr;
  wait_for([&] { return (quit = program_window(kQuitClass, program.pid())) != nullptr; });
  ::PostMessageW(quit, WM_CLOSE, 0, 0);
}

std::string test_conf() {
  return "[Interface]\nPrivateKey = cE2eDesktopKeyNeverToBeLoggedAAAAAAAAAAAAA=\nAddress = 10.8.0.2/32\n\n"
         "[Peer]\nPublicKey = peerkey=\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0\n";
}

TEST(WindowsDesktop, WindowPageTrayShortcutHideSecondStartAndQuit) {
  TestRun run("main");
  const std::string tunnel = "e2edesk" + std::to_string(::GetCurrentProcessId());
  run.write_scenario({
      "post=@PAGE@ " + listen_call(1, "tunnel:state"),
      "wait=" + reply_sent(1, 0),
      "post=@PAGE@ " + listen_call(2, "tray-connect"),
      "post=@PAGE@ " + listen_call(3, "hotkey-toggle-connect"),
      "wait=" + reply_sent(3, 0),
      // From another origin, then not JSON, then not a string: none is answered.
      "post=http://evil.localhost/ " + page_call(4, "app_version", Json::object()),
      "post=@PAGE@ {this is not json",
      "post_json=@PAGE@ " + page_call(5, "app_version", Json::object()),
      "post=@PAGE@ " + page_call(6, "app_version", Json::object()),
      "wait=" + reply_sent(6, 0),
      "post=@PAGE@ " + page_call(7, "tunnel_install_config",
                                 Json{{"wgQuick", test_conf()}, {"flavor", "wireguard"}, {"name", tunnel}}),
      "wait=" + event_sent("tunnel:state"),
      "navigate=https://elsewhere.example/",
      "new_window=https://elsewhere.example/popup",
      "window",
  });
  // A call to the stand-in panel, when the test command started one on the build's origin.
  const bool panel = ::GetEnvironmentVariableW(L"TESSALINE_TEST_PANEL_ORIGIN", nullptr, 0) > 0;
  if (panel) {
    std::string text = read_file(run.scenario);
    text += "post=@PAGE@ " + page_call(8, "get_branding", Json::object()) + "\nwait=" + reply_sent(8) + "\n";
    write_file(run.scenario, text);
  }
  auto program = Program::start(bin_dir() / "tessaline-vpn.exe", run.env());
  ASSERT_TRUE(program.has_value());
  ASSERT_TRUE(wait_for([&] { return !run.runtime("steps_done").empty() || !program->running(); }))
      << read_file(run.record);
  ASSERT_TRUE(program->running()) << read_file(run.record);

  // The window: the page 360 by 600 (no smaller than 330 by 520), centred, without a frame, and
  // around the page a band of the window's own (as wide on both sides) where its edges size it.
  const auto loaded = run.runtime("window");
  ASSERT_FALSE(loaded.empty());
  const Json window = loaded.back();
  const auto bounds = run.runtime("bounds");
  ASSERT_FALSE(bounds.empty()) << read_file(run.record);
  const Json view = bounds.back()["rect"];
  const int band_x = view[0], band_y = view[1];
  EXPECT_EQ(view[2].get<int>() - band_x, 360) << "the page's size: " << view;
  EXPECT_EQ(view[3].get<int>() - band_y, 600) << "the page's size: " << view;
  EXPECT_GE(band_x, 1) << "no band of the window's own beside the web view: " << view;
  EXPECT_GE(band_y, 1) << "no band of the window's own above the web view: " << view;
  EXPECT_EQ(window["client"], Json::array({360 + 2 * band_x, 600 + 2 * band_y})) << view << " in " << window;
  const auto& rect = window["rect"];
  const auto& work = window["work_area"];
  EXPECT_EQ(window["client"], Json::array({rect[2].get<int>() - rect[0].get<int>(), rect[3].get<int>() - rect[1].get<int>()}))
      << "a frame around the page: " << window;
  EXPECT_LE(std::abs((rect[0].get<int>() + rect[2].get<int>()) - (work[0].get<int>() + work[2].get<int>())), 1) << window;
  EXPECT_LE(std::abs((rect[1].get<int>() + rect[3].get<int>()) - (work[1].get<int>() + work[3].get<int>())), 1) << window;
  const auto style = std::stoul(window["style"].get<std::string>(), nullptr, 16);
  EXPECT_NE(style & WS_CAPTION, static_cast<unsigned long>(WS_CAPTION)) << "a system title bar: " << window;
  EXPECT_TRUE(window["visible"].get<bool>());
  EXPECT_EQ(window["title"], "Tessaline");
  EXPECT_EQ(window["min_track"], Json::array({330 + 2 * band_x, 520 + 2 * band_y})) << window;
  const HWND main_window = window_of(window);
  // Its edges size it as a frame's would, whatever covers the page: at each screen point, the
  // answer of the window the system gives the pointer to there (the runtime's window over the
  // web view's bounds answers "client" everywhere).
  {
    const int left = rect[0], top = rect[1], right = rect[2], bottom = rect[3];
    const int mid_x = (left + right) / 2, mid_y = (top + bottom) / 2;
    const int bx = std::max(band_x, 1), by = std::max(band_y, 1);
    const struct {
      const char* where;
      int x, y;
      LRESULT hit;
    } points[] = {
        {"left", left + 1, mid_y, HTLEFT},
        {"left, the band's inner pixel", left + bx - 1, mid_y, HTLEFT},
        {"left, first pixel of the page", left + bx, mid_y, HTCLIENT},
        {"right", right - 1, mid_y, HTRIGHT},
        {"right, the band's inner pixel", right - bx, mid_y, HTRIGHT},
        {"right, last pixel of the page", right - bx - 1, mid_y, HTCLIENT},
        {"top", mid_x, top + 1, HTTOP},
        {"top, the band's inner pixel", mid_x, top + by - 1, HTTOP},
        {"top, first pixel of the page", mid_x, top + by, HTCLIENT},
        {"bottom", mid_x, bottom - 1, HTBOTTOM},
        {"bottom, the band's inner pixel", mid_x, bottom - by, HTBOTTOM},
        {"bottom, last pixel of the page", mid_x, bottom - by - 1, HTCLIENT},
        {"top left", left, top, HTTOPLEFT},
        {"top right", right - 1, top, HTTOPRIGHT},
        {"bottom left", left, bottom - 1, HTBOTTOMLEFT},
        {"bottom right", right - 1, bottom - 1, HTBOTTOMRIGHT},
        {"centre", mid_x, mid_y, HTCLIENT},
        {"inside the left edge", left + bx + 20, mid_y, HTCLIENT},
    };
    for (const auto& p : points) {
      const HWND at = ::WindowFromPoint(POINT{p.x, p.y});
      ASSERT_EQ(::GetAncestor(at, GA_ROOT), main_window) << p.where << " at " << p.x << "," << p.y;
      DWORD_PTR hit = 0;
      ASSERT_NE(::SendMessageTimeoutW(at, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y), SMTO_ABORTIFHUNG, 30000, &hit), 0)
          << p.where;
      EXPECT_EQ(static_cast<LRESULT>(hit), p.hit)
          << p.where << " at " << p.x << "," << p.y << " of " << rect << ", answered by "
          << (at == main_window ? "the window" : "a window inside it (the web view's)");
    }
    // The page is the runtime's window's, as with Microsoft's runtime.
    EXPECT_NE(::WindowFromPoint(POINT{mid_x, mid_y}), main_window) << "the stand-in runtime put no window over the page";
  }
  // Maximised it has no edges to size it by: the page takes the whole window; restored, the band is back.
  {
    const auto last_bounds = [&] {
      const auto all = run.runtime("bounds");
      return all.empty() ? Json() : all.back()["rect"];
    };
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(main_window, WM_SYSCOMMAND, SC_MAXIMIZE, 0, SMTO_ABORTIFHUNG, 30000, &ignored);
    RECT client{};
    EXPECT_TRUE(wait_for([&] {
      ::GetClientRect(main_window, &client);
      return ::IsZoomed(main_window) && last_bounds() == Json::array({0, 0, client.right, client.bottom});
    })) << "maximised: the web view at " << last_bounds() << " in a client of " << client.right << "x" << client.bottom;
    ::SendMessageTimeoutW(main_window, WM_SYSCOMMAND, SC_RESTORE, 0, SMTO_ABORTIFHUNG, 30000, &ignored);
    EXPECT_TRUE(wait_for([&] { return !::IsZoomed(main_window) && last_bounds() == view; }))
        << "restored: the web view at " << last_bounds() << ", before " << view;
  }

  // Its web view: transparent, zoom keys off, autofill on, the user agent, no extensions.
  const auto background = run.runtime("background");
  ASSERT_FALSE(background.empty());
  EXPECT_EQ(background.back()["a"], 0);
  const Json settings = run.runtime("settings").at(0)["values"];
  EXPECT_EQ(settings["zoom_control"], false);
  EXPECT_EQ(settings["general_autofill"], true);
  EXPECT_TRUE(settings["user_agent"].get<std::string>().starts_with("TessalineVPN/1.0 (Windows; WebView2 ")) << settings;
  const Json environment = run.runtime("create_environment").at(0);
  if (environment["options"].is_object() && environment["options"].contains("browser_extensions")) {
    EXPECT_EQ(environment["options"]["browser_extensions"], false);
  }

  // The page's files: each one it names served, byte-identical to the embedded one, typed, with its policy.
  const auto resources = run.runtime("resource");
  ASSERT_GE(resources.size(), 2u) << read_file(run.record);
  EXPECT_EQ(resources.front()["uri"].get<std::string>().rfind("http://tessaline.localhost/", 0), 0u) << resources.front();
  for (const auto& resource : resources) {
    ASSERT_TRUE(resource.value("served", false)) << resource;
    EXPECT_EQ(resource["status"], 200) << resource;
    std::string path = resource["uri"].get<std::string>().substr(std::string("http://tessaline.localhost/").size());
    if (path.empty()) path = "index.html";
    EXPECT_EQ(resource["sha256"], sha256_of(embed_dir() / path)) << path;
    EXPECT_FALSE(resource["content_type"].get<std::string>().empty()) << resource;
    bool policy = false;
    for (const auto& header : resource["headers"]) policy = policy || header[0] == "Content-Security-Policy";
    EXPECT_TRUE(policy) << resource;
  }
  // A call the host meant for another slot lands on one the stand-in does not implement.
  EXPECT_TRUE(run.runtime("unsupported").empty()) << read_file(run.record);
  // The bridge script, given at document creation.
  const auto created = run.runtime("document_created");
  ASSERT_FALSE(created.empty());
  EXPECT_NE(created[0]["scripts"].dump().find("__TESSALINE__"), std::string::npos);

  // Messages: the own page's command answered, the others not; the service's state reached the page.
  EXPECT_TRUE(host_sent(run.record, R"(("[6,0,\"\\\"0.2.45\\\"\"]"))")) << read_file(run.record);
  EXPECT_FALSE(host_sent(run.record, reply_sent(4)));
  EXPECT_FALSE(host_sent(run.record, reply_sent(5)));
  EXPECT_TRUE(host_sent(run.record, event_sent("tunnel:state")));
  if (panel) {
    EXPECT_TRUE(host_sent(run.record, reply_sent(8, 0))) << "the panel's answer did not reach the page";
  }
  // Leaving the page's origin is refused; so is a new window.
  const auto navigations = run.runtime("navigation_starting");
  ASSERT_FALSE(navigations.empty());
  EXPECT_EQ(navigations.back()["uri"], "https://elsewhere.example/");
  EXPECT_EQ(navigations.back()["cancel"], true);
  EXPECT_EQ(run.runtime("new_window_requested").at(0)["opened"], false);

  // Tray and shortcut, read back at the seam.
  ASSERT_TRUE(wait_for([&] { return !run.seams("tray-added").empty(); })) << read_file(run.seam_log);
  const Json added = run.seams("tray-added").at(0);
  Json menu = Json::array();
  for (const auto& entry : added["menu"]) {
    menu.push_back(entry.value("separator", false) ? Json("-") : Json(entry["id"].get<std::string>() + ":" + entry["text"].get<std::string>()));
  }
  EXPECT_EQ(menu, Json::array({"show:Show Tessaline", "hide:Hide window", "-", "connect:Connect", "disconnect:Disconnect", "-",
                               "quit:Quit Tessaline"}));
  EXPECT_EQ(added["tooltip"], "Tessaline VPN");
  const auto hotkey = run.seams("hotkey-register");
  ASSERT_FALSE(hotkey.empty());
  EXPECT_EQ(hotkey[0]["combination"], "Ctrl+Shift+B");
  EXPECT_EQ(hotkey[0]["norepeat"], true);
  EXPECT_EQ(hotkey[0]["registered"], true);

  const HWND tray = program_window(kTrayClass, program->pid());
  const HWND shortcut = program_window(kShortcutClass, program->pid());
  ASSERT_TRUE(tray && shortcut);
  ::PostMessageW(tray, WM_COMMAND, *tray_command(run.seam_log, "connect"), 0);
  EXPECT_TRUE(wait_for([&] { return host_sent(run.record, event_sent("tray-connect")); }));
  // Wine gives a hot key only to a focused Wine window: the shortcut's message is posted at the seam.
  ::PostMessageW(shortcut, WM_HOTKEY, 1, 0);
  EXPECT_TRUE(wait_for([&] { return host_sent(run.record, event_sent("hotkey-toggle-connect")); }));

  // Closing the window hides it; the program and the tray stay. The tray's left click shows it again.
  ::PostMessageW(main_window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(wait_for([&] { return !::IsWindowVisible(main_window); }));
  EXPECT_TRUE(::IsWindow(main_window));
  EXPECT_TRUE(program->running());
  EXPECT_TRUE(run.seams("tray-removed").empty());
  // A second start hands over to this one: it brings the window back and exits 0.
  {
    auto second = Program::start(bin_dir() / "tessaline-vpn.exe", run.env());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->wait_exit(kExitWait), 0u);
    EXPECT_TRUE(wait_for([&] { return ::IsWindowVisible(main_window) != FALSE; })) << "the window was not brought back";
    EXPECT_EQ(run.runtime("create_environment").size(), 1u) << "the second start made a web view of its own";
  }
  ::PostMessageW(main_window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(wait_for([&] { return !::IsWindowVisible(main_window); }));
  ::PostMessageW(tray, kTrayCallback, 1, WM_LBUTTONUP);
  EXPECT_TRUE(wait_for([&] { return ::IsWindowVisible(main_window) != FALSE; }));

  // Quit: the service is told to shut down, the program exits 0 and its service is gone.
  const auto service = service_child(*program);
  ASSERT_TRUE(service.has_value());
  ::PostMessageW(tray, WM_COMMAND, *tray_command(run.seam_log, "quit"), 0);
  EXPECT_EQ(program->wait_exit(kExitWait), 0u);
  EXPECT_TRUE(wait_for([&] { return !process_alive(*service); })) << "the service outlived Quit";
  EXPECT_TRUE(wait_for([&] { return !service_exists("WireGuardTunnel$" + tunnel); }));
}

// Without a tray the service still starts; killed, the program takes it along (its job object).
TEST(WindowsDesktop, WithoutATrayTheServiceStartsAndEndsWithAKilledProgram) {
  TestRun run("no-tray");
  run.write_scenario({});
  auto env = run.env();
  env.emplace_back(L"TESSALINE_GUI_SEAM_FAIL_TRAY", L"1");
  auto program = Program::start(bin_dir() / "tessaline-vpn.exe", env);
  ASSERT_TRUE(program.has_value());
  const auto service = service_child(*program);
  ASSERT_TRUE(service.has_value()) << read_file(run.record);
  EXPECT_TRUE(wait_for([&] { return !run.seams("tray-add-failed").empty(); })) << read_file(run.seam_log);
  EXPECT_TRUE(run.seams("tray-added").empty());
  program->kill();
  EXPECT_TRUE(wait_for([&] { return !process_alive(*service); })) << "the job object did not end the service";
}

// A start that cannot make its web view: a dialog that says why, exit code 1, and no tray,
// shortcut or service.
struct FailedStart {
  const char* name;
  std::vector<std::string> scenario;
  const char* dialog_text;  // a part of the dialog's text
  bool runtime_hangs = false;  // then the program's wait for the runtime is cut to 3 s
};

TEST(WindowsDesktop, AStartWithoutAWebViewShowsWhyAndStartsNothing) {
  const FailedStart cases[] = {
      {"no-runtime", {"runtime=none"}, "WebView2"},
      {"environment", {"environment_error=0x80070005"}, "80070005"},
      {"environment-call", {"environment_call_error=0x8007000e"}, "8007000E"},
      {"controller", {"controller_error=0x80004005"}, "80004005"},
      // The start page does not load (12: cannot connect): no empty window is left open.
      {"navigation", {"navigation_error=12"}, "The start page could not be loaded (web error status 12)"},
      // A runtime that never answers: no program left running without a window.
      {"silent-environment", {"silent=environment"}, "did not answer in time (its environment)", true},
      {"silent-controller", {"silent=controller"}, "did not answer in time (the window's web view)", true},
      {"silent-start-page", {"silent=navigation"}, "did not answer in time (the start page)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun run(c.name);
    run.write_scenario(c.scenario);
    auto env = run.env();
    if (c.runtime_hangs) env.emplace_back(L"TESSALINE_GUI_SEAM_RUNTIME_WAIT_MS", L"3000");
    auto program = Program::start(bin_dir() / "tessaline-vpn.exe", env);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(program->wait_exit(kExitWait), 1u);
    const auto boxes = run.seams("message-box");
    ASSERT_EQ(boxes.size(), 1u) << read_file(run.seam_log);
    std::string text = boxes[0]["text"];
    std::string upper = text;
    std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    EXPECT_TRUE(text.find(c.dialog_text) != std::string::npos || upper.find(c.dialog_text) != std::string::npos) << text;
    EXPECT_EQ(boxes[0]["icon"], "error");
    EXPECT_TRUE(run.seams("tray-added").empty());
    EXPECT_TRUE(run.seams("hotkey-register").empty());
    EXPECT_TRUE(children_named(program->pid(), L"tessaline-tunneld.exe").empty());
  }
}

// A copy of the installation in a folder of the test's own, for what the build's layout cannot show.
fs::path installation_copy(const fs::path& folder, bool with_loader) {
  fs::create_directories(folder);
  fs::copy_file(bin_dir() / "tessaline-vpn.exe", folder / "tessaline-vpn.exe");
  if (with_loader) fs::copy_file(bin_dir() / "WebView2Loader.dll", folder / "WebView2Loader.dll");
  return folder / "tessaline-vpn.exe";
}

TEST(WindowsDesktop, NoLoaderBesideTheProgramIsNamedInTheDialog) {
  TestRun run("no-loader");
  run.write_scenario({});
  const fs::path exe = installation_copy(run.data / "install", false);
  // A loader in the current folder must not be taken.
  fs::copy_file(bin_dir() / "WebView2Loader.dll", run.data / "WebView2Loader.dll");
  auto program = Program::start(exe, run.env(), run.data);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->wait_exit(kExitWait), 1u);
  const auto boxes = run.seams("message-box");
  ASSERT_EQ(boxes.size(), 1u) << read_file(run.seam_log);
  EXPECT_NE(boxes[0]["text"].get<std::string>().find("WebView2Loader.dll"), std::string::npos) << boxes[0];
  EXPECT_TRUE(run.runtime("create_environment").empty());
  EXPECT_TRUE(run.seams("tray-added").empty());
}

TEST(WindowsDesktop, AWebView2FolderBesideTheProgramIsUsedWhenNoRuntimeIsInstalled) {
  TestRun run("fixed-runtime");
  run.write_scenario({"runtime=none"});
  const fs::path exe = installation_copy(run.data / "install", true);
  write_file(run.data / "install" / "webview2" / "msedgewebview2.exe", "stand-in");
  auto program = Program::start(exe, run.env());
  ASSERT_TRUE(program.has_value());
  ASSERT_TRUE(wait_for([&] { return !run.runtime("create_environment").empty() || !program->running(); }));
  const Json created = run.runtime("create_environment").at(0);
  EXPECT_EQ(created["result"], "0x0") << created;
  std::error_code ignored;
  EXPECT_TRUE(fs::equivalent(fs::path(created["browser_folder"].get<std::string>()), run.data / "install" / "webview2", ignored))
      << created;
  EXPECT_EQ(run.runtime("version_query").at(0)["result"], "0x80070002");
  EXPECT_TRUE(wait_for([&] { return !run.runtime("navigation_completed").empty(); })) << read_file(run.record);
  ask_to_quit(*program);
  EXPECT_EQ(program->wait_exit(kExitWait), 0u);
}

TEST(WindowsDesktop, AnOverriddenUserDataFolderEndsTheStartWithItsDialog) {
  TestRun run("data-override");
  run.write_scenario({});
  auto env = run.env();
  env.emplace_back(L"WEBVIEW2_USER_DATA_FOLDER", (run.data / "elsewhere").wstring());
  auto program = Program::start(bin_dir() / "tessaline-vpn.exe", env);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->wait_exit(kExitWait), 0u);
  const auto boxes = run.seams("message-box");
  ASSERT_EQ(boxes.size(), 1u) << read_file(run.seam_log);
  EXPECT_NE(boxes[0]["text"].get<std::string>().find("Storage check: external_profile_override / None"), std::string::npos);
  EXPECT_TRUE(run.runtime("create_environment").empty());
  EXPECT_TRUE(run.seams("tray-added").empty());
}

// A desktop shell window of this test's own: Wine has none. Removed again at the end, since the
// shell window is the whole desktop's.
class ShellWindowOfOurs {
 public:
  ShellWindowOfOurs() {
    using SetShell = BOOL(WINAPI*)(HWND);
    auto set = reinterpret_cast<SetShell>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetShellWindow")));
    window_ = ::CreateWindowExW(0, L"STATIC", L"test shell", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    set_ = set != nullptr && window_ != nullptr && set(window_) && ::GetShellWindow() == window_;
  }
  ~ShellWindowOfOurs() {
    if (window_ != nullptr) ::DestroyWindow(window_);
  }
  bool set() const { return set_; }

 private:
  HWND window_ = nullptr;
  bool set_ = false;
};

// The storage probe borrows the desktop shell's identity only when the shell runs as the
// program's user, in its session, unelevated. Under Wine every process holds the same elevated
// token: a shell of this test's is elevated, so the probe of the normal folder fails and the
// repair is offered; declined, the start ends with exit code 0 and nothing else.
TEST(WindowsDesktop, AnElevatedDesktopShellDoesNotPassForTheUser) {
  TestRun run("elevated-shell");
  run.write_scenario({});
  ShellWindowOfOurs shell;
  ASSERT_TRUE(shell.set()) << "Wine took no shell window";
  auto program = Program::start(bin_dir() / "tessaline-vpn.exe", run.env(L"no"));
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->wait_exit(kExitWait), 0u);
  const auto boxes = run.seams("message-box");
  ASSERT_EQ(boxes.size(), 1u) << read_file(run.seam_log);
  EXPECT_EQ(boxes[0]["icon"], "question") << boxes[0];
  EXPECT_EQ(boxes[0]["answer"], "no") << boxes[0];
  EXPECT_NE(boxes[0]["text"].get<std::string>().find("Windows has blocked access to the app's interface data."),
            std::string::npos)
      << boxes[0];
  EXPECT_TRUE(run.runtime("create_environment").empty());
  EXPECT_TRUE(run.seams("tray-added").empty());
}

}  // namespace
}  // namespace tessaline::e2e
