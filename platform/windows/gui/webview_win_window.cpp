// Creating windows, their WebView2 controllers, and the events of the page.

#include <dwmapi.h>
#include <shellscalingapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "tessaline/platform/os_error.hpp"
#include "webview2_text.hpp"
#include "webview_win_host.hpp"
#include "wide.hpp"

namespace tessaline::platform::win {
namespace {

constexpr UINT kDefaultDpi = 96;

int scaled(int logical, UINT dpi) { return ::MulDiv(logical, static_cast<int>(dpi), static_cast<int>(kDefaultDpi)); }

UINT dpi_of(HWND hwnd) {
  const UINT dpi = ::GetDpiForWindow(hwnd);
  return dpi == 0 ? kDefaultDpi : dpi;
}

UINT dpi_of(HMONITOR monitor) {
  UINT x = 0, y = 0;
  if (FAILED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) || x == 0) return kDefaultDpi;
  return x;
}

// The band of a frameless, resizable window's own that the web view never covers, so that its
// edges size it whatever the runtime puts over the page: the system's sizing border (frame and
// padding). Only black, which the extended frame shows as see-through, is drawn there.
SIZE sizing_band(UINT dpi) {
  const int padding = ::GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
  return SIZE{std::max(1, ::GetSystemMetricsForDpi(SM_CXFRAME, dpi) + padding),
              std::max(1, ::GetSystemMetricsForDpi(SM_CYFRAME, dpi) + padding)};
}

bool has_sizing_band(bool decorations, bool resizable) { return !decorations && resizable; }

// Which sizing edge or corner of a frameless window a screen point is on, HTNOWHERE when none:
// within the sizing band of the window's outer rectangle.
LRESULT sizing_edge_at(HWND hwnd, POINT point) {
  RECT rect{};
  if (!::GetWindowRect(hwnd, &rect)) return HTNOWHERE;
  const SIZE band = sizing_band(dpi_of(hwnd));
  if (!::PtInRect(&rect, point)) return HTNOWHERE;
  const bool left = point.x < rect.left + band.cx;
  const bool right = point.x >= rect.right - band.cx;
  const bool top = point.y < rect.top + band.cy;
  const bool bottom = point.y >= rect.bottom - band.cy;
  if (top && left) return HTTOPLEFT;
  if (top && right) return HTTOPRIGHT;
  if (bottom && left) return HTBOTTOMLEFT;
  if (bottom && right) return HTBOTTOMRIGHT;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  if (top) return HTTOP;
  if (bottom) return HTBOTTOM;
  return HTNOWHERE;
}

DWORD window_style(const WebviewWindowOptions& options) {
  DWORD style = WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX;
  if (options.decorations) {
    style |= WS_OVERLAPPED | WS_CAPTION;
  } else {
    style |= WS_POPUP;  // no caption; the frame below only lends its sizing, and draws nothing
  }
  if (options.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  return style;
}

DWORD window_ex_style(const WebviewWindowOptions& options) {
  DWORD style = options.skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW;
  if (options.always_on_top) style |= WS_EX_TOPMOST;
  return style;
}

// The outer rectangle for an inner size, centred on the primary monitor's work area when asked.
RECT initial_rect(const WebviewWindowOptions& options, DWORD style, DWORD ex_style) {
  HMONITOR monitor = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ::GetMonitorInfoW(monitor, &info);
  const UINT dpi = dpi_of(monitor);
  RECT rect{0, 0, scaled(options.width, dpi), scaled(options.height, dpi)};
  if (options.decorations) ::AdjustWindowRectExForDpi(&rect, style, FALSE, ex_style, dpi);
  // The page keeps its size; the sizing band lies around it.
  if (has_sizing_band(options.decorations, options.resizable)) {
    const SIZE band = sizing_band(dpi);
    rect.right += 2 * band.cx;
    rect.bottom += 2 * band.cy;
  }
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  const RECT& work = info.rcWork;
  int x = work.left, y = work.top;
  if (options.centered) {
    x = work.left + ((work.right - work.left) - width) / 2;
    y = work.top + ((work.bottom - work.top) - height) / 2;
  }
  return RECT{x, y, x + width, y + height};
}

// What a completion handler reports. Shared with the handler, which the runtime may still call
// after a wait was given up.
template <class T>
struct Outcome {
  bool done = false;
  HRESULT reported = E_ABORT;
  Com<T> object;

  HRESULT finish(HRESULT result, T* made) {
    reported = SUCCEEDED(result) && made == nullptr ? E_POINTER : result;
    if (SUCCEEDED(reported)) object = Com<T>::retain(made);
    done = true;
    return S_OK;
  }
  // The call's own failure, else what the handler reported.
  HRESULT code(HRESULT call) const { return FAILED(call) ? call : reported; }
};

template <>
struct Outcome<void> {
  bool done = false;
  HRESULT reported = E_ABORT;

  HRESULT finish(HRESULT result) {
    reported = result;
    done = true;
    return S_OK;
  }
  HRESULT code(HRESULT call) const { return FAILED(call) ? call : reported; }
};

// The body as a stream the runtime reads from the start; the stream owns its copy.
IStream* memory_stream(const std::string& body) {
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, body.empty() ? 1 : body.size());
  if (memory == nullptr) return nullptr;
  if (!body.empty()) {
    void* bytes = ::GlobalLock(memory);
    std::memcpy(bytes, body.data(), body.size());
    ::GlobalUnlock(memory);
  }
  IStream* stream = nullptr;
  if (FAILED(::CreateStreamOnHGlobal(memory, TRUE, &stream))) {
    ::GlobalFree(memory);
    return nullptr;
  }
  ULARGE_INTEGER size{};
  size.QuadPart = body.size();
  stream->SetSize(size);
  return stream;
}

using WaitEnd = WinWebviewHost::WaitEnd;

// A wait that ended without the runtime's answer.
std::unexpected<Error> unanswered(WaitEnd end, std::string_view what) {
  if (end == WaitEnd::Ending) return fail("the program is ending");
  return fail("The WebView2 runtime did not answer in time (" + std::string(what) + ").");
}

}  // namespace

