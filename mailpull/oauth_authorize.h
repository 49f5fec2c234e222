// mailpull --authorize SECTION: the OAuth 2.0 sign-in of one mailbox, on the
// console.
#pragma once

#include <string>

namespace pm::mailpull {

// Reads the section's OAuth keys, runs the device grant (what to open and
// the code on standard output) and stores the sign-in. Returns kExitComplete,
// kExitFailed (the reason on standard error, "mailpull: " first) or
// kExitUsage (no such section).
int RunAuthorize(const std::string& app_dir, const std::string& data_dir, const std::string& section) noexcept;

// The access token of a run with the built-in sign-in (oauth_grant.h), over
// HTTPS as the section's CAFile, VerifyCertificate and Timeout say.
struct FetchSettings;
class FetchLogSink;
std::string BuiltInAccessToken(const FetchSettings& settings, const std::string& app_dir,
                               const std::string& data_dir, const std::string& section, FetchLogSink& log);

}  // namespace pm::mailpull
