/*
 * Each interface struct holds a static iid, built at compile time by guid(), and a single lpVtbl
 * pointer to a table struct. The table's fields are function pointers that take the object itself
 * first, so a call reads view->lpVtbl->Navigate(view, uri). Macros generate the repeated shapes:
 * the IUnknown head, argument objects with nothing beyond it, two-argument handler interfaces, and
 * the shared bodies of the settings and controller tables. Later versions of an interface repeat
 * the earlier slots through the same macro and append their own, so one pointer obtained with the
 * later iid reaches both. Every macro is undefined at the end, leaving only types, constants and
 * the loader's export names to including files.
 */
#pragma once
// The few WebView2 COM interfaces the host uses, declared here so that building needs no SDK.
// C-style: each interface is a pointer to a table of function pointers, and every slot the host
// calls or implements is pinned below to its published position, so an edit that shifts one
// does not build. Slots the host never calls are kept as unnamed padding.
//
// Interface ids and slot order, checked one by one against:
//   - WebView2.h of the Microsoft.Web.WebView2 NuGet package 1.0.3351.48 (as carried by
//     github.com/pparaxan/WebView2 at commit 422c3a2, build/native/include/WebView2.h);
//   - WebView2.h of the same SDK at 1.0.1150.38 (target runtime 99.0.1150.38; as carried by
//     github.com/59de44955ebd/python-webview2 at commit c23def8, include/WebView2.h);
//   - WebView2.idl of the package 1.0.3595.46 (as carried by github.com/ebartsoft/WebView4VB6);
//   - Microsoft's Win32 reference, learn.microsoft.com/microsoft-edge/webview2/reference/win32/
//     (each interface's page: members, signatures, base interface, the version that introduced it).
// All three texts agree on every id and slot below; published interfaces never change.

#include <windows.h>
#include <objidl.h>

#include <cstddef>

