/*
 * Turns a WinHTTP or socket error code into a hop failure: a kind the caller can act on, and a
 * text to show. Codes listed in winhttp_text get fixed English text with the code appended; every
 * other code takes its text from os_error_text. kind_of sorts codes on its own: time-outs,
 * cancellation, and name, connect, TLS and certificate failures are named kinds, and anything else
 * is Other.
 */
#include "http_failure.hpp"

#include <winhttp.h>

#include <string>

#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform::win {
namespace {

using Kind = HttpHopFailure::Kind;

// WinHTTP's own codes have no text in the system's message table.
const char* winhttp_text(DWORD code) {
  // Returns null for any code not listed, which tells http_hop_failure to fall back to the
  // system's text.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // a socket's own limit; the system's message table may have no text for it
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection with the server was ended";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's reply is not valid HTTP";
    case ERROR_WINHTTP_INVALID_URL: return "the URL is not valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL's scheme is not supported";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate could not be verified";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the TLS handshake failed";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "the server's certificate is from an authority that is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server's certificate is for another host name";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "the server's certificate is not valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the server's certificate was revoked";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "the server's certificate revocation could not be checked";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "the server asks for a client certificate";
    default: return nullptr;
  }
}

// Independent of winhttp_text: ERROR_WINHTTP_CONNECTION_ERROR, INVALID_SERVER_RESPONSE,
// INVALID_URL and UNRECOGNIZED_SCHEME have their own text here, yet still count as Other.
Kind kind_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // what a socket's own receive limit gives under some stacks
      return Kind::Timeout;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return Kind::Cancelled;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return Kind::Connect;
    default:
      return Kind::Other;
  }
}

}  // namespace

// For example, ERROR_WINHTTP_TIMEOUT gives Kind::Timeout and "the operation timed out (os error "
// plus the code in decimal and ")". An unlisted code keeps its kind from kind_of and only its text
// changes source.
HttpHopFailure http_hop_failure(DWORD code) {
  const char* text = winhttp_text(code);
  if (text == nullptr) return {kind_of(code), os_error_text(static_cast<int>(code))};
  return {kind_of(code), std::string(text) + " (os error " + std::to_string(code) + ")"};
}

}  // namespace tessaline::platform::win
