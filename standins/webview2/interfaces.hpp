#pragma once
// The stand-in's own declarations of the WebView2 COM interfaces it implements or calls: interface
// ids and method slots as Microsoft publishes them, typed here apart from the program's header so
// that a slot the two disagree on fails the end-to-end tests instead of agreeing with itself.
// Taken from the SDK's WebView2.h of Microsoft.Web.WebView2 1.0.2849.39 (as the public repository
// m417z/WindowsAppSDK-Index carries it); slot orders checked against the 0.9 pre-release WebView2.h
// in jchv/webview2-in-mingw (same order where the interface exists there; its ids predate 1.0) and
// member signatures against Microsoft's Win32 reference pages (learn.microsoft.com, webview2 1.0).
// Slots the host does not use are declared without parameters: they only record the call.
#include <windows.h>
// after windows.h
#include <objidl.h>
#include <unknwn.h>

#include <cstdint>

namespace tessaline::standins::webview2 {

// A GUID from its text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", at compile time.
constexpr unsigned hex_digit(char c) {
  // Digits give 0 to 9 and 'a' to 'f' give 10 to 15; anything else takes the uppercase branch, so
  // 'F' gives 15.
  return c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10) : unsigned(c - 'A' + 10);
}
// Reads a fixed count of digits with no sign or prefix: "1f" with digits 2 gives 1 * 16 + 15 = 31.
constexpr unsigned long long hex_value(const char* text, int digits) {
  unsigned long long value = 0;
  for (int i = 0; i < digits; ++i) value = value * 16 + hex_digit(text[i]);
  return value;
}
// The array type takes exactly 36 characters plus the terminator, so a literal of another length
// does not compile. The offsets skip the dashes at 8, 13, 18 and 23: Data2 starts at 9 and Data3
// at 14. The fourth group's two bytes start at 19 and 21, and the last group's six bytes at 24, 26
// and on to 34.
constexpr GUID guid(const char (&t)[37]) {
  GUID g{};
  g.Data1 = static_cast<unsigned long>(hex_value(t, 8));
  g.Data2 = static_cast<unsigned short>(hex_value(t + 9, 4));
  g.Data3 = static_cast<unsigned short>(hex_value(t + 14, 4));
  g.Data4[0] = static_cast<unsigned char>(hex_value(t + 19, 2));
  g.Data4[1] = static_cast<unsigned char>(hex_value(t + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<unsigned char>(hex_value(t + 24 + 2 * i, 2));
  return g;
}

// Built at compile time; each is compared against the id a caller passes to QueryInterface.
inline constexpr GUID kEnvironmentId = guid("b96d755e-0319-4e92-a296-23436f46a1fc");
inline constexpr GUID kControllerId = guid("4d00c0d1-9434-4eb6-8078-8697a560334f");
inline constexpr GUID kController2Id = guid("c979903e-d4ca-4228-92eb-47ee3fa96eab");
inline constexpr GUID kWebViewId = guid("76eceacb-0462-4d94-ac83-423a6793775e");
// One ISettings declaration covers all nine versions, so an object that lists these ids hands out
// the same pointer for whichever version is asked.
inline constexpr GUID kSettingsIds[] = {
    guid("e562e4f0-d7fa-43ac-8d71-c05150499f00"), guid("ee9a0f68-f46c-4e32-ac23-ef8cac224d2a"),
    guid("fdb5ab74-af33-4854-84f0-0a631deb5eba"), guid("cb56846c-4168-4d53-b04f-03b6d6796ff2"),
    guid("183e7052-1d03-43a0-ab99-98e043b66b39"), guid("11cb3acd-9bc8-43b8-83bf-f40753714f87"),
    guid("488dc902-35ef-42d2-bc7d-94b65c4bc49c"), guid("9e6b0e8f-86ad-4e81-8147-a9b5edb68650"),
    guid("0528a73b-e92d-49f4-927a-e547dddaa37d")};  // Settings, Settings2 … Settings9
// Ids of the argument, request, response, header, iterator and deferral objects, each matched to
// the interface of the same name below.
inline constexpr GUID kResourceRequestedArgsId = guid("453e667f-12c7-49d4-be6d-ddbe7956f57a");
inline constexpr GUID kResourceRequestId = guid("97055cd4-512c-4264-8b5f-e3f446cea6a5");
inline constexpr GUID kResourceResponseId = guid("aafcc94f-fa27-48fd-97df-830ef75aaec9");
inline constexpr GUID kRequestHeadersId = guid("e86cac0e-5523-465c-b536-8fb9fc8c8c60");
inline constexpr GUID kResponseHeadersId = guid("03c5ff5a-9b45-4a88-881c-89a9f328619c");
inline constexpr GUID kHeaderIteratorId = guid("0702fc30-f43b-47bb-ab52-a42cb552ad9f");
inline constexpr GUID kDeferralId = guid("c10e7f7b-b585-46f0-a623-8befbf3e4ee0");
inline constexpr GUID kMessageReceivedArgsId = guid("0f99a40c-e962-4207-9e92-e3d542eff849");
inline constexpr GUID kNavigationStartingArgsId = guid("5b495469-e119-438a-9b18-7604f25f2e49");
inline constexpr GUID kNavigationCompletedArgsId = guid("30d68b7d-20d9-4752-a9ca-ec8448fbb5c1");
inline constexpr GUID kNewWindowRequestedArgsId = guid("34acb11c-fc37-4418-9132-f9c21d1eafb9");
inline constexpr GUID kContentLoadingArgsId = guid("0c8a1275-9b6b-4901-87ad-70df25bafa6e");
// The ids of the host-made options object; the second and third both use IBoolOption's layout.
inline constexpr GUID kEnvironmentOptionsId = guid("2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5");
inline constexpr GUID kEnvironmentOptions2Id = guid("ff85c98a-1ba7-4a6b-90c8-2b752c89e9e2");
inline constexpr GUID kEnvironmentOptions6Id = guid("57d29cc3-c84f-42a0-b0e2-effbd5e179de");

// Handlers::add in com_base.hpp fills it from a counter that starts at 1, and each remove_ slot
// takes it back by value.
struct EventToken {
  std::int64_t value;
};
// Passed by value to put_DefaultBackgroundColor, so the field order a, r, g, b is part of that
// slot's signature.
struct Color {
  BYTE a, r, g, b;
};

// Opens every slot declaration with the COM calling convention.
#define TW_M virtual HRESULT STDMETHODCALLTYPE
// A placeholder slot with no parameters. It keeps the vtable index of every slot after it, and an
// implementation only records the call.
#define TW_UNUSED(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

// Declared ahead because the interfaces name each other in their slots, such as IEnvironment
// naming IController and INewWindowRequestedArgs naming IWebView.
struct IEnvironment;
struct IController;
struct IWebView;
struct ISettings;
struct IResourceRequestedArgs;
struct IResourceRequest;
struct IResourceResponse;
struct IRequestHeaders;
struct IResponseHeaders;
struct IHeaderIterator;
struct IDeferral;
struct IMessageReceivedArgs;
struct INavigationStartingArgs;
struct INavigationCompletedArgs;
struct INewWindowRequestedArgs;
struct IContentLoadingArgs;

// Every handler the host hands over: IUnknown, then Invoke at slot 3.
template <class... Args>
struct IHandler : IUnknown {
  // Slot 3, after QueryInterface, AddRef and Release. Args fixes the parameters, so
  // IEnvironmentCompleted's Invoke takes a result code and the environment.
  TW_M Invoke(Args... args) = 0;
};
using IEnvironmentCompleted = IHandler<HRESULT, IEnvironment*>;
using IControllerCompleted = IHandler<HRESULT, IController*>;
using IStringCompleted = IHandler<HRESULT, LPCWSTR>;  // document script added, script executed
// An event handler gets the sending webview and the event's args.
template <class Args>
using IEventHandler = IHandler<IWebView*, Args*>;

struct IEnvironmentOptions : IUnknown {  // host-made
  TW_M get_AdditionalBrowserArguments(LPWSTR* value) = 0;              // 3
  TW_M put_AdditionalBrowserArguments(LPCWSTR value) = 0;              // 4
  TW_M get_Language(LPWSTR* value) = 0;                                // 5
  TW_M put_Language(LPCWSTR value) = 0;                                // 6
  TW_M get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;          // 7
  TW_M put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;          // 8
  TW_M get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) = 0;    // 9
  TW_M put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) = 0;     // 10
};
// Both options share one get/put pair at slots 3 and 4, so one declaration serves
// kEnvironmentOptions2Id and kEnvironmentOptions6Id.
struct IBoolOption : IUnknown {  // Options2 (exclusive user-data access), Options6 (extensions)
  TW_M get_Value(BOOL* value) = 0;  // 3
  TW_M put_Value(BOOL value) = 0;   // 4
};

