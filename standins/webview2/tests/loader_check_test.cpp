// The stand-in loader under Wine against a small host of the test's own: the page's files are
// asked for through the host's handler, messages reach it, what it sends back is recorded.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "com_base.hpp"
#include "record.hpp"

namespace tessaline::standins::webview2 {
namespace {

namespace fs = std::filesystem;

// Wraps a std::function as a COM handler so each test lambda can be passed where the loader
// expects a handler interface; the base is built with a name and an empty interface id list.
template <class... Args>
class Call : public ComObject<IHandler<Args...>> {
 public:
  explicit Call(std::function<HRESULT(Args...)> body) : ComObject<IHandler<Args...>>("test handler", {}), body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_(args...); }

 private:
  std::function<HRESULT(Args...)> body_;
};
// type_identity_t keeps the lambda from driving deduction, so the argument types must be spelled
// out, as in call<HRESULT, IEnvironment*>; adopt takes over the new object's first reference.
template <class... Args>
Ref<IHandler<Args...>> call(std::type_identity_t<std::function<HRESULT(Args...)>> body) {
  return Ref<IHandler<Args...>>::adopt(new Call<Args...>(std::move(body)));
}

// Converts the string and then frees it with CoTaskMemFree, so the caller must not touch text
// afterwards.
std::string take(LPWSTR text) {
  std::string out = narrow_or_empty(text);
  ::CoTaskMemFree(text);
  return out;
}

// Folder of the running test executable; the loader DLL is looked for in ../bin beside it.
fs::path own_folder() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

// Parses each line with exceptions off, so a line that does not parse becomes a non-object value,
// and events() then skips it.
std::vector<Json> read_record(const fs::path& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line, nullptr, false));
  return lines;
}

// Keeps only the object lines whose "event" field equals name, in file order.
std::vector<Json> events(const std::vector<Json>& lines, std::string_view name) {
  std::vector<Json> out;
  for (const auto& line : lines) {
    if (line.is_object() && line.value("event", "") == name) out.push_back(line);
  }
  return out;
}

const std::map<std::string, std::pair<std::string, std::string>> kFiles = {
    {"http://tessaline.localhost/index.html",
     {"text/html", R"(<link rel="stylesheet" href="./style.css"><script type="module" src="./app.js"></script>)"}},
    {"http://tessaline.localhost/app.js", {"text/javascript", R"(import "./more.js"; const go = 1;)"}},
    {"http://tessaline.localhost/more.js", {"text/javascript", "export const more = 2;"}},
    {"http://tessaline.localhost/style.css", {"text/css", "@font-face{src:url(./font.woff2)}"}},
};

