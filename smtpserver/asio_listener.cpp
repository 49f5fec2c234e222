/*
 * Opens a TCP port, accepts clients one after another and wraps each in an AsioConnection that it
 * keeps in a list. The state sits in a shared ListenerState, which pending handlers hold only
 * weakly, so they can outlive the listening socket harmlessly. Each opening and each stop raises a
 * generation number; a handler carrying an older one gives up. Accepting is a chain: a handler
 * starts the next accept itself, at once or after a pause when the system reports an error.
 */
#include "smtpserver/asio_listener.h"

#include <chrono>

#include "platform/error.h"
#include "platform/socket_policy.h"
#include "smtpserver/asio_connection.h"

namespace pm::smtpserver {

namespace {

using asio::ip::tcp;

// The error of a socket call as the log shows it: the system's text, its
// code and the call.
platform::SystemError SocketError(const char* call, const asio::error_code& error) {
  const auto code = static_cast<unsigned>(error.value());
  return platform::SystemError(
      platform::ErrorText(code) + " (" + std::to_string(code) + "), on API '" + call + "'", code);
}

class AsioListeningSocket : public ListeningSocket {
 public:
  AsioListeningSocket(asio::io_context& io, std::string bind_address, ListenerEvents events)
      : state_(std::make_shared<ListenerState>(io, std::move(bind_address), std::move(events))) {}

  ~AsioListeningSocket() override {
    StopListening();
    // Walks a copy, because Remove() erases from the list and would invalidate the loop's
    // iterators.
    for (const auto& connection : std::vector(state_->connections)) connection->Drop();
    state_->connections.clear();
  }

  int32_t port() const override { return state_->port; }
  void set_port(int32_t port) override { state_->port = port; }
  void set_bind_address(const std::string& address) override { state_->bind_address = address; }
  std::string bind_address() const override { return state_->bind_address; }
  bool active() const override { return state_->acceptor.has_value(); }

  void Open() override {
    if (active()) return;
    // Checked before the cast to 16 bits below, which would turn 65536 into 0, a port of the
    // system's choice. Port 0 itself passes, and port() then still returns 0.
    if (state_->port < 0 || state_->port > 65535)
      throw SocketError("bind", asio::error::make_error_code(asio::error::invalid_argument));
    asio::error_code error;
    asio::ip::address address = asio::ip::address_v4::any();
    if (!state_->bind_address.empty() && state_->bind_address != "0.0.0.0") {
      address = asio::ip::make_address(state_->bind_address, error);
      if (error) throw SocketError("inet_addr", error);
    }
    const tcp protocol = address.is_v6() ? tcp::v6() : tcp::v4();
    // Kept local until listen has succeeded: a throw on the way closes it and leaves active()
    // false, so Open() can be tried again.
    tcp::acceptor acceptor(state_->io);
    acceptor.open(protocol, error);
    if (error) throw SocketError("socket", error);
    // "::" takes the clients of both families; the systems differ in what
    // they do unless told.
    if (address.is_v6() && address.is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), error);
    if (platform::kListenersReuseAddress) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    acceptor.bind(tcp::endpoint(address, static_cast<unsigned short>(state_->port)), error);
    if (error) throw SocketError("bind", error);
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw SocketError("listen", error);
    state_->acceptor.emplace(std::move(acceptor));
    // Raised before the accept starts, which captures it. If an accept began at 4, a close makes
    // it 5 and reopening 6: the old handler sees 4 and stops, although an acceptor is present
    // again.
    ++state_->generation;
    state_->StartAccept();
  }

  void Close() override {
    StopListening();
    for (const auto& connection : std::vector(state_->connections)) connection->Close();
  }

  void StopAccepting() override { StopListening(); }

  std::vector<std::shared_ptr<ClientConnection>> Connections() const override {
    return {state_->connections.begin(), state_->connections.end()};
  }

 private:
  void StopListening() {
    ++state_->generation;
    state_->retry.cancel();
    if (state_->acceptor) {
      asio::error_code ignored;
      state_->acceptor->close(ignored);
      state_->acceptor.reset();
    }
  }

  std::shared_ptr<ListenerState> state_;
};

}  // namespace

void ListenerState::StartAccept() {
  const unsigned current = generation;
  acceptor->async_accept([weak = weak_from_this(), current](const asio::error_code& error, tcp::socket socket) {
    std::shared_ptr<ListenerState> self = weak.lock();
    if (!self || current != self->generation || !self->acceptor) {
      asio::error_code ignored;
      socket.close(ignored);  // accepted just before the socket closed
      return;
    }
    if (error == asio::error::operation_aborted) return;
    if (error && platform::DescriptorReserve::IsOutOfDescriptors(error.value()) && self->RefuseOneWaiting()) {
      self->StartAccept();
      return;
    }
    if (error) {
      // Out of descriptors or the like: try again a little later rather
      // than spin.
      self->retry.expires_after(std::chrono::milliseconds(100));
      // The generation is compared here too: a close and reopening during the pause has started
      // its own chain, and a second accept must not join it.
      self->retry.async_wait([weak, current](const asio::error_code& waited) {
        std::shared_ptr<ListenerState> again = weak.lock();
        if (!waited && again && current == again->generation && again->acceptor) again->StartAccept();
      });
      return;
    }
    auto connection = std::make_shared<AsioConnection>(std::move(socket), weak);
    // Listed before the connect event, so that the handler finds it in Connections(); the local
    // pointer keeps it alive if the event removes it.
    self->connections.push_back(connection);
    if (self->events.on_connect) connection->InEvent([&] { self->events.on_connect(*connection); });
    if (connection->connected()) connection->Start();
    // The connect event may have closed or reopened the listening socket, so both are checked
    // again.
    if (current == self->generation && self->acceptor) self->StartAccept();
  });
}

// Frees the reserved descriptor to accept one waiting client, answer it and close it. False sends
// the caller to its timed retry.
bool ListenerState::RefuseOneWaiting() {
  if (!reserve.Release()) return false;
  asio::error_code error;
  tcp::socket socket(io);
  // Without this, accept would block the program's thread if the waiting client had already gone.
  acceptor->non_blocking(true, error);
  if (!error) acceptor->accept(socket, error);
  if (!error) {
    asio::error_code ignored;
    const std::string reply = events.overflow_reply ? events.overflow_reply() : std::string();
    socket.non_blocking(true, ignored);
    if (!reply.empty()) socket.write_some(asio::buffer(reply), ignored);
    socket.close(ignored);
  }
  // Comes after the close, which gives back the descriptor that the reserve needs.
  reserve.Retake();
  return !error;
}

void ListenerState::Remove(const AsioConnection* connection) {
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (it->get() == connection) {
      connections.erase(it);
      return;
    }
  }
}

std::unique_ptr<ListeningSocket> MakeAsioListeningSocket(asio::io_context& io, std::string bind_address,
                                                         ListenerEvents events) {
  return std::make_unique<AsioListeningSocket>(io, std::move(bind_address), std::move(events));
}

}  // namespace pm::smtpserver
