// The sweep's rules: separators, ownership of a service's command line, tunnel file names.
#include <gtest/gtest.h>

#include <string>

#include "sweep/ownership.hpp"

namespace tessaline::tunneld::sweep {
namespace {

// Windows style both lowercases and turns each '/' into '\', so "C:/Program Files/..." comes out
// as "c:\program files\...".
TEST(NormalizePathSeparators, WindowsFormTurnsSlashesAndCapitals) {
  EXPECT_EQ(normalize_path_separators("C:/Program Files/Tessaline/vendor/wireguard/wireguard.exe", PathStyle::Windows),
            R"(c:\program files\tessaline\vendor\wireguard\wireguard.exe)");
  // Only ASCII letters are folded: 'X' becomes 'x', but the two-byte UTF-8 character after it
  // passes through byte for byte.
  EXPECT_EQ(normalize_path_separators(R"(C:\X\Ä.conf)", PathStyle::Windows), "c:\\x\\\xC3\x84.conf");
  // Posix style does the reverse: each backslash becomes '/', and ASCII capitals are still
  // lowered, so "/Opt\Tessaline" becomes "/opt/tessaline".
  EXPECT_EQ(normalize_path_separators(R"(/Opt\Tessaline)", PathStyle::Posix), "/opt/tessaline");
}

// The expected launcher path mixes '\' and '/', yet the all-backslash command lines in the table
// still match it, so the expected paths are normalized before they are compared.
constexpr const char* kExe = R"(C:\Program Files\Tessaline\vendor/wireguard/wireguard.exe)";
constexpr const char* kConf = R"(C:\ProgramData\Tessaline\tunnels\home.conf)";

// One row of the ownership table: a full service command line and whether the sweep should count
// that service as its own.
struct OwnedCase {
  std::string command_line;
  bool owned;
};

class ServiceIsOwned : public ::testing::TestWithParam<OwnedCase> {};

// The command line is streamed into the failure message, so a failing row shows which line it was.
TEST_P(ServiceIsOwned, FollowsTheCommandLine) {
  EXPECT_EQ(service_is_owned(GetParam().command_line, kExe, kConf, PathStyle::Windows), GetParam().owned)
      << GetParam().command_line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServiceIsOwned,
    ::testing::Values(
        OwnedCase{R"("C:\Program Files\Tessaline\vendor\wireguard\wireguard.exe" /tunnelservice "C:\ProgramData\Tessaline\tunnels\home.conf")", true},
        OwnedCase{R"(C:\Program Files\Tessaline\vendor\wireguard\wireguard.exe /tunnelservice C:\ProgramData\Tessaline\tunnels\home.conf)", true},
        OwnedCase{R"("C:\PROGRAM FILES\TESSALINE\VENDOR\WIREGUARD\WIREGUARD.EXE" /TUNNELSERVICE "C:\PROGRAMDATA\TESSALINE\TUNNELS\HOME.CONF")", true},
        OwnedCase{R"(\\?\C:\Program Files\Tessaline\vendor\wireguard\wireguard.exe /tunnelservice C:\ProgramData\Tessaline\tunnels\home.conf)", true},
        OwnedCase{R"(\??\C:\Program Files\Tessaline\vendor\wireguard\wireguard.exe /tunnelservice C:\ProgramData\Tessaline\tunnels\home.conf)", true},
        OwnedCase{"  \t\"C:\\Program Files\\Tessaline\\vendor\\wireguard\\wireguard.exe\"\t/tunnelservice \"C:\\ProgramData\\Tessaline\\tunnels\\home.conf\" extra \xE3\x80\x80", true},
        OwnedCase{R"("\\?\C:\Program Files\Tessaline\vendor\wireguard\wireguard.exe" /tunnelservice C:\ProgramData\Tessaline\tunnels\home.conf)", false},
        OwnedCase{R"(C:/Program Files/Tessaline/vendor/wireguard/wireguard.exe /tunnelservice C:/ProgramData/Tessaline/tunnels/home.conf)", false},
        OwnedCase{R"("C:\Other\vendor\wireguard\wireguard.exe" /tunnelservice "C:\ProgramData\Tessaline\tunnels\home.conf")", false},
        OwnedCase{R"("C:\Program Files\Tessaline\vendor\wireguard\wireguard.exe" /tunnelservice "C:\Elsewhere\home.conf")", false},
        OwnedCase{R"("C:\Program Files\Tessaline\vendor\wireguard\wireguard.exe" /tunnelservice "C:\ProgramData\Tessaline\tunnels\home.conf2")", false},
        OwnedCase{R"("C:\Program Files\Tessaline\vendor\wireguard\wireguard.exe")", false},
        OwnedCase{R"(C:\Program Files\Tessaline\vendor\wireguard\wireguard.exe/tunnelservice C:\ProgramData\Tessaline\tunnels\home.conf)", false},
        OwnedCase{R"(C:\Program Files\Tessaline\vendor\wireguard\wireguard.exex /tunnelservice C:\ProgramData\Tessaline\tunnels\home.conf)", false},
        OwnedCase{R"("C:\Program Files\Tessaline\vendor\wireguard\wireguard.exe" /installtunnelservice "C:\ProgramData\Tessaline\tunnels\home.conf")", false},
        OwnedCase{"", false}));

// Under Posix style a backslash in the command line is not read as a separator, so the backslash
// spelling of the same launcher is not owned.
TEST(ServiceIsOwned, PosixFormComparesWithItsOwnSeparator) {
  EXPECT_TRUE(service_is_owned("/opt/T/vendor/awg/tessaline-awg-tunnel /tunnelservice /var/lib/T/tunnels/home.conf",
                               "/opt/T/vendor/awg/tessaline-awg-tunnel", "/var/lib/T/tunnels/home.conf",
                               PathStyle::Posix));
  EXPECT_FALSE(service_is_owned(R"(\opt\T\vendor\awg\tessaline-awg-tunnel /tunnelservice /var/lib/T/tunnels/home.conf)",
                                "/opt/T/vendor/awg/tessaline-awg-tunnel", "/var/lib/T/tunnels/home.conf",
                                PathStyle::Posix));
}

// One row of the file-name table: a folder entry's name and the stem expected from it.
struct FileCase {
  std::string name;
  const char* stem;  // null when the file is not a tunnel configuration
};

class TunnelStem : public ::testing::TestWithParam<FileCase> {};

// A non-null stem must equal the returned value exactly; a null stem means the function must
// return an empty result.
TEST_P(TunnelStem, AcceptsOnlyCleanNamesWithTheSmallExtension) {
  const auto stem = tunnel_stem_of(GetParam().name);
  if (GetParam().stem) {
    EXPECT_EQ(stem, std::string(GetParam().stem));
  } else {
    EXPECT_FALSE(stem) << GetParam().name;
  }
}

// The stem must be 1 to 15 ASCII letters, digits or hyphens: 15 letters pass and 16 fail. Capitals
// are kept in the stem, but the extension must be exactly lowercase ".conf". Underscores, extra
// dots, non-ASCII bytes, an empty stem and a missing extension are all rejected.
INSTANTIATE_TEST_SUITE_P(Table, TunnelStem,
                         ::testing::Values(FileCase{"home.conf", "home"}, FileCase{"Home.conf", "Home"},
                                           FileCase{"de-1.conf", "de-1"}, FileCase{"abcdefghijklmno.conf", "abcdefghijklmno"},
                                           FileCase{"abcdefghijklmnop.conf", nullptr}, FileCase{"HOME.CONF", nullptr},
                                           FileCase{"home.conf.txt", nullptr}, FileCase{"my_home.conf", nullptr},
                                           FileCase{"a.b.conf", nullptr}, FileCase{".conf", nullptr},
                                           FileCase{"h\xC3\xA9.conf", nullptr}, FileCase{"home", nullptr}));

}  // namespace
}  // namespace tessaline::tunneld::sweep
