// Creating windows and the signals of their web views.

#include <libsoup/soup.h>

#include "gtk_webview_host.hpp"
#include "tessaline/platform/files.hpp"

namespace tessaline::platform::gtk {
namespace {

// The web process keeps what each screen it drew leaves behind (caches and freed memory) until
// memory runs short, and by default "short" is a share of 3 GiB: a page that changes screens now
// and then grew by megabytes an hour and gave nothing back. Above the conservative threshold the
// engine releases its caches at every poll; above the strict one it also collects and drops
// compiled code. Our page works in about 45 MiB, so it releases all the time, which costs little.
constexpr guint kPageMemoryLimitMiB = 100;
constexpr double kConservativeShare = 0.3;  // 30 MiB
constexpr double kStrictShare = 0.9;        // 90 MiB
constexpr double kPollSeconds = 10;

// Returns a new settings object that the caller must free; create_window frees it once the web
// context has been built.
WebKitMemoryPressureSettings* page_memory_pressure() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kPageMemoryLimitMiB);
  // strict first: the conservative threshold must stay below it
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrictShare);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservativeShare);
  webkit_memory_pressure_settings_set_poll_interval(settings, kPollSeconds);
  return settings;
}

}  // namespace

// Each window gets its own web context, data manager and content manager; the view holds them, so
// the local references are dropped after g_object_new. The only failure is a duplicate label. The
// record enters the map before loading starts, so signals fired during the load find it through
// window_of_view.
Result<void> GtkWebviewHost::create_window(const WebviewWindowOptions& options) {
  if (windows_.contains(options.label)) return fail("a window labelled " + options.label + " already exists");

  WebKitWebsiteDataManager* data_manager = nullptr;
  // An empty data folder gives an ephemeral data manager that keeps nothing on disk.
  if (options.data_folder.empty()) {
    data_manager = webkit_website_data_manager_new_ephemeral();
  } else {
    // Kept below the engine's own subfolder so that the start-up check can probe it.
    const std::filesystem::path base = options.data_folder / "EBWebView";
    // Example: data folder /d gives data in /d/EBWebView/Default and cache in /d/EBWebView/Cache.
    const std::string data_dir = (base / "Default").string();
    const std::string cache_dir = (base / "Cache").string();
    // Made here rather than by the engine, so that they belong to the desktop user when we run
    // with full rights for one; the engine would make them as root.
    (void)create_private_dirs(base / "Default");
    (void)create_private_dirs(base / "Cache");
    data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                   cache_dir.c_str(), nullptr);
  }
  WebKitMemoryPressureSettings* pressure = page_memory_pressure();
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages of scheme_ count as secure contexts and may make CORS requests. Every request on it goes
  // to serve_scheme with the host as data.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme_.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_.c_str());
  webkit_web_context_register_uri_scheme(context, scheme_.c_str(), &GtkWebviewHost::serve_scheme, this, nullptr);

  auto window = std::make_unique<Window>();
  window->host = this;
  window->label = options.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The script runs in the top frame only and before any of the page's own scripts.
  if (!options.user_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(options.user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (!options.message_channel.empty()) {
    // Messages posted to this channel arrive in on_script_message with the Window as data; the
    // detailed signal is connected before the handler is registered.
    const std::string signal = "script-message-received::" + options.message_channel;
    // window.get() stays valid after the unique_ptr is moved into the map, because only the
    // pointer moves.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkWebviewHost::on_script_message), window.get());
    webkit_user_content_manager_register_script_message_handler(content, options.message_channel.c_str());
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  window->view = view;

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_user_agent(settings, options.user_agent.c_str());
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A shipped program shows no browser tools: no inspector, and no context menu (whose Reload
  // would run the whole start-up of the page again).
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->window = GTK_WINDOW(toplevel);
  gtk_window_set_title(window->window, options.title.c_str());
  gtk_window_set_default_size(window->window, options.width, options.height);
  // Hints are set only when a minimum is positive; a zero in the other dimension then sets no
  // minimum there.
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(window->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window->window, options.resizable);
  gtk_window_set_decorated(window->window, options.decorations);
  gtk_window_set_keep_above(window->window, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(window->window, options.skip_taskbar);
  if (options.centered) gtk_window_set_position(window->window, GTK_WIN_POS_CENTER);
  // A transparent window needs the screen's RGBA visual when there is one, an app-paintable
  // toplevel so GTK paints no background, and a clear view background.
  if (options.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(toplevel))) {
      gtk_widget_set_visual(toplevel, visual);
    }
    gtk_widget_set_app_paintable(toplevel, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(toplevel), GTK_WIDGET(view));

  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWebviewHost::on_decide_policy), window.get());
  g_signal_connect(view, "create", G_CALLBACK(&GtkWebviewHost::on_create), window.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(&GtkWebviewHost::on_context_menu), window.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkWebviewHost::on_load_changed), window.get());
  g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkWebviewHost::on_button_press), window.get());
  g_signal_connect(view, "button-release-event", G_CALLBACK(&GtkWebviewHost::on_button_release), window.get());
  g_signal_connect(toplevel, "delete-event", G_CALLBACK(&GtkWebviewHost::on_delete), window.get());
  g_signal_connect(toplevel, "destroy", G_CALLBACK(&GtkWebviewHost::on_destroy), window.get());

  Window* raw = window.get();
  // Stored on the toplevel so that window_of_view can find the record from any web view inside it.
  g_object_set_data(G_OBJECT(toplevel), "tessaline-window", raw);
  windows_.emplace(options.label, std::move(window));

  // Loading starts before the window is shown. A visible, focused window is presented, a visible
  // unfocused one is only shown, and one not visible stays hidden until show is called.
  webkit_web_view_load_uri(view, options.start_url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (options.maximized) gtk_window_maximize(raw->window);
  if (options.visible) {
    if (options.focused) {
      gtk_window_present(raw->window);
    } else {
      gtk_widget_show(toplevel);
    }
  }
  return {};
}