Result<void> WinWebviewHost::ensure_environment(const std::filesystem::path& data_folder) {
  if (environment_) return {};
  auto outcome = std::make_shared<Outcome<wv2::ICoreWebView2Environment>>();
  auto handler = Handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::make(
      [outcome](HRESULT result, wv2::ICoreWebView2Environment* environment) { return outcome->finish(result, environment); });
  const HRESULT call = loader_.create_environment(data_folder, handler.get());
  if (SUCCEEDED(call)) {
    if (const auto end = wait_until(outcome->done); end != WaitEnd::Done) return unanswered(end, "its environment");
  }
  const HRESULT code = outcome->code(call);
  if (FAILED(code)) {
    // The loader says "file not found" when no runtime can be started.
    if (code == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return fail(runtime_missing_text());
    return fail("The WebView2 environment could not be created (" + hresult_text(code) + ").");
  }
  environment_ = outcome->object;
  return {};
}

Result<void> WinWebviewHost::create_window(const WebviewWindowOptions& options) {
  if (windows_.contains(options.label)) return fail("a window labelled " + options.label + " already exists");
  if (options.browser_extensions) return fail("browser extensions are not supported by this web view");
  if (auto environment = ensure_environment(options.data_folder); !environment) return environment;

  auto window = std::make_unique<WebviewWindow>();
  window->host = this;
  window->label = options.label;
  window->min_width = options.min_width;
  window->min_height = options.min_height;
  window->resizable = options.resizable;
  window->decorations = options.decorations;
  window->transparent = options.transparent;
  window->shadow = options.shadow;

  const DWORD style = window_style(options);
  const DWORD ex_style = window_ex_style(options);
  const RECT rect = initial_rect(options, style, ex_style);
  HWND hwnd = ::CreateWindowExW(ex_style, kWebviewWindowClass, to_wide(options.title).c_str(), style, rect.left,
                                rect.top, rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr,
                                ::GetModuleHandleW(nullptr), window.get());
  if (hwnd == nullptr) return fail("cannot create the window: " + last_os_error_text());
  if (icon_big_ != nullptr) {
    ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_big_));
    ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_small_ ? icon_small_ : icon_big_));
  }
  if (!options.decorations && (options.transparent || options.shadow)) {
    // A transparent page shows through to the desktop where the frame is extended over the whole
    // window; one pixel of frame is enough for the system's shadow.
    const MARGINS margins = options.transparent ? MARGINS{-1, -1, -1, -1} : MARGINS{1, 1, 1, 1};
    ::DwmExtendFrameIntoClientArea(hwnd, &margins);
  }
  // The frame changed after creation: let the window measure itself again.
  ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

  WebviewWindow* raw = window.get();
  windows_.emplace(options.label, std::move(window));
  if (auto attached = attach_view(*raw, options); !attached) {
    destroying_ = true;  // not the last window closing: no quit
    ::DestroyWindow(raw->hwnd);
    destroying_ = false;
    windows_.erase(options.label);
    return attached;
  }

  if (options.visible) {
    ::ShowWindow(hwnd, options.maximized ? SW_SHOWMAXIMIZED : options.focused ? SW_SHOW : SW_SHOWNOACTIVATE);
    if (options.focused) {
      ::SetForegroundWindow(hwnd);
      raw->controller->lpVtbl->MoveFocus(raw->controller.get(), wv2::kMoveFocusProgrammatic);
    }
  } else {
    raw->maximize_when_shown = options.maximized;
  }
  return {};
}

