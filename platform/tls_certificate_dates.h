// When a certificate in a PEM file stops being valid, for the checks that
// warn before a server's certificate expires.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace pm::platform {

// The end of validity ("not after") of the first certificate in `pem_file`;
// nothing when the file cannot be read or holds no certificate.
std::optional<std::chrono::system_clock::time_point> CertificateNotAfter(const std::string& pem_file);

}  // namespace pm::platform