// Asks the handler for a response synchronously and finishes the request with it. The window label
// stays empty when the view is not inside a registered window.
void GtkWebviewHost::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkWebviewHost*>(data);
  SchemeRequest in;
  in.uri = webkit_uri_scheme_request_get_uri(request);
  in.path = webkit_uri_scheme_request_get_path(request);
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (Window* w = window_of_view(view)) in.window_label = w->label;
  }
  SchemeResponse out = self->handler_.serve(in);

  // g_bytes_new copies the body, so out may go out of scope once the stream exists.
  GBytes* bytes = g_bytes_new(out.body.data(), out.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(out.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(out.status), nullptr);
  if (!out.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, out.content_type.c_str());
  if (!out.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : out.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // No content type or headers are set when the response leaves them empty.
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Only string values are passed on; any other value leaves the body empty.
void GtkWebviewHost::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  PageMessage message;
  message.window_label = w->label;
  if (const char* uri = webkit_web_view_get_uri(w->view)) message.page_uri = uri;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message.body = text;
    g_free(text);
  }
  w->host->handler_.on_message(message);
}

// Only navigation and new-window decisions go to the handler; other types return FALSE and get
// WebKit's default. Returning TRUE marks the decision as made, whether used or ignored.
gboolean GtkWebviewHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* w = static_cast<Window*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  NavigationRequest request;
  request.window_label = w->label;
  request.uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (w->host->handler_.allow_navigation(request)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkWebviewHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Fires at commit, once for each navigation that starts to show a new page.
  if (event == WEBKIT_LOAD_COMMITTED) w->host->handler_.on_page_started(w->label);
}

gboolean GtkWebviewHost::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only single presses are recorded; double and triple presses leave the stored press as it was.
  // FALSE lets the page still receive the click.
  if (event->type == GDK_BUTTON_PRESS) {
    w->pressed = true;
    w->press_button = event->button;
    w->press_x = static_cast<gint>(event->x_root);
    w->press_y = static_cast<gint>(event->y_root);
    w->press_time = event->time;
  }
  return FALSE;
}

gboolean GtkWebviewHost::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // TRUE stops GTK from closing the window, so a true from the handler keeps the window open.
  return w->host->handler_.on_close_requested(w->label) ? TRUE : FALSE;
}

void GtkWebviewHost::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkWebviewHost* host = w->host;
  const std::string label = w->label;
  // A null window marks the toplevel as gone; the record itself is erased later by the posted
  // function, outside this signal.
  w->window = nullptr;
  if (host->destroying_) return;
  // The last window closed ends the application, as a user would expect.
  host->post([host, label] {
    host->windows_.erase(label);
    if (host->windows_.empty()) host->quit(0);
  });
}

// Returns null when the view's toplevel carries no record, as for any view that create_window did
// not create.
Window* window_of_view(WebKitWebView* view) {
  auto* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (toplevel == nullptr) return nullptr;
  return static_cast<Window*>(g_object_get_data(G_OBJECT(toplevel), "tessaline-window"));
}

}  // namespace tessaline::platform::gtk
