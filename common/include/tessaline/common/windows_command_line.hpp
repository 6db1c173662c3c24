#pragma once
// Windows command lines are one text; programs split it themselves by the rules of the C
// runtime's parser. quote_argument writes one argument so that the parser gives it back;
// split_command_line is that parser (the service-manager stand-in starts services with it).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// Unchanged when non-empty and free of blank, tab, line feed, vertical tab and double quote;
// otherwise in double quotes with the backslashes before a quote or the end doubled.
std::string quote_argument(std::string_view argument);

// The arguments quoted one by one and joined with blanks.
std::string join_command_line(std::span<const std::string> arguments);

// The arguments of a command line: the first (the program) ends at the next blank or tab outside
// quotes and takes backslashes literally; the others follow the backslash and quote rules.
std::vector<std::string> split_command_line(std::string_view command_line);

}  // namespace tessaline
