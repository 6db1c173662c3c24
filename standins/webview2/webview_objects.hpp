/*
 * Declares the three COM objects a host meets in turn: the environment creates a controller for a
 * parent window, the controller keeps a reference to a web view along with a child window and its
 * own size, zoom, visibility and colour, and the web view stores what the host registers.
 * Registered items include event handlers, resource filters and scripts to run on each new
 * document. The controller and web view each keep the parent handle, and set_parent lets the
 * view's copy change after construction. The web view's private members hold the page being
 * played: pending fetches, URIs already asked for, everything the host sent, and a cursor into the
 * scenario's steps.
 */
#pragma once
// The environment, the controller and the web view of the stand-in runtime. The web view plays
// the page: it asks the host for the start page and every file it names, then runs the
// scenario's steps (page_driver.cpp).
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "com_base.hpp"
#include "record.hpp"
#include "scenario.hpp"
#include "settings_object.hpp"
#include "small_objects.hpp"

namespace tessaline::standins::webview2 {

// The scenario the loader read when the environment was asked for.
const Scenario& active_scenario();

// The parent window as a user would see it: place, size, style, visibility.
Json window_facts(HWND window, const char* when);

// Implements IWebView on the ComObject base; each event that takes a typed handler has its own
// Handlers list below, and the add_ and remove_ pairs declared with no parameters have nothing to
// store.
class WebViewObject : public ComObject<IWebView> {
 public:
  explicit WebViewObject(HWND parent);

  HRESULT STDMETHODCALLTYPE get_Settings(ISettings** settings) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override;
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(IEventHandler<INavigationStartingArgs>* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken t) override;
  HRESULT STDMETHODCALLTYPE add_ContentLoading(IEventHandler<IContentLoadingArgs>* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken t) override;
  HRESULT STDMETHODCALLTYPE add_SourceChanged() override;
  HRESULT STDMETHODCALLTYPE remove_SourceChanged() override;
  HRESULT STDMETHODCALLTYPE add_HistoryChanged() override;
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged() override;
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IEventHandler<INavigationCompletedArgs>* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken t) override;
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IEventHandler<INavigationStartingArgs>* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken t) override;
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted() override;
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted() override;
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening() override;
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening() override;
  HRESULT STDMETHODCALLTYPE add_PermissionRequested() override;
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested() override;
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken t) override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IStringCompleted* handler) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IStringCompleted* handler) override;
  HRESULT STDMETHODCALLTYPE CapturePreview() override;
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(IEventHandler<IMessageReceivedArgs>* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken t) override;
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod() override;
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override;
  HRESULT STDMETHODCALLTYPE get_CanGoBack() override;
  HRESULT STDMETHODCALLTYPE get_CanGoForward() override;
  HRESULT STDMETHODCALLTYPE GoBack() override;
  HRESULT STDMETHODCALLTYPE GoForward() override;
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(IEventHandler<INewWindowRequestedArgs>* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken t) override;
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IEventHandler<IUnknown>* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventToken t) override;
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override;
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript() override;
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript() override;
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override;
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventToken t) override;
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(IEventHandler<IResourceRequestedArgs>* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken t) override;
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override;
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, int context) override;
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(IEventHandler<IUnknown>* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventToken t) override;

  // Sets only the flag; it does not release handlers, scripts or pending fetches.
  void close() { closed_ = true; }
  HWND parent() const { return parent_; }
  // Stores the handle as given, with no check, so a null HWND is kept as is.
  void set_parent(HWND parent) { parent_ = parent; }

 private:
  // One pending resource request, made of the URI the page named and the resource context it is
  // matched under, the same pair that filtered takes.
  struct Fetch {
    std::string uri;
    int context;
  };

  // page_driver.cpp
  void load(std::string uri);
  void fetch_next();
  void fetch_done(const Fetch& fetch, IResourceResponse* response);
  void document_loaded();
  void run_steps();
  void run_step(const Step& step);
  void post_message(const Step& step);
  void host_sent(const char* kind, std::string text);
  // Takes the URI and context pair that filters_ holds, so a request can be matched against what
  // the host registered through AddWebResourceRequestedFilter.
  bool filtered(const std::string& uri, int context) const;

  HWND parent_;
  // Held by counted reference for as long as the web view lives.
  Ref<SettingsObject> settings_;
  bool closed_ = false;
  // The source before any page has been loaded.
  std::string source_ = "about:blank";
  // A 64-bit counter that starts at 0 for a new view.
  UINT64 navigation_id_ = 0;

  // Frame navigations share the starting-args type with top-level navigations but keep a list of
  // their own, so each event reaches only its own handlers.
  Handlers<IEventHandler<INavigationStartingArgs>> navigation_starting_, frame_navigation_starting_;
  Handlers<IEventHandler<IContentLoadingArgs>> content_loading_;
  Handlers<IEventHandler<INavigationCompletedArgs>> navigation_completed_;
  Handlers<IEventHandler<IMessageReceivedArgs>> message_received_;
  Handlers<IEventHandler<INewWindowRequestedArgs>> new_window_;
  Handlers<IEventHandler<IUnknown>> title_changed_, close_requested_;
  Handlers<IEventHandler<IResourceRequestedArgs>> resource_requested_;
  // Held as plain IUnknown, matching the add_ methods for these two events, which take IUnknown*
  // rather than a typed handler.
  Handlers<IUnknown> process_failed_, full_screen_changed_;

  // Each entry pairs a URI with a resource context, in the order the host added them.
  std::vector<std::pair<std::string, int>> filters_;
  // Keeping the id next to the text lets RemoveScriptToExecuteOnDocumentCreated find a script by
  // the id string it is passed.
  std::vector<std::pair<std::string, std::string>> document_scripts_;  // id, text
  // Source of the next script id; starts at 0 for each view.
  int next_script_id_ = 0;

  // The page being played.
  std::string page_;
  std::string token_;
  // A deque, so requests can be taken from the front while new ones are appended at the back.
  std::deque<Fetch> fetches_;
  // A set, so each URI is held once however often the page names it.
  std::set<std::string> asked_;
  int document_status_ = 0;
  std::vector<std::string> host_output_;  // every script and message the host sent
  // Index into the scenario's steps, starting at the first.
  std::size_t next_step_ = 0;
  bool steps_started_ = false;
  bool waiting_ = false;
};

