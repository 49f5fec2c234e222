#include "pipeline/media_types.h"

#include "pipeline/text.h"

namespace pm::pipeline {
namespace {

struct TypeExtension {
  std::string_view type;
  std::string_view extension;
};

// The types of the default AllowedExt, with the older names senders still
// use for some.
constexpr TypeExtension kTypes[] = {
    {"application/pdf", ".pdf"},
    {"application/x-pdf", ".pdf"},
    {"image/tiff", ".tif"},
    {"image/tif", ".tif"},
    {"image/jpeg", ".jpg"},
    {"image/jpg", ".jpg"},
    {"image/pjpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/gif", ".gif"},
    {"image/bmp", ".bmp"},
    {"image/x-bmp", ".bmp"},
    {"image/x-ms-bmp", ".bmp"},
    {"audio/wav", ".wav"},
    {"audio/x-wav", ".wav"},
    {"audio/wave", ".wav"},
    {"text/plain", ".txt"},
    {"text/rtf", ".rtf"},
    {"application/rtf", ".rtf"},
    {"application/msword", ".doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
};

}  // namespace

std::string ExtensionForMediaType(std::string_view media_type) {
  for (const TypeExtension& row : kTypes)
    if (EqualsIgnoreCase(media_type, row.type)) return std::string(row.extension);
  return {};
}

bool IsTextMediaType(std::string_view media_type) { return StartsWithIgnoreCase(media_type, "text/"); }

}  // namespace pm::pipeline
