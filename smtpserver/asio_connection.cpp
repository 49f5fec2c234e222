#include "smtpserver/asio_connection.h"

#include <cstring>

#include "smtpserver/asio_listener.h"

namespace pm::smtpserver {

namespace {

// The address a client is known by: an IPv4 client of a dual-stack socket
// arrives as an IPv4-mapped IPv6 address and is shown as IPv4.
std::string ClientAddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

}  // namespace

AsioConnection::AsioConnection(tcp::socket socket, std::weak_ptr<ListenerState> owner)
    : socket_(std::move(socket)), owner_(std::move(owner)), idle_timer_(socket_.get_executor()) {
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  socket_.set_option(tcp::no_delay(true), ignored);
  handle_ = static_cast<uint64_t>(socket_.native_handle());
  tcp::endpoint peer = socket_.remote_endpoint(ignored);
  address_ = ClientAddressText(peer.address());
}

int32_t AsioConnection::Send(std::string_view bytes) {
  if (!connected_) return -1;
  // Between STARTTLS's reply and the end of the handshake nothing more
  // may go out, neither in the clear nor under TLS.
  if (tls_ && tls_->phase != TlsPhase::kOn) return -1;
  if (in_event_ == 0) return Write(bytes);
  if (queued_bytes_ + held_.size() + bytes.size() > kMaxQueuedBytes) return -1;
  held_ += bytes;
  return static_cast<int32_t>(bytes.size());
}

void AsioConnection::Close() {
  if (!connected_) return;
  connected_ = false;
  // Without TLS the last replies (221 Bye) go out first, as far as the
  // system takes them at once: the client need not wait for the
  // disconnect event. Under TLS they leave with the stream's close.
  if (!under_tls()) {
    if (queue_.empty() && !writing_ && !held_.empty()) {
      asio::error_code error;
      const std::size_t sent = socket_.write_some(asio::buffer(held_), error);
      held_.erase(0, error ? held_.size() : sent);
    }
    // What the system did not take waits with the queue (see Linger).
    if (!tls_ && !held_.empty()) {
      queued_bytes_ += held_.size();
      queue_.push_back(std::move(held_));
    }
    held_.clear();
  }
  auto self = shared_from_this();  // alive until the owner has let go
  std::shared_ptr<ListenerState> owner = owner_.lock();
  if (owner && owner->events.on_disconnect) {
    try {
      owner->events.on_disconnect(*this);
    } catch (...) {
      // Handlers catch their own errors; nothing reaches the loop.
    }
  }
  data.reset();
  // Replies still queued (the answers of a stop to a client that reads
  // slowly) go out first, within a bound.
  const bool tls_on = tls_ && tls_->phase == TlsPhase::kOn;
  if (socket_.is_open() && (tls_on || (!tls_ && !queue_.empty()))) {
    Linger();
  } else {
    Shut();
  }
  if (owner) owner->Remove(this);
}

void AsioConnection::SetIdleTimeout(std::chrono::milliseconds timeout) {
  if (!connected_) return;
  if (timeout.count() <= 0) {
    idle_deadline_.reset();
    return;
  }
  idle_deadline_ = std::chrono::steady_clock::now() + timeout;
  if (idle_waiting_ && idle_timer_.expiry() <= *idle_deadline_) return;
  WaitIdle();
}

void AsioConnection::After(std::chrono::milliseconds delay, std::function<void()> work) {
  if (!connected_) return;
  // Made on first use: most connections never wait.
  if (!delay_timer_) delay_timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  delay_timer_->expires_after(delay);
  const unsigned current = ++delay_generation_;
  delay_timer_->async_wait(
      [self = shared_from_this(), current, work = std::move(work)](const asio::error_code& error) {
        if (error || current != self->delay_generation_ || !self->connected_) return;
        self->InEvent(work);
      });
}

void AsioConnection::Drop() {
  connected_ = false;
  data.reset();
  Shut();
}

void AsioConnection::StartServerTls(std::shared_ptr<const platform::TlsContext> context, TlsDone done) {
  if (!connected_ || tls_) return;
  tls_ = std::make_unique<TlsState>(socket_.get_executor());
  tls_->context = std::move(context);
  tls_->done = std::move(done);
  // The read event that asked for it writes its replies when it returns
  // and then calls ReadNext(), which goes on from there.
}

void AsioConnection::Shut() {
  asio::error_code ignored;
  idle_deadline_.reset();
  idle_timer_.cancel();
  if (delay_timer_) delay_timer_->cancel();
  if (tls_) tls_->linger.cancel();
  socket_.close(ignored);
  queue_.clear();
  queued_bytes_ = 0;
  held_.clear();
}

void AsioConnection::WriteHeld() {
  if (held_.empty()) return;
  std::string bytes = std::move(held_);
  held_.clear();
  if (connected_) Write(bytes);
}

int32_t AsioConnection::Write(std::string_view bytes) {
  const auto whole = static_cast<int32_t>(bytes.size());
  if (queue_.empty() && !writing_ && !under_tls()) {
    asio::error_code error;
    std::size_t sent = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      sent = 0;
    } else if (error) {
      // Reported from the loop, not from inside the caller's walk.
      asio::post(socket_.get_executor(), [self = shared_from_this(), error] {
        if (self->connected_) self->Fail(error);
      });
      return -1;
    }
    if (sent == bytes.size()) return whole;
    bytes.remove_prefix(sent);
  }
  if (queued_bytes_ + bytes.size() > kMaxQueuedBytes) return -1;
  queue_.emplace_back(bytes);
  queued_bytes_ += bytes.size();
  if (!writing_) WriteNext();
  return whole;
}

