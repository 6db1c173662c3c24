// The stand-in's page: loads the start page through the host's WebResourceRequested handler,
// asks for every file it names, then plays the scenario's steps against the host.
#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <algorithm>
#include <fstream>
#include <filesystem>

#include "page_links.hpp"
#include "ui_queue.hpp"
#include "webview_objects.hpp"

namespace tessaline::standins::webview2 {
namespace {

constexpr int kOperationCanceled = 14;   // COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED
constexpr int kConnectionAborted = 9;    // COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED
constexpr std::size_t kMostFiles = 400;  // a page naming more is a fault of the page or the parser

// Hex SHA-256 computed through Windows CNG. If the provider or hash object cannot be opened, the
// zero-initialised digest is formatted instead of an error being raised.
std::string sha256(std::string_view bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  unsigned char digest[32] = {};
  if (BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
      ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), static_cast<ULONG>(bytes.size()), 0);
      ::BCryptFinishHash(hash, digest, sizeof digest, 0);
      ::BCryptDestroyHash(hash);
    }
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // Each byte becomes two lowercase hex digits, high nibble first, so 0x3A gives "3a" and the text
  // is 64 characters long.
  for (unsigned char byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// Returns the value of the first header whose name matches without regard to case. A missing
// header gives an empty string, the same as an empty value.
std::string header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (std::ranges::equal(key, name, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
      return value;
  }
  return {};
}

// The file under the bodies folder for an address: its path, '/' kept as folders.
std::filesystem::path body_file(const std::string& folder, const std::string& uri) {
  std::string path = uri.substr(std::min(uri.size(), uri.find('/', uri.find("://") + 3)));
  path = path.substr(0, path.find('?'));
  if (path.empty() || path.back() == '/') path += "index.html";
  // substr(1) drops the leading '/', so the path joins under the folder instead of replacing it as
  // an absolute path would.
  return std::filesystem::path(widen(folder)) / std::filesystem::path(widen(path.substr(1)));
}

}  // namespace

// A filter whose context is 0 applies to every resource context. Otherwise the contexts must be
// equal and the wildcard pattern must match the whole address.
bool WebViewObject::filtered(const std::string& uri, int context) const {
  return std::ranges::any_of(filters_, [&](const auto& filter) {
    return (filter.second == 0 || filter.second == context) && matches_filter(filter.first, uri);
  });
}

// Each load takes a new navigation id. A handler cancelling in NavigationStarting, a scripted
// silence or a scripted error each end the load here, before the source or the fetch queue is
// touched.
void WebViewObject::load(std::string uri) {
  if (closed_) return;
  const UINT64 id = ++navigation_id_;
  auto starting = Ref<NavigationStartingArgs>::adopt(new NavigationStartingArgs(uri, false, id));
  for (const auto& handler : navigation_starting_.current()) handler->Invoke(this, starting.get());
  record(Json{{"event", "navigation_starting"}, {"uri", uri}, {"user_initiated", false}, {"cancel", starting->cancelled()}});
  // The lambda captures by reference, so it is only called before load returns.
  auto complete = [&](bool success, int status) {
    auto args = Ref<NavigationCompletedArgs>::adopt(new NavigationCompletedArgs(success, status, id));
    for (const auto& handler : navigation_completed_.current()) handler->Invoke(this, args.get());
    record(Json{{"event", "navigation_completed"}, {"uri", uri}, {"success", success}, {"web_error_status", status}});
  };
  if (starting->cancelled()) return complete(false, kOperationCanceled);
  // Silence applies only to navigation id 1, so later loads go ahead.
  if (active_scenario().silent == "navigation" && id == 1) {
    record(Json{{"event", "navigation_silent"}, {"uri", uri}});
    return;
  }
  if (const auto& error = active_scenario().navigation_error) {
    record(window_facts(parent_, "navigation_failed"));
    return complete(false, *error);
  }
  source_ = uri;
  page_ = uri;
  record(Json{{"event", "settings"}, {"values", settings_->facts()}});
  // The document is created: the scripts added so far run in it.
  Json scripts = Json::array();
  // Every added script is logged. token_ ends up with the token from the last script that contains
  // one, because each hit overwrites it.
  for (const auto& [script_id, text] : document_scripts_) {
    scripts.push_back(Json{{"id", script_id}, {"text", text}});
    if (auto token = token_in_script(text)) token_ = *token;
  }
  record(Json{{"event", "document_created"}, {"uri", uri}, {"scripts", scripts}, {"script_enabled", settings_->script_enabled()}});
  auto loading = Ref<ContentLoadingArgs>::adopt(new ContentLoadingArgs(id));
  for (const auto& handler : content_loading_.current()) handler->Invoke(this, loading.get());
  // Clearing the queue and the asked set abandons fetches from any earlier page. The start page
  // goes in as context 1 and is marked asked, so a link back to it is not fetched again.
  fetches_.clear();
  asked_.clear();
  document_status_ = 0;
  asked_.insert(uri);
  fetches_.push_back(Fetch{uri, 1});
  // Fetching starts from the UI queue, after load has returned to its caller.
  post_to_ui([self = Ref<WebViewObject>::share(this)] { self->fetch_next(); });
}

// Takes one fetch per UI turn, and an empty queue means the page has loaded. Each path ends in
// fetch_done, which queues the next turn, so the chain runs until the queue drains or the view
// closes.
void WebViewObject::fetch_next() {
  if (closed_) return;
  if (fetches_.empty()) return document_loaded();
  const Fetch fetch = fetches_.front();
  fetches_.pop_front();
  // An address that no filter covers, or a view with no handler at all, is logged as not served
  // and the event is not raised.
  if (!filtered(fetch.uri, fetch.context) || resource_requested_.empty()) {
    fetch_done(fetch, nullptr);
    return;
  }
  HeaderList headers{{"Accept", "*/*"}, {"User-Agent", settings_->facts()["user_agent"].get<std::string>()}};
  // Subresource requests carry the page as Referer; the document request does not.
  if (fetch.context != 1) headers.emplace_back("Referer", page_);
  auto args = Ref<ResourceRequestedArgs>::adopt(new ResourceRequestedArgs(make_request(fetch.uri, headers), fetch.context));
  // When a handler takes a deferral, its completion shares the response out of args and hands it
  // to fetch_done on the UI queue.
  args->on_deferral_complete = [self = Ref<WebViewObject>::share(this), fetch, args = args.get()] {
    // Completed later, maybe from another thread: the rest runs on the UI thread.
    Ref<IResourceResponse> response = Ref<IResourceResponse>::share(args->response());
    post_to_ui([self, fetch, response] { self->fetch_done(fetch, response.get()); });
  };
  for (const auto& handler : resource_requested_.current()) handler->Invoke(this, args.get());
  // While the request is deferred, the fetch chain pauses here and resumes when the deferral
  // completes.
  if (args->deferred()) return;  // the deferral's completion goes on
  // No deferral was taken, so the callback is dropped and the response, possibly null, is handled
  // now.
  args->on_deferral_complete = nullptr;
  fetch_done(fetch, args->response());
}

void WebViewObject::fetch_done(const Fetch& fetch, IResourceResponse* response) {
  Json entry{{"event", "resource"}, {"uri", fetch.uri}, {"context", fetch.context}};
  // The status stays 0 for an unserved fetch, and document_loaded counts that as failure.
  int status = 0;
  if (!response) {
    entry["served"] = false;
  } else {
    const ResponseFacts facts = read_response(response);
    status = facts.status;
    Json headers = Json::array();
    for (const auto& [name, value] : facts.headers) headers.push_back(Json::array({name, value}));
    const std::string type = header_value(facts.headers, "Content-Type");
    entry["served"] = true;
    entry["status"] = facts.status;
    entry["reason"] = facts.reason;
    entry["content_type"] = type;
    entry["headers"] = headers;
    entry["size"] = facts.body.size();
    entry["sha256"] = sha256(facts.body);
    if (!facts.content_read) entry["content_error"] = true;
    // When a bodies folder is set, each served body is written under it by path, with folders
    // created as needed. Errors from creating folders or writing files are not reported.
    if (const auto& folder = active_scenario().bodies_folder; !folder.empty()) {
      const auto file = body_file(folder, fetch.uri);
      std::error_code ignored;
      std::filesystem::create_directories(file.parent_path(), ignored);
      std::ofstream(file, std::ios::binary) << facts.body;
    }
    // Only 2xx bodies are scanned for links. Each new address is queued once, and once kMostFiles
    // addresses have been asked for, further links are dropped.
    if (facts.status >= 200 && facts.status < 300) {
      for (const auto& reference : references(body_kind(type), facts.body)) {
        // References marked from_document resolve against the page address; the others resolve
        // against the file that named them.
        const auto target = resolve(reference.from_document ? page_ : fetch.uri, reference.text);
        if (!target) continue;
        if (asked_.size() >= kMostFiles || !asked_.insert(*target).second) continue;
        fetches_.push_back(Fetch{*target, resource_context_for(*target)});
      }
    }
  }
  record(entry);
  // Only the document response for the current page sets the page status, so a 404 document means
  // a failed navigation.
  if (fetch.context == 1 && fetch.uri == page_) document_status_ = status;
  post_to_ui([self = Ref<WebViewObject>::share(this)] { self->fetch_next(); });
}

// Raises NavigationCompleted with web error status 0 for a 2xx document and kConnectionAborted
// otherwise. Steps start only after the first successful load, and steps_started_ keeps them from
// starting twice.
void WebViewObject::document_loaded() {
  const bool success = document_status_ >= 200 && document_status_ < 300;
  auto args = Ref<NavigationCompletedArgs>::adopt(new NavigationCompletedArgs(success, success ? 0 : kConnectionAborted, navigation_id_));
  for (const auto& handler : navigation_completed_.current()) handler->Invoke(this, args.get());
  record(Json{{"event", "navigation_completed"}, {"uri", page_}, {"success", success}, {"status", document_status_}});
  record(window_facts(parent_, "loaded"));
  if (!success || steps_started_) return;
  steps_started_ = true;
  run_steps();
}

// Runs the steps in order, one non-wait step per UI turn so the host can react in between. A Wait
// step halts the loop until some host output contains its substituted text. Substitution uses the
// page and token current at that moment.
void WebViewObject::run_steps() {
  if (closed_) return;
  const auto& steps = active_scenario().steps;
  while (next_step_ < steps.size()) {
    const Step& step = steps[next_step_];
    if (step.kind == Step::Kind::Wait) {
      const std::string wanted = substitute(step.text, page_, token_);
      const bool seen = std::ranges::any_of(host_output_, [&](const std::string& out) { return out.find(wanted) != std::string::npos; });
      if (!seen) {
        waiting_ = true;
        return;  // host_sent() goes on
      }
      waiting_ = false;
      record(Json{{"event", "waited"}, {"text", wanted}});
      ++next_step_;
      continue;
    }
    ++next_step_;
    run_step(step);
    // The rest after the host had its turn with what this step did.
    post_to_ui([self = Ref<WebViewObject>::share(this)] { self->run_steps(); });
    return;
  }
  record(Json{{"event", "steps_done"}});
  ++next_step_;  // once
}

// Runs one non-wait step. Wait steps are handled by run_steps and do nothing here.
void WebViewObject::run_step(const Step& step) {
  switch (step.kind) {
    case Step::Kind::Post:
    case Step::Kind::PostJson: return post_message(step);
    case Step::Kind::Navigate: {
      const std::string uri = substitute(step.text, page_, token_);
      // A Navigate step only raises NavigationStarting, with user_initiated true and a fresh id.
      // It loads nothing, whatever the handlers answer.
      auto args = Ref<NavigationStartingArgs>::adopt(new NavigationStartingArgs(uri, true, ++navigation_id_));
      for (const auto& handler : navigation_starting_.current()) handler->Invoke(this, args.get());
      record(Json{{"event", "navigation_starting"}, {"uri", uri}, {"user_initiated", true}, {"cancel", args->cancelled()}});
      return;
    }
    case Step::Kind::NewWindow: {
      const std::string uri = substitute(step.text, page_, token_);
      auto args = Ref<NewWindowRequestedArgs>::adopt(new NewWindowRequestedArgs(uri));
      for (const auto& handler : new_window_.current()) handler->Invoke(this, args.get());
      // opened is logged as true exactly when no handler marked the request handled.
      record(Json{{"event", "new_window_requested"}, {"uri", uri}, {"handled", args->handled()},
                  {"new_window_given", args->new_window_given()}, {"opened", !args->handled()}});
      return;
    }
    case Step::Kind::Window: record(window_facts(parent_, "step")); return;
    case Step::Kind::Wait: return;
  }
}

// Source and text both go through substitution. A Post step sends the text as a string, whose JSON
// form is a quoted string. A PostJson step passes the text itself as the JSON and gives no string
// form.
void WebViewObject::post_message(const Step& step) {
  const std::string source = substitute(step.source, page_, token_);
  const std::string text = substitute(step.text, page_, token_);
  const bool as_string = step.kind == Step::Kind::Post;
  Json entry{{"event", "posted"}, {"source", source}, {"kind", as_string ? "string" : "json"}, {"text", text}};
  // With web messages turned off, the message is logged as dropped and no handler sees it.
  if (!settings_->web_message_enabled()) {
    entry["dropped"] = "web messages are off";
    record(entry);
    return;
  }
  record(entry);
  // The replace error handler swaps invalid UTF-8 for U+FFFD instead of throwing.
  const std::string json = as_string ? Json(text).dump(-1, ' ', false, Json::error_handler_t::replace) : text;
  auto args = Ref<MessageReceivedArgs>::adopt(new MessageReceivedArgs(source, json, as_string ? std::optional(text) : std::nullopt));
  for (const auto& handler : message_received_.current()) handler->Invoke(this, args.get());
}

// Everything the host sends is kept for the life of the view. A waiting step is resumed on a later
// UI turn and rescans all kept output, so text sent before the wait began also satisfies it.
void WebViewObject::host_sent(const char* kind, std::string text) {
  record(Json{{"event", kind}, {"text", text}});
  host_output_.push_back(std::move(text));
  if (waiting_) {
    waiting_ = false;
    post_to_ui([self = Ref<WebViewObject>::share(this)] { self->run_steps(); });
  }
}

}  // namespace tessaline::standins::webview2
