/*
 * Gathers the From and Authentication-Results fields of a message line by line and decides whether
 * a trusted server's results vouch for the From domain. A field is stored only when the next one
 * starts or the header ends, so Finish or the empty line must come before the results are asked
 * for. The stored values then go through comment removal, splitting at ";" and splitting into
 * words, and the first passing result with an aligned domain settles the answer. Whatever cannot
 * be read counts as no proof.
 */
#include "pipeline/sender_authentication.h"

#include <algorithm>

#include "platform/ascii.h"

namespace pm::pipeline {

namespace {

using platform::EqualsIgnoreCase;
using platform::StartsWithIgnoreCase;
using platform::ToLowerAscii;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// `value` with every comment (nested parentheses, RFC 5322 section 3.2.2)
// replaced by a blank; quoted strings are kept whole, quotes included.
std::string WithoutComments(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // An escaped character neither opens nor closes anything: the ")" in "(a \) b)" does not end
    // the comment. Inside quotes the backslash is kept, because the later parsing steps need it to
    // see the escape too.
    if (c == '\\' && (quoted || depth > 0) && i + 1 < value.size()) {
      if (depth == 0) {
        out += c;
        out += value[i + 1];
      }
      ++i;
      continue;
    }
    if (depth > 0) {
      if (c == '(') ++depth;
      // The blank keeps the words on both sides of a comment apart. Without its closing
      // parenthesis a comment swallows the rest of the value.
      if (c == ')' && --depth == 0) out += ' ';
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == '(' && !quoted) {
      depth = 1;
      continue;
    }
    out += c;
  }
  return out;
}

// The pieces of `value` between the ";" outside quoted strings.
std::vector<std::string_view> SplitResults(std::string_view value) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && quoted) {
      ++i;
    } else if (value[i] == '"') {
      quoted = !quoted;
    } else if (value[i] == ';' && !quoted) {
      pieces.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece has no ";" behind it. Pushing it unconditionally also means that the result is
  // never empty, which lets ParseAuthenticationResults call front() unchecked.
  pieces.push_back(value.substr(start));
  return pieces;
}

// The "name=value" words of one result, blanks around "=" allowed, a value
// quoted or up to the next blank; a word without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> Words(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> words;
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < text.size() && IsBlank(text[i])) ++i;
  };
  for (;;) {
    skip_blanks();
    if (i >= text.size()) break;
    const std::size_t name_start = i;
    while (i < text.size() && !IsBlank(text[i]) && text[i] != '=') ++i;
    std::string name = ToLowerAscii(text.substr(name_start, i - name_start));
    skip_blanks();
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      skip_blanks();
      if (i < text.size() && text[i] == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          value += text[i];
        }
        // Steps over the closing quote. With no such quote i ends past the text, which is why the
        // checks compare with "<" and ">=" rather than for equality.
        ++i;
      } else {
        const std::size_t value_start = i;
        while (i < text.size() && !IsBlank(text[i])) ++i;
        value = std::string(text.substr(value_start, i - value_start));
      }
    }
    words.emplace_back(std::move(name), std::move(value));
  }
  return words;
}

std::optional<AuthMethodResult> ParseResult(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> words = Words(text);
  if (words.empty() || words.front().second.empty()) return std::nullopt;  // "none", or nothing
  AuthMethodResult result;
  const std::string& method = words.front().first;
  result.method = method.substr(0, method.find('/'));  // "dkim/1" has a version
  result.result = ToLowerAscii(words.front().second);
  // Only the words after the first are moved from, so the reference to the method name above stays
  // valid.
  result.properties.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return result;
}

// Relaxed alignment (RFC 7489 section 3.1) by the rule of the header.
bool Aligned(std::string_view domain, std::string_view from_domain) {
  const std::string a = OrganizationalDomain(domain);
  // Without the check for empty, two missing domains would compare as equal and count as aligned.
  return !a.empty() && a == OrganizationalDomain(from_domain);
}