void AsioConnection::WaitIdle() {
  idle_timer_.expires_at(*idle_deadline_);  // a pending wait ends as stale
  const unsigned current = ++idle_generation_;
  idle_waiting_ = true;
  idle_timer_.async_wait([self = shared_from_this(), current](const asio::error_code& error) {
    if (current != self->idle_generation_) return;
    self->idle_waiting_ = false;
    if (error || !self->connected_ || !self->idle_deadline_) return;
    if (std::chrono::steady_clock::now() < *self->idle_deadline_) {
      self->WaitIdle();
      return;
    }
    self->idle_deadline_.reset();
    std::shared_ptr<ListenerState> owner = self->owner_.lock();
    if (owner && owner->events.on_idle) self->InEvent([&] { owner->events.on_idle(*self); });
  });
}

void AsioConnection::ReadNext() {
  if (tls_ && tls_->phase == TlsPhase::kFlushing) {
    if (!writing_) StartHandshake();  // else once the queue is written
    return;
  }
  auto on_read = [self = shared_from_this()](const asio::error_code& error, std::size_t count) {
    if (!self->connected_) return;
    if (error) {
      self->Fail(error);
      return;
    }
    std::shared_ptr<ListenerState> owner = self->owner_.lock();
    if (owner && owner->events.on_read)
      self->InEvent([&] { owner->events.on_read(*self, self->Drain(count)); });
    if (!self->connected_) return;
    // Back-pressure: the replies must drain before more commands are read.
    if (self->queued_bytes_ > kReadPauseBytes)
      self->read_paused_ = true;
    else
      self->ReadNext();
  };
  if (tls_)
    tls_->stream->StartRead(asio::buffer(buffer_), std::move(on_read));
  else
    socket_.async_read_some(asio::buffer(buffer_), std::move(on_read));
}

