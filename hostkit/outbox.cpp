#include "hostkit/outbox.h"

#include <cstdio>
#include <filesystem>

#include "hostkit/kit_env.h"
#include "mailcodec/hex.h"

namespace pm::hostkit {
namespace {

std::string StampOf(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const sys_days day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(floor<seconds>(when - day));
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02u%02u%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<unsigned>(time.hours().count()), static_cast<unsigned>(time.minutes().count()),
                static_cast<unsigned>(time.seconds().count()));
  return text;
}

}  // namespace

std::optional<std::string> WriteToOutbox(const std::string& outbox_dir, std::string_view message,
                                         std::chrono::system_clock::time_point when) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(outbox_dir), error);
  const std::string stem = outbox_dir + "error-" + StampOf(when) + "-" + std::to_string(CurrentProcessId()) + "-";
  // A handful of tries: a clash of 32 random bits is already unlikely.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string base = stem + codec::BytesToHex(RandomBytes(4));
    const std::string temp = base + ".tmp";
    const std::string final_name = base + ".eml";
    if (std::filesystem::exists(std::filesystem::path(final_name), error)) continue;
    if (PlaceNewFile(temp, final_name, message)) return final_name;
  }
  return std::nullopt;
}

}  // namespace pm::hostkit
