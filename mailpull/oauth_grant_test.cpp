#include "mailpull/oauth_grant.h"

#include <gtest/gtest.h>

#include <deque>

#include "mailpull/fake_pop3_connection.h"
#include "mailpull/fetch_error.h"
#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::mailpull {
namespace {

// Answers each POST to the token endpoint with the next queued body; keeps
// every request's fields.
class FakeServer : public OAuthHttp {
 public:
  std::deque<std::string> token_replies;
  std::string device_reply = R"({"device_code":"DC","user_code":"WXYZ-1234",)"
                             R"("verification_uri":"https://login.example/device","expires_in":600,"interval":5})";
  std::vector<std::pair<std::string, FormFields>> requests;

  HttpReply PostForm(const std::string& url, const FormFields& fields) override {
    requests.emplace_back(url, fields);
    if (url == "https://auth.example/device") return {200, device_reply};
    if (token_replies.empty()) return {400, R"({"error":"authorization_pending"})"};
    std::string body = token_replies.front();
    token_replies.pop_front();
    return {200, body};
  }
  std::string Field(std::size_t request, const std::string& name) const {
    for (const auto& [key, value] : requests.at(request).second)
      if (key == name) return value;
    return "<none>";
  }
};

class OAuthGrantTest : public ::testing::Test {
 protected:
  OAuthGrantTest() : store(temp.dir() + "mailpull.oauth", std::string(32, 'k')) {
    provider.name = "custom";
    provider.device_endpoint = "https://auth.example/device";
    provider.token_endpoint = "https://auth.example/token";
    provider.scope = "mail offline";
    provider.client_id = "client";
    clock.now = [this] { return now; };
    clock.sleep = [this](int64_t seconds) {
      slept.push_back(seconds);
      now += seconds;
    };
  }
  void Authorize() {
    RunDeviceGrant(server, provider, store, "POP3.b", [this](const std::string& line) { said.push_back(line); },
                   clock);
  }
  std::string ErrorOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const FetchError& e) {
      return e.what();
    }
    return "<no error>";
  }

  platform::testing::TempDir temp;
  SignInStore store;
  OAuthProvider provider;
  FakeServer server;
  GrantClock clock;
  int64_t now = 1800000000;
  std::vector<int64_t> slept;
  std::vector<std::string> said;
  testing::MemoryLog log;
};

TEST_F(OAuthGrantTest, DeviceGrantPollsAsTheServerSaysAndStoresTheSignIn) {
  server.token_replies = {R"({"error":"authorization_pending"})", R"({"error":"slow_down"})",
                          R"({"error":"authorization_pending"})",
                          R"({"access_token":"AT1","refresh_token":"RT1","expires_in":3600})"};
  Authorize();
  EXPECT_EQ(said.front(), "To sign in, open https://login.example/device and enter the code WXYZ-1234");
  EXPECT_EQ(slept, (std::vector<int64_t>{5, 5, 10, 10})) << "slow_down adds five seconds to every later poll";
  EXPECT_EQ(server.Field(0, "scope"), "mail offline");
  EXPECT_EQ(server.Field(1, "grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(server.Field(1, "device_code"), "DC");
  EXPECT_EQ(server.Field(1, "client_secret"), "<none>");
  const std::optional<SignIn> kept = store.Load();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->refresh_token, "RT1");
  EXPECT_EQ(kept->expires_at, now + 3600);
  const std::string file = platform::ReadWholeFile(store.path());
  EXPECT_EQ(file.find("RT1"), std::string::npos) << "the tokens are sealed";
  EXPECT_EQ(file.find("AT1"), std::string::npos);
}

TEST_F(OAuthGrantTest, DeviceGrantEndsOnEveryRefusal) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"error":"access_denied"})", "The sign-in was refused (access_denied)"},
      {R"({"error":"expired_token"})",
       "The code has expired (expired_token): run mailpull --authorize POP3.b again"},
      {R"({"error":"invalid_client","error_description":"no such app"})",
       "The sign-in failed: invalid_client: no such app"},
      {R"({"access_token":"AT","expires_in":60})",
       "The provider sent no refresh token (does OAuthScope ask for offline access?)"},
  };
  for (const auto& [reply, error] : rows) {
    SCOPED_TRACE(reply);
    server.token_replies = {reply};
    EXPECT_EQ(ErrorOf([this] { Authorize(); }), error);
    EXPECT_FALSE(store.Load());
  }
  // The code's own lifetime ends the polls too, with no reply at all.
  server.token_replies.clear();
  EXPECT_EQ(ErrorOf([this] { Authorize(); }),
            "The code has expired (expired_token): run mailpull --authorize POP3.b again");
}

TEST_F(OAuthGrantTest, RunsKeepTheAccessTokenRefreshItAndStoreARotatedRefreshToken) {
  store.Save({"RT1", "AT1", now + 3600});
  EXPECT_EQ(AccessTokenForRun(server, provider, store, "POP3.b", log, clock), "AT1");
  EXPECT_TRUE(server.requests.empty()) << "a token with time left is used again";

  now += 3600 - kAccessTokenMarginSeconds;  // shortly before it expires
  server.token_replies = {R"({"access_token":"AT2","refresh_token":"RT2","expires_in":3600})"};
  EXPECT_EQ(AccessTokenForRun(server, provider, store, "POP3.b", log, clock), "AT2");
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.Field(0, "grant_type"), "refresh_token");
  EXPECT_EQ(server.Field(0, "refresh_token"), "RT1");
  EXPECT_EQ(store.Load()->refresh_token, "RT2");

  now += 4000;
  server.token_replies = {R"({"access_token":"AT3","expires_in":3600})"};
  EXPECT_EQ(AccessTokenForRun(server, provider, store, "POP3.b", log, clock), "AT3");
  EXPECT_EQ(server.Field(1, "refresh_token"), "RT2");
  EXPECT_EQ(store.Load()->refresh_token, "RT2") << "without a new one the old refresh token stays";

  for (const char* token : {"AT1", "AT2", "AT3", "RT1", "RT2"}) EXPECT_EQ(log.text().find(token), std::string::npos);
  EXPECT_NE(log.text().find("# Token: 3 characters, new, expires in 3600 s; the refresh token was renewed\r\n"),
            std::string::npos)
      << log.text();
}

TEST_F(OAuthGrantTest, AnInvalidGrantAsksForANewSignIn) {
  store.Save({"RT1", "", 0});
  server.token_replies = {R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})"};
  EXPECT_EQ(ErrorOf([this] { AccessTokenForRun(server, provider, store, "POP3.b", log, clock); }),
            "The sign-in is no longer valid (invalid_grant): sign in again with mailpull --authorize POP3.b");
  SignInStore empty(temp.dir() + "none.oauth", std::string(32, 'k'));
  EXPECT_EQ(ErrorOf([&] { AccessTokenForRun(server, provider, empty, "POP3.b", log, clock); }),
            "No sign-in stored: sign in with mailpull --authorize POP3.b");
  SignInStore foreign(store.path(), std::string(32, 'o'));
  EXPECT_EQ(ErrorOf([&] { foreign.Load(); }),
            "The stored sign-in does not open: another installation's, or altered");
}

}  // namespace
}  // namespace pm::mailpull
