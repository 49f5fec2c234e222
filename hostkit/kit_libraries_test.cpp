// The kit's libraries as the programs see them: loaded through the host
// library module, every entry point called through its pointer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "hostkit/kit_env.h"
#include "hostkit/password_box.h"
#include "hostkit/testing/child_process.h"
#include "hostkit/testing/fake_smtp_server.h"
#include "platform/object_namespace_for_tests.h"
#include "hostkit/testing/kit_fixture.h"
#include "hostlibs/host_libraries.h"
#include "platform/fs.h"

namespace pm::hostkit {
namespace {

using hostlibs::CommonLibrary;
using hostlibs::EngineLibrary;
using hostlibs::UserDirectoryLibrary;
using testing::FakeSmtpServer;
using testing::TempKit;

const std::vector<std::string> kLibraries = {"pmf32.dll", "pmcommon.dll", "pmusers.dll", "res.dll"};

// Waits (bounded) until `condition` holds; false when it never did.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// EnumRasEntries as the fetch program calls it: the stored text in a
// 140-byte buffer, the clear password into a 40-byte one.
std::string DecodeThroughEngine(const EngineLibrary& engine, const std::string& stored) {
  char source[140] = {};
  stored.copy(source, 139);
  char clear[40];
  std::fill(std::begin(clear), std::end(clear), 'X');
  engine.EnumRasEntries(2, 0, source, clear);
  return std::string(clear, std::find(std::begin(clear), std::end(clear), '\0'));
}

TEST(KitLibrariesTest, EveryLibraryLoadsWithAllItsEntryPoints) {
  TempKit kit(kLibraries);
  EngineLibrary engine = hostlibs::LoadEngineLibrary(kit.dir());
  CommonLibrary common = hostlibs::LoadCommonLibrary(kit.dir());
  UserDirectoryLibrary users = hostlibs::LoadUserDirectoryLibrary(kit.dir());
  ASSERT_TRUE(engine.loaded()) << engine.error_text;
  ASSERT_TRUE(common.loaded()) << common.error_text;
  ASSERT_TRUE(users.loaded()) << users.error_text;
  EXPECT_NE(engine.TestProcessExec, nullptr);
  EXPECT_NE(engine.GetVerEx, nullptr);
  EXPECT_NE(engine.EnumRasEntries, nullptr);
  EXPECT_NE(common.SendErrorEmailToSender, nullptr);
  EXPECT_NE(users.GetEmailIDByName, nullptr);
  EXPECT_EQ(engine.GetVerEx(), 3);
  EXPECT_EQ(hostlibs::ReadProductMarker(kit.dir()), "Pelmora");
  engine.Unload();
  EXPECT_EQ(engine.TestProcessExec, nullptr);
  EXPECT_FALSE(engine.loaded());
}

TEST(KitLibrariesTest, EngineLoadsByBareName) {
  // The test's environment puts the kit folder on the search path.
  EngineLibrary engine = hostlibs::LoadEngineLibraryByName();
  ASSERT_TRUE(engine.loaded()) << engine.error_text;
  ASSERT_NE(engine.TestProcessExec, nullptr);
  EXPECT_EQ(engine.TestProcessExec(1, "pm-no-such-program.exe"), 0);
}

TEST(KitLibrariesTest, LibraryWithoutTheEntryPointsLeavesThemAbsent) {
  TempKit kit({});
  for (const char* name : {"pmf32.dll", "pmcommon.dll", "pmusers.dll"}) kit.CopyIn(testing::KitDir() + "res.dll", name);
  EngineLibrary engine = hostlibs::LoadEngineLibrary(kit.dir());
  CommonLibrary common = hostlibs::LoadCommonLibrary(kit.dir());
  UserDirectoryLibrary users = hostlibs::LoadUserDirectoryLibrary(kit.dir());
  ASSERT_TRUE(engine.loaded());
  ASSERT_TRUE(common.loaded());
  ASSERT_TRUE(users.loaded());
  EXPECT_EQ(engine.TestProcessExec, nullptr);
  EXPECT_EQ(engine.GetVerEx, nullptr);
  EXPECT_EQ(engine.EnumRasEntries, nullptr);
  EXPECT_EQ(common.SendErrorEmailToSender, nullptr);
  EXPECT_EQ(users.GetEmailIDByName, nullptr);
}

TEST(KitLibrariesTest, ProductMarkerOfTheSigningApplication) {
  TempKit kit({});
  kit.CopyIn(testing::ResDir() + "quiltra" + kSeparator + "res.dll", "res.dll");
  EXPECT_EQ(hostlibs::ReadProductMarker(kit.dir()), "Quiltra");
}

TEST(KitLibrariesTest, UserDirectoryAnswersFromUsersTxt) {
  TempKit kit(kLibraries);
  kit.Write("users.txt", "# users\nanna@example.com\n\nCarl@Example.com\n");
  UserDirectoryLibrary users = hostlibs::LoadUserDirectoryLibrary(kit.dir());
  ASSERT_NE(users.GetEmailIDByName, nullptr);
  struct Row {
    const char* address;
    int32_t expected;
  } rows[] = {
      {"anna@example.com", 0}, {"carl@example.com", 1}, {"CARL@EXAMPLE.COM", 1},
      {"bob@example.com", -1}, {"# users", -1},         {"", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(users.GetEmailIDByName(row.address), row.expected);
  }
  EXPECT_EQ(users.GetEmailIDByName(nullptr), -1);

  kit.Write("users.txt", "bob@example.com\n");  // an operator's edit, another size
  EXPECT_EQ(users.GetEmailIDByName("bob@example.com"), 0);
  EXPECT_EQ(users.GetEmailIDByName("anna@example.com"), -1);
}

TEST(KitLibrariesTest, ErrorMailsGoToTheOutboxWithoutARelay) {
  TempKit kit(kLibraries);
  CommonLibrary common = hostlibs::LoadCommonLibrary(kit.dir());
  ASSERT_NE(common.SendErrorEmailToSender, nullptr);

  EXPECT_EQ(common.SendErrorEmailToSender("anna@example.com", 3, nullptr), 1);
  auto written = kit.List("outbox", ".eml");
  ASSERT_EQ(written.size(), 1u);
  const std::string three = kit.Read(written[0].substr(kit.dir().size()));
  for (const char* field : {"\r\nTo: <anna@example.com>\r\n", "\r\nSubject: Fax not sent: no attachment of an allowed type\r\n",
                            "\r\nMIME-Version: 1.0\r\n", "\r\nContent-Type: text/plain; charset=us-ascii\r\n",
                            "\r\nMessage-ID: <", "\r\nFrom: "}) {
    SCOPED_TRACE(field);
    EXPECT_NE(three.find(field), std::string::npos);
  }
  EXPECT_EQ(three.rfind("Date: ", 0), 0u);

  EXPECT_EQ(common.SendErrorEmailToSender("anna@example.com", 5, "setup.exe*tool.zip"), 1);
  written = kit.List("outbox", ".eml");
  ASSERT_EQ(written.size(), 2u);
  const std::string first = kit.Read(written[0].substr(kit.dir().size()));
  const std::string five = first == three ? kit.Read(written[1].substr(kit.dir().size())) : first;
  EXPECT_NE(five.find("\r\nSubject: Fax not sent: files of a type that is not allowed\r\n"), std::string::npos);
  EXPECT_NE(five.find("\r\n  setup.exe\r\n  tool.zip\r\n"), std::string::npos);
}

TEST(KitLibrariesTest, NothingGoesOutWithoutAUsableSender) {
  TempKit kit(kLibraries);
  CommonLibrary common = hostlibs::LoadCommonLibrary(kit.dir());
  ASSERT_NE(common.SendErrorEmailToSender, nullptr);
  struct Row {
    const char* name;
    const char* sender;
    int32_t reason;
  } rows[] = {
      {"empty sender", "", 3},
      {"no sender", nullptr, 5},
      {"sender with a blank", "anna @example.com", 3},
      {"unknown reason", "anna@example.com", 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(common.SendErrorEmailToSender(row.sender, row.reason, "a.exe"), 0);
  }
  EXPECT_TRUE(kit.List("outbox", ".eml").empty());
}

TEST(KitLibrariesTest, ErrorMailsGoToTheRelayWhenOneIsSet) {
  TempKit kit(kLibraries);
  std::string key;
  ASSERT_EQ(LoadOrCreateInstallationKey(kit.dir(), key), KeyStatus::kOk);
  FakeSmtpServer::Options options;
  options.extensions = {"AUTH PLAIN LOGIN"};
  options.user = "relayuser";
  options.password = "relay-secret";
  FakeSmtpServer server(options);
  kit.Write("pmcommon.ini", "[Relay]\nHost=127.0.0.1\nPort=" + std::to_string(server.port()) +
                                "\nUser=relayuser\nPassword=" + *SealPassword(key, "relay-secret") +
                                "\n[Mail]\nFrom=Fax gateway <fax@gateway.example>\n");
  CommonLibrary common = hostlibs::LoadCommonLibrary(kit.dir());
  ASSERT_NE(common.SendErrorEmailToSender, nullptr);

  EXPECT_EQ(common.SendErrorEmailToSender("anna@example.com", 5, "setup.exe"), 1);
  EXPECT_TRUE(server.authenticated());
  const std::vector<std::string>& commands = server.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "MAIL FROM:<fax@gateway.example>"), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "RCPT TO:<anna@example.com>"), commands.end());
  EXPECT_NE(server.data().find("\r\nFrom: Fax gateway <fax@gateway.example>\r\n"), std::string::npos);
  EXPECT_NE(server.data().find("\r\n  setup.exe\r\n"), std::string::npos);
  EXPECT_TRUE(kit.List("outbox", ".eml").empty());
  EXPECT_EQ(kit.Read("pmcommon.log").find("relay-secret"), std::string::npos);
}

// The account that runs the programs may write the data folder, not the
// application folder: the log goes where main.ini says the data is, and
// beside the library only when it names no folder that exists.
TEST(KitLibrariesTest, TheLogGoesIntoTheDataFolderOfMainIni) {
  struct Row {
    const char* name;
    bool data_folder_exists;
    const char* log;  // relative to the kit folder
  } rows[] = {
      {"data folder named", true, "data/pmcommon.log"},
      {"data folder missing", false, "pmcommon.log"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempKit kit(kLibraries);
    if (row.data_folder_exists) platform::CreateDirectories(kit.Path("data"));
    kit.Write("main.ini", "[Path]\r\nDataPath=" + kit.Path("data") + "\r\n");
    CommonLibrary common = hostlibs::LoadCommonLibrary(kit.dir());
    ASSERT_NE(common.SendErrorEmailToSender, nullptr);
    EXPECT_EQ(common.SendErrorEmailToSender("anna@example.com", 3, nullptr), 1);
    EXPECT_NE(kit.Read(row.log).find("reason 3 to <anna@example.com>: written to "), std::string::npos);
    EXPECT_EQ(kit.List("outbox", ".eml").size(), 1u) << "the outbox stays beside the library";
  }
}

TEST(KitLibrariesTest, FailedDeliveryReportsZero) {
  struct Row {
    const char* name;
    std::string relay;  // pmcommon.ini [Relay] lines
  } rows[] = {
      {"nobody listens", "Host=127.0.0.1\nPort=1\nTimeout=5\n"},
      {"password in the clear", "Host=127.0.0.1\nPort=1\nUser=u\nPassword=relay-secret\n"},
      {"port out of range", "Host=127.0.0.1\nPort=70000\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempKit kit(kLibraries);
    kit.Write("pmcommon.ini", "[Relay]\n" + row.relay);
    CommonLibrary common = hostlibs::LoadCommonLibrary(kit.dir());
    ASSERT_NE(common.SendErrorEmailToSender, nullptr);
    EXPECT_EQ(common.SendErrorEmailToSender("anna@example.com", 3, nullptr), 0);
    EXPECT_TRUE(kit.List("outbox", ".eml").empty());
  }
}

TEST(KitLibrariesTest, StoredPasswordRoundTripsThroughTheEngine) {
  TempKit kit(kLibraries);
  std::string key;
  ASSERT_EQ(LoadOrCreateInstallationKey(kit.dir(), key), KeyStatus::kOk);
  const std::string longest(39, 'p');
  const std::string valid = *SealPassword(key, "pop3-secret");
  struct Row {
    const char* name;
    std::string stored;
    std::string expected;
  } rows[] = {
      {"stored form", valid, "pop3-secret"},
      {"longest password", *SealPassword(key, longest), longest},
      {"empty password", *SealPassword(key, ""), ""},
      {"another installation's key", *SealPassword(std::string(32, 'k'), "pop3-secret"), ""},
      {"clear text in the settings", "pop3-secret", ""},
      {"followed by more text", valid + std::string(200, 'A'), ""},
  };
  EngineLibrary engine = hostlibs::LoadEngineLibrary(kit.dir());
  ASSERT_NE(engine.EnumRasEntries, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DecodeThroughEngine(engine, row.stored), row.expected);
  }

  char source[140] = {};
  valid.copy(source, 139);
  char clear[40] = "untouched";
  EXPECT_EQ(engine.EnumRasEntries(1, 0, source, clear), 0);  // only mode 2 decodes
  EXPECT_STREQ(clear, "untouched");
}

TEST(KitLibrariesTest, EngineFindsNoPasswordWithoutItsKey) {
  TempKit kit(kLibraries);
  EngineLibrary engine = hostlibs::LoadEngineLibrary(kit.dir());
  ASSERT_NE(engine.EnumRasEntries, nullptr);
  EXPECT_EQ(DecodeThroughEngine(engine, *SealPassword(std::string(32, 'k'), "pop3-secret")), "");
}

TEST(KitLibrariesTest, TestProcessExecSeesAChildOfAKnownName) {
  TempKit kit(kLibraries);
  kit.Write("pelmora-stand-in.ini", "[StandIn]\nLinger=120\n");
  const std::string name = "probe" + std::to_string(CurrentProcessId()) + ".exe";
  kit.CopyIn(testing::KitDir() + "pelmora.exe", name);
  EngineLibrary engine = hostlibs::LoadEngineLibrary(kit.dir());
  ASSERT_NE(engine.TestProcessExec, nullptr);
  EXPECT_EQ(engine.TestProcessExec(1, name.c_str()), 0);

  testing::ChildProcess child(kit.Path(name), {"/h"});
  ASSERT_TRUE(child.running());
  EXPECT_TRUE(Eventually([&] { return engine.TestProcessExec(1, name.c_str()) != 0; }));
  EXPECT_EQ(engine.TestProcessExec(1, ("x" + name).c_str()), 0);
  for (int32_t mode : {0, 2, -1}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(engine.TestProcessExec(mode, name.c_str()), 0);
  }
  child.Stop();
  EXPECT_TRUE(Eventually([&] { return engine.TestProcessExec(1, name.c_str()) == 0; }));
}

TEST(KitLibrariesTest, TestProcessExecCountsAnEndedChildNoLonger) {
  TempKit kit(kLibraries);
  kit.Write("pelmora-stand-in.ini", "[StandIn]\nLinger=0\n");
  const std::string name = "ended" + std::to_string(CurrentProcessId()) + ".exe";
  kit.CopyIn(testing::KitDir() + "pelmora.exe", name);
  EngineLibrary engine = hostlibs::LoadEngineLibrary(kit.dir());
  ASSERT_NE(engine.TestProcessExec, nullptr);
  // The child ends by itself and is not reaped until Stop(): on POSIX it
  // stays a zombie meanwhile, which does not run.
  testing::ChildProcess child(kit.Path(name), {});
  ASSERT_TRUE(child.running());
  EXPECT_TRUE(Eventually([&] { return !kit.Read("pelmora-starts.log").empty(); }));
  EXPECT_TRUE(Eventually([&] { return engine.TestProcessExec(1, name.c_str()) == 0; }));
}


TEST(KitLibrariesTest, TestProcessExecCountsOnlyItsNamespace) {
  TempKit kit(kLibraries);
  kit.Write("pelmora-stand-in.ini", "[StandIn]\nLinger=120\n");
  const std::string name = "spaced" + std::to_string(CurrentProcessId()) + ".exe";
  kit.CopyIn(testing::KitDir() + "pelmora.exe", name);
  EngineLibrary engine = hostlibs::LoadEngineLibrary(kit.dir());
  ASSERT_NE(engine.TestProcessExec, nullptr);
  pm::platform::testing::ObjectNamespaceScope scope;
  const std::string own = "kit-test-" + std::to_string(CurrentProcessId());
  const std::string other = own + "-other";
  const std::string cut = own.substr(0, own.size() - 1);
  pm::platform::testing::SetObjectNamespace(own.c_str());
  testing::ChildProcess child(kit.Path(name), {"/h"});
  ASSERT_TRUE(child.running());
  EXPECT_TRUE(Eventually([&] { return engine.TestProcessExec(1, name.c_str()) != 0; }));
  struct Row {
    const char* what;
    const char* space;
    int32_t expected;
  } rows[] = {
      {"another namespace", other.c_str(), 0},
      {"its own again (the one found last)", own.c_str(), 1},
      {"a namespace that starts like it", cut.c_str(), 0},
      {"no namespace: one of a namespace does not count", nullptr, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    pm::platform::testing::SetObjectNamespace(row.space);
    EXPECT_EQ(engine.TestProcessExec(1, name.c_str()) != 0 ? 1 : 0, row.expected);
  }
  pm::platform::testing::SetObjectNamespace(own.c_str());
  child.Stop();
  EXPECT_TRUE(Eventually([&] { return engine.TestProcessExec(1, name.c_str()) == 0; }));

  // One started without a namespace counts for callers without one only.
  pm::platform::testing::SetObjectNamespace(nullptr);
  testing::ChildProcess plain(kit.Path(name), {"/h"});
  ASSERT_TRUE(plain.running());
  EXPECT_TRUE(Eventually([&] { return engine.TestProcessExec(1, name.c_str()) != 0; }));
  pm::platform::testing::SetObjectNamespace(own.c_str());
  EXPECT_EQ(engine.TestProcessExec(1, name.c_str()), 0);
}

TEST(KitLibrariesTest, CallingProcessIsNotCounted) {
  TempKit kit(kLibraries);
  EngineLibrary engine = hostlibs::LoadEngineLibrary(kit.dir());
  ASSERT_NE(engine.TestProcessExec, nullptr);
  for (const char* own : {"hostkit_test", "hostkit_test.exe"}) {
    SCOPED_TRACE(own);
    EXPECT_EQ(engine.TestProcessExec(1, own), 0);
  }
}

}  // namespace
}  // namespace pm::hostkit
