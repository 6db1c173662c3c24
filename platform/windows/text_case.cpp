/*
 * Lowercases UTF-8 text by invariant-locale rules. It converts the text to UTF-16, asks
 * LCMapStringEx for the needed length, maps into a buffer of that size, and converts back. If the
 * length query fails, the input comes back unchanged. Empty input, or input that converts to
 * nothing, gives an empty string.
 */
#include "tessaline/platform/text_case.hpp"

#include "wide.hpp"

namespace tessaline::platform {

std::string lower_case_text(std::string_view utf8) {
  const std::wstring wide = win::to_wide(utf8);
  if (wide.empty()) return {};
  const int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return std::string(utf8);
  // The buffer is sized from the first call. The second call's result is not checked.
  std::wstring lower(static_cast<std::size_t>(size), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()), lower.data(), size,
                  nullptr, nullptr, 0);
  return win::from_wide(lower);
}

}  // namespace tessaline::platform
