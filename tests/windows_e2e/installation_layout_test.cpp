// The Windows installation as the build lays it out: the launcher beside the tunnel library and
// awg.exe in vendor\awg, and the launcher a program that opens no console.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace tessaline::e2e {
namespace {

// The subsystem field of the program's PE header.
std::optional<WORD> subsystem_of(const fs::path& program) {
  const std::string image = read_file(program);
  if (image.size() < sizeof(IMAGE_DOS_HEADER)) return std::nullopt;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  const auto offset = static_cast<std::size_t>(dos->e_lfanew);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || offset + sizeof(IMAGE_NT_HEADERS64) > image.size()) return std::nullopt;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + offset);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return std::nullopt;
  return nt->OptionalHeader.Subsystem;
}

TEST(WindowsInstallation, AmneziaFolderHoldsTheLauncherTheLibraryAndTheReader) {
  const fs::path awg = bin_dir() / "vendor" / "awg";
  for (const char* file : {"tessaline-awg-tunnel.exe", "tunnel.dll", "awg.exe"}) {
    EXPECT_TRUE(fs::is_regular_file(awg / file)) << file;
  }
  EXPECT_EQ(subsystem_of(awg / "tessaline-awg-tunnel.exe"), IMAGE_SUBSYSTEM_WINDOWS_GUI);
  EXPECT_EQ(subsystem_of(bin_dir() / "tessaline-tunneld.exe"), IMAGE_SUBSYSTEM_WINDOWS_CUI);
}

}  // namespace
}  // namespace tessaline::e2e
