/*
 * Splits the process's own wide command line again with CommandLineToArgvW, converting each word
 * through win::from_wide, and falls back to a copy of argv when the split fails.
 */
#include "tessaline/platform/program_arguments.hpp"

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "wide.hpp"

namespace tessaline::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win::from_wide(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace tessaline::platform
