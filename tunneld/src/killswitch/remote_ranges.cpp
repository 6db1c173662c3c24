/*
 * Builds netsh range lists that cover every address or port except the given ones. Addresses are
 * split by family into big-endian byte arrays, sorted and deduplicated, and the gaps between them
 * are written as from-to ranges by one shared walk. Ports get the same gap walk on plain integers.
 */
#include "killswitch/remote_ranges.hpp"

#include <algorithm>
#include <array>

namespace tessaline::tunneld::killswitch {
namespace {

// Addresses of one family as big-endian byte arrays, so both families share the range walk.
template <std::size_t N>
using Bytes = std::array<unsigned char, N>;

template <std::size_t N>
bool step(Bytes<N>& bytes, int delta) {  // false on wrap-around
  for (std::size_t i = N; i-- > 0;) {
    if (delta > 0 ? bytes[i]++ != 0xff : bytes[i]-- != 0x00) return true;
  }
  return false;
}

std::string text_of(const Bytes<4>& bytes) { return asio::ip::address_v4(bytes).to_string(); }
std::string text_of(const Bytes<16>& bytes) { return asio::ip::address_v6(bytes).to_string(); }

template <std::size_t N>
void add_ranges(std::vector<Bytes<N>> open, std::string& out) {
  std::sort(open.begin(), open.end());
  open.erase(std::unique(open.begin(), open.end()), open.end());
  Bytes<N> from{};  // the first address not yet covered
  bool more = true;
  for (const auto& address : open) {
    if (address != from) {
      Bytes<N> to = address;
      step(to, -1);
      out += text_of(from) + "-" + text_of(to) + ",";
    }
    from = address;
    more = step(from, +1);
    // Stepping past the all-ones address wraps, so nothing lies above it and no tail range is
    // written.
    if (!more) break;
  }
  if (more) {
    Bytes<N> last{};
    last.fill(0xff);
    out += text_of(from) + "-" + text_of(last) + ",";
  }
}

}  // namespace

std::string ranges_except(const std::vector<asio::ip::address>& open) {
  std::vector<Bytes<4>> v4;
  std::vector<Bytes<16>> v6;
  for (const auto& address : open) {
    if (address.is_v4()) v4.push_back(address.to_v4().to_bytes());
    if (address.is_v6()) v6.push_back(address.to_v6().to_bytes());
  }
  std::string ranges;
  // A family with no open address still gets its whole range, e.g. only IPv4 addresses open still
  // yields a full IPv6 range.
  add_ranges(std::move(v4), ranges);
  add_ranges(std::move(v6), ranges);
  if (!ranges.empty()) ranges.pop_back();
  return ranges;
}

// Expects ports sorted. For {53}, 0-52 is added and from becomes 54, then the tail gives 54-65535.
// An empty list gives 0-65535.
std::string ports_except(const std::vector<std::uint16_t>& ports) {
  std::string out;
  const auto add_range = [&out](int from, int to) {
    if (!out.empty()) out += ',';
    out += std::to_string(from);
    out += '-';
    out += std::to_string(to);
  };
  int from = 0;  // the first port not yet covered
  for (const int port : ports) {
    if (port > from) add_range(from, port - 1);
    from = port + 1;
  }
  if (from <= 65535) add_range(from, 65535);
  return out;
}

}  // namespace tessaline::tunneld::killswitch
