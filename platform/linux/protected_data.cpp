#include "tessaline/platform/protected_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "fd.hpp"
#include "kept_names.hpp"
#include "tessaline/platform/files.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/user_folders.hpp"

namespace tessaline::platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Version 1 blobs carry no key id; they are still read.
constexpr std::uint8_t kVersionWithoutKeyId = 1;
constexpr std::uint8_t kVersion = 2;

using Key = std::array<std::uint8_t, kKeySize>;
using KeyId = std::array<std::uint8_t, kKeyIdSize>;

std::unexpected<ProtectedDataError> io_failure(std::string what, int err) {
  return std::unexpected(ProtectedDataError{ProtectedDataError::Kind::Io, what + ": " + os_error_text(err)});
}

std::unexpected<ProtectedDataError> io_failure(std::string message) {
  return std::unexpected(ProtectedDataError{ProtectedDataError::Kind::Io, std::move(message)});
}

std::unexpected<ProtectedDataError> not_authentic() {
  return std::unexpected(ProtectedDataError{ProtectedDataError::Kind::NotAuthentic, "not a protected blob of this user"});
}

std::unexpected<ProtectedDataError> key_missing() {
  return std::unexpected(ProtectedDataError{ProtectedDataError::Kind::KeyMissing, "the protection key is missing or damaged"});
}

std::unexpected<ProtectedDataError> other_key() {
  return std::unexpected(
      ProtectedDataError{ProtectedDataError::Kind::OtherKey, "protected with another key than this user's current one"});
}

// Names the key without revealing anything of it.
KeyId key_id_of(const Key& key) {
  static constexpr std::string_view kLabel = "tessaline-protect key id";
  Bytes input(kLabel.begin(), kLabel.end());
  input.insert(input.end(), key.begin(), key.end());
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(input.data(), input.size(), digest.data());
  OPENSSL_cleanse(input.data(), input.size());
  KeyId id{};
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

// Why no key was read.
struct KeyFault {
  enum class Kind {
    Missing,   // nothing at the key's name
    Damaged,   // a file that holds no key (cut short by a crash, emptied, a wrong copy)
    InTheWay,  // something else where the key or its folder should be (a folder, a link, a pipe, a file)
    Unreadable,  // the key cannot be read now (access, I/O): nothing is known of it
  };
  Kind kind = Kind::Unreadable;
  int error = 0;                     // Unreadable: the system's error
  std::filesystem::path in_the_way;  // InTheWay: the entry to move aside

  static KeyFault missing() { return {Kind::Missing, 0, {}}; }
  static KeyFault damaged() { return {Kind::Damaged, 0, {}}; }
  static KeyFault blocked_by(std::filesystem::path entry) { return {Kind::InTheWay, 0, std::move(entry)}; }
  static KeyFault unreadable(int error) { return {Kind::Unreadable, error, {}}; }
};

// A key that is missing, damaged or has something else in its place will never open anything
// again: it is lost. One that cannot be read now is not.
bool key_lost(const KeyFault& fault) { return fault.kind != KeyFault::Kind::Unreadable; }

bool is_folder_or_link_to_one(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Looks at what stands where the key and its folder should be after the key could not be opened
// with `error`: an entry of the wrong kind is in the way, no entry is a missing key; anything
// else (no access, an I/O error, a folder above that is wrong) cannot be judged now.
KeyFault fault_at(const std::filesystem::path& path, int error) {
  const auto folder = path.parent_path();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return errno == ENOENT ? KeyFault::missing() : KeyFault::unreadable(error);
  }
  if (!is_folder_or_link_to_one(folder)) return KeyFault::blocked_by(folder);
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? KeyFault::missing() : KeyFault::unreadable(error);
  }
  if (!S_ISREG(info.st_mode)) return KeyFault::blocked_by(path);
  return KeyFault::unreadable(error);
}

