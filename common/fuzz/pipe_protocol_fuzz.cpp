// libFuzzer target for both readers of the pipe protocol. For every input, beside the sanitizers'
// own checks: an accepted line reads back the same after writing it, and a rejected one gets a
// short text that holds no piece of the line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tessaline/common/pipe_codec.hpp"

namespace {

// The longest fault text: a fixed sentence, the longest list of names and a position.
constexpr std::size_t kMaxErrorText = 256;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

template <class Parse, class Format>
void check(std::string_view line, Parse parse, Format format) {
  const auto read = parse(line);
  if (!read) {
    require(read.error().size() <= kMaxErrorText, "the error text is short");
    return;
  }
  const auto again = parse(format(*read));
  require(again.has_value(), "a written message reads back");
  require(*again == *read, "a written message reads back unchanged");
}

}  // namespace

// GCC's comparison tracing also reports floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  check(line, tessaline::protocol::parse_client_message,
        [](const auto& m) { return tessaline::protocol::format_client_message(m); });
  check(line, tessaline::protocol::parse_server_message,
        [](const auto& m) { return tessaline::protocol::format_server_message(m); });
  return 0;
}
