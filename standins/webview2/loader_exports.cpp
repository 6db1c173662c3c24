// The loader's entry points, as WebView2Loader.dll exports them.
#include <windows.h>

#include <filesystem>
#include <optional>

#include "page_links.hpp"
#include "ui_queue.hpp"
#include "webview_objects.hpp"

namespace tessaline::standins::webview2 {
namespace {

// The real loader's answer when it finds no runtime.
const HRESULT kNoRuntime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// Result of reading the scenario once: the parsed scenario, or the parse error text with the
// scenario left default-constructed.
struct Loaded {
  Scenario scenario;
  std::string error;
};

// A function-local static built by an immediately invoked lambda, so scenario_text() is parsed and
// any error is recorded on the first call only. Every later caller, from any export, gets the same
// object, and C++ makes that first initialisation thread-safe.
const Loaded& loaded() {
  static const Loaded value = [] {
    Loaded out;
    auto parsed = parse_scenario(scenario_text());
    if (parsed) {
      out.scenario = std::move(*parsed);
    } else {
      out.error = parsed.error();
      record(Json{{"event", "scenario_error"}, {"error", out.error}});
    }
    return out;
  }();
  return value;
}

// 32768 wide characters is the limit for an environment value, so one stack buffer holds any
// value. nullopt means unset or not fitting, while a variable that is set but empty gives an empty
// string.
std::optional<std::wstring> environment_value(const wchar_t* name) {
  wchar_t buffer[32768];
  ::SetLastError(0);
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 32768);
  // GetEnvironmentVariableW returns 0 both for an empty value and for a missing one, so the last
  // error, cleared just before, tells the two apart.
  if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  // A result at or above the buffer size is the size the value needs, so the value did not fit.
  if (length >= 32768) return std::nullopt;
  return std::wstring(buffer, length);
}

// JSON null for an absent value, so the log keeps unset apart from empty.
Json optional_text(const std::optional<std::wstring>& value) { return value ? Json(narrow(*value)) : Json(nullptr); }

// The folder a caller named, else the one the documented variable names.
std::optional<std::wstring> browser_folder(PCWSTR given) {
  // An empty string from the caller counts as not given, and the environment variable is consulted
  // instead.
  if (given && *given) return std::wstring(given);
  return environment_value(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
}

// A runtime is there when the scenario has one installed, or a named folder holds its program.
bool runtime_found(const std::optional<std::wstring>& folder) {
  // A non-empty folder decides alone: the scenario's runtime_installed flag is then ignored, and a
  // folder without the program means no runtime. Filesystem errors go to the ignored code and read
  // as not found.
  if (folder && !folder->empty()) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(std::filesystem::path(*folder) / L"msedgewebview2.exe", ignored);
  }
  return loaded().scenario.runtime_installed;
}

// Snapshot of the caller's options for the log. Null options give JSON null, and a getter that
// fails leaves its key null or absent rather than failing the call.
Json option_facts(IEnvironmentOptions* options) {
  if (!options) return nullptr;
  Json facts = Json::object();
  // Reads one string property through a pointer-to-member getter; the returned COM string is freed
  // whether or not the getter succeeded.
  auto text = [&](const char* name, HRESULT (STDMETHODCALLTYPE IEnvironmentOptions::*get)(LPWSTR*)) {
    LPWSTR value = nullptr;
    const HRESULT got = (options->*get)(&value);
    facts[name] = SUCCEEDED(got) && value ? Json(narrow(value)) : Json(nullptr);
    ::CoTaskMemFree(value);
  };
  text("additional_browser_arguments", &IEnvironmentOptions::get_AdditionalBrowserArguments);
  text("language", &IEnvironmentOptions::get_Language);
  text("target_compatible_browser_version", &IEnvironmentOptions::get_TargetCompatibleBrowserVersion);
  BOOL single_sign_on = FALSE;
  if (SUCCEEDED(options->get_AllowSingleSignOnUsingOSPrimaryAccount(&single_sign_on))) facts["single_sign_on"] = single_sign_on != FALSE;
  auto flag = [&](const char* name, const GUID& id) {
    IBoolOption* option = nullptr;
    // These flags are read only when QueryInterface yields the interface; an object without it
    // just lacks the key.
    if (FAILED(options->QueryInterface(id, reinterpret_cast<void**>(&option))) || !option) return;
    BOOL value = FALSE;
    if (SUCCEEDED(option->get_Value(&value))) facts[name] = value != FALSE;
    option->Release();
  };
  flag("exclusive_user_data_folder_access", kEnvironmentOptions2Id);
  flag("browser_extensions", kEnvironmentOptions6Id);
  return facts;
}

}  // namespace