Result<void> WinWebviewHost::attach_view(WebviewWindow& w, const WebviewWindowOptions& options) {
  auto outcome = std::make_shared<Outcome<wv2::ICoreWebView2Controller>>();
  auto handler = Handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::make(
      [outcome](HRESULT result, wv2::ICoreWebView2Controller* created) { return outcome->finish(result, created); });
  const HRESULT call = environment_->lpVtbl->CreateCoreWebView2Controller(environment_.get(), w.hwnd, handler.get());
  if (SUCCEEDED(call)) {
    if (const auto end = wait_until(outcome->done); end != WaitEnd::Done) return unanswered(end, "the window's web view");
  }
  const HRESULT code = outcome->code(call);
  if (FAILED(code)) return fail("The WebView2 controller could not be created (" + hresult_text(code) + ").");
  Com<wv2::ICoreWebView2Controller> controller = outcome->object;
  w.controller = controller;
  controller->lpVtbl->get_CoreWebView2(controller.get(), w.view.out());
  if (!w.view) return fail("The WebView2 controller has no web view.");

  if (options.transparent) {
    if (auto controller2 = controller.as<wv2::ICoreWebView2Controller2>()) {
      controller2->lpVtbl->put_DefaultBackgroundColor(controller2.get(), wv2::Color{0, 0, 0, 0});
    }
  }

  Com<wv2::ICoreWebView2Settings> settings;
  w.view->lpVtbl->get_Settings(w.view.get(), settings.out());
  if (settings) {
    auto* s = settings.get();
    s->lpVtbl->put_IsScriptEnabled(s, TRUE);
    s->lpVtbl->put_IsWebMessageEnabled(s, TRUE);
    s->lpVtbl->put_IsStatusBarEnabled(s, FALSE);
    // A shipped program shows no browser tools: no inspector, and no context menu (whose Reload
    // would run the whole start-up of the page again).
    s->lpVtbl->put_AreDevToolsEnabled(s, FALSE);
    s->lpVtbl->put_AreDefaultContextMenusEnabled(s, FALSE);
    s->lpVtbl->put_AreHostObjectsAllowed(s, FALSE);
    s->lpVtbl->put_IsZoomControlEnabled(s, options.zoom_hotkeys ? TRUE : FALSE);
    if (!options.user_agent.empty()) {
      if (auto settings2 = settings.as<wv2::ICoreWebView2Settings2>()) {
        settings2->lpVtbl->put_UserAgent(settings2.get(), to_wide(options.user_agent).c_str());
      }
    }
    if (auto settings4 = settings.as<wv2::ICoreWebView2Settings4>()) {
      settings4->lpVtbl->put_IsGeneralAutofillEnabled(settings4.get(), options.general_autofill ? TRUE : FALSE);
    }
  }

  fit_view(w);
  add_view_events(w);

  const std::wstring filter = to_wide(origin_ + "*");
  w.view->lpVtbl->AddWebResourceRequestedFilter(w.view.get(), filter.c_str(), wv2::kWebResourceContextAll);

  // The script must be in place before the first document starts.
  const std::string script = document_script(options.user_script, options.message_channel);
  auto added = std::make_shared<Outcome<void>>();
  auto added_handler = Handler<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::make(
      [added](HRESULT result, LPCWSTR) { return added->finish(result); });
  const HRESULT add_call = w.view->lpVtbl->AddScriptToExecuteOnDocumentCreated(
      w.view.get(), to_wide(script).c_str(), added_handler.get());
  if (SUCCEEDED(add_call)) {
    if (const auto end = wait_until(added->done); end != WaitEnd::Done) return unanswered(end, "the page's script");
  }
  if (const HRESULT code = added->code(add_call); FAILED(code)) {
    return fail("The page's script could not be added (" + hresult_text(code) + ").");
  }

  const HRESULT navigated = w.view->lpVtbl->Navigate(w.view.get(), to_wide(options.start_url).c_str());
  if (FAILED(navigated)) return fail("The page could not be opened (" + hresult_text(navigated) + ").");
  // A start page that does not load would leave an empty window: the window counts as not made.
  if (const auto end = wait_until(w.start_finished); end != WaitEnd::Done) return unanswered(end, "the start page");
  if (!w.start_loaded) {
    return fail("The start page could not be loaded (web error status " + std::to_string(w.start_error_status) + ").");
  }
  return {};
}

