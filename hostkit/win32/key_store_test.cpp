#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "hostkit/password_box.h"
#include "hostkit/testing/kit_fixture.h"

namespace pm::hostkit {
namespace {

// The key file's DACL as SDDL, e.g. "D:P(A;;FA;;;SY)...".
std::string DaclOf(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return "";
  char* text = nullptr;
  std::string sddl;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                           DACL_SECURITY_INFORMATION, &text, nullptr)) {
    sddl = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return sddl;
}

std::string CallerSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  char* text = nullptr;
  ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::string sid = text;
  LocalFree(text);
  return sid;
}

// Wine keeps no file security descriptors (it makes one up from the Unix
// mode bits), so there the DACL cannot be seen.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(KeyStoreTest, KeyFileGrantsSystemAdministratorsAndTheAccountOnly) {
  if (UnderWine()) GTEST_SKIP() << "Wine keeps no file security descriptors";
  testing::TempKit kit({});
  std::string key;
  ASSERT_EQ(LoadOrCreateInstallationKey(kit.dir(), key), KeyStatus::kOk);
  const std::string dacl = DaclOf(kit.Path(kKeyFileName));
  // Nothing inherited from the folder, and exactly these three entries.
  EXPECT_EQ(dacl, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + CallerSid() + ")");
  std::string again;
  EXPECT_EQ(LoadInstallationKey(kit.dir(), again), KeyStatus::kOk);
  EXPECT_EQ(again, key);
}

TEST(KeyStoreTest, UnknownAccountMakesNoKey) {
  testing::TempKit kit({});
  std::string key;
  EXPECT_EQ(LoadOrCreateInstallationKey(kit.dir(), key, "no-such-account-here"), KeyStatus::kMissing);
}

}  // namespace
}  // namespace pm::hostkit
