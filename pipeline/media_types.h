// The file extension a media type stands for, for an attachment that
// arrives without a usable name of its own.
#pragma once

#include <string>
#include <string_view>

namespace pm::pipeline {

// The extension, dot included, of the documents the fax application takes
// that `media_type` (lower case, without parameters) names: ".pdf" for
// application/pdf, ".tif" for image/tiff, and so on; empty for any other
// type, application/octet-stream among them.
std::string ExtensionForMediaType(std::string_view media_type);

// Text types (text/plain, text/html, ...) are message text, not documents,
// unless their part says it is an attachment.
bool IsTextMediaType(std::string_view media_type);

}  // namespace pm::pipeline
