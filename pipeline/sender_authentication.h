// Whether the server that received a message vouches for its sender: the
// Authentication-Results header fields (RFC 8601) that a trusted
// authentication server added, read for the domain of the From field.
//
// A message counts as authenticated when a field of the trusted authserv-id
// says
//   dmarc=pass                           (header.from, when given, aligned)
//   dkim=pass  header.d= (or header.i=)  aligned with the From domain
//   spf=pass   smtp.mailfrom=            aligned with the From domain
// Alignment is DMARC's relaxed one (RFC 7489 section 3.1): both domains
// have the same organisational domain, taken by a simple rule instead of
// the public suffix list: the last two labels, or the last three when the
// top-level label is a two-letter country code and the label before it is
// one of the common second-level registries (co, com, net, org, ac, edu,
// gov, ne, or, go): "mail.example.co.uk" -> "example.co.uk".
//
// Fields of any other authserv-id are ignored: anyone can write one. The
// trusted server must remove the fields carrying its own id that come in
// with a message (RFC 8601 section 5), as the big providers do; every field
// of that id then is its own, and any one of them may vouch.
//
// LIMITS: a field value longer than kMaxAuthResultsField is ignored, as are
// fields after the first kMaxAuthResultsFields; a property value is taken
// up to the next blank or ";" (or its closing quote); unknown methods and
// results other than "pass" prove nothing. Two organisations under one
// shared suffix that the rule does not know ("a.github.io", "b.github.io")
// count as aligned.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::pipeline {

inline constexpr std::size_t kMaxAuthResultsField = 8192;
inline constexpr std::size_t kMaxAuthResultsFields = 32;
inline constexpr std::size_t kMaxFromField = 2048;

// One "method=result ptype.property=value ..." of a field, in lower case
// except the property values.
struct AuthMethodResult {
  std::string method;  // "dkim", "spf", "dmarc", ... (without a version)
  std::string result;  // "pass", "fail", "none", ...
  std::vector<std::pair<std::string, std::string>> properties;  // {"header.d", "example.com"}

  // The value of `name` (lower case), or none.
  std::optional<std::string> Property(std::string_view name) const;
};

struct AuthResultsField {
  std::string authserv_id;  // as written
  std::vector<AuthMethodResult> results;
};

// The field value (unfolded, after the colon) read as RFC 8601 section 2.2
// writes it, comments and the version after the authserv-id passed over;
// none when it holds no authserv-id.
std::optional<AuthResultsField> ParseAuthenticationResults(std::string_view value);

// The organisational domain of `domain` by the rule above, lower case and
// without a final dot.
std::string OrganizationalDomain(std::string_view domain);

// The domain of an address ("user@example.com", "<user@example.com>",
// "@example.com") or of a bare domain, lower case; "" when there is none.
std::string DomainOf(std::string_view address);

// The address of a From field value: the one in angle brackets, else the
// value without its comments and blanks. "" when it names none.
std::string FromFieldAddress(std::string_view value);

// Whether one of `field_values` (Authentication-Results values) of
// `trusted_id` (compared ignoring case) vouches for `from_domain` as above.
bool SenderAuthenticated(const std::vector<std::string>& field_values, std::string_view trusted_id,
                         std::string_view from_domain);

// The header fields the check needs, gathered from a message's lines as
// they come (without CR LF) up to the empty line that ends its header.
class SenderAuthenticationFields {
 public:
  // A line of the message; lines after the header are passed over.
  void AddLine(std::string_view line);
  // The header is over (also when its empty line never came).
  void Finish();

  const std::vector<std::string>& AuthenticationResults() const { return results_; }
  // The From fields' values; a message with more than one has no single
  // sender to vouch for.
  const std::vector<std::string>& FromFields() const { return from_; }
  // The domain of the one From field, "" when there is not exactly one.
  std::string FromDomain() const;
  // Whether the fields vouch for the sender (SenderAuthenticated).
  bool Authenticated(std::string_view trusted_id) const;

 private:
  void EndField();

  bool in_header_ = true;
  std::string field_;   // the field being unfolded
  bool dropped_ = false;  // it passed its bound
  std::vector<std::string> results_;
  std::vector<std::string> from_;
};

}  // namespace pm::pipeline
