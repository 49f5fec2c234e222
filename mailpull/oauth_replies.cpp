#include "mailpull/oauth_replies.h"

#include <nlohmann/json.hpp>

#include "mailpull/access_token.h"

namespace pm::mailpull {

namespace {

using nlohmann::json;

std::optional<json> Parse(std::string_view body, std::string& error) {
  if (body.size() > kMaxOAuthReplyBytes) {
    error = "reply longer than " + std::to_string(kMaxOAuthReplyBytes) + " bytes";
    return std::nullopt;
  }
  json value = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) {
    error = "reply is not a JSON object";
    return std::nullopt;
  }
  return value;
}

// A string member of at most `most` printable characters; "" when absent.
bool Text(const json& object, const char* name, std::size_t most, std::string& out, std::string& error) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) {
    error = std::string(name) + " is not a string";
    return false;
  }
  out = found->get<std::string>();
  if (out.size() > most) {
    error = std::string(name) + " longer than " + std::to_string(most) + " characters";
    out.clear();
    return false;
  }
  for (unsigned char c : out) {
    if (c < 0x20 || c == 0x7F) {
      error = std::string(name) + " holds a control character";
      out.clear();
      return false;
    }
  }
  return true;
}

// A number of seconds, also as a string of digits (some servers send that).
int64_t Seconds(const json& object, const char* name, int64_t fallback) {
  const auto found = object.find(name);
  if (found == object.end()) return fallback;
  if (found->is_number_integer()) return std::max<int64_t>(0, std::min<int64_t>(found->get<int64_t>(), 1 << 30));
  if (found->is_string()) {
    const std::string text = found->get<std::string>();
    if (!text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos)
      return std::stoll(text);
  }
  return fallback;
}

}  // namespace

std::optional<DeviceAuthorization> ParseDeviceAuthorization(std::string_view body, std::string& error) {
  const std::optional<json> value = Parse(body, error);
  if (!value) return std::nullopt;
  DeviceAuthorization d;
  std::string oauth_error;
  if (!Text(*value, "error", 256, oauth_error, error)) return std::nullopt;
  if (!oauth_error.empty()) {
    std::string description;
    Text(*value, "error_description", 1024, description, error);
    error = oauth_error + (description.empty() ? "" : ": " + description);
    return std::nullopt;
  }
  if (!Text(*value, "device_code", kMaxTokenBytes, d.device_code, error) ||
      !Text(*value, "user_code", 256, d.user_code, error) ||
      !Text(*value, "verification_uri", 2048, d.verification_uri, error) ||
      !Text(*value, "verification_uri_complete", 2048, d.verification_uri_complete, error))
    return std::nullopt;
  if (d.verification_uri.empty() && !Text(*value, "verification_url", 2048, d.verification_uri, error))
    return std::nullopt;
  for (const auto& [field, text] : {std::pair{"device_code", &d.device_code}, {"user_code", &d.user_code},
                                    {"verification_uri", &d.verification_uri}}) {
    if (text->empty()) {
      error = std::string("no ") + field + " in the reply";
      return std::nullopt;
    }
  }
  d.expires_in = Seconds(*value, "expires_in", 0);
  d.interval = std::max<int64_t>(1, Seconds(*value, "interval", 5));
  if (d.expires_in <= 0) {
    error = "no expires_in in the reply";
    return std::nullopt;
  }
  return d;
}

TokenReply ParseTokenReply(std::string_view body) {
  TokenReply reply;
  std::string why;
  const std::optional<json> value = Parse(body, why);
  if (!value) {
    reply.error = "invalid_reply";
    reply.error_description = why;
    return reply;
  }
  if (!Text(*value, "error", 256, reply.error, why) ||
      !Text(*value, "error_description", 1024, reply.error_description, why) ||
      !Text(*value, "access_token", kMaxTokenBytes, reply.access_token, why) ||
      !Text(*value, "refresh_token", kMaxTokenBytes, reply.refresh_token, why)) {
    reply = TokenReply();
    reply.error = "invalid_reply";
    reply.error_description = why;
    return reply;
  }
  if (!reply.error.empty()) {
    reply.access_token.clear();
    reply.refresh_token.clear();
    return reply;
  }
  if (reply.access_token.empty()) {
    reply.error = "invalid_reply";
    reply.error_description = "no access_token in the reply";
    return reply;
  }
  reply.expires_in = Seconds(*value, "expires_in", 0);
  return reply;
}

}  // namespace pm::mailpull