struct IEnvironment : IUnknown {
  // The controller comes back through the handler's Invoke with a result code, not through an
  // out-parameter.
  TW_M CreateCoreWebView2Controller(HWND parent, IControllerCompleted* handler) = 0;  // 3
  // Builds a response from a stream, a status, a reason phrase and one header string; the response
  // comes back through the last out-parameter.
  TW_M CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                 IResourceResponse** response) = 0;                   // 4
  TW_M get_BrowserVersionString(LPWSTR* version) = 0;                                 // 5
  TW_UNUSED(add_NewBrowserVersionAvailable);                                          // 6
  TW_UNUSED(remove_NewBrowserVersionAvailable);                                       // 7
};

// Slots 26 and 27 belong to ICoreWebView2Controller2 and follow slot 25, so one object can answer
// kControllerId and kController2Id with the same pointer.
struct IController : IUnknown {
  TW_M get_IsVisible(BOOL* visible) = 0;                              // 3
  TW_M put_IsVisible(BOOL visible) = 0;                               // 4
  TW_M get_Bounds(RECT* bounds) = 0;                                  // 5
  // RECT and double go by value, as in SetBoundsAndZoomFactor.
  TW_M put_Bounds(RECT bounds) = 0;                                   // 6
  TW_M get_ZoomFactor(double* factor) = 0;                            // 7
  TW_M put_ZoomFactor(double factor) = 0;                             // 8
  TW_UNUSED(add_ZoomFactorChanged);                                   // 9
  TW_UNUSED(remove_ZoomFactorChanged);                                // 10
  TW_M SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;        // 11
  TW_M MoveFocus(int reason) = 0;                                     // 12
  TW_UNUSED(add_MoveFocusRequested);                                  // 13
  TW_UNUSED(remove_MoveFocusRequested);                               // 14
  TW_UNUSED(add_GotFocus);                                            // 15
  TW_UNUSED(remove_GotFocus);                                         // 16
  TW_UNUSED(add_LostFocus);                                           // 17
  TW_UNUSED(remove_LostFocus);                                        // 18
  // The handler is typed IUnknown because no args interface for this event is declared here.
  TW_M add_AcceleratorKeyPressed(IUnknown* handler, EventToken* token) = 0;  // 19
  TW_M remove_AcceleratorKeyPressed(EventToken token) = 0;            // 20
  TW_M get_ParentWindow(HWND* parent) = 0;                            // 21
  TW_M put_ParentWindow(HWND parent) = 0;                             // 22
  TW_M NotifyParentWindowPositionChanged() = 0;                       // 23
  TW_M Close() = 0;                                                   // 24
  // The out-parameter receives the controller's webview.
  TW_M get_CoreWebView2(IWebView** webview) = 0;                      // 25
  // ICoreWebView2Controller2
  TW_M get_DefaultBackgroundColor(Color* color) = 0;                  // 26
  TW_M put_DefaultBackgroundColor(Color color) = 0;                   // 27
};

