// The OAuth 2.0 access token of the XOAUTH2 and OAUTHBEARER logins. The
// program never obtains or refreshes tokens itself: a token helper of the
// operator's choice does (TokenCommand), or one keeps a file up to date
// (TokenFile).
#pragma once

#include <chrono>
#include <string>

#include "mailpull/fetch_settings.h"

namespace pm::mailpull {

// Bound on a token line: real access tokens have a few kilobytes.
inline constexpr std::size_t kMaxTokenBytes = 16384;

// The token of `settings`: the first line of TokenCommand's output (the
// command split by platform::SplitCommandWords, run directly, at most
// `timeout`), or else the first line of TokenFile. Throws FetchError with a
// text that never holds the token: neither key set, a command that fails, a
// file that cannot be read, an empty or over-long line.
std::string ReadAccessToken(const FetchSettings& settings, std::chrono::milliseconds timeout);

}  // namespace pm::mailpull
