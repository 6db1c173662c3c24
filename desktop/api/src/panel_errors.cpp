/*
 * Turns exchange results into CommandError values. common_status passes 2xx replies through, maps
 * 401 to Unauthorized, and maps other statuses through error_from_response. Send failures go
 * through map_send_error, where connect failures and timeouts both become PanelUnreachable.
 * parse_retry_after reads a Retry-After value as whole seconds only.
 */
#include "tessaline/desktop/api/panel_errors.hpp"

#include <charconv>

#include "tessaline/common/line.hpp"

namespace tessaline::desktop::api {

CommandError map_send_error(const SendFailure& failure) {
  if (failure.kind == SendFailure::Kind::Other) return CommandError::Network{failure.message};
  return CommandError::PanelUnreachable{};
}

CommandError error_from_response(const PanelReply& reply) {
  // A 403 whose body is valid UTF-8 and contains device_not_authorized anywhere becomes
  // DeviceNotAuthorized before any JSON is read.
  if (reply.status == 403 && is_valid_utf8(reply.body) &&
      reply.body.find("device_not_authorized") != std::string::npos) {
    return CommandError::DeviceNotAuthorized{};
  }
  // The fallback text is the status, e.g. "HTTP 502". A decoded detail takes precedence, and a
  // message is used only when detail is absent.
  std::string detail = "HTTP " + std::to_string(reply.status);
  if (auto value = json::read_record(reply.body, record_shape<ApiError>())) {
    if (auto error = read_api_error(*value)) {
      if (error->detail) detail = *error->detail;
      else if (error->message) detail = *error->message;
    }
  }
  return CommandError::Panel{reply.status, std::move(detail)};
}

std::expected<PanelReply, CommandError> common_status(SendOutcome outcome) {
  if (!outcome) return std::unexpected(map_send_error(outcome.error()));
  if (outcome->status >= 200 && outcome->status <= 299) return std::move(*outcome);
  if (outcome->status == 401) return std::unexpected(CommandError::Unauthorized{});
  return std::unexpected(error_from_response(*outcome));
}

std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  // Any byte outside printable ASCII rejects the value. A date form, which holds spaces, therefore
  // gives none.
  for (const char c : *value) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  std::string_view digits = *value;
  // Only one leading '+' is dropped, so "+120" gives 120 and "++1" gives none.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // from_chars reports overflow for a digit run above the u64 maximum, which gives none.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return seconds;
}

}  // namespace tessaline::desktop::api
