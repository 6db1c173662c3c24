// Calling the page: a fixed function body with its data as arguments.

#include "gtk_webview_host.hpp"

namespace tessaline::platform::gtk {

void GtkWebviewHost::call_script(const std::string& label, std::string_view body, const ScriptArguments& arguments) {
  Window* w = find(label);
  if (w == nullptr) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [name, value] : arguments) {
    // a GVariant string must be valid UTF-8
    gchar* text = g_utf8_make_valid(value.data(), static_cast<gssize>(value.size()));
    g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_take_string(text));
  }
  GVariant* values = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(w->view, body.data(), static_cast<gssize>(body.size()), values,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(values);
}

}  // namespace tessaline::platform::gtk
