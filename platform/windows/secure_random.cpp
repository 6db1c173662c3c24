#include "tessaline/platform/secure_random.hpp"

#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tessaline::platform {
namespace {

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);

// The system's own generator; MinGW has no import library for it, so it is looked up once.
ProcessPrngFunction process_prng() {
  static const ProcessPrngFunction function = [] {
    HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? reinterpret_cast<ProcessPrngFunction>(reinterpret_cast<void*>(::GetProcAddress(module, "ProcessPrng")))
                  : nullptr;
  }();
  return function;
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (auto prng = process_prng(); prng && prng(out.data(), out.size())) return;
  // Systems without ProcessPrng: the same generator through CNG.
  while (!out.empty()) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), ULONG_MAX));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::fputs("no system random source\n", stderr);
      std::abort();
    }
    out = out.subspan(chunk);
  }
}

}  // namespace tessaline::platform