TEST(StandinLoader, PlaysThePageAgainstAHost) {
  // The process id in the folder name keeps runs in separate processes from sharing one record.
  const fs::path folder = fs::temp_directory_path() / ("tessaline-webview2-check-" + std::to_string(::GetCurrentProcessId()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path record_path = folder / "record.jsonl";
  // The wait step expects the reply that on_message sends for the first post. The post_json step
  // comes from another origin, so no reply is made for it. The navigate step gives the second,
  // cancelled NavigationStarting checked below.
  std::ofstream(folder / "scenario") << "version=121.0.1\n"
                                        "post=@PAGE@ {\"token\":\"@TOKEN@\",\"id\":1}\n"
                                        "wait=reply:{\"token\":\"T0K\",\"id\":1}\n"
                                        "post_json=http://evil.localhost/ {\"id\":2}\n"
                                        "window\n"
                                        "navigate=https://elsewhere.example/\n"
                                        "new_window=https://elsewhere.example/popup\n";
  ::SetEnvironmentVariableW(L"TESSALINE_WEBVIEW2_SCENARIO", (folder / "scenario").c_str());
  ::SetEnvironmentVariableW(L"TESSALINE_WEBVIEW2_RECORD", record_path.c_str());

  // LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for the DLL's own dependencies in its folder
  // rather than the test's.
  HMODULE loader = ::LoadLibraryExW((own_folder() / ".." / "bin" / "WebView2Loader.dll").lexically_normal().c_str(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(loader, nullptr);
  using Version = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  using Create = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, IEnvironmentOptions*, IEnvironmentCompleted*);
  auto version = reinterpret_cast<Version>(reinterpret_cast<void*>(::GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  ASSERT_TRUE(version && create);
  LPWSTR found = nullptr;
  ASSERT_EQ(version(nullptr, &found), S_OK);
  EXPECT_EQ(take(found), "121.0.1");

  HWND window = ::CreateWindowExW(0, L"STATIC", L"check", WS_POPUP, 10, 20, 360, 600, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  Ref<IEnvironment> environment;
  Ref<IController> controller;
  Ref<IWebView> webview;
  // Stays true only for the length of create(), so the handler can tell whether the loader called
  // it inside that call rather than from the message loop.
  bool inline_call = true;
  bool called_inline = false;
  auto on_environment = call<HRESULT, IEnvironment*>([&](HRESULT result, IEnvironment* made) {
    called_inline = inline_call;
    EXPECT_EQ(result, S_OK);
    environment = Ref<IEnvironment>::share(made);
    return S_OK;
  });
  ASSERT_EQ(create(nullptr, folder.c_str(), nullptr, on_environment.get()), S_OK);
  inline_call = false;

  // Runs this thread's message loop in 20 ms waits for up to 60 seconds, because the loader's
  // completions arrive as posted messages on this thread; it returns done() once more, so a
  // timeout shows up as false.
  auto pump_until = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    }
    return done();
  };
  ASSERT_TRUE(pump_until([&] { return static_cast<bool>(environment); }));
  EXPECT_FALSE(called_inline) << "the completion handler ran inside the call";

  auto on_controller = call<HRESULT, IController*>([&](HRESULT result, IController* made) {
    EXPECT_EQ(result, S_OK);
    controller = Ref<IController>::share(made);
    return S_OK;
  });
  ASSERT_EQ(environment->CreateCoreWebView2Controller(window, on_controller.get()), S_OK);
  ASSERT_TRUE(pump_until([&] { return static_cast<bool>(controller); }));
  IWebView* raw = nullptr;
  ASSERT_EQ(controller->get_CoreWebView2(&raw), S_OK);
  // get_CoreWebView2 hands out a reference of its own, which adopt takes over rather than adding
  // another.
  webview = Ref<IWebView>::adopt(raw);

  // One token is reused for every add; each handler stays registered for the whole test, so none
  // of the tokens is needed later.
  EventToken token{};
  // Answers every filtered request: a known address gets its body, its type and status 200, and
  // any other gets an empty body, text/plain and 404.
  auto serve = call<IWebView*, IResourceRequestedArgs*>([&](IWebView*, IResourceRequestedArgs* args) {
    IResourceRequest* request = nullptr;
    args->get_Request(&request);
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    const std::string address = take(uri);
    request->Release();
    const auto file = kFiles.find(address);
    IStream* content = nullptr;
    ::CreateStreamOnHGlobal(nullptr, TRUE, &content);
    std::string type = "text/plain";
    int status = 404;
    if (file != kFiles.end()) {
      content->Write(file->second.second.data(), static_cast<ULONG>(file->second.second.size()), nullptr);
      type = file->second.first;
      status = 200;
    }
    // Rewinds the stream after the write, so the response is read from its first byte.
    content->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
    IResourceResponse* response = nullptr;
    environment->CreateWebResourceResponse(content, status, status == 200 ? L"OK" : L"Not Found",
                                           widen("Content-Type: " + type + "\r\nX-Content-Type-Options: nosniff").c_str(), &response);
    args->put_Response(response);
    response->Release();
    content->Release();
    return S_OK;
  });
  // Replies only to string messages whose source is the page itself; the reply text is "reply:"
  // followed by the message, which the scenario's wait step looks for.
  auto on_message = call<IWebView*, IMessageReceivedArgs*>([&](IWebView* sender, IMessageReceivedArgs* args) {
    LPWSTR source = nullptr;
    args->get_Source(&source);
    if (take(source) != "http://tessaline.localhost/index.html") return S_OK;
    LPWSTR text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
    return sender->ExecuteScript(widen("reply:" + take(text)).c_str(), nullptr);
  });
  // Cancels any navigation that leaves the page's own origin.
  auto on_starting = call<IWebView*, INavigationStartingArgs*>([](IWebView*, INavigationStartingArgs* args) {
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    if (!take(uri).starts_with("http://tessaline.localhost/")) args->put_Cancel(TRUE);
    return S_OK;
  });
  auto on_new_window = call<IWebView*, INewWindowRequestedArgs*>([](IWebView*, INewWindowRequestedArgs* args) {
    return args->put_Handled(TRUE);
  });
  ASSERT_EQ(webview->AddWebResourceRequestedFilter(L"http://tessaline.localhost/*", 0), S_OK);
  ASSERT_EQ(webview->add_WebResourceRequested(serve.get(), &token), S_OK);
  ASSERT_EQ(webview->add_WebMessageReceived(on_message.get(), &token), S_OK);
  ASSERT_EQ(webview->add_NavigationStarting(on_starting.get(), &token), S_OK);
  ASSERT_EQ(webview->add_NewWindowRequested(on_new_window.get(), &token), S_OK);
  // The document script declares the bridge token "T0K"; the scenario's @TOKEN@ comes back as that
  // value, which the wait step and the script check both expect.
  ASSERT_EQ(webview->AddScriptToExecuteOnDocumentCreated(L"(() => { const token = \"T0K\"; })();", nullptr), S_OK);
  ISettings* settings = nullptr;
  ASSERT_EQ(webview->get_Settings(&settings), S_OK);
  ISettings* settings4 = nullptr;
  // kSettingsIds[3] is the interface that carries the autofill and user agent setters used next.
  ASSERT_EQ(settings->QueryInterface(kSettingsIds[3], reinterpret_cast<void**>(&settings4)), S_OK);
  EXPECT_EQ(settings4->put_IsGeneralAutofillEnabled(FALSE), S_OK);
  EXPECT_EQ(settings4->put_UserAgent(L"Check/1"), S_OK);
  settings4->Release();
  settings->Release();
  ASSERT_EQ(webview->Navigate(L"http://tessaline.localhost/index.html"), S_OK);

  // The record is read again on every pass until the loader writes its steps_done event.
  ASSERT_TRUE(pump_until([&] { return !events(read_record(record_path), "steps_done").empty(); }));
  const auto lines = read_record(record_path);

  std::map<std::string, int> statuses;
  for (const auto& resource : events(lines, "resource")) statuses[resource["uri"]] = resource.value("status", 0);
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"http://tessaline.localhost/index.html", 200},
                                                 {"http://tessaline.localhost/app.js", 200},
                                                 {"http://tessaline.localhost/more.js", 200},
                                                 {"http://tessaline.localhost/style.css", 200},
                                                 {"http://tessaline.localhost/font.woff2", 404}}));
  const auto first = events(lines, "resource").front();
  EXPECT_EQ(first["content_type"], "text/html");
  // Headers are kept in the order given, so X-Content-Type-Options, the second in serve's block,
  // is at index 1.
  EXPECT_EQ(first["headers"][1][0], "X-Content-Type-Options");
  EXPECT_EQ(first["size"], kFiles.at("http://tessaline.localhost/index.html").second.size());

  const auto settings_seen = events(lines, "settings").at(0)["values"];
  EXPECT_EQ(settings_seen["general_autofill"], false);
  EXPECT_EQ(settings_seen["user_agent"], "Check/1");

  const auto scripts = events(lines, "script");
  ASSERT_EQ(scripts.size(), 1u) << "only the own page's string message is answered";
  EXPECT_EQ(scripts[0]["text"], "reply:{\"token\":\"T0K\",\"id\":1}");

  const auto navigations = events(lines, "navigation_starting");
  // The first NavigationStarting is for index.html and passes; the second, for elsewhere.example,
  // is cancelled by on_starting.
  ASSERT_EQ(navigations.size(), 2u);
  EXPECT_EQ(navigations[0]["cancel"], false);
  EXPECT_EQ(navigations[1]["cancel"], true);
  EXPECT_EQ(events(lines, "new_window_requested").at(0)["handled"], true);

  const auto placed = events(lines, "window");
  ASSERT_FALSE(placed.empty());
  // The window was made at (10, 20) with size 360 by 600, so its outer rectangle is 10, 20, 10 +
  // 360 = 370, 20 + 600 = 620.
  EXPECT_EQ(placed.back()["rect"], Json::array({10, 20, 370, 620}));
  EXPECT_EQ(placed.back()["title"], "check");
  // No member that the loader answers as unsupported was called along the way.
  EXPECT_TRUE(events(lines, "unsupported").empty());

  // Closes the controller before the references are dropped, so the view window is gone before its
  // parent is destroyed.
  controller->Close();
  webview = {};
  controller = {};
  environment = {};
  ::DestroyWindow(window);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tessaline::standins::webview2
