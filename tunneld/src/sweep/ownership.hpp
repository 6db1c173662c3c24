#pragma once
// The sweep's pure rules: which files in the tunnels folder are tunnel configurations, and
// whether a service's configured command line runs a given program on a given file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::tunneld::sweep {

// Windows paths use backslashes; this build's own paths use its own separator.
enum class PathStyle { Windows, Posix };
inline constexpr PathStyle kNativePathStyle =
    std::filesystem::path::preferred_separator == '\\' ? PathStyle::Windows : PathStyle::Posix;

// Every separator of the other style becomes this style's own (for Windows: "/" becomes "\"),
// then every ASCII capital letter its small letter.
std::string normalize_path_separators(std::string_view text, PathStyle style = kNativePathStyle);

// Whether the command line runs the executable with "/tunnelservice" and the configuration file
// (compared without regard to ASCII case; the command line's separators must be the style's own).
bool service_is_owned(std::string_view command_line, std::string_view executable, std::string_view conf_path,
                      PathStyle style = kNativePathStyle);

// The tunnel name of a configuration file's name: "<stem>.conf" with a stem of 1 to 15 ASCII
// letters, digits or "-"; none for any other name.
std::optional<std::string> tunnel_stem_of(std::string_view file_name);

}  // namespace tessaline::tunneld::sweep
