/*
 * Implements the settings object's user agent and PDF toolbar properties and its facts snapshot;
 * the boolean properties are defined inline in the class. facts writes every boolean setting and
 * the user agent in a fixed key order, since Json is an ordered object, and leaves out the hidden
 * PDF toolbar items.
 */
#include "settings_object.hpp"



namespace tessaline::standins::webview2 {

// Hands ComObject the name "Settings" and the first nine entries of kSettingsIds.
SettingsObject::SettingsObject(std::string default_user_agent)
    : ComObject("Settings", {kSettingsIds[0], kSettingsIds[1], kSettingsIds[2], kSettingsIds[3], kSettingsIds[4],
                             kSettingsIds[5], kSettingsIds[6], kSettingsIds[7], kSettingsIds[8]}),
      user_agent_(std::move(default_user_agent)) {}

HRESULT SettingsObject::get_UserAgent(LPWSTR* v) {
  if (!v) return E_POINTER;
  *v = task_string(std::string_view(user_agent_));
  return S_OK;
}
HRESULT SettingsObject::put_UserAgent(LPCWSTR v) {
  if (!v) return E_POINTER;
  // The user agent is kept as narrow(v) and returned by facts under "user_agent".
  user_agent_ = narrow(v);
  return S_OK;
}
HRESULT SettingsObject::get_HiddenPdfToolbarItems(int* v) {
  if (!v) return E_POINTER;
  *v = hidden_pdf_items_;
  return S_OK;
}
// Any value is kept as given; nothing checks it.
HRESULT SettingsObject::put_HiddenPdfToolbarItems(int v) {
  hidden_pdf_items_ = v;
  return S_OK;
}

Json SettingsObject::facts() const {
  return Json{{"script", script_},
              {"web_message", web_message_},
              {"script_dialogs", script_dialogs_},
              {"status_bar", status_bar_},
              {"dev_tools", dev_tools_},
              {"context_menus", context_menus_},
              {"host_objects", host_objects_},
              {"zoom_control", zoom_control_},
              {"error_page", error_page_},
              {"user_agent", user_agent_},
              {"accelerator_keys", accelerator_keys_},
              {"password_autosave", password_autosave_},
              {"general_autofill", general_autofill_},
              {"pinch_zoom", pinch_zoom_},
              {"swipe_navigation", swipe_navigation_},
              {"reputation_checking", reputation_checking_},
              {"non_client_region", non_client_region_}};
}

}  // namespace tessaline::standins::webview2