// Implements IController for one parent window. It keeps a reference to the web view it hands out,
// and a child window of its own that destroy_view_window deals with.
class ControllerObject : public ComObject<IController> {
 public:
  ControllerObject(HWND parent, Ref<WebViewObject> webview);
  ~ControllerObject() override;

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override;
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) override;
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) override;
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged() override;
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged() override;
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) override;
  HRESULT STDMETHODCALLTYPE MoveFocus(int reason) override;
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested() override;
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested() override;
  HRESULT STDMETHODCALLTYPE add_GotFocus() override;
  HRESULT STDMETHODCALLTYPE remove_GotFocus() override;
  HRESULT STDMETHODCALLTYPE add_LostFocus() override;
  HRESULT STDMETHODCALLTYPE remove_LostFocus() override;
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, EventToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken token) override;
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override;
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override;
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override;
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(IWebView** webview) override;
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) override;
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) override;

 private:
  void destroy_view_window();

  HWND parent_;
  // Null until a view window exists.
  HWND view_window_ = nullptr;  // over the bounds in the parent, as the runtime's own window
  Ref<WebViewObject> webview_;
  Handlers<IUnknown> accelerator_keys_;
  // A new controller starts visible, with empty bounds, zoom 1.0 and all four colour channels at
  // 255.
  bool visible_ = true;
  bool closed_ = false;
  RECT bounds_{};
  double zoom_ = 1.0;
  Color background_{255, 255, 255, 255};
};

// The entry object. CreateCoreWebView2Controller takes the parent window and a completion handler,
// and CreateWebResourceResponse packs a stream, status, reason and headers for a host that answers
// resource requests.
class EnvironmentObject : public ComObject<IEnvironment> {
 public:
  EnvironmentObject();
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent, IControllerCompleted* handler) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      IResourceResponse** response) override;
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override;
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable() override;
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable() override;
};

}  // namespace tessaline::standins::webview2
