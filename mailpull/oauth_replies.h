// The JSON replies of an OAuth 2.0 authorization server, read without I/O:
// the device authorization (RFC 8628, 3.2) and the token reply or error
// (RFC 6749, 5.1 and 5.2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pm::mailpull {

// LIMITS: a reply body is read up to this much (real ones have a few
// kilobytes); a token up to kMaxTokenBytes (access_token.h).
inline constexpr std::size_t kMaxOAuthReplyBytes = 64 * 1024;

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;           // Google calls it verification_url
  std::string verification_uri_complete;  // may be empty
  int64_t expires_in = 0;                 // seconds
  int64_t interval = 5;                   // seconds between polls; 5 when not given
};

// The device authorization reply, or nullopt with `error` saying what is
// wrong (not JSON, a missing field, a text too long, an OAuth error).
std::optional<DeviceAuthorization> ParseDeviceAuthorization(std::string_view body, std::string& error);

struct TokenReply {
  std::string access_token;   // empty on an error
  std::string refresh_token;  // empty when the server sends none (it keeps the old one)
  int64_t expires_in = 0;     // seconds; 0 when not given
  std::string error;          // RFC 6749 5.2 "error" (authorization_pending, invalid_grant, ...)
  std::string error_description;
};

// A token reply or error. A body that is neither gives error "invalid_reply"
// with the reason in error_description.
TokenReply ParseTokenReply(std::string_view body);

}  // namespace pm::mailpull