void WinWebviewHost::add_view_events(WebviewWindow& w) {
  WebviewWindow* window = &w;
  wv2::EventToken token{};
  auto* view = w.view.get();

  auto navigation = Handler<wv2::ICoreWebView2NavigationStartingEventHandler>::make(
      [window](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        args->lpVtbl->get_Uri(args, &uri);
        NavigationRequest request;
        request.window_label = window->label;
        request.uri = take_com_string(uri);
        if (!window->host->handler_.allow_navigation(request)) args->lpVtbl->put_Cancel(args, TRUE);
        return S_OK;
      });
  view->lpVtbl->add_NavigationStarting(view, navigation.get(), &token);
  view->lpVtbl->add_FrameNavigationStarting(view, navigation.get(), &token);

  auto new_window = Handler<wv2::ICoreWebView2NewWindowRequestedEventHandler>::make(
      [window](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
        LPWSTR uri = nullptr;
        args->lpVtbl->get_Uri(args, &uri);
        NavigationRequest request;
        request.window_label = window->label;
        request.uri = take_com_string(uri);
        request.new_window = true;
        (void)window->host->handler_.allow_navigation(request);
        // The page never gets a second browser window, whatever the answer.
        args->lpVtbl->put_Handled(args, TRUE);
        return S_OK;
      });
  view->lpVtbl->add_NewWindowRequested(view, new_window.get(), &token);

  auto completed = Handler<wv2::ICoreWebView2NavigationCompletedEventHandler>::make(
      [window](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
        if (window->start_finished) return S_OK;  // only the start page's outcome is awaited
        BOOL success = FALSE;
        int status = 0;
        args->lpVtbl->get_IsSuccess(args, &success);
        args->lpVtbl->get_WebErrorStatus(args, &status);
        window->start_loaded = success != FALSE;
        window->start_error_status = status;
        window->start_finished = true;
        return S_OK;
      });
  view->lpVtbl->add_NavigationCompleted(view, completed.get(), &token);

  auto loading = Handler<wv2::ICoreWebView2ContentLoadingEventHandler>::make(
      [window](wv2::ICoreWebView2*, wv2::ICoreWebView2ContentLoadingEventArgs*) {
        window->host->handler_.on_page_started(window->label);
        return S_OK;
      });
  view->lpVtbl->add_ContentLoading(view, loading.get(), &token);

  // Only the top frame's document reaches this event; `page_uri` is that document's address.
  auto message = Handler<wv2::ICoreWebView2WebMessageReceivedEventHandler>::make(
      [window](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
        PageMessage out;
        out.window_label = window->label;
        LPWSTR source = nullptr;
        args->lpVtbl->get_Source(args, &source);
        out.page_uri = take_com_string(source);
        LPWSTR text = nullptr;
        if (SUCCEEDED(args->lpVtbl->TryGetWebMessageAsString(args, &text))) {
          out.body = take_com_string(text);
        } else if (text != nullptr) {
          ::CoTaskMemFree(text);
        }
        window->host->handler_.on_message(out);
        return S_OK;
      });
  view->lpVtbl->add_WebMessageReceived(view, message.get(), &token);

  auto resource = Handler<wv2::ICoreWebView2WebResourceRequestedEventHandler>::make(
      [window](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
        WinWebviewHost* host = window->host;
        Com<wv2::ICoreWebView2WebResourceRequest> request;
        args->lpVtbl->get_Request(args, request.out());
        if (!request) return S_OK;
        LPWSTR raw_uri = nullptr;
        request->lpVtbl->get_Uri(request.get(), &raw_uri);
        SchemeRequest in;
        in.window_label = window->label;
        in.uri = take_com_string(raw_uri);
        const auto path = request_path(in.uri, host->origin_);
        if (!path) return S_OK;  // not ours: the runtime goes on as it would
        in.path = *path;
        const SchemeResponse out = host->handler_.serve(in);
        IStream* stream = memory_stream(out.body);
        if (stream == nullptr) return E_OUTOFMEMORY;
        Com<wv2::ICoreWebView2WebResourceResponse> response;
        const HRESULT made = host->environment_->lpVtbl->CreateWebResourceResponse(
            host->environment_.get(), stream, out.status, to_wide(reason_phrase(out.status)).c_str(),
            to_wide(response_header_block(out.content_type, out.headers)).c_str(), response.out());
        stream->Release();
        if (FAILED(made) || !response) return FAILED(made) ? made : E_FAIL;
        return args->lpVtbl->put_Response(args, response.get());
      });
  view->lpVtbl->add_WebResourceRequested(view, resource.get(), &token);
}

