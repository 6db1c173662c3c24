/*
 * Implements the web view, controller and environment objects handed to the host, plus
 * window_facts, which snapshots a window into a JSON event. The environment's
 * CreateCoreWebView2Controller checks the parent and then, through the UI queue, builds a
 * WebViewObject and a ControllerObject and gives the controller to the host's completion handler.
 * The scenario can instead keep it silent or report an error code. The controller owns the view
 * window and shares the web view, and Close ends both. Many host calls are written to the record
 * as JSON events, and most completion handlers are called later through the queue.
 */
#include "webview_objects.hpp"

#include "page_links.hpp"
#include "ui_queue.hpp"
#include "view_window.hpp"

namespace tessaline::standins::webview2 {
namespace {

// Stored as [left, top, right, bottom], not as position and size.
Json rect_json(const RECT& rect) { return Json::array({rect.left, rect.top, rect.right, rect.bottom}); }

// Returned by the calls that check closed_, once Close has run.
HRESULT closed_error() { return HRESULT_FROM_WIN32(ERROR_INVALID_STATE); }

}  // namespace

// A handle that is no longer a window gives only event, when, hwnd and exists false.
Json window_facts(HWND window, const char* when) {
  Json facts{{"event", "window"}, {"when", when}, {"hwnd", hex(reinterpret_cast<std::uintptr_t>(window))}};
  if (!::IsWindow(window)) {
    facts["exists"] = false;
    return facts;
  }
  RECT outer{}, client{};
  ::GetWindowRect(window, &outer);
  ::GetClientRect(window, &client);
  facts["exists"] = true;
  facts["rect"] = rect_json(outer);
  facts["client"] = Json::array({client.right - client.left, client.bottom - client.top});
  // The style values are narrowed to 32 bits before being written as hex.
  facts["style"] = hex(static_cast<std::uint32_t>(::GetWindowLongPtrW(window, GWL_STYLE)));
  facts["exstyle"] = hex(static_cast<std::uint32_t>(::GetWindowLongPtrW(window, GWL_EXSTYLE)));
  facts["visible"] = ::IsWindowVisible(window) != FALSE;
  facts["minimized"] = ::IsIconic(window) != FALSE;
  facts["maximized"] = ::IsZoomed(window) != FALSE;
  // A window counts as top level when its root ancestor is itself.
  facts["top_level"] = ::GetAncestor(window, GA_ROOT) == window;
  wchar_t title[256] = {};
  ::GetWindowTextW(window, title, 256);
  facts["title"] = narrow(title);
  // What the window's procedure answers for its smallest and largest size.
  MINMAXINFO limits{};
  // The limits are seeded with the system's defaults, so a procedure that leaves WM_GETMINMAXINFO
  // alone reports those.
  limits.ptMaxTrackSize = {::GetSystemMetrics(SM_CXMAXTRACK), ::GetSystemMetrics(SM_CYMAXTRACK)};
  limits.ptMinTrackSize = {::GetSystemMetrics(SM_CXMINTRACK), ::GetSystemMetrics(SM_CYMINTRACK)};
  ::SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  facts["min_track"] = Json::array({limits.ptMinTrackSize.x, limits.ptMinTrackSize.y});
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  // work_area is left out when the nearest monitor's details cannot be read.
  if (::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) {
    facts["work_area"] = rect_json(monitor.rcWork);
  }
  facts["dpi"] = ::GetDpiForWindow(window);
  return facts;
}

// ---- web view: everything but the page (page_driver.cpp)

WebViewObject::WebViewObject(HWND parent)
    : ComObject("CoreWebView2", {kWebViewId}),
      parent_(parent),
      settings_(Ref<SettingsObject>::adopt(new SettingsObject(
          "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
          active_scenario().version + " Safari/537.36 Edg/" + active_scenario().version))) {}

HRESULT WebViewObject::get_Settings(ISettings** settings) {
  if (!settings) return E_POINTER;
  *settings = settings_.share_out();
  return S_OK;
}
HRESULT WebViewObject::get_Source(LPWSTR* uri) {
  if (!uri) return E_POINTER;
  *uri = task_string(std::string_view(source_));
  return S_OK;
}
HRESULT WebViewObject::Navigate(LPCWSTR uri) {
  if (closed_) return closed_error();
  if (!uri) return E_POINTER;
  // The target is recorded before it is checked, so even a rejected address appears in the record.
  const std::string target = narrow(uri);
  record(Json{{"event", "navigate"}, {"uri", target}});
  // An address with no "://", such as "about:blank", is refused with E_INVALIDARG.
  if (target.find("://") == std::string::npos) return E_INVALIDARG;
  // The load runs later on the UI thread, and the task holds a reference so the object outlives
  // the call.
  post_to_ui([self = Ref<WebViewObject>::share(this), target] { self->load(target); });
  return S_OK;
}
HRESULT WebViewObject::NavigateToString(LPCWSTR html) {
  // Only recorded: no page is loaded, and the closed check is not made.
  record(Json{{"event", "navigate_to_string"}, {"html", narrow_or_empty(html)}});
  return S_OK;
}

// Each add and remove is forwarded to its handler list, which gives out and takes back the tokens.
#define TW_EVENT(name, list, type)                                                                 \
  HRESULT WebViewObject::add_##name(type* h, EventToken* t) { return list.add(h, t); }           \
  HRESULT WebViewObject::remove_##name(EventToken t) { return list.remove(t); }
TW_EVENT(NavigationStarting, navigation_starting_, IEventHandler<INavigationStartingArgs>)
TW_EVENT(ContentLoading, content_loading_, IEventHandler<IContentLoadingArgs>)
TW_EVENT(NavigationCompleted, navigation_completed_, IEventHandler<INavigationCompletedArgs>)
TW_EVENT(FrameNavigationStarting, frame_navigation_starting_, IEventHandler<INavigationStartingArgs>)
TW_EVENT(ProcessFailed, process_failed_, IUnknown)
TW_EVENT(WebMessageReceived, message_received_, IEventHandler<IMessageReceivedArgs>)
TW_EVENT(NewWindowRequested, new_window_, IEventHandler<INewWindowRequestedArgs>)
TW_EVENT(DocumentTitleChanged, title_changed_, IEventHandler<IUnknown>)
TW_EVENT(ContainsFullScreenElementChanged, full_screen_changed_, IUnknown)
TW_EVENT(WebResourceRequested, resource_requested_, IEventHandler<IResourceRequestedArgs>)
TW_EVENT(WindowCloseRequested, close_requested_, IEventHandler<IUnknown>)
#undef TW_EVENT

#define TW_UNSUPPORTED(object, name) \
  HRESULT object::name() { return unsupported(#object "::" #name); }
TW_UNSUPPORTED(WebViewObject, add_SourceChanged)
TW_UNSUPPORTED(WebViewObject, remove_SourceChanged)
TW_UNSUPPORTED(WebViewObject, add_HistoryChanged)
TW_UNSUPPORTED(WebViewObject, remove_HistoryChanged)
TW_UNSUPPORTED(WebViewObject, add_FrameNavigationCompleted)
TW_UNSUPPORTED(WebViewObject, remove_FrameNavigationCompleted)
TW_UNSUPPORTED(WebViewObject, add_ScriptDialogOpening)
TW_UNSUPPORTED(WebViewObject, remove_ScriptDialogOpening)
TW_UNSUPPORTED(WebViewObject, add_PermissionRequested)
TW_UNSUPPORTED(WebViewObject, remove_PermissionRequested)
TW_UNSUPPORTED(WebViewObject, CapturePreview)
TW_UNSUPPORTED(WebViewObject, CallDevToolsProtocolMethod)
TW_UNSUPPORTED(WebViewObject, get_CanGoBack)
TW_UNSUPPORTED(WebViewObject, get_CanGoForward)
TW_UNSUPPORTED(WebViewObject, GoBack)
TW_UNSUPPORTED(WebViewObject, GoForward)
TW_UNSUPPORTED(WebViewObject, GetDevToolsProtocolEventReceiver)
TW_UNSUPPORTED(WebViewObject, AddHostObjectToScript)
TW_UNSUPPORTED(WebViewObject, RemoveHostObjectFromScript)
TW_UNSUPPORTED(WebViewObject, OpenDevToolsWindow)
TW_UNSUPPORTED(ControllerObject, add_ZoomFactorChanged)
TW_UNSUPPORTED(ControllerObject, remove_ZoomFactorChanged)
TW_UNSUPPORTED(ControllerObject, add_MoveFocusRequested)
TW_UNSUPPORTED(ControllerObject, remove_MoveFocusRequested)
TW_UNSUPPORTED(ControllerObject, add_GotFocus)
TW_UNSUPPORTED(ControllerObject, remove_GotFocus)
TW_UNSUPPORTED(ControllerObject, add_LostFocus)
TW_UNSUPPORTED(ControllerObject, remove_LostFocus)
TW_UNSUPPORTED(EnvironmentObject, add_NewBrowserVersionAvailable)
TW_UNSUPPORTED(EnvironmentObject, remove_NewBrowserVersionAvailable)
#undef TW_UNSUPPORTED

HRESULT WebViewObject::AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IStringCompleted* handler) {
  if (closed_) return closed_error();
  if (!script) return E_POINTER;
  // Ids come from a counter that is only ever increased, so the first script gets "1" and an id is
  // never given again after removal.
  const std::string id = std::to_string(++next_script_id_);
  document_scripts_.emplace_back(id, narrow(script));
  record(Json{{"event", "add_document_script"}, {"id", id}, {"text", document_scripts_.back().second}});
  if (handler) {
    // The handler receives the new id later, from the UI queue, not during this call.
    post_to_ui([handler = Ref<IStringCompleted>::share(handler), id] { handler->Invoke(S_OK, widen(id).c_str()); });
  }
  return S_OK;
}
HRESULT WebViewObject::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  if (!id) return E_POINTER;
  const std::string wanted = narrow(id);
  record(Json{{"event", "remove_document_script"}, {"id", wanted}});
  // Every entry with that id is removed, and an unknown id still returns S_OK.
  std::erase_if(document_scripts_, [&](const auto& entry) { return entry.first == wanted; });
  return S_OK;
}
HRESULT WebViewObject::ExecuteScript(LPCWSTR script, IStringCompleted* handler) {
  if (closed_) return closed_error();
  if (!script) return E_POINTER;
  host_sent("script", narrow(script));
  // The completion handler always receives the result text "null".
  if (handler) post_to_ui([handler = Ref<IStringCompleted>::share(handler)] { handler->Invoke(S_OK, L"null"); });
  return S_OK;
}
HRESULT WebViewObject::Reload() {
  if (closed_) return closed_error();
  record(Json{{"event", "reload"}});
  return S_OK;
}
HRESULT WebViewObject::PostWebMessageAsJson(LPCWSTR json) {
  if (closed_) return closed_error();
  if (!json) return E_POINTER;
  host_sent("message_json", narrow(json));
  return S_OK;
}
HRESULT WebViewObject::PostWebMessageAsString(LPCWSTR text) {
  if (closed_) return closed_error();
  if (!text) return E_POINTER;
  host_sent("message_string", narrow(text));
  return S_OK;
}
HRESULT WebViewObject::get_BrowserProcessId(UINT32* id) {
  if (!id) return E_POINTER;
  *id = ::GetCurrentProcessId();
  return S_OK;
}
HRESULT WebViewObject::Stop() { return S_OK; }
HRESULT WebViewObject::get_DocumentTitle(LPWSTR* title) {
  if (!title) return E_POINTER;
  *title = task_string(std::string_view("Tessaline"));
  return S_OK;
}
HRESULT WebViewObject::get_ContainsFullScreenElement(BOOL* value) {
  if (!value) return E_POINTER;
  *value = FALSE;
  return S_OK;
}
HRESULT WebViewObject::AddWebResourceRequestedFilter(LPCWSTR uri, int context) {
  if (!uri) return E_POINTER;
  filters_.emplace_back(narrow(uri), context);
  record(Json{{"event", "filter"}, {"uri", filters_.back().first}, {"context", context}});
  return S_OK;
}
HRESULT WebViewObject::RemoveWebResourceRequestedFilter(LPCWSTR uri, int context) {
  if (!uri) return E_POINTER;
  const std::pair<std::string, int> wanted{narrow(uri), context};
  // Only an entry matching both address and context is removed, every duplicate with it; when none
  // matches, ERROR_NOT_FOUND is returned.
  const auto removed = std::erase(filters_, wanted);
  return removed ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// ---- controller

ControllerObject::ControllerObject(HWND parent, Ref<WebViewObject> webview)
    : ComObject("Controller", {kControllerId, kController2Id}), parent_(parent), webview_(std::move(webview)) {
  ::GetClientRect(parent, &bounds_);
  // The bounds start as the parent's whole client area, and the view window is made to cover them.
  view_window_ = create_view_window(parent, bounds_);
  record(Json{{"event", "view_window"}, {"hwnd", hex(reinterpret_cast<std::uintptr_t>(view_window_))}});
}

ControllerObject::~ControllerObject() { destroy_view_window(); }

// Called by both Close and the destructor; clearing the handle makes the second call do nothing.
void ControllerObject::destroy_view_window() {
  // The parent's end takes its children with it.
  if (view_window_ != nullptr && ::IsWindow(view_window_)) ::DestroyWindow(view_window_);
  view_window_ = nullptr;
}

HRESULT ControllerObject::get_IsVisible(BOOL* visible) {
  if (!visible) return E_POINTER;
  *visible = visible_;
  return S_OK;
}
HRESULT ControllerObject::put_IsVisible(BOOL visible) {
  if (closed_) return closed_error();
  visible_ = visible != FALSE;
  // SW_SHOWNA shows the window without activating it.
  if (view_window_ != nullptr) ::ShowWindow(view_window_, visible_ ? SW_SHOWNA : SW_HIDE);
  record(Json{{"event", "controller_visible"}, {"value", visible_}});
  return S_OK;
}
HRESULT ControllerObject::get_Bounds(RECT* bounds) {
  if (!bounds) return E_POINTER;
  *bounds = bounds_;
  return S_OK;
}
HRESULT ControllerObject::put_Bounds(RECT bounds) {
  if (closed_) return closed_error();
  // The bounds are stored and recorded even when there is no view window to move.
  bounds_ = bounds;
  if (view_window_ != nullptr) {
    ::SetWindowPos(view_window_, nullptr, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
  }
  record(Json{{"event", "bounds"}, {"rect", rect_json(bounds)}});
  return S_OK;
}
HRESULT ControllerObject::get_ZoomFactor(double* factor) {
  if (!factor) return E_POINTER;
  *factor = zoom_;
  return S_OK;
}
HRESULT ControllerObject::put_ZoomFactor(double factor) {
  // Any factor is accepted, even after Close.
  zoom_ = factor;
  record(Json{{"event", "zoom"}, {"value", factor}});
  return S_OK;
}
// The bounds are applied first and the zoom second, each recorded as its own event.
HRESULT ControllerObject::SetBoundsAndZoomFactor(RECT bounds, double factor) {
  put_Bounds(bounds);
  return put_ZoomFactor(factor);
}
HRESULT ControllerObject::MoveFocus(int reason) {
  if (closed_) return closed_error();
  record(Json{{"event", "move_focus"}, {"reason", reason}});
  return S_OK;
}
HRESULT ControllerObject::add_AcceleratorKeyPressed(IUnknown* handler, EventToken* token) {
  return accelerator_keys_.add(handler, token);
}
HRESULT ControllerObject::remove_AcceleratorKeyPressed(EventToken token) { return accelerator_keys_.remove(token); }
HRESULT ControllerObject::get_ParentWindow(HWND* parent) {
  if (!parent) return E_POINTER;
  *parent = parent_;
  return S_OK;
}
HRESULT ControllerObject::put_ParentWindow(HWND parent) {
  if (closed_) return closed_error();
  parent_ = parent;
  // The view window is moved under the new parent, and the web view is given the new parent too.
  if (view_window_ != nullptr) ::SetParent(view_window_, parent);
  webview_->set_parent(parent);
  record(window_facts(parent, "parent_changed"));
  return S_OK;
}
HRESULT ControllerObject::NotifyParentWindowPositionChanged() { return closed_ ? closed_error() : S_OK; }
HRESULT ControllerObject::Close() {
  // A second Close returns S_OK and records nothing more.
  if (closed_) return S_OK;
  closed_ = true;
  destroy_view_window();
  webview_->close();
  record(Json{{"event", "controller_closed"}});
  return S_OK;
}
HRESULT ControllerObject::get_CoreWebView2(IWebView** webview) {
  if (!webview) return E_POINTER;
  // After Close the out value is cleared as well as the error returned.
  if (closed_) {
    *webview = nullptr;
    return closed_error();
  }
  *webview = webview_.share_out();
  return S_OK;
}
HRESULT ControllerObject::get_DefaultBackgroundColor(Color* color) {
  if (!color) return E_POINTER;
  *color = background_;
  return S_OK;
}
HRESULT ControllerObject::put_DefaultBackgroundColor(Color color) {
  // The runtime takes only fully opaque or fully transparent colours.
  if (color.a != 0 && color.a != 255) return E_INVALIDARG;
  background_ = color;
  record(Json{{"event", "background"}, {"a", color.a}, {"r", color.r}, {"g", color.g}, {"b", color.b}});
  return S_OK;
}

// ---- environment

EnvironmentObject::EnvironmentObject() : ComObject("Environment", {kEnvironmentId}) {}

HRESULT EnvironmentObject::CreateCoreWebView2Controller(HWND parent, IControllerCompleted* handler) {
  if (!handler) return E_POINTER;
  const bool window = ::IsWindow(parent) != FALSE;
  record(Json{{"event", "create_controller"}, {"hwnd", hex(reinterpret_cast<std::uintptr_t>(parent))}, {"is_window", window}});
  // A parent that is not a window is recorded first and then refused.
  if (!window) return E_INVALIDARG;
  record(window_facts(parent, "controller"));
  // With the "controller" silent setting, S_OK is returned and the handler is never called.
  if (active_scenario().silent == "controller") {
    record(Json{{"event", "controller_silent"}});
    return S_OK;
  }
  if (const auto& error = active_scenario().controller_error) {
    // The failure is reported through the queue with the scenario's code and a null controller,
    // the same way a success would arrive.
    post_to_ui([handler = Ref<IControllerCompleted>::share(handler), code = static_cast<HRESULT>(*error)] {
      record(Json{{"event", "controller_failed"}, {"hresult", hex(static_cast<std::uint32_t>(code))}});
      handler->Invoke(code, nullptr);
    });
    return S_OK;
  }
  // The objects are built inside the queued task, so the handler runs only after this call has
  // returned S_OK.
  post_to_ui([handler = Ref<IControllerCompleted>::share(handler), parent] {
    auto webview = Ref<WebViewObject>::adopt(new WebViewObject(parent));
    auto controller = Ref<ControllerObject>::adopt(new ControllerObject(parent, webview));
    record(Json{{"event", "controller_created"}});
    handler->Invoke(S_OK, controller.get());
  });
  return S_OK;
}

HRESULT EnvironmentObject::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                     IResourceResponse** response) {
  if (!response) return E_POINTER;
  *response = make_response(Ref<IStream>::share(content), status, narrow_or_empty(reason),
                            parse_header_block(narrow_or_empty(headers)))
                  .share_out();
  return S_OK;
}

HRESULT EnvironmentObject::get_BrowserVersionString(LPWSTR* version) {
  if (!version) return E_POINTER;
  *version = task_string(std::string_view(active_scenario().version));
  return S_OK;
}

}  // namespace tessaline::standins::webview2
