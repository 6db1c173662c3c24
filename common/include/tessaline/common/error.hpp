#pragma once
// The plain error value used across component boundaries: a text for people.

#include <expected>
#include <string>
#include <utility>

namespace tessaline {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace tessaline