namespace tessaline::platform::win::wv2 {

// An interface id from its registry text form, so the ids below read as the sources print them.
consteval unsigned hex_digit(char c) {
  // Maps one hexadecimal character to 0-15 in either case: 'b' and 'B' both give 11.
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  // Reaching a throw during constant evaluation makes the consteval call ill-formed, so a
  // character outside 0-9, a-f and A-F stops the build rather than yielding a wrong id.
  throw "not a hexadecimal digit";
}
// Reads a field most significant digit first, multiplying the running value by 16 for each digit:
// the text "00ff" read as four digits runs 0, 0, 15, 255.
consteval unsigned long long hex_field(const char* text, int at, int digits) {
  unsigned long long value = 0;
  for (int i = 0; i < digits; ++i) value = value * 16 + hex_digit(text[at + i]);
  return value;
}
template <std::size_t N>
consteval GUID guid(const char (&text)[N]) {
  // N includes the terminating null, so the 36 visible characters of an id give 37; an id written
  // with braces or missing a group fails here.
  static_assert(N == 37, "an interface id is 36 characters: 8-4-4-4-12");
  // Hyphens must sit exactly at positions 8, 13, 18 and 23, the boundaries of the 8-4-4-4-12
  // groups; any shift throws and fails the build.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') throw "misplaced hyphen";
  GUID id{};
  // Fields are filled in the order the text prints them, with no byte swapping: the first group
  // becomes Data1, and the next two become Data2 and Data3.
  id.Data1 = static_cast<unsigned long>(hex_field(text, 0, 8));
  id.Data2 = static_cast<unsigned short>(hex_field(text, 9, 4));
  id.Data3 = static_cast<unsigned short>(hex_field(text, 14, 4));
  // The fourth group, read at 19 and 21, supplies the first two bytes of Data4; the hyphen at 23
  // is skipped.
  id.Data4[0] = static_cast<unsigned char>(hex_field(text, 19, 2));
  id.Data4[1] = static_cast<unsigned char>(hex_field(text, 21, 2));
  // The last group starts at 24 with two characters per byte, so byte i of it reads from 24 + 2i:
  // i = 5 reads characters 34 and 35, the final pair.
  for (int i = 0; i < 6; ++i) id.Data4[2 + i] = static_cast<unsigned char>(hex_field(text, 24 + 2 * i, 2));
  return id;
}

using Slot = void*;  // a method the host never calls
// Each table entry, whether used or padding, is one pointer wide, so slot n starts at n * kSlot
// bytes: with 8-byte pointers, slot 5 is at 40.
inline constexpr std::size_t kSlot = sizeof(void*);

// The three IUnknown entries every table begins with, typed on Self so each takes its own object;
// the last line has no semicolon, so each use supplies one.
#define TESSALINE_WV2_UNKNOWN_SLOTS(Self)                                         \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self * self, REFIID iid, void** out); \
  ULONG(STDMETHODCALLTYPE* AddRef)(Self * self);                                   \
  ULONG(STDMETHODCALLTYPE* Release)(Self * self)

// Fails the build when a named entry is not at its slot, and the message is the method's name, so
// the assertion points at the entry that moved.
#define TESSALINE_WV2_PIN(Vtbl, method, slot) static_assert(offsetof(Vtbl, method) == (slot) * kSlot, #method)

// Pins the IUnknown head to slots 0-2 for any table built on TESSALINE_WV2_UNKNOWN_SLOTS.
#define TESSALINE_WV2_PIN_UNKNOWN(Vtbl)   \
  TESSALINE_WV2_PIN(Vtbl, QueryInterface, 0); \
  TESSALINE_WV2_PIN(Vtbl, AddRef, 1);         \
  TESSALINE_WV2_PIN(Vtbl, Release, 2)

// Declared ahead so the tables below can name these types in signatures before their definitions;
// the response type is completed later by the opaque-object macro.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceResponse;

// Types the signatures name.
struct Color {  // COREWEBVIEW2_COLOR
  // Fields come in A, R, G, B order and are passed by value to put_DefaultBackgroundColor; the
  // assertion below keeps the struct at four bytes with no padding.
  BYTE A;
  BYTE R;
  BYTE G;
  BYTE B;
};
static_assert(sizeof(Color) == 4);
// Passed as the int context of AddWebResourceRequestedFilter; zero asks for requests of every
// context.
inline constexpr int kWebResourceContextAll = 0;  // COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
// Passed to MoveFocus as its int reason.
inline constexpr int kMoveFocusProgrammatic = 0;  // COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
struct EventToken {                               // EventRegistrationToken
  // The token that add_ methods write back: one 64-bit value.
  __int64 value;
};

// ---- Objects the runtime gives us -------------------------------------------------------------

// Arguments whose methods the host never calls: only released.
#define TESSALINE_WV2_OPAQUE(Name, id)                          \
  struct Name;                                                  \
  struct Name##Vtbl {                                           \
    TESSALINE_WV2_UNKNOWN_SLOTS(Name);                          \
  };                                                            \
  struct Name {                                                 \
    static constexpr GUID iid = guid(id);                       \
    const Name##Vtbl* lpVtbl;                                   \
  };                                                            \
  TESSALINE_WV2_PIN_UNKNOWN(Name##Vtbl)

// These tables carry only IUnknown, so the objects can be held, queried and released, but none of
// their own methods can be called.
TESSALINE_WV2_OPAQUE(ICoreWebView2ContentLoadingEventArgs, "0c8a1275-9b6b-4901-87ad-70df25bafa6e");
TESSALINE_WV2_OPAQUE(ICoreWebView2WebResourceResponse, "aafcc94f-fa27-48fd-97df-830ef75aaec9");
TESSALINE_WV2_OPAQUE(ICoreWebView2EnvironmentOptions, "2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5");

// The table ends after get_Uri at slot 3; a table needs only the leading entries the host reads,
// because the runtime's own table is used through this prefix.
struct ICoreWebView2WebResourceRequestVtbl {
  TESSALINE_WV2_UNKNOWN_SLOTS(struct ICoreWebView2WebResourceRequest);
  HRESULT(STDMETHODCALLTYPE* get_Uri)(struct ICoreWebView2WebResourceRequest* self, LPWSTR* uri);
};
struct ICoreWebView2WebResourceRequest {
  static constexpr GUID iid = guid("97055cd4-512c-4264-8b5f-e3f446cea6a5");
  const ICoreWebView2WebResourceRequestVtbl* lpVtbl;
};
TESSALINE_WV2_PIN_UNKNOWN(ICoreWebView2WebResourceRequestVtbl);
TESSALINE_WV2_PIN(ICoreWebView2WebResourceRequestVtbl, get_Uri, 3);

struct ICoreWebView2WebResourceRequestedEventArgsVtbl {
  TESSALINE_WV2_UNKNOWN_SLOTS(struct ICoreWebView2WebResourceRequestedEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_Request)(struct ICoreWebView2WebResourceRequestedEventArgs* self,
                                          ICoreWebView2WebResourceRequest** request);
  // Padding holds get_Response's place so that put_Response lands at slot 5, as pinned below.
  Slot get_Response;
  HRESULT(STDMETHODCALLTYPE* put_Response)(struct ICoreWebView2WebResourceRequestedEventArgs* self,
                                           ICoreWebView2WebResourceResponse* response);
};
struct ICoreWebView2WebResourceRequestedEventArgs {
  static constexpr GUID iid = guid("453e667f-12c7-49d4-be6d-ddbe7956f57a");
  const ICoreWebView2WebResourceRequestedEventArgsVtbl* lpVtbl;
};
TESSALINE_WV2_PIN_UNKNOWN(ICoreWebView2WebResourceRequestedEventArgsVtbl);
TESSALINE_WV2_PIN(ICoreWebView2WebResourceRequestedEventArgsVtbl, get_Request, 3);
TESSALINE_WV2_PIN(ICoreWebView2WebResourceRequestedEventArgsVtbl, put_Response, 5);

struct ICoreWebView2WebMessageReceivedEventArgsVtbl {
  TESSALINE_WV2_UNKNOWN_SLOTS(struct ICoreWebView2WebMessageReceivedEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_Source)(struct ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* source);
  // get_WebMessageAsJson takes slot 4, so TryGetWebMessageAsString is reached at 5.
  Slot get_WebMessageAsJson;
  HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)(struct ICoreWebView2WebMessageReceivedEventArgs* self,
                                                       LPWSTR* message);
};
struct ICoreWebView2WebMessageReceivedEventArgs {
  static constexpr GUID iid = guid("0f99a40c-e962-4207-9e92-e3d542eff849");
  const ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
};
TESSALINE_WV2_PIN_UNKNOWN(ICoreWebView2WebMessageReceivedEventArgsVtbl);
TESSALINE_WV2_PIN(ICoreWebView2WebMessageReceivedEventArgsVtbl, get_Source, 3);
TESSALINE_WV2_PIN(ICoreWebView2WebMessageReceivedEventArgsVtbl, TryGetWebMessageAsString, 5);

