// The process's environment block, which the system's libraries (and WebView2's loader) read; the
// C runtime's copy is not used.
#include "tessaline/platform/environment.hpp"

#include <windows.h>

#include "tessaline/platform/os_error.hpp"
#include "wide.hpp"

namespace tessaline::platform {

bool environment_variable_present(std::string_view name) {
  const std::wstring wide = win::to_wide(name);
  wchar_t ignored[1];
  ::SetLastError(ERROR_SUCCESS);
  // A variable set to "" gives 0 too, without ERROR_ENVVAR_NOT_FOUND.
  return ::GetEnvironmentVariableW(wide.c_str(), ignored, 1) != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

Result<void> set_environment_path(std::string_view name, const std::filesystem::path& value) {
  if (!::SetEnvironmentVariableW(win::to_wide(name).c_str(), value.c_str())) return fail(last_os_error_text());
  return {};
}

}  // namespace tessaline::platform