// Only "pass" can vouch, and the method decides which property must be aligned. A dmarc result may
// lack its property, since DMARC itself evaluates the From domain; dkim and spf prove some other
// domain and count for nothing without one. For dkim, header.i is read only when header.d is
// absent, not when header.d fails to align.
bool Vouches(const AuthMethodResult& result, std::string_view from_domain) {
  if (result.result != "pass") return false;
  if (result.method == "dmarc") {
    const std::optional<std::string> from = result.Property("header.from");
    return !from || Aligned(DomainOf(*from), from_domain);
  }
  if (result.method == "dkim") {
    std::optional<std::string> signer = result.Property("header.d");
    if (!signer) signer = result.Property("header.i");
    return signer && Aligned(DomainOf(*signer), from_domain);
  }
  if (result.method == "spf") {
    const std::optional<std::string> mail_from = result.Property("smtp.mailfrom");
    return mail_from && Aligned(DomainOf(*mail_from), from_domain);
  }
  return false;
}

constexpr std::string_view kCountryRegistries[] = {"co", "com", "net", "org", "ac", "edu", "gov", "ne", "or", "go"};

}  // namespace

std::optional<std::string> AuthMethodResult::Property(std::string_view name) const {
  // Names compare exactly, which works because Words has put them in lower case. Of repeated
  // properties the first one counts.
  for (const auto& [key, value] : properties)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<AuthResultsField> ParseAuthenticationResults(std::string_view value) {
  const std::string plain = WithoutComments(value);
  // The pieces are views into plain, so plain must outlive them; what the field keeps is copied
  // out as strings.
  const std::vector<std::string_view> pieces = SplitResults(plain);
  const std::string_view head = Trim(pieces.front());
  // The authserv-id, perhaps followed by a version ("mx.example.net 1").
  const std::size_t blank = std::find_if(head.begin(), head.end(), IsBlank) - head.begin();
  const std::string_view id = head.substr(0, blank);
  // A field that starts with a result ("spf=pass ...") names no server.
  if (id.empty() || id.find('=') != std::string_view::npos) return std::nullopt;
  AuthResultsField field;
  field.authserv_id = std::string(id);
  for (std::size_t i = 1; i < pieces.size(); ++i)
    if (std::optional<AuthMethodResult> result = ParseResult(pieces[i])) field.results.push_back(std::move(*result));
  return field;
}

std::string OrganizationalDomain(std::string_view domain) {
  std::string lower = ToLowerAscii(Trim(domain));
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  std::vector<std::size_t> dots;
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (lower[i] == '.') dots.push_back(i);
  if (dots.size() < 2) return lower;
  const std::string_view top = std::string_view(lower).substr(dots.back() + 1);
  // For "mail.example.co.uk" the dots are at 4, 12 and 15, so the top label is "uk" and the second
  // is "co". That is a registry, so the text after the dot at 4 is returned: "example.co.uk".
  const std::size_t before_top = dots[dots.size() - 2];
  const std::string_view second = std::string_view(lower).substr(before_top + 1, dots.back() - before_top - 1);
  const bool registry = top.size() == 2 && std::find(std::begin(kCountryRegistries), std::end(kCountryRegistries),
                                                     second) != std::end(kCountryRegistries);
  if (!registry) return lower.substr(before_top + 1);
  if (dots.size() < 3) return lower;
  return lower.substr(dots[dots.size() - 3] + 1);
}

std::string DomainOf(std::string_view address) {
  std::string_view text = Trim(address);
  if (!text.empty() && text.front() == '<') text.remove_prefix(1);
  if (!text.empty() && text.back() == '>') text.remove_suffix(1);
  // The last "@" counts, as a quoted local part may hold one. Text without any is taken as a bare
  // domain.
  const std::size_t at = text.rfind('@');
  if (at != std::string_view::npos) text.remove_prefix(at + 1);
  std::string domain = ToLowerAscii(Trim(text));
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  return domain;
}

std::string FromFieldAddress(std::string_view value) {
  const std::string plain = WithoutComments(value);
  bool quoted = false;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] == '\\' && quoted) {
      ++i;
    } else if (plain[i] == '"') {
      quoted = !quoted;
    } else if (plain[i] == '<' && !quoted) {
      const std::size_t close = plain.find('>', i);
      if (close == std::string::npos) return {};
      return std::string(Trim(std::string_view(plain).substr(i + 1, close - i - 1)));
    }
  }
  std::string bare;
  for (char c : plain)
    if (!IsBlank(c)) bare += c;
  // Several mailboxes (or a group) name no single sender.
  if (bare.find_first_of(",:;\"") != std::string::npos) return {};
  return bare;
}

