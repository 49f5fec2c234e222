// A small blocking SMTP client (RFC 5321) for the error mails of the kit's
// pmcommon.dll: EHLO (HELO when EHLO is refused), AUTH PLAIN or LOGIN
// (RFC 4954) when a user is set, MAIL FROM, one RCPT TO, DATA with
// dot-stuffing, QUIT.
//
// LIMITS: no STARTTLS, so credentials travel in the clear; use a relay on the
// same machine or network. One recipient per call. Every wait for the relay
// (connect, each reply, each write) is bounded by the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pm::hostkit {

struct RelaySettings {
  std::string host;
  uint16_t port = 25;
  std::string user;      // empty: no AUTH
  std::string password;  // clear text
  std::string helo;      // our name in EHLO / HELO
  std::chrono::milliseconds timeout{30000};
};

struct DeliveryResult {
  bool delivered = false;
  std::string error;  // what failed; the relay's reply when it refused
};

// Delivers `message` (header and body, lines ending in CR LF or LF) from
// `envelope_from` (may be empty: the null reverse-path "<>") to `recipient`.
DeliveryResult DeliverMessage(const RelaySettings& relay, std::string_view envelope_from,
                              std::string_view recipient, std::string_view message);

// The message as DATA sends it: every line ends in CR LF, a line starting
// with "." gets a second one (RFC 5321, 4.5.2), and the closing ".".
std::string DotStuff(std::string_view message);

// The SASL mechanisms a relay offers in its EHLO reply lines ("AUTH PLAIN
// LOGIN" or the old "AUTH=LOGIN"), upper case.
std::vector<std::string> AuthMechanisms(const std::vector<std::string>& ehlo_lines);

}  // namespace pm::hostkit
