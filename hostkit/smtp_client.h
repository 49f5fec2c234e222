// A small blocking SMTP client (RFC 5321) for the error mails of the kit's
// pmcommon.dll: TLS from the start (implicit TLS, RFC 8314) or STARTTLS
// (RFC 3207) when asked for, EHLO (HELO when EHLO is refused), AUTH PLAIN or
// LOGIN (RFC 4954) when a user is set, MAIL FROM, one RCPT TO, DATA with
// dot-stuffing, QUIT.
//
// Credentials never travel in the clear to another machine: without TLS,
// AUTH is only used with a relay on a loopback address. With STARTTLS asked
// for, a relay that does not offer it is a failure, never a fall-back to the
// clear.
//
// LIMITS: one recipient per call. Every wait for the relay (connect, the
// handshake, each reply, each write) is bounded by the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::hostkit {

enum class RelaySecurity {
  kNone,      // the clear, as before
  kStartTls,  // STARTTLS after the first EHLO, then EHLO again
  kTls,       // TLS from the first byte (port 465)
};

struct RelaySettings {
  std::string host;
  uint16_t port = 25;
  std::string user;      // empty: no AUTH
  std::string password;  // clear text
  std::string helo;      // our name in EHLO / HELO
  std::chrono::milliseconds timeout{30000};
  RelaySecurity security = RelaySecurity::kNone;
  bool verify = true;   // the relay's certificate chain and its name `host`
  std::string ca_file;  // PEM CA certificates to trust besides the system's
};

struct DeliveryResult {
  bool delivered = false;
  std::string error;  // what failed; the relay's reply when it refused
  // What TLS settled ("TLSv1.3, TLS_AES_256_GCM_SHA384, verified"); empty
  // when the message went in the clear.
  std::string tls;
};

// Delivers `message` (header and body, lines ending in CR LF or LF) from
// `envelope_from` (may be empty: the null reverse-path "<>") to `recipient`.
DeliveryResult DeliverMessage(const RelaySettings& relay, std::string_view envelope_from,
                              std::string_view recipient, std::string_view message);

// The message as DATA sends it: every line ends in CR LF, a line starting
// with "." gets a second one (RFC 5321, 4.5.2), and the closing ".".
std::string DotStuff(std::string_view message);

// The setting's value ("none", "starttls", "tls", any case; empty is none);
// none when it is not one of them.
std::optional<RelaySecurity> ParseRelaySecurity(std::string_view text);

// Whether credentials may go to the relay at `peer_address` (the address
// connected to): under TLS, or in the clear to a loopback address only.
bool AuthAllowed(bool under_tls, std::string_view peer_address);

// Whether the relay's EHLO reply lines offer STARTTLS.
bool OffersStartTls(const std::vector<std::string>& ehlo_lines);

// The SASL mechanisms a relay offers in its EHLO reply lines ("AUTH PLAIN
// LOGIN" or the old "AUTH=LOGIN"), upper case.
std::vector<std::string> AuthMechanisms(const std::vector<std::string>& ehlo_lines);

}  // namespace pm::hostkit
