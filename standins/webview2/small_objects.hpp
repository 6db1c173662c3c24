/*
 * Declares the factories and COM objects from which a web resource request and the runtime's event
 * arguments are built: header lists with their iterator, request, response, deferral, and one
 * argument class per event. Each argument class implements its interface's getters and puts for
 * the handlers. It also adds plain accessors such as deferred(), response(), cancelled() and
 * handled(), so the code that raised an event can read back what the handlers chose once they
 * return. HeaderList keeps header pairs in the order given and allows a name to appear more than
 * once.
 */
#pragma once
// The small objects of a request and of events: headers and their iterator, request, response,
// deferral and the event arguments.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "com_base.hpp"

namespace tessaline::standins::webview2 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

Ref<IHeaderIterator> make_header_iterator(HeaderList headers);
Ref<IRequestHeaders> make_request_headers(HeaderList headers);

class ResponseObject;
// Builds a response from a content stream, status, reason text and header list; the
// forward-declared ResponseObject lets other code name the concrete type without its definition.
Ref<IResourceResponse> make_response(Ref<IStream> content, int status, std::string reason, HeaderList headers);
// What a response (ours or the host's own object) says, read through the interface.
struct ResponseFacts {
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string body;
  // Starts true, so a default-built ResponseFacts reports its content as read.
  bool content_read = true;
};
ResponseFacts read_response(IResourceResponse* response);

Ref<IResourceRequest> make_request(std::string uri, HeaderList headers);

// A deferral calls `completed` once, on its first Complete.
Ref<IDeferral> make_deferral(std::function<void()> completed);

// Handed to WebResourceRequested handlers: the request and context come from the constructor,
// while response_ starts as an empty Ref until a handler puts one.
class ResourceRequestedArgs : public ComObject<IResourceRequestedArgs> {
 public:
  ResourceRequestedArgs(Ref<IResourceRequest> request, int context);
  HRESULT STDMETHODCALLTYPE get_Request(IResourceRequest** request) override;
  HRESULT STDMETHODCALLTYPE get_Response(IResourceResponse** response) override;
  HRESULT STDMETHODCALLTYPE put_Response(IResourceResponse* response) override;
  HRESULT STDMETHODCALLTYPE GetDeferral(IDeferral** deferral) override;
  HRESULT STDMETHODCALLTYPE get_ResourceContext(int* context) override;

  // Set before the handlers run: what to do once a taken deferral completes.
  std::function<void()> on_deferral_complete;
  bool deferred() const { return deferral_taken_; }
  // Hands back the raw pointer without taking a reference, so it stays valid only while these
  // arguments still hold response_.
  IResourceResponse* response() const { return response_.get(); }

 private:
  Ref<IResourceRequest> request_;
  Ref<IResourceResponse> response_;
  int context_;
  // Starts false; deferred() gives it to the code that ran the handlers.
  bool deferral_taken_ = false;
};

class MessageReceivedArgs : public ComObject<IMessageReceivedArgs> {
 public:
  // The string form is optional and kept apart from the JSON form, so a message can carry JSON
  // with no string form.
  MessageReceivedArgs(std::string source, std::string json, std::optional<std::string> text);
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override;
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override;
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override;

 private:
  std::string source_, json_;
  std::optional<std::string> text_;
};

class NavigationStartingArgs : public ComObject<INavigationStartingArgs> {
 public:
  NavigationStartingArgs(std::string uri, bool user_initiated, UINT64 id);
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(IRequestHeaders** headers) override;
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override;
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override;
  // Lets the code that raised the event read cancel_, which starts false, after the handlers have
  // returned.
  bool cancelled() const { return cancel_; }

 private:
  std::string uri_;
  bool user_initiated_;
  UINT64 id_;
  bool cancel_ = false;
};

class NavigationCompletedArgs : public ComObject<INavigationCompletedArgs> {
 public:
  NavigationCompletedArgs(bool success, int status, UINT64 id);
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override;
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) override;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override;

 private:
  bool success_;
  int status_;
  UINT64 id_;
};

class ContentLoadingArgs : public ComObject<IContentLoadingArgs> {
 public:
  explicit ContentLoadingArgs(UINT64 id);
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override;

 private:
  UINT64 id_;
};

class NewWindowRequestedArgs : public ComObject<INewWindowRequestedArgs> {
 public:
  explicit NewWindowRequestedArgs(std::string uri);
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE put_NewWindow(IWebView* webview) override;
  HRESULT STDMETHODCALLTYPE get_NewWindow(IWebView** webview) override;
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override;
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override;
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE GetDeferral(IDeferral** deferral) override;
  HRESULT STDMETHODCALLTYPE get_WindowFeatures() override;
  bool handled() const { return handled_; }
  // True only when new_window_ holds a web view; handled() is read separately, so a request can be
  // marked handled without a window being given.
  bool new_window_given() const { return static_cast<bool>(new_window_); }

 private:
  std::string uri_;
  Ref<IWebView> new_window_;
  bool handled_ = false;
};

}  // namespace tessaline::standins::webview2
