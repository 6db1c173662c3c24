/*
 * Builds the policy text from fixed directives: scripts only from self plus each given hash,
 * inline styles allowed, and the panel origin added only to img-src and connect-src.
 */
#include "tessaline/desktop/host/csp.hpp"

namespace tessaline::desktop::host {

std::string content_security_policy(std::string_view panel_origin, std::span<const std::string_view> script_hashes) {
  const std::string panel(panel_origin);
  std::string scripts = "script-src 'self'";
  for (std::string_view hash : script_hashes) scripts += " " + std::string(hash);
  return "default-src 'self'; " + scripts + "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: " + panel +
         "; font-src 'self' data:; connect-src 'self' " + panel +
         "; frame-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'";
}

}  // namespace tessaline::desktop::host
