#include "hostkit/kit_env.h"

#include <windows.h>
#include <bcrypt.h>
#include <io.h>
#include <sddl.h>
#include <wincrypt.h>

#include <cstdio>
#include <stdexcept>

namespace pm::hostkit {

const char kSeparator = '\\';

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ModuleFileName(HMODULE module) {
  std::string buffer(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Binds the protected key to its purpose: DPAPI refuses to open it with any
// other entropy.
DATA_BLOB KeyEntropy() {
  static char entropy[] = "pmf32 installation key";
  return DATA_BLOB{sizeof entropy - 1, reinterpret_cast<BYTE*>(entropy)};
}

}  // namespace

std::string ModuleDirectoryOf(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &module))
    return {};
  return FolderOf(ModuleFileName(module));
}

std::string ExecutableDirectory() { return FolderOf(ModuleFileName(nullptr)); }

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (count == 0) return bytes;
  const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                          static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) throw std::runtime_error("BCryptGenRandom failed");
  return bytes;
}

bool CreateExclusiveFile(const std::string& path, std::string_view bytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteAll(file, bytes) && FlushFileBuffers(file);
  ok = CloseHandle(file) && ok;
  if (!ok) DeleteFileA(path.c_str());
  return ok;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;  // no REPLACE_EXISTING
}

FileStamp StampOfFile(const std::string& path) {
  FileStamp stamp;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return stamp;
  stamp.exists = true;
  stamp.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  stamp.modified = static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                        data.ftLastWriteTime.dwLowDateTime);
  return stamp;
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

KeyStatus LoadKeyFile(const std::string& path, std::string& key) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? KeyStatus::kMissing
                                                                           : KeyStatus::kBroken;
  }
  std::string blob(4096, '\0');
  DWORD read = 0;
  const BOOL ok = ReadFile(file, blob.data(), static_cast<DWORD>(blob.size()), &read, nullptr);
  CloseHandle(file);
  if (!ok || read == 0 || read == blob.size()) return KeyStatus::kBroken;
  DATA_BLOB in{read, reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB entropy = KeyEntropy();
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return KeyStatus::kBroken;  // not ours, or tampered with
  KeyStatus status = KeyStatus::kBroken;
  if (out.cbData == 32) {
    key.assign(reinterpret_cast<const char*>(out.pbData), 32);
    status = KeyStatus::kOk;
  }
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return status;
}

namespace detail {

std::optional<std::string> KeyFileBytes(const std::string& key) {
  DATA_BLOB in{static_cast<DWORD>(key.size()), reinterpret_cast<BYTE*>(const_cast<char*>(key.data()))};
  DATA_BLOB entropy = KeyEntropy();
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"pmf32 key", &entropy, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out))
    return std::nullopt;
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

// The SID of `account` (empty: the calling user) in its string form.
std::optional<std::string> AccountSid(const std::string& account) {
  std::string sid_bytes;
  if (account.empty()) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    const BOOL ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    if (!ok) return std::nullopt;
    const SID* sid = static_cast<const SID*>(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    sid_bytes.assign(reinterpret_cast<const char*>(sid), GetLengthSid(const_cast<SID*>(sid)));
  } else {
    DWORD sid_size = 0, domain_size = 0;
    SID_NAME_USE use;
    LookupAccountNameA(nullptr, account.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    if (sid_size == 0) return std::nullopt;
    sid_bytes.assign(sid_size, '\0');
    std::string domain(domain_size + 1, '\0');
    if (!LookupAccountNameA(nullptr, account.c_str(), sid_bytes.data(), &sid_size, domain.data(),
                            &domain_size, &use))
      return std::nullopt;
  }
  char* text = nullptr;
  if (!ConvertSidToStringSidA(reinterpret_cast<PSID>(sid_bytes.data()), &text)) return std::nullopt;
  std::string result = text;
  LocalFree(text);
  return result;
}

bool CreateKeyFile(const std::string& path, std::string_view bytes, const std::string& reader) {
  const std::optional<std::string> sid = AccountSid(reader);
  if (!sid) return false;
  // Protected (nothing inherited from the folder): SYSTEM and Administrators
  // full control, the account that runs the programs read access.
  const std::string sddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + *sid + ")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteAll(file, bytes) && FlushFileBuffers(file);
  ok = CloseHandle(file) && ok;
  if (!ok) DeleteFileA(path.c_str());
  return ok;
}

}  // namespace detail

std::string AnsiToUtf8(std::string_view ansi) {
  if (ansi.empty()) return {};
  const int wide_length = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  if (wide_length <= 0) return std::string(ansi.size(), '?');
  std::wstring wide(static_cast<size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), wide_length);
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

int32_t VersionClass() {
  // GetVersionEx reports what the program's manifest allows; the kernel's
  // RtlGetVersion reports the real version.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  bool known = false;
  if (HMODULE ntdll = GetModuleHandleA("ntdll.dll")) {
    auto rtl_get_version =
        reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    known = rtl_get_version && rtl_get_version(&info) == 0;
  }
  if (!known) return 3;  // every system this kit runs on is NT 5 or later
  if (info.dwPlatformId == VER_PLATFORM_WIN32s) return 0;
  if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return 1;  // 95, 98, Me
  return info.dwMajorVersion >= 5 ? 3 : 2;                          // NT 5.0+ / NT 3.x-4.0
}

bool StdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> ReadHiddenLine(const char* prompt) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  const bool console = GetConsoleMode(input, &saved) != 0;
  if (console) SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::optional<std::string> line = ReadStdinLine();
  if (console) {
    SetConsoleMode(input, saved);
    std::fputs("\n", stderr);
  }
  return line;
}

}  // namespace pm::hostkit