bool SenderAuthenticated(const std::vector<std::string>& field_values, std::string_view trusted_id,
                         std::string_view from_domain) {
  // Without a trusted id or a sender domain there is nothing to compare with, so the answer is no
  // before any field is parsed.
  if (trusted_id.empty() || DomainOf(from_domain).empty()) return false;
  const std::size_t count = std::min(field_values.size(), kMaxAuthResultsFields);
  for (std::size_t i = 0; i < count; ++i) {
    // An overlong or foreign field is passed over rather than ending the search, so a later field
    // can still vouch.
    if (field_values[i].size() > kMaxAuthResultsField) continue;
    const std::optional<AuthResultsField> field = ParseAuthenticationResults(field_values[i]);
    if (!field || !EqualsIgnoreCase(field->authserv_id, trusted_id)) continue;
    for (const AuthMethodResult& result : field->results)
      if (Vouches(result, from_domain)) return true;
  }
  return false;
}

void SenderAuthenticationFields::AddLine(std::string_view line) {
  if (!in_header_) return;
  if (line.empty()) {
    Finish();
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A continuation of a field that is not kept finds field_ empty and is ignored. Once a field
    // has passed its bound, its further lines are ignored too, so that a short one cannot be
    // appended after a gap.
    if (field_.empty() || dropped_) return;
    if (field_.size() + line.size() > kMaxAuthResultsField) {
      dropped_ = true;
      return;
    }
    field_ += line;
    return;
  }
  EndField();
  // Only the fields the check reads are kept.
  if (StartsWithIgnoreCase(line, "authentication-results:") || StartsWithIgnoreCase(line, "from:")) {
    // Even a line that is too long keeps its beginning, from which EndField tells a From field
    // from a result.
    field_ = std::string(line.substr(0, kMaxAuthResultsField));
    dropped_ = line.size() > kMaxAuthResultsField;
  }
}

void SenderAuthenticationFields::Finish() {
  if (!in_header_) return;
  EndField();
  in_header_ = false;
}

// Stores the gathered field and resets the state for the next one; a second call in a row finds
// field_ empty and does nothing. The colon is found because AddLine keeps only lines that start
// with a name and its colon. Two From values are enough to show that there is more than one, so
// further ones are not stored.
void SenderAuthenticationFields::EndField() {
  if (field_.empty()) return;
  const std::size_t colon = field_.find(':');
  const std::string value = field_.substr(colon + 1);
  if (StartsWithIgnoreCase(field_, "from:")) {
    // A From too long to read still counts as one: it is not vouched for.
    if (from_.size() < 2) from_.push_back(dropped_ || value.size() > kMaxFromField ? std::string() : value);
  } else if (!dropped_ && results_.size() < kMaxAuthResultsFields) {
    results_.push_back(value);
  }
  field_.clear();
  dropped_ = false;
}

std::string SenderAuthenticationFields::FromDomain() const {
  if (from_.size() != 1) return {};
  const std::string address = FromFieldAddress(from_.front());
  // DomainOf would take a bare word as a domain, so a From value without "@" has to be turned away
  // first.
  if (address.find('@') == std::string::npos) return {};
  return DomainOf(address);
}

bool SenderAuthenticationFields::Authenticated(std::string_view trusted_id) const {
  // When there is no single usable From field, FromDomain gives "" and SenderAuthenticated refuses
  // it.
  return SenderAuthenticated(results_, trusted_id, FromDomain());
}

}  // namespace pm::pipeline