void WinWebviewHost::fit_view(WebviewWindow& w) {
  if (!w.controller) return;
  RECT client{};
  ::GetClientRect(w.hwnd, &client);
  // A maximised window has no edges to size it by: the page takes all of it.
  if (has_sizing_band(w.decorations, w.resizable) && !::IsZoomed(w.hwnd)) {
    const SIZE band = sizing_band(dpi_of(w.hwnd));
    ::InflateRect(&client, -band.cx, -band.cy);
    client.right = std::max(client.left, client.right);
    client.bottom = std::max(client.top, client.bottom);
  }
  w.controller->lpVtbl->put_Bounds(w.controller.get(), client);
}

LRESULT CALLBACK WinWebviewHost::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* window = static_cast<WebviewWindow*>(create->lpCreateParams);
    window->hwnd = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  }
  auto* window = reinterpret_cast<WebviewWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window == nullptr) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  return window->host->on_window_message(*window, message, wparam, lparam);
}

LRESULT WinWebviewHost::on_window_message(WebviewWindow& w, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND hwnd = w.hwnd;
  switch (message) {
    case WM_NCCALCSIZE:
      if (!w.decorations && wparam == TRUE) {
        // The whole window is client area; a maximised one would reach past the screen by its
        // invisible frame, so that much is kept back.
        if (::IsZoomed(hwnd)) {
          auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
          const UINT dpi = dpi_of(hwnd);
          const int frame_x = ::GetSystemMetricsForDpi(SM_CXFRAME, dpi) + ::GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
          const int frame_y = ::GetSystemMetricsForDpi(SM_CYFRAME, dpi) + ::GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
          params->rgrc[0].left += frame_x;
          params->rgrc[0].right -= frame_x;
          params->rgrc[0].top += frame_y;
          params->rgrc[0].bottom -= frame_y;
        }
        return 0;
      }
      break;
    case WM_NCHITTEST:
      // Without a frame nothing else offers the edges for sizing: the band around the web view
      // answers as the frame would (the runtime's own windows over the page answer "client").
      if (has_sizing_band(w.decorations, w.resizable) && !::IsZoomed(hwnd)) {
        const LRESULT edge = sizing_edge_at(hwnd, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
        if (edge != HTNOWHERE) return edge;
      }
      break;
    case WM_NCACTIVATE:
      // No caption to repaint: -1 keeps the default from drawing the frame's state over the page.
      if (!w.decorations) return ::DefWindowProcW(hwnd, message, wparam, -1);
      break;
    case WM_GETMINMAXINFO:
      if (w.min_width > 0 || w.min_height > 0) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        const UINT dpi = dpi_of(hwnd);
        RECT rect{0, 0, scaled(w.min_width, dpi), scaled(w.min_height, dpi)};
        if (w.decorations) {
          ::AdjustWindowRectExForDpi(&rect, static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                                     static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), dpi);
        }
        // The least size is the page's; the sizing band comes on top.
        if (has_sizing_band(w.decorations, w.resizable)) {
          const SIZE band = sizing_band(dpi);
          rect.right += 2 * band.cx;
          rect.bottom += 2 * band.cy;
        }
        info->ptMinTrackSize.x = rect.right - rect.left;
        info->ptMinTrackSize.y = rect.bottom - rect.top;
        return 0;
      }
      break;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (w.controller) {
        w.controller->lpVtbl->put_IsVisible(w.controller.get(), wparam == SIZE_MINIMIZED ? FALSE : TRUE);
        fit_view(w);
      }
      return 0;
    case WM_SHOWWINDOW:
      if (w.controller) w.controller->lpVtbl->put_IsVisible(w.controller.get(), wparam != 0 ? TRUE : FALSE);
      break;
    case WM_MOVE:
    case WM_MOVING:
      if (w.controller) w.controller->lpVtbl->NotifyParentWindowPositionChanged(w.controller.get());
      break;
    case WM_SETFOCUS:
      if (w.controller) w.controller->lpVtbl->MoveFocus(w.controller.get(), wv2::kMoveFocusProgrammatic);
      return 0;
    case WM_ERASEBKGND: {
      // Black is what the extended frame shows as see-through.
      RECT client{};
      ::GetClientRect(hwnd, &client);
      ::FillRect(reinterpret_cast<HDC>(wparam), &client,
                 static_cast<HBRUSH>(::GetStockObject(w.transparent ? BLACK_BRUSH : WHITE_BRUSH)));
      return 1;
    }
    case WM_CLOSE:
      if (handler_.on_close_requested(w.label)) return 0;
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      if (w.controller) w.controller->lpVtbl->Close(w.controller.get());
      w.view.reset();
      w.controller.reset();
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      w.hwnd = nullptr;
      w.start_finished = true;  // a wait for the start page ends with the window
      if (destroying_) return 0;
      // The last window closed ends the application, as a user would expect.
      const std::string label = w.label;
      post([this, label] {
        windows_.erase(label);
        if (windows_.empty()) quit(0);
      });
      return 0;
    }
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace tessaline::platform::win