struct ICoreWebView2NavigationStartingEventArgsVtbl {
  TESSALINE_WV2_UNKNOWN_SLOTS(struct ICoreWebView2NavigationStartingEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_Uri)(struct ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* uri);
  // Four getters fill slots 4 to 7, which places put_Cancel at 8: 3 for get_Uri, plus one, plus
  // four.
  Slot get_IsUserInitiated;
  Slot get_IsRedirected;
  Slot get_RequestHeaders;
  Slot get_Cancel;
  HRESULT(STDMETHODCALLTYPE* put_Cancel)(struct ICoreWebView2NavigationStartingEventArgs* self, BOOL cancel);
};
struct ICoreWebView2NavigationStartingEventArgs {
  static constexpr GUID iid = guid("5b495469-e119-438a-9b18-7604f25f2e49");
  const ICoreWebView2NavigationStartingEventArgsVtbl* lpVtbl;
};
TESSALINE_WV2_PIN_UNKNOWN(ICoreWebView2NavigationStartingEventArgsVtbl);
TESSALINE_WV2_PIN(ICoreWebView2NavigationStartingEventArgsVtbl, get_Uri, 3);
TESSALINE_WV2_PIN(ICoreWebView2NavigationStartingEventArgsVtbl, put_Cancel, 8);

struct ICoreWebView2NewWindowRequestedEventArgsVtbl {
  TESSALINE_WV2_UNKNOWN_SLOTS(struct ICoreWebView2NewWindowRequestedEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_Uri)(struct ICoreWebView2NewWindowRequestedEventArgs* self, LPWSTR* uri);
  // The new-window pair occupies slots 4 and 5, so put_Handled is slot 6.
  Slot put_NewWindow;
  Slot get_NewWindow;
  HRESULT(STDMETHODCALLTYPE* put_Handled)(struct ICoreWebView2NewWindowRequestedEventArgs* self, BOOL handled);
};
struct ICoreWebView2NewWindowRequestedEventArgs {
  static constexpr GUID iid = guid("34acb11c-fc37-4418-9132-f9c21d1eafb9");
  const ICoreWebView2NewWindowRequestedEventArgsVtbl* lpVtbl;
};
TESSALINE_WV2_PIN_UNKNOWN(ICoreWebView2NewWindowRequestedEventArgsVtbl);
TESSALINE_WV2_PIN(ICoreWebView2NewWindowRequestedEventArgsVtbl, get_Uri, 3);
TESSALINE_WV2_PIN(ICoreWebView2NewWindowRequestedEventArgsVtbl, put_Handled, 6);

