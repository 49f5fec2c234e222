// The Asio listening sockets of the program's environment: accepting, the
// defence against running out of descriptors, and the connections
// (asio_connection.h) each one holds. On the program's thread.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor_reserve.h"
#include "smtpserver/listening_socket.h"

namespace pm::smtpserver {

class AsioConnection;


// The part of a listening socket that pending handlers may still reach
// after the socket object is gone (they hold it weakly).
struct ListenerState : std::enable_shared_from_this<ListenerState> {
  using tcp = asio::ip::tcp;

  ListenerState(asio::io_context& context, std::string address, ListenerEvents handlers)
      : io(context), bind_address(std::move(address)), events(std::move(handlers)), retry(context) {}

  void StartAccept();
  // Out of descriptors: answers one waiting client with the overflow reply
  // through the reserve descriptor and closes it. False when none waited or
  // there is no reserve.
  bool RefuseOneWaiting();
  void Remove(const AsioConnection* connection);

  asio::io_context& io;
  std::string bind_address;
  ListenerEvents events;
  int32_t port = 0;
  std::optional<tcp::acceptor> acceptor;
  // Tells completions of an earlier opening apart from the current one.
  unsigned generation = 0;
  std::vector<std::shared_ptr<AsioConnection>> connections;
  asio::steady_timer retry;
  platform::DescriptorReserve reserve;
};

// A listening socket, inactive, on `bind_address`.
std::unique_ptr<ListeningSocket> MakeAsioListeningSocket(asio::io_context& io, std::string bind_address,
                                                         ListenerEvents events);

}  // namespace pm::smtpserver
