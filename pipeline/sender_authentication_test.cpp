/*
 * Tests how a mail's From domain is vouched for by Authentication-Results fields, from raw header
 * lines down to the single parsing steps. SenderAuthenticationFields takes lines one by one, joins
 * folded ones and, after Finish(), hands out the field values and the From domain.
 * SenderAuthenticated judges such values against a trusted server id and that domain. The parser,
 * the organisational domain rule and the address reader are also tested on their own, so a failure
 * in the tables can be traced to one step.
 */
#include "pipeline/sender_authentication.h"

#include <gtest/gtest.h>

namespace pm::pipeline {
namespace {

// Kept in lower case while one row spells it "MX.Example.NET", so the comparison has to ignore
// case. It also has to cover the whole id, since "mx.example.net.evil.example.org" must not match.
constexpr std::string_view kTrusted = "mx.example.net";

struct VouchCase {
  const char* name;
  // Starts with the blank that follows the field name's colon, as the gathered fields do. Some
  // rows keep CR LF inside a fold, so the parser has to accept line ends as white space as well.
  std::string value;  // one Authentication-Results value
  // Empty stands for a message without a usable From: even dmarc=pass then vouches for nobody.
  std::string from_domain;
  // One passing method is enough, even beside a dkim=fail, but a DKIM or SPF pass must belong to
  // the From domain's organisation. With example.co.uk as From, header.d=mail.example.co.uk counts
  // and other.co.uk does not.
  bool authenticated;
};

// The forms the big providers document, with the trusted server's id put in
// place of theirs.
const VouchCase kVouchCases[] = {
    {"large provider, folded, several results, comments with colons",
     " mx.example.net;\r\n"
     "       dkim=pass header.i=@example.com header.s=20230601 header.b=AbCdEf12;\r\n"
     "       spf=pass (example.net: domain of alice@example.com designates 203.0.113.5 as permitted sender)"
     " smtp.mailfrom=alice@example.com;\r\n"
     "       dmarc=pass (p=REJECT sp=REJECT dis=NONE) header.from=example.com",
     "example.com", true},
    {"version after the authserv-id, arc result",
     " mx.example.net 1; spf=pass smtp.mailfrom=example.com; dmarc=pass action=none header.from=example.com;"
     " dkim=pass header.d=example.com; arc=none",
     "example.com", true},
    {"comment right after the result, final semicolon",
     " mx.example.net;\r\n dkim=pass header.i=@example.com header.s=s2048;\r\n spf=pass smtp.mailfrom=example.com;\r\n"
     " dmarc=pass(p=REJECT) header.from=example.com;",
     "example.com", true},
    {"policy properties before header.from",
     " mx.example.net;\r\n dkim=fail header.d=example.com;\r\n"
     " dmarc=pass policy.published-domain-policy=reject policy.applied-disposition=none"
     " policy.evaluated-disposition=none (p=reject,d=none,d.eval=none) policy.policy-from=p header.from=example.com;\r\n"
     " iprev=pass smtp.remote-ip=203.0.113.5 (mail.example.com)",
     "example.com", true},
    {"DKIM alone, a semicolon inside its comment, quoted header.b",
     " mx.example.net; dkim=pass (1024-bit key; unprotected) header.d=example.com header.i=@example.com"
     " header.b=\"AbC+dEf\"; dkim-atps=neutral",
     "example.com", true},
    {"SPF alone for a subdomain of the From domain, comment after the id",
     " mx.example.net (Postfix) ; spf = pass smtp.mailfrom=bounce@mail.example.com", "example.com", true},
    {"DKIM with only header.i", " mx.example.net; dkim=pass header.i=news@lists.example.com", "example.com", true},
    {"authserv-id in another case", " MX.Example.NET; dmarc=pass header.from=example.com", "example.com", true},
    {"dmarc=pass without header.from", " mx.example.net; dmarc=pass", "example.com", true},
    {"country registry: subdomain aligns", " mx.example.net; dkim=pass header.d=mail.example.co.uk",
     "example.co.uk", true},

    {"the forged sender: every method failed", " mx.example.net; spf=fail; dkim=none; dmarc=fail", "example.com",
     false},
    {"another server's id", " evil.example.org; dmarc=pass header.from=example.com", "example.com", false},
    {"the trusted id only as a prefix", " mx.example.net.evil.example.org; dmarc=pass", "example.com", false},
    {"the trusted id only in a comment", " (mx.example.net) evil.example.org; dmarc=pass", "example.com", false},
    {"no authserv-id at all", " spf=pass (sender IP is 203.0.113.5) smtp.mailfrom=example.com; dmarc=pass",
     "example.com", false},
    {"no results", " mx.example.net; none", "example.com", false},
    {"passes for a mailing service's own domain",
     " mx.example.net; dkim=pass header.d=mailer.example.org; spf=pass smtp.mailfrom=bounce@mailer.example.org;"
     " dmarc=fail header.from=example.com",
     "example.com", false},
    {"dmarc=pass for another From domain", " mx.example.net; dmarc=pass header.from=example.org", "example.com",
     false},
    {"pass only inside a comment", " mx.example.net; dmarc=fail (dmarc=pass) header.from=example.com",
     "example.com", false},
    {"pass only inside a quoted reason",
     " mx.example.net; dmarc=fail reason=\"dmarc=pass; spf=pass smtp.mailfrom=example.com\"", "example.com", false},
    {"SPF pass for the HELO name only", " mx.example.net; spf=pass smtp.helo=mail.example.com", "example.com",
     false},
    {"softfail is no pass", " mx.example.net; spf=softfail smtp.mailfrom=example.com", "example.com", false},
    {"country registry: another organisation", " mx.example.net; dkim=pass header.d=other.co.uk", "example.co.uk",
     false},
    {"no From domain", " mx.example.net; dmarc=pass", "", false},
};

TEST(SenderAuthenticatedTest, ProviderForms) {
  for (const VouchCase& c : kVouchCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SenderAuthenticated({c.value}, kTrusted, c.from_domain), c.authenticated);
  }
}

TEST(SenderAuthenticatedTest, AnyFieldOfTheTrustedIdVouches) {
  // Only the last field can give the true result: the first passes under a foreign id, and the
  // second has the right id but fails. A search that stopped at the first field of the trusted
  // server would break here.
  const std::vector<std::string> fields = {" other.example.org; dmarc=pass", " mx.example.net; spf=fail",
                                           " mx.example.net; dkim=pass header.d=example.com"};
  EXPECT_TRUE(SenderAuthenticated(fields, kTrusted, "example.com"));
  // Without a configured trusted id no field counts, whatever it claims.
  EXPECT_FALSE(SenderAuthenticated(fields, "", "example.com"));
}

TEST(SenderAuthenticatedTest, OverLongFieldsAreNotRead) {
  // The passing dmarc result stands complete before the padding, so cutting the value to a limit
  // instead of ignoring it whole would still authenticate and fail this test.
  const std::string padded = " mx.example.net; dmarc=pass header.from=example.com; x=" + std::string(9000, 'a');
  EXPECT_FALSE(SenderAuthenticated({padded}, kTrusted, "example.com"));
}

TEST(ParseAuthenticationResultsTest, ReadsMethodsAndProperties) {
  // Packs the optional syntax into one value: a version after the id and after the method, blanks
  // around "=", a quoted property and a trailing "none".
  const std::optional<AuthResultsField> field =
      ParseAuthenticationResults(" mx.example.net 1; dkim/1 = pass header.d=\"example.com\" header.s=sel; none");
  // ASSERT rather than EXPECT, because the lines below dereference the optional; the size check
  // guards results[0] in the same way.
  ASSERT_TRUE(field);
  EXPECT_EQ(field->authserv_id, "mx.example.net");
  // One entry, not two: "none" carries no method and adds nothing.
  ASSERT_EQ(field->results.size(), 1u);
  EXPECT_EQ(field->results[0].method, "dkim");
  EXPECT_EQ(field->results[0].result, "pass");
  EXPECT_EQ(field->results[0].Property("header.d"), "example.com");
  EXPECT_EQ(field->results[0].Property("header.s"), "sel");
  // A property that is absent reads as nullopt, which keeps it apart from one that is present but
  // empty.
  EXPECT_EQ(field->results[0].Property("header.b"), std::nullopt);
  // Once the comment is skipped no server id remains, so there is no field at all, rather than one
  // with an empty id.
  EXPECT_FALSE(ParseAuthenticationResults(" (only a comment)"));
  EXPECT_FALSE(ParseAuthenticationResults(""));
}

TEST(OrganizationalDomainTest, Rule) {
  // Results are in lower case and lose a trailing dot. Two labels are normally kept, but three
  // under a registry suffix such as co.uk or com.au: mail.example.co.uk gives example.co.uk, while
  // x.example.co gives example.co. A name with nothing in front of its suffix comes back
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "example.com"},           {"Mail.Example.COM.", "example.com"},
      {"a.b.example.com", "example.com"},       {"mail.example.co.uk", "example.co.uk"},
      {"example.co.uk", "example.co.uk"},       {"shop.example.com.au", "example.com.au"},
      {"mail.example.de", "example.de"},        {"co.uk", "co.uk"},
      {"localhost", "localhost"},               {"x.example.co", "example.co"},
  };
  for (const auto& [domain, organisational] : cases) {
    SCOPED_TRACE(domain);
    EXPECT_EQ(OrganizationalDomain(domain), organisational);
  }
}

