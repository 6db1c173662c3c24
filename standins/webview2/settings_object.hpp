#pragma once
// The web view's settings: one object answering Settings through Settings9.
#include <string>

#include "com_base.hpp"
#include "record.hpp"

namespace tessaline::standins::webview2 {

class SettingsObject : public ComObject<ISettings> {
 public:
  explicit SettingsObject(std::string default_user_agent);

// Each pair: the getter refuses a null pointer and writes the field as 0 or 1; the setter treats
// any nonzero BOOL, such as 2 or -1, as true.
#define TW_BOOL(name, field)                                          \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override {            \
    if (!v) return E_POINTER;                                         \
    *v = field;                                                       \
    return S_OK;                                                      \
  }                                                                   \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {             \
    field = v != FALSE;                                               \
    return S_OK;                                                      \
  }
  TW_BOOL(IsScriptEnabled, script_)
  TW_BOOL(IsWebMessageEnabled, web_message_)
  TW_BOOL(AreDefaultScriptDialogsEnabled, script_dialogs_)
  TW_BOOL(IsStatusBarEnabled, status_bar_)
  TW_BOOL(AreDevToolsEnabled, dev_tools_)
  TW_BOOL(AreDefaultContextMenusEnabled, context_menus_)
  TW_BOOL(AreHostObjectsAllowed, host_objects_)
  TW_BOOL(IsZoomControlEnabled, zoom_control_)
  TW_BOOL(IsBuiltInErrorPageEnabled, error_page_)
  TW_BOOL(AreBrowserAcceleratorKeysEnabled, accelerator_keys_)
  TW_BOOL(IsPasswordAutosaveEnabled, password_autosave_)
  TW_BOOL(IsGeneralAutofillEnabled, general_autofill_)
  TW_BOOL(IsPinchZoomEnabled, pinch_zoom_)
  TW_BOOL(IsSwipeNavigationEnabled, swipe_navigation_)
  TW_BOOL(IsReputationCheckingRequired, reputation_checking_)
  TW_BOOL(IsNonClientRegionSupportEnabled, non_client_region_)
#undef TW_BOOL
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR v) override;
  HRESULT STDMETHODCALLTYPE get_HiddenPdfToolbarItems(int* v) override;
  HRESULT STDMETHODCALLTYPE put_HiddenPdfToolbarItems(int v) override;

  Json facts() const;
  // These read the same fields the interface setters write, so a host's put_IsScriptEnabled(FALSE)
  // shows here.
  bool script_enabled() const { return script_; }
  bool web_message_enabled() const { return web_message_; }

 private:
  // The runtime's defaults.
  bool script_ = true, web_message_ = true, script_dialogs_ = true, status_bar_ = true, dev_tools_ = true,
       context_menus_ = true, host_objects_ = true, zoom_control_ = true, error_page_ = true, accelerator_keys_ = true,
       password_autosave_ = false, general_autofill_ = true, pinch_zoom_ = true, swipe_navigation_ = true,
       reputation_checking_ = true, non_client_region_ = false;
  // Starts as the constructor's default user agent.
  std::string user_agent_;
  // Starts at 0 and is not part of facts.
  int hidden_pdf_items_ = 0;
};

}  // namespace tessaline::standins::webview2