struct IWebView : IUnknown {
  // Hands out ISettings, whichever settings version the caller later asks that object for.
  TW_M get_Settings(ISettings** settings) = 0;                                                       // 3
  TW_M get_Source(LPWSTR* uri) = 0;                                                                  // 4
  TW_M Navigate(LPCWSTR uri) = 0;                                                                    // 5
  TW_M NavigateToString(LPCWSTR html) = 0;                                                           // 6
  // Navigation starting and frame navigation starting take the same args interface.
  TW_M add_NavigationStarting(IEventHandler<INavigationStartingArgs>* handler, EventToken* token) = 0;  // 7
  TW_M remove_NavigationStarting(EventToken token) = 0;                                              // 8
  TW_M add_ContentLoading(IEventHandler<IContentLoadingArgs>* handler, EventToken* token) = 0;      // 9
  TW_M remove_ContentLoading(EventToken token) = 0;                                                  // 10
  TW_UNUSED(add_SourceChanged);                                                                      // 11
  TW_UNUSED(remove_SourceChanged);                                                                   // 12
  TW_UNUSED(add_HistoryChanged);                                                                     // 13
  TW_UNUSED(remove_HistoryChanged);                                                                  // 14
  TW_M add_NavigationCompleted(IEventHandler<INavigationCompletedArgs>* handler, EventToken* token) = 0;  // 15
  TW_M remove_NavigationCompleted(EventToken token) = 0;                                             // 16
  TW_M add_FrameNavigationStarting(IEventHandler<INavigationStartingArgs>* handler, EventToken* token) = 0;  // 17
  TW_M remove_FrameNavigationStarting(EventToken token) = 0;                                         // 18
  TW_UNUSED(add_FrameNavigationCompleted);                                                           // 19
  TW_UNUSED(remove_FrameNavigationCompleted);                                                        // 20
  TW_UNUSED(add_ScriptDialogOpening);                                                                // 21
  TW_UNUSED(remove_ScriptDialogOpening);                                                             // 22
  TW_UNUSED(add_PermissionRequested);                                                                // 23
  TW_UNUSED(remove_PermissionRequested);                                                             // 24
  // Typed IUnknown like the accelerator handler: no args interface for process failure is declared
  // here.
  TW_M add_ProcessFailed(IUnknown* handler, EventToken* token) = 0;                                  // 25
  TW_M remove_ProcessFailed(EventToken token) = 0;                                                   // 26
  // The handler's Invoke gets the script's id as its string, and
  // RemoveScriptToExecuteOnDocumentCreated takes that id back.
  TW_M AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IStringCompleted* handler) = 0;          // 27
  TW_M RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;                                       // 28
  // The script's result reaches the handler's Invoke as a string, together with a result code.
  TW_M ExecuteScript(LPCWSTR script, IStringCompleted* handler) = 0;                                 // 29
  TW_UNUSED(CapturePreview);                                                                         // 30
  TW_M Reload() = 0;                                                                                 // 31
  // JSON and string messages to the page take separate slots; messages from the page arrive
  // through add_WebMessageReceived.
  TW_M PostWebMessageAsJson(LPCWSTR json) = 0;                                                       // 32
  TW_M PostWebMessageAsString(LPCWSTR text) = 0;                                                     // 33
  TW_M add_WebMessageReceived(IEventHandler<IMessageReceivedArgs>* handler, EventToken* token) = 0;  // 34
  TW_M remove_WebMessageReceived(EventToken token) = 0;                                              // 35
  TW_UNUSED(CallDevToolsProtocolMethod);                                                             // 36
  TW_M get_BrowserProcessId(UINT32* id) = 0;                                                         // 37
  TW_UNUSED(get_CanGoBack);                                                                          // 38
  TW_UNUSED(get_CanGoForward);                                                                       // 39
  TW_UNUSED(GoBack);                                                                                 // 40
  TW_UNUSED(GoForward);                                                                              // 41
  TW_UNUSED(GetDevToolsProtocolEventReceiver);                                                       // 42
  TW_M Stop() = 0;                                                                                   // 43
  TW_M add_NewWindowRequested(IEventHandler<INewWindowRequestedArgs>* handler, EventToken* token) = 0;  // 44
  TW_M remove_NewWindowRequested(EventToken token) = 0;                                              // 45
  // Title-changed and close-requested events pass IUnknown args, so their handlers are
  // IEventHandler<IUnknown>.
  TW_M add_DocumentTitleChanged(IEventHandler<IUnknown>* handler, EventToken* token) = 0;           // 46
  TW_M remove_DocumentTitleChanged(EventToken token) = 0;                                            // 47
  TW_M get_DocumentTitle(LPWSTR* title) = 0;                                                         // 48
  TW_UNUSED(AddHostObjectToScript);                                                                  // 49
  TW_UNUSED(RemoveHostObjectFromScript);                                                             // 50
  TW_UNUSED(OpenDevToolsWindow);                                                                     // 51
  // No args interface for full-screen changes is declared here, so the handler is plain IUnknown.
  TW_M add_ContainsFullScreenElementChanged(IUnknown* handler, EventToken* token) = 0;              // 52
  TW_M remove_ContainsFullScreenElementChanged(EventToken token) = 0;                                // 53
  TW_M get_ContainsFullScreenElement(BOOL* value) = 0;                                               // 54
  // Resource requests arrive through this event. The filters at slots 57 and 58 take a URI pattern
  // and an int context.
  TW_M add_WebResourceRequested(IEventHandler<IResourceRequestedArgs>* handler, EventToken* token) = 0;  // 55
  TW_M remove_WebResourceRequested(EventToken token) = 0;                                            // 56
  TW_M AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;                                  // 57
  TW_M RemoveWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;                               // 58
  TW_M add_WindowCloseRequested(IEventHandler<IUnknown>* handler, EventToken* token) = 0;           // 59
  TW_M remove_WindowCloseRequested(EventToken token) = 0;                                            // 60
};