TEST(FromFieldAddressTest, Forms) {
  // Commas and angle brackets inside quotes or comments are not structure. Two addresses or an
  // unclosed bracket give an empty string, so no sender is picked by guesswork.
  const std::pair<const char*, const char*> cases[] = {
      {" Alice <alice@example.com>", "alice@example.com"},
      {" \"Smith, <Alice>\" <alice@example.com>", "alice@example.com"},
      {" alice@example.com (Alice)", "alice@example.com"},
      {" (a comment <x@evil.example.org>) <alice@example.com>", "alice@example.com"},
      {" alice@example.com, bob@example.org", ""},
      {" <alice@example.com", ""},
  };
  for (const auto& [value, address] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(FromFieldAddress(value), address);
  }
}

// Finish() is needed before FromDomain() because a list may stop without the empty line that ends
// a header. The views are used only during the call, so a string built in the argument list lives
// long enough.
std::string DomainAfter(std::initializer_list<std::string_view> lines) {
  SenderAuthenticationFields fields;
  for (std::string_view line : lines) fields.AddLine(line);
  fields.Finish();
  return fields.FromDomain();
}

TEST(SenderAuthenticationFieldsTest, GathersFoldedFieldsOfTheHeaderOnly) {
  SenderAuthenticationFields fields;
  // The empty line ends the header. The two lines after it are body text imitating header fields:
  // were they read, there would be a second result field and a second From.
  for (std::string_view line :
       {"Received: from mail.example.com", "AUTHENTICATION-RESULTS: mx.example.net;", "\tdkim=fail;",
        " dmarc=pass header.from=example.com", "From: Alice", " <alice@example.com>", "Subject: 123", "",
        "Authentication-Results: mx.example.net; dmarc=pass header.from=example.org", "From: <x@example.org>"})
    fields.AddLine(line);
  fields.Finish();
  ASSERT_EQ(fields.AuthenticationResults().size(), 1u);
  // Joining drops the line breaks but keeps each continuation's leading tab or blank, so
  // neighbouring words stay apart.
  EXPECT_EQ(fields.AuthenticationResults()[0], " mx.example.net;\tdkim=fail; dmarc=pass header.from=example.com");
  EXPECT_EQ(fields.FromDomain(), "example.com");
  EXPECT_TRUE(fields.Authenticated(kTrusted));
  EXPECT_FALSE(fields.Authenticated("other.example.net"));
}

TEST(SenderAuthenticationFieldsTest, NoSingleSender) {
  // Two From fields leave no domain rather than the first or last one, and "from:" counts as the
  // same field name.
  EXPECT_EQ(DomainAfter({"From: <alice@example.com>", "from: <mallory@example.org>", ""}), "");
  EXPECT_EQ(DomainAfter({"Subject: 123", ""}), "");
  EXPECT_EQ(DomainAfter({"From: Alice without address"}), "");
  // A From too long to read still counts, so a second one cannot pass.
  EXPECT_EQ(DomainAfter({"From: <alice@example.com>", "From: <" + std::string(9000, 'a') + "@example.org>"}), "");
}

}  // namespace
}  // namespace pm::pipeline
