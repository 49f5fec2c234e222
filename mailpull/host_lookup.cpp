#include "mailpull/host_lookup.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <asio/io_context.hpp>

namespace pm::mailpull {

namespace {

// What the look-up's thread and the waiting run share; whoever is last
// frees it.
struct Pending {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::error_code ec;
  Endpoints endpoints;
};

}  // namespace

std::optional<Endpoints> LookUpWithin(BlockingLookup lookup, std::chrono::milliseconds wait, std::error_code& ec) {
  auto pending = std::make_shared<Pending>();
  std::thread([pending, lookup = std::move(lookup)] {
    std::error_code result;
    Endpoints endpoints;
    try {
      endpoints = lookup(result);
    } catch (...) {
      // The resolver throws only for memory; the caller logs the code.
      result = std::make_error_code(std::errc::not_enough_memory);
    }
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->ec = result;
    pending->endpoints = std::move(endpoints);
    pending->done = true;
    pending->finished.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->finished.wait_for(lock, wait, [&] { return pending->done; })) return std::nullopt;
  ec = pending->ec;
  return std::move(pending->endpoints);
}

BlockingLookup SystemLookup(std::string host, std::string service) {
  return [host = std::move(host), service = std::move(service)](std::error_code& ec) {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    return resolver.resolve(host, service, ec);
  };
}

}  // namespace pm::mailpull