struct ICoreWebView2NavigationCompletedEventArgsVtbl {
  TESSALINE_WV2_UNKNOWN_SLOTS(struct ICoreWebView2NavigationCompletedEventArgs);
  // The two getters are adjacent at 3 and 4, so no padding is needed between them.
  HRESULT(STDMETHODCALLTYPE* get_IsSuccess)(struct ICoreWebView2NavigationCompletedEventArgs* self, BOOL* success);
  HRESULT(STDMETHODCALLTYPE* get_WebErrorStatus)(struct ICoreWebView2NavigationCompletedEventArgs* self,
                                                 int* status);  // COREWEBVIEW2_WEB_ERROR_STATUS
};
struct ICoreWebView2NavigationCompletedEventArgs {
  static constexpr GUID iid = guid("30d68b7d-20d9-4752-a9ca-ec8448fbb5c1");
  const ICoreWebView2NavigationCompletedEventArgsVtbl* lpVtbl;
};
TESSALINE_WV2_PIN_UNKNOWN(ICoreWebView2NavigationCompletedEventArgsVtbl);
TESSALINE_WV2_PIN(ICoreWebView2NavigationCompletedEventArgsVtbl, get_IsSuccess, 3);
TESSALINE_WV2_PIN(ICoreWebView2NavigationCompletedEventArgsVtbl, get_WebErrorStatus, 4);

// ---- Handlers the host implements: IUnknown + Invoke(first, second) ---------------------------

#define TESSALINE_WV2_HANDLER(Name, id, First, Second)                                  \
  struct Name;                                                                          \
  struct Name##Vtbl {                                                                   \
    TESSALINE_WV2_UNKNOWN_SLOTS(Name);                                                  \
    HRESULT(STDMETHODCALLTYPE* Invoke)(Name * self, First first, Second second);        \
  };                                                                                    \
  struct Name {                                                                         \
    static constexpr GUID iid = guid(id);                                               \
    using Vtbl = Name##Vtbl;                                                            \
    using FirstArg = First;                                                             \
    using SecondArg = Second;                                                           \
    const Name##Vtbl* lpVtbl;                                                           \
  };                                                                                    \
  TESSALINE_WV2_PIN_UNKNOWN(Name##Vtbl);                                                \
  TESSALINE_WV2_PIN(Name##Vtbl, Invoke, 3)

// Completion handlers take the call's HRESULT first and the created object second; the event
// handlers after them take the sending web view and their event arguments.
TESSALINE_WV2_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                      "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d", HRESULT, ICoreWebView2Environment*);
TESSALINE_WV2_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                      "6c4819f3-c9b7-4260-8127-c9f5bde7f68c", HRESULT, ICoreWebView2Controller*);
TESSALINE_WV2_HANDLER(ICoreWebView2NavigationStartingEventHandler, "9adbe429-f36d-432b-9ddc-f8881fbd76e3",
                      ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*);
TESSALINE_WV2_HANDLER(ICoreWebView2NavigationCompletedEventHandler, "d33a35bf-1c49-4f98-93ab-006e0533fe1c",
                      ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*);
TESSALINE_WV2_HANDLER(ICoreWebView2ContentLoadingEventHandler, "364471e7-f2be-4910-bdba-d72077d51c4b",
                      ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*);
TESSALINE_WV2_HANDLER(ICoreWebView2NewWindowRequestedEventHandler, "d4c185fe-c81c-4989-97af-2d3fa7ab5651",
                      ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*);
TESSALINE_WV2_HANDLER(ICoreWebView2WebMessageReceivedEventHandler, "57213f19-00e6-49fa-8e07-898ea01ecbd2",
                      ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*);
TESSALINE_WV2_HANDLER(ICoreWebView2WebResourceRequestedEventHandler, "ab00b74c-15f1-4646-80e8-e76341d25d71",
                      ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*);
// Both script completions receive an HRESULT and a wide string, differing only in their iid.
TESSALINE_WV2_HANDLER(ICoreWebView2ExecuteScriptCompletedHandler, "49511172-cc67-4bca-9923-137112f4c4cc",
                      HRESULT, LPCWSTR);
