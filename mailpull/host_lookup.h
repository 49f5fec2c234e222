// The server's host name looked up within the run's time-out. The system's
// look-up (getaddrinfo) cannot be cancelled and, with a name server that
// does not answer, takes as long as the resolver's own retries; it runs on a
// thread of its own, and the run stops waiting for it when its time is up.

#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace pm::mailpull {

using Endpoints = asio::ip::tcp::resolver::results_type;
// A blocking look-up; sets `ec` when it fails.
using BlockingLookup = std::function<Endpoints(std::error_code& ec)>;

// Runs `lookup` and waits for it at most `wait`: its endpoints, with `ec`
// set by the look-up; nullopt when the time was up first (the look-up then
// ends by itself, its result unused).
std::optional<Endpoints> LookUpWithin(BlockingLookup lookup, std::chrono::milliseconds wait, std::error_code& ec);

// The system's look-up of `host` and `service` for TCP.
BlockingLookup SystemLookup(std::string host, std::string service);

}  // namespace pm::mailpull