// Reads the key, never through a link at its name, never waiting on a pipe there.
std::expected<Key, KeyFault> read_key(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::unexpected(fault_at(path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(KeyFault::unreadable(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(KeyFault::blocked_by(path));
  Key key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(file.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(KeyFault::unreadable(errno));
    if (n == 0) return std::unexpected(KeyFault::damaged());  // shorter than a key
    got += static_cast<std::size_t>(n);
  }
  char extra = 0;
  const ssize_t more = ::read(file.get(), &extra, 1);
  if (more < 0) return std::unexpected(KeyFault::unreadable(errno));
  if (more != 0) return std::unexpected(KeyFault::damaged());  // longer than a key
  return key;
}

// Makes room for a new key where a lost one was: a damaged key file is removed; anything else
// in the way is kept, moved aside under a name beside it that nobody can have made first.
std::expected<void, ProtectedDataError> clear_the_way(const std::filesystem::path& path, const KeyFault& fault) {
  if (fault.kind == KeyFault::Kind::Damaged && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return io_failure("remove damaged key file", errno);
  }
  // Looked at once more just before: a key that another process made there meanwhile stays.
  if (const KeyFault now = fault.kind == KeyFault::Kind::InTheWay ? fault_at(path, 0) : KeyFault::missing();
      now.kind == KeyFault::Kind::InTheWay && now.in_the_way == fault.in_the_way) {
    const std::string aside = fault.in_the_way.string() + moved_aside_ending();
    if (::rename(fault.in_the_way.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return io_failure("move aside what stands in the key's place", errno);
    }
  }
  return {};
}

// Puts a fresh key in place; if another process made one first, that one wins.
std::expected<Key, ProtectedDataError> create_key(const std::filesystem::path& path) {
  if (auto made = create_private_dirs(path.parent_path()); !made) return io_failure("create key folder", made.error().value());
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return io_failure("no random bytes for a key");
  auto written = write_file_atomically(path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                       WriteMode::CreateNew);
  if (written) return key;
  if (written.error().value() != EEXIST) return io_failure("install key file", written.error().value());
  auto theirs = read_key(path);
  if (!theirs) return io_failure("read key file", theirs.error().error != 0 ? theirs.error().error : EBADMSG);
  return *theirs;
}

std::expected<std::filesystem::path, ProtectedDataError> key_path() {
  auto path = protected_data_key_path();
  if (!path) return io_failure("no folder for the protection key");
  return *path;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Opens `body` and its tag under `key`; `header` is authenticated with it. Empty on a bad tag.
std::expected<Bytes, ProtectedDataError> open_sealed(const Key& key, std::span<const std::uint8_t> header,
                                                     const std::uint8_t* nonce, std::span<const std::uint8_t> body,
                                                     const std::uint8_t* tag_bytes) {
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), tag_bytes, kTagSize);
  Bytes out(body.size() + 1);  // never a null buffer, which OpenSSL would take for extra data
  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, header.data(), static_cast<int>(header.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, out.data(), &len, body.data(), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return io_failure("decryption failed");
  }
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + len, &len) != 1) return not_authentic();
  out.resize(body.size());
  return out;
}

}  // namespace

std::optional<std::filesystem::path> protected_data_key_path() {
  auto base = local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "tessaline-protect" / "user.key";
}

std::expected<Bytes, ProtectedDataError> protect_data(std::span<const std::uint8_t> plain, KeyCreation creation) {
  auto path = key_path();
  if (!path) return std::unexpected(path.error());
  auto key = read_key(*path);
  if (!key && !key_lost(key.error())) return io_failure("read key file", key.error().error);
  if (!key && creation == KeyCreation::Forbidden) return key_missing();
  if (!key) {
    // The lost key makes room for the new one; a fresh one made meanwhile by another process is
    // read back by create_key.
    if (auto cleared = clear_the_way(*path, key.error()); !cleared) return std::unexpected(cleared.error());
    auto created = create_key(*path);
    if (!created) return std::unexpected(created.error());
    key = *created;
  }

  constexpr std::size_t kHeader = 1 + kKeyIdSize;
  Bytes out(kHeader + kNonceSize + plain.size() + kTagSize);
  out[0] = kVersion;
  const KeyId id = key_id_of(*key);
  std::memcpy(out.data() + 1, id.data(), id.size());
  std::uint8_t* nonce = out.data() + kHeader;
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + plain.size();
  if (RAND_bytes(nonce, kNonceSize) != 1) return io_failure("no random bytes for a nonce");

  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, out.data(), static_cast<int>(kHeader)) != 1 ||  // version and key id
      EVP_EncryptUpdate(c.ctx, body, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return io_failure("encryption failed");
  }
  return out;
}

std::expected<Bytes, ProtectedDataError> unprotect_data(std::span<const std::uint8_t> blob) {
  auto path = key_path();
  if (!path) return std::unexpected(path.error());
  // A key that cannot be read now says nothing about the blob: never report it as foreign. A key
  // that is gone will not open it again.
  auto key = read_key(*path);
  if (!key && key_lost(key.error())) return key_missing();
  if (!key) return io_failure("read key file", key.error().error);
  if (blob.empty()) return not_authentic();

  if (blob[0] == kVersion) {
    constexpr std::size_t kHeader = 1 + kKeyIdSize;
    if (blob.size() < kHeader + kNonceSize + kTagSize) return not_authentic();
    const KeyId id = key_id_of(*key);
    if (std::memcmp(blob.data() + 1, id.data(), id.size()) != 0) return other_key();
    const std::uint8_t* nonce = blob.data() + kHeader;
    const std::size_t body_size = blob.size() - kHeader - kNonceSize - kTagSize;
    return open_sealed(*key, blob.first(kHeader), nonce, {nonce + kNonceSize, body_size}, nonce + kNonceSize + body_size);
  }
  if (blob[0] == kVersionWithoutKeyId && blob.size() >= 1 + kNonceSize + kTagSize) {
    const std::uint8_t* nonce = blob.data() + 1;
    const std::size_t body_size = blob.size() - 1 - kNonceSize - kTagSize;
    // Made before blobs named their key: one that does not open may belong to another key (a
    // restored copy, a lost key made anew), so it is kept for later rather than taken for damage.
    auto plain = open_sealed(*key, blob.first(1), nonce, {nonce + kNonceSize, body_size}, nonce + kNonceSize + body_size);
    if (!plain && plain.error().kind == ProtectedDataError::Kind::NotAuthentic) return other_key();
    return plain;
  }
  return not_authentic();
}

}  // namespace tessaline::platform