TESSALINE_WV2_HANDLER(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                      "b99369f3-9b11-47b5-bc6f-8e7895fcea17", HRESULT, LPCWSTR);

// ---- Settings (ICoreWebView2Settings; Settings2 adds slots 21-22, Settings4 adds 25-28) ---------

#define TESSALINE_WV2_SETTINGS_SLOTS(Self)                                              \
  TESSALINE_WV2_UNKNOWN_SLOTS(Self);                                                    \
  Slot get_IsScriptEnabled;                                                             \
  HRESULT(STDMETHODCALLTYPE* put_IsScriptEnabled)(Self * self, BOOL value);             \
  Slot get_IsWebMessageEnabled;                                                         \
  HRESULT(STDMETHODCALLTYPE* put_IsWebMessageEnabled)(Self * self, BOOL value);         \
  Slot get_AreDefaultScriptDialogsEnabled;                                              \
  Slot put_AreDefaultScriptDialogsEnabled;                                              \
  Slot get_IsStatusBarEnabled;                                                          \
  HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(Self * self, BOOL value);          \
  Slot get_AreDevToolsEnabled;                                                          \
  HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(Self * self, BOOL value);          \
  Slot get_AreDefaultContextMenusEnabled;                                               \
  HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(Self * self, BOOL value); \
  Slot get_AreHostObjectsAllowed;                                                       \
  HRESULT(STDMETHODCALLTYPE* put_AreHostObjectsAllowed)(Self * self, BOOL value);       \
  Slot get_IsZoomControlEnabled;                                                        \
  HRESULT(STDMETHODCALLTYPE* put_IsZoomControlEnabled)(Self * self, BOOL value);        \
  Slot get_IsBuiltInErrorPageEnabled;                                                   \
  Slot put_IsBuiltInErrorPageEnabled

// Shared pins for all three settings tables, so an edit to the settings macro that shifts an entry
// fails the build in each of them.
#define TESSALINE_WV2_PIN_SETTINGS(Vtbl)                        \
  TESSALINE_WV2_PIN_UNKNOWN(Vtbl);                              \
  TESSALINE_WV2_PIN(Vtbl, put_IsScriptEnabled, 4);              \
  TESSALINE_WV2_PIN(Vtbl, put_IsWebMessageEnabled, 6);          \
  TESSALINE_WV2_PIN(Vtbl, put_IsStatusBarEnabled, 10);          \
  TESSALINE_WV2_PIN(Vtbl, put_AreDevToolsEnabled, 12);          \
  TESSALINE_WV2_PIN(Vtbl, put_AreDefaultContextMenusEnabled, 14); \
  TESSALINE_WV2_PIN(Vtbl, put_AreHostObjectsAllowed, 16);       \
  TESSALINE_WV2_PIN(Vtbl, put_IsZoomControlEnabled, 18);        \
  TESSALINE_WV2_PIN(Vtbl, put_IsBuiltInErrorPageEnabled, 20)

// The base table has twenty-one entries, slots 0 to 20.
struct ICoreWebView2SettingsVtbl {
  TESSALINE_WV2_SETTINGS_SLOTS(struct ICoreWebView2Settings);
};
struct ICoreWebView2Settings {
  static constexpr GUID iid = guid("e562e4f0-d7fa-43ac-8d71-c05150499f00");
  const ICoreWebView2SettingsVtbl* lpVtbl;
};
TESSALINE_WV2_PIN_SETTINGS(ICoreWebView2SettingsVtbl);

// Repeats the base twenty-one slots and appends the user agent pair at 21 and 22.
struct ICoreWebView2Settings2Vtbl {
  TESSALINE_WV2_SETTINGS_SLOTS(struct ICoreWebView2Settings2);
  Slot get_UserAgent;
  HRESULT(STDMETHODCALLTYPE* put_UserAgent)(struct ICoreWebView2Settings2* self, LPCWSTR user_agent);
};
struct ICoreWebView2Settings2 {
  static constexpr GUID iid = guid("ee9a0f68-f46c-4e32-ac23-ef8cac224d2a");
  const ICoreWebView2Settings2Vtbl* lpVtbl;
};
TESSALINE_WV2_PIN_SETTINGS(ICoreWebView2Settings2Vtbl);
TESSALINE_WV2_PIN(ICoreWebView2Settings2Vtbl, put_UserAgent, 22);