// Settings through Settings9: each adds two or four slots to the one before.
struct ISettings : IUnknown {
  // Each property is a get/put pair with the getter first; most are BOOL.
  TW_M get_IsScriptEnabled(BOOL* v) = 0;                  // 3
  TW_M put_IsScriptEnabled(BOOL v) = 0;                   // 4
  TW_M get_IsWebMessageEnabled(BOOL* v) = 0;              // 5
  TW_M put_IsWebMessageEnabled(BOOL v) = 0;               // 6
  TW_M get_AreDefaultScriptDialogsEnabled(BOOL* v) = 0;   // 7
  TW_M put_AreDefaultScriptDialogsEnabled(BOOL v) = 0;    // 8
  TW_M get_IsStatusBarEnabled(BOOL* v) = 0;               // 9
  TW_M put_IsStatusBarEnabled(BOOL v) = 0;                // 10
  TW_M get_AreDevToolsEnabled(BOOL* v) = 0;               // 11
  TW_M put_AreDevToolsEnabled(BOOL v) = 0;                // 12
  TW_M get_AreDefaultContextMenusEnabled(BOOL* v) = 0;    // 13
  TW_M put_AreDefaultContextMenusEnabled(BOOL v) = 0;     // 14
  TW_M get_AreHostObjectsAllowed(BOOL* v) = 0;            // 15
  TW_M put_AreHostObjectsAllowed(BOOL v) = 0;             // 16
  TW_M get_IsZoomControlEnabled(BOOL* v) = 0;             // 17
  TW_M put_IsZoomControlEnabled(BOOL v) = 0;              // 18
  TW_M get_IsBuiltInErrorPageEnabled(BOOL* v) = 0;        // 19
  TW_M put_IsBuiltInErrorPageEnabled(BOOL v) = 0;         // 20
  TW_M get_UserAgent(LPWSTR* v) = 0;                      // 21 Settings2
  TW_M put_UserAgent(LPCWSTR v) = 0;                      // 22
  TW_M get_AreBrowserAcceleratorKeysEnabled(BOOL* v) = 0; // 23 Settings3
  TW_M put_AreBrowserAcceleratorKeysEnabled(BOOL v) = 0;  // 24
  TW_M get_IsPasswordAutosaveEnabled(BOOL* v) = 0;        // 25 Settings4
  TW_M put_IsPasswordAutosaveEnabled(BOOL v) = 0;         // 26
  TW_M get_IsGeneralAutofillEnabled(BOOL* v) = 0;         // 27
  TW_M put_IsGeneralAutofillEnabled(BOOL v) = 0;          // 28
  TW_M get_IsPinchZoomEnabled(BOOL* v) = 0;               // 29 Settings5
  TW_M put_IsPinchZoomEnabled(BOOL v) = 0;                // 30
  TW_M get_IsSwipeNavigationEnabled(BOOL* v) = 0;         // 31 Settings6
  TW_M put_IsSwipeNavigationEnabled(BOOL v) = 0;          // 32
  // An int instead of BOOL: the hidden items travel as one number.
  TW_M get_HiddenPdfToolbarItems(int* v) = 0;             // 33 Settings7
  TW_M put_HiddenPdfToolbarItems(int v) = 0;              // 34
  TW_M get_IsReputationCheckingRequired(BOOL* v) = 0;     // 35 Settings8
  TW_M put_IsReputationCheckingRequired(BOOL v) = 0;      // 36
  TW_M get_IsNonClientRegionSupportEnabled(BOOL* v) = 0;  // 37 Settings9
  TW_M put_IsNonClientRegionSupportEnabled(BOOL v) = 0;   // 38
};

