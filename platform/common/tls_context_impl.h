// What a TlsContext holds, shared by the context (tls.cpp) and the streams
// made from it (tls_stream.cpp). Only these two files see it.
#pragma once

#include <asio/ssl/context.hpp>

#include <memory>

#include "platform/tls.h"

namespace pm::platform {

struct TlsContext::Impl {
  explicit Impl(asio::ssl::context::method method) : ssl(method) {}
  asio::ssl::context ssl;
  std::shared_ptr<void> trust;  // lives as long as `ssl`
  bool client = true;
  bool verify = false;
  TlsVersion min_version = TlsVersion::k1_2;
};

}  // namespace pm::platform
