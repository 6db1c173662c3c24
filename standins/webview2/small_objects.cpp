#include "small_objects.hpp"

#include <algorithm>
#include <cctype>

namespace tessaline::standins::webview2 {
namespace {

// Compares as unsigned char so bytes above 127 are not passed to tolower as negatives; lengths
// must match, so "Content-Type" equals "content-type" but not "content-type ".
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Walks its list with a cursor at_ that starts at the first header; an empty list has no current
// header from the start.
class HeaderIterator : public ComObject<IHeaderIterator> {
 public:
  explicit HeaderIterator(HeaderList headers) : ComObject("HeaderIterator", {kHeaderIteratorId}), headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    if (!name || !value) return E_POINTER;
    // Past the end there is no current header, so it answers E_BOUNDS and leaves both outputs
    // untouched.
    if (at_ >= headers_.size()) return static_cast<HRESULT>(0x8000000BL);  // E_BOUNDS
    *name = task_string(std::string_view(headers_[at_].first));
    *value = task_string(std::string_view(headers_[at_].second));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
    if (!has) return E_POINTER;
    *has = at_ < headers_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) override {
    if (!has_next) return E_POINTER;
    // The cursor never passes the size: with two headers MoveNext gives TRUE (at 1), then FALSE
    // (at 2), then FALSE again.
    if (at_ < headers_.size()) ++at_;
    *has_next = at_ < headers_.size();
    return S_OK;
  }