// A handler answers through put_Response. GetDeferral hands out a deferral whose Complete lets the
// answer come after Invoke returns.
struct IResourceRequestedArgs : IUnknown {
  TW_M get_Request(IResourceRequest** request) = 0;     // 3
  TW_M get_Response(IResourceResponse** response) = 0;  // 4
  TW_M put_Response(IResourceResponse* response) = 0;   // 5
  TW_M GetDeferral(IDeferral** deferral) = 0;           // 6
  TW_M get_ResourceContext(int* context) = 0;           // 7
};

// The request can be rewritten: its URI, method and content each have a put slot, while its
// headers have only a getter.
struct IResourceRequest : IUnknown {
  TW_M get_Uri(LPWSTR* uri) = 0;                     // 3
  TW_M put_Uri(LPCWSTR uri) = 0;                     // 4
  TW_M get_Method(LPWSTR* method) = 0;               // 5
  TW_M put_Method(LPCWSTR method) = 0;               // 6
  TW_M get_Content(IStream** content) = 0;           // 7
  TW_M put_Content(IStream* content) = 0;            // 8
  TW_M get_Headers(IRequestHeaders** headers) = 0;   // 9
};

struct IResourceResponse : IUnknown {
  TW_M get_Content(IStream** content) = 0;           // 3
  TW_M put_Content(IStream* content) = 0;            // 4
  TW_M get_Headers(IResponseHeaders** headers) = 0;  // 5
  TW_M get_StatusCode(int* status) = 0;              // 6
  TW_M put_StatusCode(int status) = 0;               // 7
  TW_M get_ReasonPhrase(LPWSTR* reason) = 0;         // 8
  TW_M put_ReasonPhrase(LPCWSTR reason) = 0;         // 9
};

