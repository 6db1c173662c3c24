#include "tessaline/platform/protected_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/user_folders.hpp"

namespace tessaline::platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

using Key = std::array<std::uint8_t, kKeySize>;

std::unexpected<ProtectedDataError> io_failure(std::string what, int err) {
  return std::unexpected(ProtectedDataError{ProtectedDataError::Kind::Io, what + ": " + os_error_text(err)});
}

std::unexpected<ProtectedDataError> io_failure(std::string message) {
  return std::unexpected(ProtectedDataError{ProtectedDataError::Kind::Io, std::move(message)});
}

std::unexpected<ProtectedDataError> not_authentic() {
  return std::unexpected(ProtectedDataError{ProtectedDataError::Kind::NotAuthentic, "not a protected blob of this user"});
}

struct Fd {
  int fd = -1;
  ~Fd() { if (fd >= 0) ::close(fd); }
};

// Reads the key; a missing file is reported as ENOENT so the caller may create one.
std::expected<Key, int> read_key(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) return std::unexpected(errno);
  Key key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(file.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EBADMSG);  // shorter than a key
    got += static_cast<std::size_t>(n);
  }
  char extra = 0;
  if (::read(file.fd, &extra, 1) != 0) return std::unexpected(EBADMSG);  // longer than a key
  return key;
}

// Writes a fresh key beside the final name and links it into place; if another process made
// one first, that one wins.
std::expected<Key, ProtectedDataError> create_key(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_failure("create key folder", errno);
  }
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return io_failure("no random bytes for a key");

  std::string temp = path.string() + ".tmp-" + std::to_string(::getpid());
  Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (file.fd < 0) return io_failure("create key file", errno);
  const bool written = ::write(file.fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                       ::fsync(file.fd) == 0;
  const int write_errno = errno;
  if (!written) {
    ::unlink(temp.c_str());
    return io_failure("write key file", write_errno ? write_errno : EIO);
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return key;
  if (link_errno != EEXIST) return io_failure("install key file", link_errno);
  auto theirs = read_key(path);
  if (!theirs) return io_failure("read key file", theirs.error());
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

}  // namespace

std::optional<std::filesystem::path> protected_data_key_path() {
  auto base = local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "tessaline-protect" / "user.key";
}

std::expected<Bytes, ProtectedDataError> protect_data(std::span<const std::uint8_t> plain) {
  auto path = key_path();
  if (!path) return std::unexpected(path.error());
  auto key = read_key(*path);
  if (!key && key.error() != ENOENT) return io_failure("read key file", key.error());
  if (!key) {
    auto created = create_key(*path);
    if (!created) return std::unexpected(created.error());
    key = *created;
  }

  Bytes out(kOverhead + plain.size());
  out[0] = kVersion;
  std::uint8_t* nonce = out.data() + 1;
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + plain.size();
  if (RAND_bytes(nonce, kNonceSize) != 1) return io_failure("no random bytes for a nonce");

  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, out.data(), 1) != 1 ||  // the version byte is authenticated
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
  // A key that cannot be read says nothing about the blob: never report it as foreign.
  auto key = read_key(*path);
  if (!key) return io_failure("read key file", key.error());
  if (blob.size() < kOverhead || blob[0] != kVersion) return not_authentic();

  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* body = nonce + kNonceSize;
  const std::size_t body_size = blob.size() - kOverhead;
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), body + body_size, kTagSize);

  Bytes out(body_size + 1);  // never a null buffer, which OpenSSL would take for extra data
  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, blob.data(), 1) != 1 ||
      EVP_DecryptUpdate(c.ctx, out.data(), &len, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return io_failure("decryption failed");
  }
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + len, &len) != 1) return not_authentic();
  out.resize(body_size);
  return out;
}

}  // namespace tessaline::platform