 private:
  HeaderList headers_;
  std::size_t at_ = 0;
};

// Every match, in the list's order, so a repeated name yields all its values.
HeaderList named(const HeaderList& headers, std::string_view name) {
  HeaderList out;
  for (const auto& entry : headers) {
    if (same_name(entry.first, name)) out.push_back(entry);
  }
  return out;
}

HRESULT first_named(const HeaderList& headers, LPCWSTR name, LPWSTR* value) {
  if (!name || !value) return E_POINTER;
  *value = nullptr;
  // value was cleared first, so a caller sees null when the name is missing.
  const auto found = named(headers, narrow(name));
  // Only the first match is returned; a name appended twice answers with its earlier value.
  if (found.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  *value = task_string(std::string_view(found.front().second));
  return S_OK;
}

class RequestHeaders : public ComObject<IRequestHeaders> {
 public:
  explicit RequestHeaders(HeaderList headers) : ComObject("RequestHeaders", {kRequestHeadersId}), headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override { return first_named(headers_, name, value); }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, IHeaderIterator** iterator) override {
    if (!name || !iterator) return E_POINTER;
    *iterator = make_header_iterator(named(headers_, narrow(name))).share_out();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    if (!name || !contains) return E_POINTER;
    *contains = !named(headers_, narrow(name)).empty();
    return S_OK;
  }
  // Replaces every entry of that name, whatever its case, then appends, so the header moves to the
  // end and takes the new spelling: setting "ACCEPT" over "Accept" leaves one "ACCEPT", last.
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_POINTER;
    // Its result is ignored; name was already checked for null.
    RemoveHeader(name);
    headers_.emplace_back(narrow(name), narrow(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
    if (!name) return E_POINTER;
    const std::string wanted = narrow(name);
    std::erase_if(headers_, [&](const auto& entry) { return same_name(entry.first, wanted); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIterator(IHeaderIterator** iterator) override {
    if (!iterator) return E_POINTER;
    *iterator = make_header_iterator(headers_).share_out();
    return S_OK;
  }

 private:
  HeaderList headers_;
};

// Only appends, so a name can appear many times; there is no way to remove one.
class ResponseHeaders : public ComObject<IResponseHeaders> {
 public:
  explicit ResponseHeaders(HeaderList headers) : ComObject("ResponseHeaders", {kResponseHeadersId}), headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_POINTER;
    headers_.emplace_back(narrow(name), narrow(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    if (!name || !contains) return E_POINTER;
    *contains = !named(headers_, narrow(name)).empty();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override { return first_named(headers_, name, value); }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, IHeaderIterator** iterator) override {
    if (!name || !iterator) return E_POINTER;
    *iterator = make_header_iterator(named(headers_, narrow(name))).share_out();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIterator(IHeaderIterator** iterator) override {
    if (!iterator) return E_POINTER;
    *iterator = make_header_iterator(headers_).share_out();
    return S_OK;
  }

 private:
  HeaderList headers_;
};

class ResourceResponse : public ComObject<IResourceResponse> {
 public:
  // The headers are wrapped in one ResponseHeaders object here and headers_ is never replaced, so
  // headers appended through get_Headers stay on this response.
  ResourceResponse(Ref<IStream> content, int status, std::string reason, HeaderList headers)
      : ComObject("ResourceResponse", {kResourceResponseId}),
        content_(std::move(content)),
        headers_(Ref<IResponseHeaders>::adopt(new ResponseHeaders(std::move(headers)))),
        status_(status),
        reason_(std::move(reason)) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    if (!content) return E_POINTER;
    *content = content_.share_out();
    return S_OK;
  }
  // Unlike the other setters, this takes a null stream without complaint.
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = Ref<IStream>::share(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(IResponseHeaders** headers) override {
    if (!headers) return E_POINTER;
    *headers = headers_.share_out();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    if (!status) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  // Any status is stored; nothing checks its range.
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
    if (!reason) return E_POINTER;
    *reason = task_string(std::string_view(reason_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    if (!reason) return E_POINTER;
    reason_ = narrow(reason);
    return S_OK;
  }

 private:
  Ref<IStream> content_;
  Ref<IResponseHeaders> headers_;
  int status_;
  std::string reason_;
};

class ResourceRequest : public ComObject<IResourceRequest> {
 public:
  // The request's headers live in their own RequestHeaders object, so changes made through
  // get_Headers stay on this request.
  ResourceRequest(std::string uri, HeaderList headers)
      : ComObject("ResourceRequest", {kResourceRequestId}),
        uri_(std::move(uri)),
        headers_(make_request_headers(std::move(headers))) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    if (!uri) return E_POINTER;
    *uri = task_string(std::string_view(uri_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
    if (!uri) return E_POINTER;
    uri_ = narrow(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    if (!method) return E_POINTER;
    *method = task_string(std::string_view(method_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
    if (!method) return E_POINTER;
    method_ = narrow(method);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    if (!content) return E_POINTER;
    *content = nullptr;  // a GET carries no body
    return S_OK;
  }
  // The body is ignored; get_Content keeps answering null.
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Headers(IRequestHeaders** headers) override {
    if (!headers) return E_POINTER;
    *headers = headers_.share_out();
    return S_OK;
  }

 private:
  std::string uri_;
  // Every request starts as GET until put_Method changes it.
  std::string method_ = "GET";
  Ref<IRequestHeaders> headers_;
};

// Holds the work to run when the host completes the deferral; it runs at most once.
class Deferral : public ComObject<IDeferral> {
 public:
  explicit Deferral(std::function<void()> completed) : ComObject("Deferral", {kDeferralId}), completed_(std::move(completed)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    // A second Complete, or one made from inside the callback, finds completed_ empty and fails
    // with ERROR_INVALID_STATE; so does the first one when no function was given.
    if (!completed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    auto completed = std::move(completed_);
    // A moved-from std::function is left in an unspecified state, so it is cleared explicitly
    // before the call.
    completed_ = nullptr;
    completed();
    return S_OK;
  }

 private:
  std::function<void()> completed_;
};

}  // namespace

// The factories are the only way other files can build these classes, which sit in the anonymous
// namespace above.
Ref<IHeaderIterator> make_header_iterator(HeaderList headers) {
  return Ref<IHeaderIterator>::adopt(new HeaderIterator(std::move(headers)));
}
Ref<IRequestHeaders> make_request_headers(HeaderList headers) {
  return Ref<IRequestHeaders>::adopt(new RequestHeaders(std::move(headers)));
}
Ref<IResourceResponse> make_response(Ref<IStream> content, int status, std::string reason, HeaderList headers) {
  return Ref<IResourceResponse>::adopt(new ResourceResponse(std::move(content), status, std::move(reason), std::move(headers)));
}
Ref<IResourceRequest> make_request(std::string uri, HeaderList headers) {
  return Ref<IResourceRequest>::adopt(new ResourceRequest(std::move(uri), std::move(headers)));
}
Ref<IDeferral> make_deferral(std::function<void()> completed) {
  return Ref<IDeferral>::adopt(new Deferral(std::move(completed)));
}

// Reads the response only through its interface, so it works on any IResourceResponse the host
// set. Each part is taken only when its getter succeeds and yields a non-null result; strings are
// freed with CoTaskMemFree, which accepts null, and the raw interfaces are released by hand.
ResponseFacts read_response(IResourceResponse* response) {
  ResponseFacts facts;
  response->get_StatusCode(&facts.status);
  LPWSTR reason = nullptr;
  if (SUCCEEDED(response->get_ReasonPhrase(&reason)) && reason) facts.reason = narrow(reason);
  ::CoTaskMemFree(reason);
  IResponseHeaders* headers = nullptr;
  if (SUCCEEDED(response->get_Headers(&headers)) && headers) {
    IHeaderIterator* iterator = nullptr;
    if (SUCCEEDED(headers->GetIterator(&iterator)) && iterator) {
      BOOL has = FALSE;
      // The loop stops on get_HasCurrentHeader; MoveNext's own flag is not used, and a failing
      // MoveNext ends the walk.
      while (SUCCEEDED(iterator->get_HasCurrentHeader(&has)) && has) {
        LPWSTR name = nullptr;
        LPWSTR value = nullptr;
        // A header whose read fails is skipped, but the walk still moves past it.
        if (SUCCEEDED(iterator->GetCurrentHeader(&name, &value))) facts.headers.emplace_back(narrow_or_empty(name), narrow_or_empty(value));
        ::CoTaskMemFree(name);
        ::CoTaskMemFree(value);
        BOOL next = FALSE;
        if (FAILED(iterator->MoveNext(&next))) break;
      }
      iterator->Release();
    }
    headers->Release();
  }
  IStream* content = nullptr;
  if (SUCCEEDED(response->get_Content(&content)) && content) {
    // Reads in 64 KiB chunks; every chunk is appended before the stop check, so the short last one
    // is kept: a 100000-byte stream would give 65536 and then 34464 bytes. A failed read marks
    // content_read false and keeps the bytes read so far.
    char chunk[65536];
    ULONG got = 0;
    while (true) {
      const HRESULT read = content->Read(chunk, sizeof chunk, &got);
      if (FAILED(read)) {
        facts.content_read = false;
        break;
      }
      facts.body.append(chunk, got);
      if (read == S_FALSE || got == 0) break;
    }
    content->Release();
  }
  return facts;
}

ResourceRequestedArgs::ResourceRequestedArgs(Ref<IResourceRequest> request, int context)
    : ComObject("WebResourceRequestedEventArgs", {kResourceRequestedArgsId}), request_(std::move(request)), context_(context) {}
HRESULT ResourceRequestedArgs::get_Request(IResourceRequest** request) {
  if (!request) return E_POINTER;
  *request = request_.share_out();
  return S_OK;
}
HRESULT ResourceRequestedArgs::get_Response(IResourceResponse** response) {
  if (!response) return E_POINTER;
  *response = response_.share_out();  // none until the host sets one
  return S_OK;
}
// Takes any response, including one the host built itself; a null response is not refused.
HRESULT ResourceRequestedArgs::put_Response(IResourceResponse* response) {
  response_ = Ref<IResourceResponse>::share(response);
  return S_OK;
}
HRESULT ResourceRequestedArgs::GetDeferral(IDeferral** deferral) {
  if (!deferral) return E_POINTER;
  // Set as soon as a deferral is asked for, whether or not it is ever completed.
  deferral_taken_ = true;
  *deferral = make_deferral([this, self = Ref<IResourceRequestedArgs>::share(this)] {
    // This runs when Complete is called and reads on_deferral_complete only then, so the hook may
    // be set after the deferral was taken; the captured self reference keeps these arguments alive
    // until then.
    if (on_deferral_complete) on_deferral_complete();
  }).share_out();
  return S_OK;
}
HRESULT ResourceRequestedArgs::get_ResourceContext(int* context) {
  if (!context) return E_POINTER;
  *context = context_;
  return S_OK;
}

// text holds the message only when it was a string; the JSON form is always there.
MessageReceivedArgs::MessageReceivedArgs(std::string source, std::string json, std::optional<std::string> text)
    : ComObject("WebMessageReceivedEventArgs", {kMessageReceivedArgsId}),
      source_(std::move(source)),
      json_(std::move(json)),
      text_(std::move(text)) {}
HRESULT MessageReceivedArgs::get_Source(LPWSTR* source) {
  if (!source) return E_POINTER;
  *source = task_string(std::string_view(source_));
  return S_OK;
}
HRESULT MessageReceivedArgs::get_WebMessageAsJson(LPWSTR* json) {
  if (!json) return E_POINTER;
  *json = task_string(std::string_view(json_));
  return S_OK;
}
HRESULT MessageReceivedArgs::TryGetWebMessageAsString(LPWSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  if (!text_) return E_INVALIDARG;  // what the runtime answers for a message that is not a string
  *text = task_string(std::string_view(*text_));
  return S_OK;
}

NavigationStartingArgs::NavigationStartingArgs(std::string uri, bool user_initiated, UINT64 id)
    : ComObject("NavigationStartingEventArgs", {kNavigationStartingArgsId}), uri_(std::move(uri)), user_initiated_(user_initiated), id_(id) {}
HRESULT NavigationStartingArgs::get_Uri(LPWSTR* uri) {
  if (!uri) return E_POINTER;
  *uri = task_string(std::string_view(uri_));
  return S_OK;
}
HRESULT NavigationStartingArgs::get_IsUserInitiated(BOOL* value) {
  if (!value) return E_POINTER;
  *value = user_initiated_;
  return S_OK;
}
// Redirects are never reported.
HRESULT NavigationStartingArgs::get_IsRedirected(BOOL* value) {
  if (!value) return E_POINTER;
  *value = FALSE;
  return S_OK;
}
// Each call makes a new, empty header object, so headers set through it are not kept for the
// navigation.
HRESULT NavigationStartingArgs::get_RequestHeaders(IRequestHeaders** headers) {
  if (!headers) return E_POINTER;
  *headers = make_request_headers({}).share_out();
  return S_OK;
}
HRESULT NavigationStartingArgs::get_Cancel(BOOL* cancel) {
  if (!cancel) return E_POINTER;
  *cancel = cancel_;
  return S_OK;
}
// Any nonzero BOOL counts as a cancel.
HRESULT NavigationStartingArgs::put_Cancel(BOOL cancel) {
  cancel_ = cancel != FALSE;
  return S_OK;
}
HRESULT NavigationStartingArgs::get_NavigationId(UINT64* id) {
  if (!id) return E_POINTER;
  *id = id_;
  return S_OK;
}

NavigationCompletedArgs::NavigationCompletedArgs(bool success, int status, UINT64 id)
    : ComObject("NavigationCompletedEventArgs", {kNavigationCompletedArgsId}), success_(success), status_(status), id_(id) {}
HRESULT NavigationCompletedArgs::get_IsSuccess(BOOL* success) {
  if (!success) return E_POINTER;
  *success = success_;
  return S_OK;
}
HRESULT NavigationCompletedArgs::get_WebErrorStatus(int* status) {
  if (!status) return E_POINTER;
  *status = status_;
  return S_OK;
}
HRESULT NavigationCompletedArgs::get_NavigationId(UINT64* id) {
  if (!id) return E_POINTER;
  *id = id_;
  return S_OK;
}

ContentLoadingArgs::ContentLoadingArgs(UINT64 id) : ComObject("ContentLoadingEventArgs", {kContentLoadingArgsId}), id_(id) {}
// An error page is never reported.
HRESULT ContentLoadingArgs::get_IsErrorPage(BOOL* value) {
  if (!value) return E_POINTER;
  *value = FALSE;
  return S_OK;
}
HRESULT ContentLoadingArgs::get_NavigationId(UINT64* id) {
  if (!id) return E_POINTER;
  *id = id_;
  return S_OK;
}

NewWindowRequestedArgs::NewWindowRequestedArgs(std::string uri)
    : ComObject("NewWindowRequestedEventArgs", {kNewWindowRequestedArgsId}), uri_(std::move(uri)) {}
HRESULT NewWindowRequestedArgs::get_Uri(LPWSTR* uri) {
  if (!uri) return E_POINTER;
  *uri = task_string(std::string_view(uri_));
  return S_OK;
}
// Stores whatever the host gives, null included; get_NewWindow hands it back.
HRESULT NewWindowRequestedArgs::put_NewWindow(IWebView* webview) {
  new_window_ = Ref<IWebView>::share(webview);
  return S_OK;
}
HRESULT NewWindowRequestedArgs::get_NewWindow(IWebView** webview) {
  if (!webview) return E_POINTER;
  *webview = new_window_.share_out();
  return S_OK;
}
HRESULT NewWindowRequestedArgs::put_Handled(BOOL handled) {
  handled_ = handled != FALSE;
  return S_OK;
}
HRESULT NewWindowRequestedArgs::get_Handled(BOOL* handled) {
  if (!handled) return E_POINTER;
  *handled = handled_;
  return S_OK;
}
HRESULT NewWindowRequestedArgs::get_IsUserInitiated(BOOL* value) {
  // Every new-window request reports itself as user-initiated.
  if (!value) return E_POINTER;
  *value = TRUE;
  return S_OK;
}
// Both go to unsupported with the method's name.
HRESULT NewWindowRequestedArgs::GetDeferral(IDeferral**) { return unsupported("NewWindowRequestedEventArgs::GetDeferral"); }
HRESULT NewWindowRequestedArgs::get_WindowFeatures() { return unsupported("NewWindowRequestedEventArgs::get_WindowFeatures"); }

}  // namespace tessaline::standins::webview2
