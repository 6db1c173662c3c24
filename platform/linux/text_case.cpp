/*
 * Lower-cases UTF-8 text with ICU under the root locale, so the result does not depend on the
 * user's language settings.
 */
#include "tessaline/platform/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tessaline::platform {

std::string lower_case_text(std::string_view utf8) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  std::string out;
  text.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace tessaline::platform
