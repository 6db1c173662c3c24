#include "com_base.hpp"

#include <objbase.h>

#include <cstdio>
#include <cwchar>

#include "record.hpp"

namespace tessaline::standins::webview2 {

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // The first call, with no buffer, returns the byte count and the second fills the string.
  // Because the length is passed, no terminator is converted or added.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow_or_empty(LPCWSTR text) { return text ? narrow(text) : std::string(); }

std::string guid_text(const GUID& id) {
  // 36 characters plus the terminator fit in 40.
  char text[40];
  // Lowercase and without braces: the same form that guid() in interfaces.hpp parses.
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(id.Data1),
                id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                id.Data4[7]);
  return text;
}

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

LPWSTR task_string(std::wstring_view text) {
  // One wide character more for the terminator; the caller frees the copy with CoTaskMemFree.
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  std::wmemcpy(out, text.data(), text.size());
  out[text.size()] = L'\0';
  return out;
}

void note_refused_interface(const char* object, const GUID& id) {
  record(Json{{"event", "no_interface"}, {"object", object}, {"iid", guid_text(id)}});
}

}  // namespace tessaline::standins::webview2

namespace tessaline::standins::webview2 {

// The call is recorded before the slot answers E_NOTIMPL.
HRESULT unsupported(const char* method) {
  record(Json{{"event", "unsupported"}, {"method", method}});
  return E_NOTIMPL;
}

}  // namespace tessaline::standins::webview2
