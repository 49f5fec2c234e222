#include "platform/tls_certificate_dates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace pm::platform {

std::optional<std::chrono::system_clock::time_point> CertificateNotAfter(const std::string& pem_file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(pem_file.c_str(), "r"), BIO_free);
  if (!file) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) return std::nullopt;
  // The distance from now, so that no calendar conversion of our own is needed.
  const auto now = std::chrono::system_clock::now();
  int days = 0;
  int seconds = 0;
  if (!ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get()))) return std::nullopt;
  return now + std::chrono::hours(24) * days + std::chrono::seconds(seconds);
}

}  // namespace pm::platform
