// Calling the page: a fixed function body applied to its data.

#include <string>

#include <nlohmann/json.hpp>

#include "webview2_text.hpp"
#include "webview_win_host.hpp"
#include "wide.hpp"

namespace tessaline::platform::win {

namespace {

// A JSON string is a valid script string literal; invalid UTF-8 is replaced, not passed on.
std::string script_string(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The runtime has no call with arguments, so the data goes into the text: each call is one new
// script for the engine (the Linux engine kept every such script; this one is not measured here).
void WinWebviewHost::call_script(const std::string& label, std::string_view body, const ScriptArguments& arguments) {
  WebviewWindow* w = find(label);
  if (w == nullptr || !w->view) return;
  std::string names;
  std::string values;
  for (const auto& [name, value] : arguments) {
    if (!names.empty()) names += ',', values += ',';
    names += name;
    values += script_string(value);
  }
  const std::string script = "(function(" + names + "){" + std::string(body) + "\n})(" + values + ");";
  // The result is not wanted; the handler only lets the runtime report it.
  auto done = Handler<wv2::ICoreWebView2ExecuteScriptCompletedHandler>::make([](HRESULT, LPCWSTR) { return S_OK; });
  w->view->lpVtbl->ExecuteScript(w->view.get(), to_wide(script).c_str(), done.get());
}

}  // namespace tessaline::platform::win