// Request and response headers order their slots differently, with GetHeader at slot 3 here and
// slot 5 there, so they cannot share a declaration.
struct IRequestHeaders : IUnknown {
  TW_M GetHeader(LPCWSTR name, LPWSTR* value) = 0;                 // 3
  TW_M GetHeaders(LPCWSTR name, IHeaderIterator** iterator) = 0;   // 4
  TW_M Contains(LPCWSTR name, BOOL* contains) = 0;                 // 5
  TW_M SetHeader(LPCWSTR name, LPCWSTR value) = 0;                 // 6
  TW_M RemoveHeader(LPCWSTR name) = 0;                             // 7
  TW_M GetIterator(IHeaderIterator** iterator) = 0;                // 8
};

struct IResponseHeaders : IUnknown {
  TW_M AppendHeader(LPCWSTR name, LPCWSTR value) = 0;              // 3
  TW_M Contains(LPCWSTR name, BOOL* contains) = 0;                 // 4
  TW_M GetHeader(LPCWSTR name, LPWSTR* value) = 0;                 // 5
  TW_M GetHeaders(LPCWSTR name, IHeaderIterator** iterator) = 0;   // 6
  TW_M GetIterator(IHeaderIterator** iterator) = 0;                // 7
};

// GetCurrentHeader fills two out-strings in one call; MoveNext reports whether another header
// follows.
struct IHeaderIterator : IUnknown {
  TW_M GetCurrentHeader(LPWSTR* name, LPWSTR* value) = 0;  // 3
  TW_M get_HasCurrentHeader(BOOL* has) = 0;                // 4
  TW_M MoveNext(BOOL* has_next) = 0;                       // 5
};

