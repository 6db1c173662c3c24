#include "tessaline/desktop/store/protected_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>

#include <openssl/sha.h>

#include "tessaline/desktop/store/app_folder.hpp"
#include "tessaline/platform/protected_data.hpp"

namespace tessaline::desktop::store {
namespace {

std::unexpected<CommandError> errno_failure(int err) { return std::unexpected(CommandError::storage(io_error_text(err))); }

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Overwrites the file's bytes with zeros in place; failures are ignored by the callers.
void zero_fill(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  const std::array<char, 4096> zeros{};
  off_t left = info.st_size;
  while (left > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(zeros.size())));
    const ssize_t n = ::write(fd, zeros.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= n;
  }
  ::fsync(fd);
  ::close(fd);
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string decode_utf8_lossy(const Bytes& bytes);

}  // namespace

std::string secure_file_name(std::string_view key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2 + 4);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out + ".dat";
}

std::expected<std::filesystem::path, CommandError> secure_path(std::string_view key) {
  const std::string name = secure_file_name(key);
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto kv = *dir / "kv";
  if (auto made = ensure_private_dir(kv); !made) return std::unexpected(made.error());
  return kv / name;
}

std::expected<Bytes, CommandError> protect_bytes(std::span<const std::uint8_t> plain) {
  auto blob = platform::protect_data(plain);
  if (!blob) return std::unexpected(CommandError::storage("CryptProtectData: " + blob.error().message));
  return std::move(*blob);
}

std::expected<Bytes, UnprotectFailure> unprotect_bytes(std::span<const std::uint8_t> blob) {
  auto plain = platform::unprotect_data(blob);
  if (plain) return std::move(*plain);
  if (plain.error().kind == platform::ProtectedDataError::Kind::NotAuthentic) {
    return std::unexpected(UnprotectFailure{true, CommandError::storage(plain.error().message)});
  }
  return std::unexpected(UnprotectFailure{false, CommandError::storage("CryptUnprotectData: " + plain.error().message)});
}

std::expected<std::optional<std::string>, CommandError> secure_get(std::string_view key) {
  auto path = secure_path(key);
  if (!path) return std::unexpected(path.error());
  if (!metadata_readable(*path)) return std::nullopt;
  auto content = read_whole_file(*path);
  if (!content) return std::unexpected(content.error());
  auto plain = unprotect_bytes(as_bytes(*content));
  if (!plain) {
    if (!plain.error().not_authentic) return std::unexpected(plain.error().error);
    ::unlink(path->c_str());  // no longer ours: treated as absent and cleared
    return std::nullopt;
  }
  return decode_utf8_lossy(*plain);
}

std::expected<void, CommandError> secure_set(std::string_view key, std::string_view value) {
  auto blob = protect_bytes(as_bytes(value));
  if (!blob) return std::unexpected(blob.error());
  auto path = secure_path(key);
  if (!path) return std::unexpected(path.error());
  return write_file_atomically(*path, std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
}

std::expected<void, CommandError> erase_file(const std::filesystem::path& path) {
  if (!metadata_readable(path)) return {};
  zero_fill(path);
  if (::unlink(path.c_str()) != 0) return errno_failure(errno);
  return {};
}

std::expected<void, CommandError> secure_remove(std::string_view key) {
  auto path = secure_path(key);
  if (!path) return std::unexpected(path.error());
  return erase_file(*path);
}

namespace {

std::string decode_utf8_lossy(const Bytes& bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) { need = 2; lo = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) { need = 2; hi = 0x9F; }
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) { need = 3; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) { need = 3; hi = 0x8F; }
    else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      const std::uint8_t c = bytes[j];
      const std::uint8_t min = got == 0 ? lo : 0x80;
      const std::uint8_t max = got == 0 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
    } else {
      out += kReplacement;  // the maximal valid prefix is replaced as one
    }
    i = j;
  }
  return out;
}

}  // namespace

}  // namespace tessaline::desktop::store