// Keeps the user agent pair as padding at 21 and 22 and Settings3's pair at 23 and 24, then
// Settings4's own four entries from 25, ending with put_IsGeneralAutofillEnabled at 28.
struct ICoreWebView2Settings4Vtbl {
  TESSALINE_WV2_SETTINGS_SLOTS(struct ICoreWebView2Settings4);
  Slot get_UserAgent;
  Slot put_UserAgent;
  Slot get_AreBrowserAcceleratorKeysEnabled;  // Settings3
  Slot put_AreBrowserAcceleratorKeysEnabled;
  Slot get_IsPasswordAutosaveEnabled;
  Slot put_IsPasswordAutosaveEnabled;
  Slot get_IsGeneralAutofillEnabled;
  HRESULT(STDMETHODCALLTYPE* put_IsGeneralAutofillEnabled)(struct ICoreWebView2Settings4* self, BOOL value);
};
struct ICoreWebView2Settings4 {
  static constexpr GUID iid = guid("cb56846c-4168-4d53-b04f-03b6d6796ff2");
  const ICoreWebView2Settings4Vtbl* lpVtbl;
};
TESSALINE_WV2_PIN_SETTINGS(ICoreWebView2Settings4Vtbl);
TESSALINE_WV2_PIN(ICoreWebView2Settings4Vtbl, put_IsGeneralAutofillEnabled, 28);

// ---- The web view ------------------------------------------------------------------------------

struct ICoreWebView2Vtbl {
  TESSALINE_WV2_UNKNOWN_SLOTS(ICoreWebView2);
  // Slot 3 returns the base settings interface; the versioned settings tables above can be reached
  // from it by QueryInterface with their own iid.
  HRESULT(STDMETHODCALLTYPE* get_Settings)(ICoreWebView2* self, ICoreWebView2Settings** settings);
  Slot get_Source;
  HRESULT(STDMETHODCALLTYPE* Navigate)(ICoreWebView2* self, LPCWSTR uri);
  Slot NavigateToString;
  // Each add_ takes a handler and writes an EventToken; the remove_ partners are only padding in
  // this table.
  HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)(ICoreWebView2* self,
                                                     ICoreWebView2NavigationStartingEventHandler* handler,
                                                     EventToken* token);
  Slot remove_NavigationStarting;
  HRESULT(STDMETHODCALLTYPE* add_ContentLoading)(ICoreWebView2* self, ICoreWebView2ContentLoadingEventHandler* handler,
                                                 EventToken* token);
  Slot remove_ContentLoading;
  Slot add_SourceChanged;
  Slot remove_SourceChanged;
  Slot add_HistoryChanged;
  Slot remove_HistoryChanged;
  HRESULT(STDMETHODCALLTYPE* add_NavigationCompleted)(ICoreWebView2* self,
                                                      ICoreWebView2NavigationCompletedEventHandler* handler,
                                                      EventToken* token);
  Slot remove_NavigationCompleted;
  // Frame navigations reuse the NavigationStarting handler type, so one handler shape serves both
  // top-level and frame starts.
  HRESULT(STDMETHODCALLTYPE* add_FrameNavigationStarting)(ICoreWebView2* self,
                                                          ICoreWebView2NavigationStartingEventHandler* handler,
                                                          EventToken* token);
  Slot remove_FrameNavigationStarting;
  Slot add_FrameNavigationCompleted;
  Slot remove_FrameNavigationCompleted;
  Slot add_ScriptDialogOpening;
  Slot remove_ScriptDialogOpening;
  Slot add_PermissionRequested;
  Slot remove_PermissionRequested;
  Slot add_ProcessFailed;
  Slot remove_ProcessFailed;
  // Both script calls report through completion handlers rather than return values;
  // ExecuteScript's result arrives as the handler's string.
  HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)(
      ICoreWebView2* self, LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler);
  Slot RemoveScriptToExecuteOnDocumentCreated;
  HRESULT(STDMETHODCALLTYPE* ExecuteScript)(ICoreWebView2* self, LPCWSTR script,
                                            ICoreWebView2ExecuteScriptCompletedHandler* handler);
  Slot CapturePreview;
  Slot Reload;
  Slot PostWebMessageAsJson;
  Slot PostWebMessageAsString;
  HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)(ICoreWebView2* self,
                                                     ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                     EventToken* token);
  Slot remove_WebMessageReceived;
  Slot CallDevToolsProtocolMethod;
  Slot get_BrowserProcessId;
  Slot get_CanGoBack;
  Slot get_CanGoForward;
  Slot GoBack;
  Slot GoForward;
  Slot GetDevToolsProtocolEventReceiver;
  Slot Stop;
  HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)(ICoreWebView2* self,
                                                     ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                     EventToken* token);
  Slot remove_NewWindowRequested;
  Slot add_DocumentTitleChanged;
  Slot remove_DocumentTitleChanged;
  Slot get_DocumentTitle;
  Slot AddHostObjectToScript;
  Slot RemoveHostObjectFromScript;
  Slot OpenDevToolsWindow;
  Slot add_ContainsFullScreenElementChanged;
  Slot remove_ContainsFullScreenElementChanged;
  Slot get_ContainsFullScreenElement;
  // Registered at slot 55; its filter method at 57 takes a URI pattern and an int context such as
  // kWebResourceContextAll.
  HRESULT(STDMETHODCALLTYPE* add_WebResourceRequested)(ICoreWebView2* self,
                                                       ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                       EventToken* token);
  Slot remove_WebResourceRequested;
  HRESULT(STDMETHODCALLTYPE* AddWebResourceRequestedFilter)(ICoreWebView2* self, LPCWSTR uri, int context);
  Slot RemoveWebResourceRequestedFilter;
  Slot add_WindowCloseRequested;
  Slot remove_WindowCloseRequested;
};
struct ICoreWebView2 {
  static constexpr GUID iid = guid("76eceacb-0462-4d94-ac83-423a6793775e");
  const ICoreWebView2Vtbl* lpVtbl;
};
// Only the slots the host calls are pinned; the padding between them is checked through the next
// pinned entry.
TESSALINE_WV2_PIN_UNKNOWN(ICoreWebView2Vtbl);
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, get_Settings, 3);
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, Navigate, 5);
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, add_NavigationStarting, 7);
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, add_ContentLoading, 9);
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, add_NavigationCompleted, 15);
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, add_FrameNavigationStarting, 17);
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, AddScriptToExecuteOnDocumentCreated, 27);
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, ExecuteScript, 29);
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, add_WebMessageReceived, 34);
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, add_NewWindowRequested, 44);
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, add_WebResourceRequested, 55);
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, AddWebResourceRequestedFilter, 57);
// Pinning the final entry also checks the padding after slot 57, which no used entry follows.
TESSALINE_WV2_PIN(ICoreWebView2Vtbl, remove_WindowCloseRequested, 60);  // the last of the 61