// Complete at slot 3 is the only method.
struct IDeferral : IUnknown {
  TW_M Complete() = 0;  // 3
};

// get_WebMessageAsJson and TryGetWebMessageAsString read the same message in two forms; get_Source
// gives where it came from.
struct IMessageReceivedArgs : IUnknown {
  TW_M get_Source(LPWSTR* source) = 0;               // 3
  TW_M get_WebMessageAsJson(LPWSTR* json) = 0;       // 4
  TW_M TryGetWebMessageAsString(LPWSTR* text) = 0;   // 5
};

// put_Cancel stops the navigation. NavigationId is a UINT64 that the completed and content-loading
// args carry as well.
struct INavigationStartingArgs : IUnknown {
  TW_M get_Uri(LPWSTR* uri) = 0;                            // 3
  TW_M get_IsUserInitiated(BOOL* value) = 0;                // 4
  TW_M get_IsRedirected(BOOL* value) = 0;                   // 5
  TW_M get_RequestHeaders(IRequestHeaders** headers) = 0;   // 6
  TW_M get_Cancel(BOOL* cancel) = 0;                        // 7
  TW_M put_Cancel(BOOL cancel) = 0;                         // 8
  TW_M get_NavigationId(UINT64* id) = 0;                    // 9
};

struct INavigationCompletedArgs : IUnknown {
  TW_M get_IsSuccess(BOOL* success) = 0;     // 3
  TW_M get_WebErrorStatus(int* status) = 0;  // 4
  TW_M get_NavigationId(UINT64* id) = 0;     // 5
};

// put_Handled and put_NewWindow answer the request, and GetDeferral lets the answer come later.
struct INewWindowRequestedArgs : IUnknown {
  TW_M get_Uri(LPWSTR* uri) = 0;                // 3
  TW_M put_NewWindow(IWebView* webview) = 0;    // 4
  TW_M get_NewWindow(IWebView** webview) = 0;   // 5
  TW_M put_Handled(BOOL handled) = 0;           // 6
  TW_M get_Handled(BOOL* handled) = 0;          // 7
  TW_M get_IsUserInitiated(BOOL* value) = 0;    // 8
  TW_M GetDeferral(IDeferral** deferral) = 0;   // 9
  // The last slot, kept only as a placeholder.
  TW_UNUSED(get_WindowFeatures);                // 10
};

// Carries the same NavigationId as the starting and completed args of its navigation.
struct IContentLoadingArgs : IUnknown {
  TW_M get_IsErrorPage(BOOL* value) = 0;  // 3
  TW_M get_NavigationId(UINT64* id) = 0;  // 4
};

#undef TW_UNUSED

// What the loader's entry points are (C linkage, stdcall: the x64 convention).
using EnvironmentCompletedPtr = IEnvironmentCompleted*;

}  // namespace tessaline::standins::webview2