const Scenario& active_scenario() { return loaded().scenario; }

}  // namespace tessaline::standins::webview2

using namespace tessaline::standins::webview2;

// The version string is written only when a runtime is found; otherwise *version is null and
// kNoRuntime is returned. The logged result is the same HRESULT the call returns.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder, LPWSTR* version) {
  if (!version) return E_POINTER;
  const auto chosen = browser_folder(folder);
  const bool found = runtime_found(chosen);
  *version = found ? task_string(std::string_view(active_scenario().version)) : nullptr;
  record(Json{{"event", "version_query"},
              {"folder", folder ? Json(narrow(folder)) : Json(nullptr)},
              {"browser_folder", optional_text(chosen)},
              {"result", hex(static_cast<std::uint32_t>(found ? S_OK : kNoRuntime))}});
  return found ? S_OK : kNoRuntime;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CompareBrowserVersions(PCWSTR a, PCWSTR b, int* result) {
  // All three pointers are required, and a null one gives E_POINTER before any parsing.
  if (!a || !b || !result) return E_POINTER;
  const auto compared = compare_versions(narrow(a), narrow(b));
  // Either string failing to parse as dotted numbers gives E_INVALIDARG and leaves *result
  // untouched.
  if (!compared) return E_INVALIDARG;
  *result = *compared;
  return S_OK;
}

// The checks run in a fixed order: scenario parse error, null handler, scripted call error, then
// missing runtime. The first one that hits is logged and returned at once, and in those cases the
// handler is not invoked.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR folder, PCWSTR user_data_folder, IEnvironmentOptions* options, IEnvironmentCompleted* handler) {
  const auto chosen = browser_folder(folder);
  Json entry{{"event", "create_environment"},
             {"folder", folder ? Json(narrow(folder)) : Json(nullptr)},
             {"browser_folder", optional_text(chosen)},
             {"user_data_folder", user_data_folder ? Json(narrow(user_data_folder)) : Json(nullptr)},
             {"env_user_data_folder", optional_text(environment_value(L"WEBVIEW2_USER_DATA_FOLDER"))},
             {"options", option_facts(options)},
             {"thread", ::GetCurrentThreadId()}};
  // Each call logs exactly one create_environment entry carrying its result, whether it fails
  // early or succeeds.
  auto answer = [&](HRESULT result) {
    entry["result"] = hex(static_cast<std::uint32_t>(result));
    record(entry);
    return result;
  };
  if (!loaded().error.empty()) return answer(E_INVALIDARG);
  if (!handler) return answer(E_POINTER);
  if (const auto& error = active_scenario().environment_call_error) return answer(static_cast<HRESULT>(*error));
  if (!runtime_found(chosen)) return answer(kNoRuntime);
  // The synchronous result is logged as S_OK before the completion is queued. Even a scripted
  // environment_error therefore shows as a successful call followed by a failed completion.
  answer(S_OK);
  // A silent scenario returns success but never calls the handler.
  if (active_scenario().silent == "environment") {
    record(Json{{"event", "environment_silent"}});
    return S_OK;
  }
  const auto failure = active_scenario().environment_error;
  // The handler is shared into the queued task so it is still held when the task runs. The
  // completion goes through the UI queue instead of being invoked inside this call.
  post_to_ui([handler = Ref<IEnvironmentCompleted>::share(handler), failure] {
    if (failure) {
      record(Json{{"event", "environment_failed"}, {"hresult", hex(*failure)}});
      handler->Invoke(static_cast<HRESULT>(*failure), nullptr);
      return;
    }
    auto environment = Ref<EnvironmentObject>::adopt(new EnvironmentObject());
    record(Json{{"event", "environment_created"}});
    handler->Invoke(S_OK, environment.get());
  });
  return S_OK;
}
