/*
 * Keeps string values under string keys as files named by the SHA-256 of the key, in a private kv
 * folder, each sealed by the platform's data protection. Writes seal first and then replace the
 * file atomically. Reads unseal, and the kind of failure decides whether a file is deleted, set
 * aside through unreadable_values, or left in place with an error. A new protection key may only
 * be made while no value exists; with a missing key and values present, every value is moved aside
 * first.
 */
#include "tessaline/desktop/store/protected_store.hpp"

#include "tessaline/common/hex.hpp"
#include "tessaline/desktop/store/app_folder.hpp"
#include "tessaline/desktop/store/unreadable_values.hpp"
#include "tessaline/platform/files.hpp"
#include "tessaline/platform/protected_data.hpp"
#include "tessaline/platform/sha256.hpp"

namespace tessaline::desktop::store {
namespace {

constexpr const char* kValueSuffix = ".dat";
// The saved sign-in record is protected the same way.
constexpr const char* kSessionFile = "session.dat";

// A new protection key would orphan every value that exists: only make one while there is none.
bool protected_values_exist() {
  auto dir = app_data_dir();
  if (!dir) return false;
  std::error_code error;
  // Errors count as absent, so a missing entry, a folder named session.dat or an unresolvable
  // application folder never blocks a new key; the kv suffix must match the one
  // set_aside_all_values scans.
  return std::filesystem::is_regular_file(*dir / kSessionFile, error) ||
         !platform::files_with_suffix(*dir / "kv", kValueSuffix).empty();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string decode_utf8_lossy(const Bytes& bytes);

}  // namespace

std::string secure_file_name(std::string_view key) {
  // The exact bytes of the key are hashed, so keys that differ only in case or spacing name
  // different files.
  return to_hex(platform::sha256(as_bytes(key))) + kValueSuffix;
}

std::expected<std::filesystem::path, CommandError> secure_path(std::string_view key) {
  const std::string name = secure_file_name(key);
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto kv = *dir / "kv";
  // Every get, set and remove creates kv privately, so even a read of an absent key leaves the
  // folder behind.
  if (auto made = ensure_private_dir(kv); !made) return std::unexpected(made.error());
  return kv / name;
}

std::expected<Bytes, CommandError> protect_bytes(std::span<const std::uint8_t> plain) {
  const auto creation =
      protected_values_exist() ? platform::KeyCreation::Forbidden : platform::KeyCreation::Allowed;
  auto blob = platform::protect_data(plain, creation);
  // Only a missing key is retried: the first call was forbidden to make one because values exist,
  // so those values are moved aside and the second call may create the key. Any other failure, or
  // a failed retry, ends below with the prefixed message.
  if (!blob && blob.error().kind == platform::ProtectedDataError::Kind::KeyMissing) {
    // The key is gone for good: what it protected is set aside, and a new key serves from now on.
    if (auto moved = set_aside_all_values(); !moved) return std::unexpected(moved.error());
    blob = platform::protect_data(plain, platform::KeyCreation::Allowed);
  }
  if (!blob) return std::unexpected(CommandError::storage("CryptProtectData: " + blob.error().message));
  return std::move(*blob);
}

std::expected<Bytes, UnprotectFailure> unprotect_bytes(std::span<const std::uint8_t> blob) {
  auto plain = platform::unprotect_data(blob);
  if (plain) return std::move(*plain);
  using Kind = platform::ProtectedDataError::Kind;
  using Fate = UnprotectFailure::Fate;
  // NotAuthentic means the blob is damaged under the current key, so it is deleted. OtherKey and
  // KeyMissing mean it may open under some other key, so it is set aside. Io, and any value
  // outside these cases, keep the file and report.
  switch (plain.error().kind) {
    case Kind::NotAuthentic: return std::unexpected(UnprotectFailure{Fate::Delete, CommandError::storage(plain.error().message)});
    case Kind::OtherKey:
    case Kind::KeyMissing: return std::unexpected(UnprotectFailure{Fate::SetAside, CommandError::storage(plain.error().message)});
    case Kind::Io: break;
  }
  return std::unexpected(UnprotectFailure{Fate::Keep, CommandError::storage("CryptUnprotectData: " + plain.error().message)});
}

std::expected<std::optional<Bytes>, CommandError> read_protected_file(const std::filesystem::path& path) {
  // An absent file reads as no value without error; a read failure, such as a folder in its place,
  // is reported with the system's text.
  if (!platform::entry_exists(path)) return std::nullopt;
  auto content = read_whole_file(path);
  if (!content) return std::unexpected(content.error());
  auto plain = unprotect_bytes(as_bytes(*content));
  if (plain) return std::optional<Bytes>(std::move(*plain));
  switch (plain.error().fate) {
    case UnprotectFailure::Fate::Delete:
      (void)erase_file(path);  // treated as absent and cleared
      return std::nullopt;
    case UnprotectFailure::Fate::SetAside:
      if (auto moved = set_aside(path); !moved) return std::unexpected(moved.error());
      return std::nullopt;
    case UnprotectFailure::Fate::Keep: break;
  }
  return std::unexpected(plain.error().error);
}

std::expected<std::optional<std::string>, CommandError> secure_get(std::string_view key) {
  auto path = secure_path(key);
  if (!path) return std::unexpected(path.error());
  auto plain = read_protected_file(*path);
  if (!plain) return std::unexpected(plain.error());
  if (!*plain) return std::nullopt;
  return decode_utf8_lossy(**plain);
}

std::expected<void, CommandError> secure_set(std::string_view key, std::string_view value) {
  auto blob = protect_bytes(as_bytes(value));
  if (!blob) return std::unexpected(blob.error());
  auto path = secure_path(key);
  if (!path) return std::unexpected(path.error());
  // Sealing happens before the path is resolved or written, so a failed seal leaves the old file
  // untouched, though it may already have set every old value aside.
  return write_file_atomically(*path, std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
}

std::expected<void, CommandError> erase_file(const std::filesystem::path& path) {
  if (!platform::entry_exists(path)) return {};
  // The content is overwritten with zeros before removal; only the delete's outcome is checked.
  platform::zero_fill_file(path);
  if (auto removed = platform::delete_file(path); !removed) return std::unexpected(storage_error(removed.error()));
  return {};
}

std::expected<void, CommandError> secure_remove(std::string_view key) {
  auto path = secure_path(key);
  if (!path) return std::unexpected(path.error());
  return erase_file(*path);
}

namespace {

// Each lead byte sets how many continuation bytes follow. For E0, ED, F0 and F4 it also narrows
// the range of the first one, which rejects overlong forms, surrogates and code points beyond
// U+10FFFF. Lead bytes below C2 or above F4 are replaced at once.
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
    // i moves past only what was accepted. A cut E2 82 at the end becomes one replacement and i
    // reaches n. For ED A0 80, A0 is above ED's limit 9F, so ED alone is replaced, then A0 and 80
    // each fail as lead bytes: three replacements.
    i = j;
  }
  return out;
}

}  // namespace

}  // namespace tessaline::desktop::store