// ---- Controller (ICoreWebView2Controller; Controller2 adds slots 26-27) --------------------------

#define TESSALINE_WV2_CONTROLLER_SLOTS(Self)                                                    \
  TESSALINE_WV2_UNKNOWN_SLOTS(Self);                                                            \
  Slot get_IsVisible;                                                                           \
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(Self * self, BOOL visible);                         \
  Slot get_Bounds;                                                                              \
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(Self * self, RECT bounds);                             \
  Slot get_ZoomFactor;                                                                          \
  Slot put_ZoomFactor;                                                                          \
  Slot add_ZoomFactorChanged;                                                                   \
  Slot remove_ZoomFactorChanged;                                                                \
  Slot SetBoundsAndZoomFactor;                                                                  \
  HRESULT(STDMETHODCALLTYPE* MoveFocus)(Self * self, int reason);                               \
  Slot add_MoveFocusRequested;                                                                  \
  Slot remove_MoveFocusRequested;                                                               \
  Slot add_GotFocus;                                                                            \
  Slot remove_GotFocus;                                                                         \
  Slot add_LostFocus;                                                                           \
  Slot remove_LostFocus;                                                                        \
  Slot add_AcceleratorKeyPressed;                                                               \
  Slot remove_AcceleratorKeyPressed;                                                            \
  Slot get_ParentWindow;                                                                        \
  Slot put_ParentWindow;                                                                        \
  HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(Self * self);                   \
  HRESULT(STDMETHODCALLTYPE* Close)(Self * self);                                               \
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(Self * self, ICoreWebView2 * *view)

