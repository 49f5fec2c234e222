#include "mailpull/oauth_replies.h"

#include <gtest/gtest.h>

#include "mailpull/oauth_provider.h"
#include "mailpull/fetch_error.h"

namespace pm::mailpull {
namespace {

TEST(OAuthRepliesTest, DeviceAuthorizationOfEachProvidersShape) {
  std::string error;
  const auto microsoft = ParseDeviceAuthorization(
      R"({"user_code":"ABCD-EFGH","device_code":"dc","verification_uri":"https://microsoft.com/devicelogin",)"
      R"("expires_in":900,"interval":5,"message":"To sign in ..."})",
      error);
  ASSERT_TRUE(microsoft) << error;
  EXPECT_EQ(microsoft->user_code, "ABCD-EFGH");
  EXPECT_EQ(microsoft->verification_uri, "https://microsoft.com/devicelogin");
  EXPECT_EQ(microsoft->expires_in, 900);
  // Google: verification_url, and the numbers as they come.
  const auto google = ParseDeviceAuthorization(
      R"({"device_code":"d","user_code":"GQVQ-JKEC","verification_url":"https://www.google.com/device",)"
      R"("expires_in":"1800"})",
      error);
  ASSERT_TRUE(google) << error;
  EXPECT_EQ(google->verification_uri, "https://www.google.com/device");
  EXPECT_EQ(google->expires_in, 1800);
  EXPECT_EQ(google->interval, 5) << "RFC 8628: 5 seconds when the server names none";
}

TEST(OAuthRepliesTest, BrokenDeviceAuthorizationsSayWhy) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"not json", "reply is not a JSON object"},
      {R"(["a"])", "reply is not a JSON object"},
      {R"({"error":"invalid_client","error_description":"AADSTS7000218"})", "invalid_client: AADSTS7000218"},
      {R"({"device_code":"d","verification_uri":"https://x/","expires_in":60})", "no user_code in the reply"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://x/"})", "no expires_in in the reply"},
      {R"({"device_code":"d","user_code":"u\n","verification_uri":"https://x/","expires_in":9})",
       "user_code holds a control character"},
      {R"({"device_code":7,"user_code":"u","verification_uri":"https://x/","expires_in":9})",
       "device_code is not a string"},
      {"{\"a\":\"" + std::string(kMaxOAuthReplyBytes, 'x') + "\"}", "reply longer than 65536 bytes"},
  };
  for (const auto& [body, expected] : rows) {
    SCOPED_TRACE(body.substr(0, 80));
    std::string error;
    EXPECT_FALSE(ParseDeviceAuthorization(body, error));
    EXPECT_EQ(error, expected);
  }
}

TEST(OAuthRepliesTest, TokenRepliesAndErrors) {
  struct Row {
    std::string body;
    std::string access, refresh, error;
    int64_t expires_in;
  };
  const std::vector<Row> rows = {
      {R"({"access_token":"at","refresh_token":"rt","expires_in":3599,"token_type":"Bearer"})", "at", "rt", "", 3599},
      {R"({"access_token":"at","expires_in":3600})", "at", "", "", 3600},
      {R"({"error":"authorization_pending"})", "", "", "authorization_pending", 0},
      {R"({"error":"invalid_grant","access_token":"x"})", "", "", "invalid_grant", 0},
      {R"({"token_type":"Bearer"})", "", "", "invalid_reply", 0},
      {"<html>bad gateway</html>", "", "", "invalid_reply", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const TokenReply reply = ParseTokenReply(row.body);
    EXPECT_EQ(reply.access_token, row.access);
    EXPECT_EQ(reply.refresh_token, row.refresh);
    EXPECT_EQ(reply.error, row.error);
    EXPECT_EQ(reply.expires_in, row.expires_in);
  }
}

TEST(OAuthProviderTest, TokenCommandAndTokenFileTakePrecedence) {
  FetchSettings s;
  EXPECT_FALSE(UsesBuiltInSignIn(s));
  s.OAuthProvider = "microsoft";
  EXPECT_TRUE(UsesBuiltInSignIn(s));
  s.TokenFile = "token.txt";
  EXPECT_FALSE(UsesBuiltInSignIn(s));
  s.TokenFile.clear();
  s.TokenCommand = "helper";
  EXPECT_FALSE(UsesBuiltInSignIn(s));
}

TEST(OAuthProviderTest, PresetsAndCustom) {
  FetchSettings s;
  s.OAuthClientId = "id";
  s.OAuthProvider = "Microsoft";
  s.Protocol = MailProtocol::Imap;
  OAuthProvider p = ResolveOAuthProvider(s);
  EXPECT_EQ(p.device_endpoint, "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode");
  EXPECT_EQ(p.token_endpoint, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  EXPECT_EQ(p.scope, "https://outlook.office.com/IMAP.AccessAsUser.All offline_access");
  s.Protocol = MailProtocol::Pop3;
  s.OAuthTenant = "contoso.onmicrosoft.com";
  p = ResolveOAuthProvider(s);
  EXPECT_EQ(p.token_endpoint, "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token");
  EXPECT_EQ(p.scope, "https://outlook.office.com/POP.AccessAsUser.All offline_access");
  s.OAuthProvider = "google";
  p = ResolveOAuthProvider(s);
  EXPECT_EQ(p.device_endpoint, "https://oauth2.googleapis.com/device/code");
  EXPECT_EQ(p.scope, "https://mail.google.com/");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"yahoo", "Unknown OAuthProvider value \"yahoo\" (microsoft, google or custom)"},
      {"custom", "OAuthProvider=custom needs OAuthDeviceEndpoint and OAuthTokenEndpoint"},
  };
  for (const auto& [provider, text] : refused) {
    s.OAuthProvider = provider;
    try {
      ResolveOAuthProvider(s);
      ADD_FAILURE() << provider;
    } catch (const FetchError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  s.OAuthProvider = "custom";
  s.OAuthDeviceEndpoint = "http://127.0.0.1/device";
  s.OAuthTokenEndpoint = "https://127.0.0.1/token";
  s.OAuthScope = "mail";
  EXPECT_THROW(ResolveOAuthProvider(s), FetchError) << "never a plain http endpoint";
  s.OAuthDeviceEndpoint = "https://127.0.0.1:8443/device";
  EXPECT_EQ(ResolveOAuthProvider(s).scope, "mail");
  s.OAuthClientId.clear();
  EXPECT_THROW(ResolveOAuthProvider(s), FetchError);
}

}  // namespace
}  // namespace pm::mailpull
