#include "session_file.hpp"

#include <system_error>

#include "tessaline/common/line.hpp"
#include "tessaline/desktop/api/panel_transport.hpp"
#include "tessaline/desktop/api/records.hpp"
#include "tessaline/desktop/api/unicode_text.hpp"
#include "tessaline/desktop/store/app_folder.hpp"
#include "tessaline/desktop/store/protected_store.hpp"

namespace tessaline::desktop::commands {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Json session_info(const PersistedSession& session) {
  Json out = Json::object();
  out["user_id"] = session.user_id;
  out["username"] = session.username;
  out["email"] = session.email;
  out["expires_in"] = session.expires_in;
  out["issued_at_unix"] = session.issued_at_unix;
  return out;
}

std::string session_json(const PersistedSession& session) { return api::write_json(session); }

std::expected<std::optional<PersistedSession>, CommandError> read_saved_session() {
  auto dir = store::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  // Gone when it no longer opens (deleted, or set aside when made under another key); kept and
  // reported when the key cannot be read right now.
  auto opened = store::read_protected_file(*dir / kSessionFile);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::nullopt;
  const auto& plain = *opened;
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto value = json::read(text);
  if (!value) return std::unexpected(CommandError::storage("deserialize session: " + value.error()));
  auto session = api::read_persisted_session(*value);
  if (!session) return std::unexpected(CommandError::storage("deserialize session: " + session.error()));
  // Saved by an earlier version that took any token: one no header can carry would fail every call.
  if (!api::valid_header_value(session->jwt)) {
    return std::unexpected(CommandError::storage("deserialize session: the token holds a control character"));
  }
  return std::move(*session);
}

std::expected<void, CommandError> save_session(const PersistedSession& session) {
  const std::string plain = session_json(session);
  auto blob = store::protect_bytes(as_bytes(plain));
  if (!blob) return std::unexpected(blob.error());
  auto dir = store::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string_view bytes(reinterpret_cast<const char*>(blob->data()), blob->size());
  if (auto written = store::write_file_atomically(*dir / kSessionFile, bytes); !written) {
    return std::unexpected(written.error());
  }
  // The e-mail of the last login that succeeded, so only once its record is saved.
  return store::write_file_atomically(*dir / kLastEmailFile, session.email);
}

std::expected<void, CommandError> erase_saved_session() {
  auto dir = store::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return store::erase_file(*dir / kSessionFile);
}

std::optional<std::string> read_last_email() {
  auto dir = store::app_data_dir();
  if (!dir) return std::nullopt;
  auto content = store::read_whole_file(*dir / kLastEmailFile);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return std::string(api::trim_unicode(*content));
}

}  // namespace tessaline::desktop::commands