// Pins shared by both controller tables; slot 25, get_CoreWebView2, is the last entry of the base
// controller.
#define TESSALINE_WV2_PIN_CONTROLLER(Vtbl)                           \
  TESSALINE_WV2_PIN_UNKNOWN(Vtbl);                                   \
  TESSALINE_WV2_PIN(Vtbl, put_IsVisible, 4);                         \
  TESSALINE_WV2_PIN(Vtbl, put_Bounds, 6);                            \
  TESSALINE_WV2_PIN(Vtbl, MoveFocus, 12);                            \
  TESSALINE_WV2_PIN(Vtbl, NotifyParentWindowPositionChanged, 23);    \
  TESSALINE_WV2_PIN(Vtbl, Close, 24);                                \
  TESSALINE_WV2_PIN(Vtbl, get_CoreWebView2, 25)

struct ICoreWebView2ControllerVtbl {
  TESSALINE_WV2_CONTROLLER_SLOTS(ICoreWebView2Controller);
};
struct ICoreWebView2Controller {
  static constexpr GUID iid = guid("4d00c0d1-9434-4eb6-8078-8697a560334f");
  const ICoreWebView2ControllerVtbl* lpVtbl;
};
TESSALINE_WV2_PIN_CONTROLLER(ICoreWebView2ControllerVtbl);

// Repeats the base twenty-six slots, then adds get_DefaultBackgroundColor at 26 and its setter at
// 27.
struct ICoreWebView2Controller2Vtbl {
  TESSALINE_WV2_CONTROLLER_SLOTS(struct ICoreWebView2Controller2);
  Slot get_DefaultBackgroundColor;
  // Takes Color by value: four bytes in A, R, G, B order.
  HRESULT(STDMETHODCALLTYPE* put_DefaultBackgroundColor)(struct ICoreWebView2Controller2* self, Color color);
};
struct ICoreWebView2Controller2 {
  static constexpr GUID iid = guid("c979903e-d4ca-4228-92eb-47ee3fa96eab");
  const ICoreWebView2Controller2Vtbl* lpVtbl;
};
TESSALINE_WV2_PIN_CONTROLLER(ICoreWebView2Controller2Vtbl);
TESSALINE_WV2_PIN(ICoreWebView2Controller2Vtbl, put_DefaultBackgroundColor, 27);

// ---- Environment -------------------------------------------------------------------------------

struct ICoreWebView2EnvironmentVtbl {
  TESSALINE_WV2_UNKNOWN_SLOTS(ICoreWebView2Environment);
  // Slot 3 creates a controller hosted in parent; the controller arrives later through the
  // handler, not as a return value.
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(
      ICoreWebView2Environment* self, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler);
  // Builds a response from a content stream, a status code, reason text and a header block; the
  // result is the type put_Response accepts.
  HRESULT(STDMETHODCALLTYPE* CreateWebResourceResponse)(ICoreWebView2Environment* self, IStream* content,
                                                        int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response);
  Slot get_BrowserVersionString;
  Slot add_NewBrowserVersionAvailable;
  Slot remove_NewBrowserVersionAvailable;
};
struct ICoreWebView2Environment {
  static constexpr GUID iid = guid("b96d755e-0319-4e92-a296-23436f46a1fc");
  const ICoreWebView2EnvironmentVtbl* lpVtbl;
};
TESSALINE_WV2_PIN_UNKNOWN(ICoreWebView2EnvironmentVtbl);
TESSALINE_WV2_PIN(ICoreWebView2EnvironmentVtbl, CreateCoreWebView2Controller, 3);
TESSALINE_WV2_PIN(ICoreWebView2EnvironmentVtbl, CreateWebResourceResponse, 4);

// ---- The loader's C entry points (WebView2Loader.dll) ------------------------------------------

using CreateEnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using GetAvailableBrowserVersionStringFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);
// Export names as narrow strings, the form in which a DLL's exports are looked up, each paired
// with one of the two function types above.
inline constexpr const char* kCreateEnvironmentWithOptions = "CreateCoreWebView2EnvironmentWithOptions";
inline constexpr const char* kGetAvailableBrowserVersionString = "GetAvailableCoreWebView2BrowserVersionString";

#undef TESSALINE_WV2_HANDLER
#undef TESSALINE_WV2_OPAQUE
#undef TESSALINE_WV2_PIN_CONTROLLER
#undef TESSALINE_WV2_CONTROLLER_SLOTS
#undef TESSALINE_WV2_PIN_SETTINGS
#undef TESSALINE_WV2_SETTINGS_SLOTS
#undef TESSALINE_WV2_PIN_UNKNOWN
#undef TESSALINE_WV2_PIN
#undef TESSALINE_WV2_UNKNOWN_SLOTS

}  // namespace tessaline::platform::win::wv2