void AsioConnection::StartHandshake() {
  tls_->phase = TlsPhase::kHandshake;
  tls_->stream = std::make_unique<platform::TlsStream>(std::move(tls_->context), socket_);
  tls_->stream->AsyncAccept([self = shared_from_this()](const asio::error_code& error) {
    if (!self->connected_) return;
    TlsDone done = std::move(self->tls_->done);
    if (error) {
      if (done) self->InEvent([&] { done(*self, false, self->tls_->stream->FailureText(error)); });
      self->Close();
      return;
    }
    self->tls_->phase = TlsPhase::kOn;
    const platform::TlsNegotiated negotiated = self->tls_->stream->Negotiated();
    if (done) self->InEvent([&] { done(*self, true, negotiated.protocol + ", " + negotiated.cipher); });
    if (self->connected_) self->ReadNext();
  });
}

void AsioConnection::Linger() {
  if (!held_.empty()) {
    queued_bytes_ += held_.size();
    queue_.push_back(std::move(held_));
    held_.clear();
  }
  // In the clear the idle timer, disarmed by the close, keeps the bound.
  asio::steady_timer& bound = tls_ ? tls_->linger : idle_timer_;
  ++idle_generation_;
  bound.expires_after(kTlsLinger);
  bound.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->Shut();
  });
  if (writing_) return;  // the write's end goes on from there
  if (!queue_.empty())
    WriteNext();
  else if (tls_)
    EndTlsSession();
  else
    Shut();
}

void AsioConnection::EndTlsSession() {
  tls_->stream->AsyncShutdown(kTlsLinger, [self = shared_from_this()] { self->Shut(); });
}

std::string_view AsioConnection::Drain(std::size_t count) {
  // Under TLS the stream holds what was read from the socket; a read
  // event brings one buffer's worth at most.
  if (count < buffer_.size() || tls_) return {buffer_.data(), count};
  static std::array<char, kMaxReadEvent> shared;
  std::memcpy(shared.data(), buffer_.data(), count);
  std::size_t held = count;
  while (held < shared.size()) {
    asio::error_code error;
    const std::size_t wanted = shared.size() - held;
    const std::size_t got = socket_.read_some(asio::buffer(shared.data() + held, wanted), error);
    if (error) break;
    held += got;
    if (got < wanted) break;  // the system's buffer is empty now
  }
  return {shared.data(), held};
}

void AsioConnection::WriteNext() {
  writing_ = true;
  auto on_written = [self = shared_from_this()](const asio::error_code& error, std::size_t) {
    self->writing_ = false;
    // Closed (or its lingering ended): the queue is gone.
    if (!self->socket_.is_open()) return;
    if (error) {
      if (self->connected_)
        self->Fail(error);
      else
        self->Shut();
      return;
    }
    self->queued_bytes_ -= self->queue_.front().size();
    self->queue_.pop_front();
    if (self->read_paused_ && self->connected_ && self->queued_bytes_ <= kReadPauseBytes / 2) {
      self->read_paused_ = false;
      self->ReadNext();
    }
    if (!self->queue_.empty()) {
      if (!self->writing_) self->WriteNext();
    } else if (self->tls_ && !self->connected_) {
      self->EndTlsSession();
    } else if (!self->tls_ && !self->connected_) {
      self->Shut();  // the last of what a close left queued is out
    } else if (self->tls_ && self->tls_->phase == TlsPhase::kFlushing) {
      self->StartHandshake();
    }
  };
  if (under_tls()) {
    // One record for what waits together.
    while (queue_.size() > 1) {
      queue_[0] += queue_[1];
      queue_.erase(queue_.begin() + 1);
    }
    asio::async_write(*tls_->stream, asio::buffer(queue_.front()), std::move(on_written));
  } else {
    asio::async_write(socket_, asio::buffer(queue_.front()), std::move(on_written));
  }
}

void AsioConnection::Fail(const asio::error_code& error) {
  if (error == asio::error::operation_aborted) return;
  const bool closed_by_peer =
      error == asio::error::eof || (tls_ && tls_->stream && platform::TlsStream::IsClosedBy(error));
  if (!closed_by_peer) {
    std::shared_ptr<ListenerState> owner = owner_.lock();
    int code = error.value();
    if (owner && owner->events.on_error) owner->events.on_error(*this, code);
  }
  Close();
}

}  // namespace pm::smtpserver
