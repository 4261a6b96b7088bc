#include "client/transfer_loop.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/logging.h"

namespace tarnwick::client {
namespace {

constexpr std::string_view kTarget = "tarnwick_mcp_server::client";

HttpFailure Cancelled() { return HttpFailure{"request cancelled", true, std::nullopt}; }

// Whether `fd` can be read (or written) right now. The executor reports a
// socket's readiness as an edge: bytes curl left unread while a wait was
// already queued raise no new one. (Queuing a wait re-arms the socket, which
// reports such bytes; only a wait that was already queued needs this look.)
bool ReadyNow(int fd, bool for_write) {
  pollfd probe{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  return ::poll(&probe, 1, 0) > 0 && probe.revents != 0;
}

}  // namespace

using Strand = asio::strand<asio::any_io_executor>;

struct LoopEntry {
  std::uint64_t id = 0;
  std::unique_ptr<Transfer> transfer;
  // Set by the stop callback before it queues the cancel, so a stop that
  // lands before the loop has added the handle is not lost.
  std::atomic<bool> cancel_requested{false};
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

// A socket curl asked the loop to watch. It stays known to the executor
// while curl keeps the connection open, idle ones included, so a request on
// a kept connection costs no registration with the kernel. Shared with the
// waits queued on it, which can complete after curl has dropped it.
struct LoopSocket {
  LoopSocket(const Strand& strand, curl_socket_t socket_fd) : descriptor(strand), fd(socket_fd) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT, CURL_POLL_INOUT, or 0 while idle
  bool read_waiting = false;
  bool write_waiting = false;
  bool gone = false;    // curl no longer uses it; the descriptor is released
  int local_port = -1;  // read once the connection is asked about
  int remote_port = -1;
  int requests = 0;              // requests that went out on it
  bool ended = false;            // shut down by EndIfStale
  std::uint64_t opened_for = 0;  // the transfer curl opened it for (0: unknown)
  // The action (LoopCore::acts_) during which each direction's wait was
  // queued; such a wait reports what curl left behind in that action.
  std::uint64_t read_armed = 0;
  std::uint64_t write_armed = 0;
};

// Everything the strand's handlers touch. Lives as long as the loop or a
// queued handler; once `closed`, handlers that still run do nothing.
class LoopCore : public std::enable_shared_from_this<LoopCore> {
 public:
  explicit LoopCore(const asio::any_io_executor& executor)
      : strand_(asio::make_strand(executor)), timer_(std::in_place, strand_) {}

  ~LoopCore() { Close(); }

  void Start(std::unique_ptr<Transfer> transfer, const std::stop_token& stop) {
    auto entry = std::make_unique<LoopEntry>();
    entry->id = next_id_.fetch_add(1);
    entry->transfer = std::move(transfer);
    if (stop.stop_possible()) {
      // The callback may run right here, on this thread, if a stop is already
      // requested; the flag then makes the loop drop the transfer unsent.
      entry->on_stop.emplace(stop, [weak = weak_from_this(), raw = entry.get(), id = entry->id] {
        raw->cancel_requested.store(true);
        if (auto core = weak.lock()) {
          asio::post(core->strand_, [core, id] { core->Cancel(id); });
        }
      });
    }
    // Runs at once when called on the executor with the strand free, so the
    // request goes out without waking another thread.
    asio::dispatch(strand_, [core = shared_from_this(), entry = std::move(entry)]() mutable {
      core->Add(std::move(entry));
    });
  }

  void RequestResume(std::uint64_t id) {
    asio::post(strand_, [core = shared_from_this(), id] {
      // A transfer that finished meanwhile is not found: nothing to resume.
      if (Transfer* transfer = core->Running(id)) transfer->Resume();
    });
  }

  void RequestRevisit(std::uint64_t id, std::chrono::milliseconds delay) {
    auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
    timer->async_wait([core = shared_from_this(), id, timer](const std::error_code& error) {
      if (error) return;
      if (Transfer* transfer = core->Running(id)) transfer->Revisit();
    });
  }

  ResumeHandle::Connection EndIfStale(std::uint64_t id, int local_port, int remote_port) {
    using Connection = ResumeHandle::Connection;
    LoopSocket* chosen = FindByPorts(local_port, remote_port, false);
    if (chosen == nullptr) {
      // The connection this transfer opened itself, when it opened exactly
      // one that carried nothing yet: its first request is its own, and the
      // ports curl names are its ports, so the kernel need not be asked.
      LoopSocket* opened = nullptr;
      int candidates = 0;
      for (auto& [fd, socket] : sockets_) {
        if (socket->opened_for == id && socket->requests == 0 && socket->local_port < 0) {
          opened = socket.get();
          ++candidates;
        }
      }
      if (candidates == 1) {
        opened->local_port = local_port;
        opened->remote_port = remote_port;
        opened->requests = 1;
        return Connection::kNew;
      }
      chosen = FindByPorts(local_port, remote_port, true);
    }
    if (chosen == nullptr) return Connection::kNew;
    // A new connection's first request is its own; only a kept connection
    // that no transfer waits on can hold bytes nobody asked for. (Right
    // after a TLS handshake the server's session tickets may still wait.)
    if (chosen->requests++ == 0) return Connection::kNew;
    if (chosen->wanted != 0 || !ReadyNow(chosen->fd, false)) return Connection::kKept;
    log::Debug(kTarget, "a kept connection was ended by the gateway while idle: not used");
    EndStaleIdleConnections();
    return Connection::kEnded;
  }

  // Finishes every running transfer and lets go of curl and the executor's
  // objects. Runs in the loop's destructor, when no handler is running.
  void Close() {
    if (closed_) return;
    closed_ = true;
    while (!active_.empty()) {
      FinishEntry(Take(active_.begin()->first),
                  HttpFailure{"HTTP client was shut down", false, std::nullopt}, CURLE_OK);
    }
    if (multi_ != nullptr) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    }
    // Out of the executor's sight before curl closes the cached connections.
    for (auto& [fd, socket] : sockets_) Release(*socket);
    sockets_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    timer_.reset();
  }

 private:
  // The multi handle, made by the first transfer: making one sets up the
  // HTTP and TLS libraries, which a server that is never called need not pay
  // for. Returns why it cannot be made; later calls repeat the first failure.
  const std::string& Ready() {
    if (multi_ == nullptr && init_error_.empty()) {
      init_error_ = MakeMulti();
      if (!init_error_.empty() && multi_ != nullptr) {
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
      }
    }
    return init_error_;
  }

  std::string MakeMulti() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return "cannot create a curl multi handle";
    if (CURLMcode mc = curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
        mc != CURLM_OK) {
      return std::string("cannot size the connection cache: ") + curl_multi_strerror(mc);
    }
    CURLMcode mc = curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &LoopCore::OnSocket);
    if (mc == CURLM_OK) mc = curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    if (mc == CURLM_OK) mc = curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &LoopCore::OnTimer);
    if (mc == CURLM_OK) mc = curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (mc != CURLM_OK) {
      return std::string("cannot attach the multi handle to the event loop: ") +
             curl_multi_strerror(mc);
    }
    return {};
  }

  void Add(std::unique_ptr<LoopEntry> entry) {
    if (closed_) {
      FinishEntry(std::move(entry),
                  HttpFailure{"HTTP client is shutting down", false, std::nullopt}, CURLE_OK);
      return;
    }
    if (entry->cancel_requested.load()) {
      FinishEntry(std::move(entry), Cancelled(), CURLE_OK);
      return;
    }
    if (const std::string& error = Ready(); !error.empty()) {
      FinishEntry(std::move(entry), HttpFailure{error, false, std::nullopt}, CURLE_OK);
      return;
    }
    CURL* easy = entry->transfer->easy();
    // Tells the loop when curl makes or closes a socket, so a kept
    // connection stays registered between requests.
    if (curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &LoopCore::OnClose) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &LoopCore::OnNewSocket) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this) != CURLE_OK) {
      FinishEntry(std::move(entry),
                  HttpFailure{"cannot attach a request to the event loop", false, std::nullopt},
                  CURLE_OK);
      return;
    }
    entry->transfer->Attach(ResumeHandle(weak_from_this(), entry->id));
    by_id_.emplace(entry->id, easy);
    auto [it, inserted] = active_.emplace(easy, std::move(entry));
    adding_ = true;
    CURLMcode mc = curl_multi_add_handle(multi_, easy);
    adding_ = false;
    if (mc != CURLM_OK) {
      due_now_ = false;
      std::unique_ptr<LoopEntry> refused = std::move(it->second);
      active_.erase(it);
      by_id_.erase(refused->id);
      FinishEntry(std::move(refused), HttpFailure{curl_multi_strerror(mc), false, std::nullopt},
                  CURLE_OK);
      return;
    }
    // The new transfer starts (its connection is opened, or a kept one
    // takes its request) here rather than from a handler queued behind the
    // other calls that arrived with it: a burst of calls then has each
    // request leave as soon as its connection is up, instead of every
    // connection being opened before the first request is written.
    if (!std::exchange(due_now_, false)) return;
    starting_ = true;
    Act(CURL_SOCKET_TIMEOUT, 0);
    starting_ = false;
    // A connection to a nearby gateway is often up by now: curl is asked
    // again at once (it looks at the socket itself and only goes on once it
    // is connected), so the request leaves now instead of after a wait that
    // would put it behind every call queued meanwhile. Whatever curl still
    // waits for is then waited for as usual.
    std::vector<std::shared_ptr<LoopSocket>> opened = std::move(opened_);
    opened_.clear();
    for (const std::shared_ptr<LoopSocket>& socket : opened) {
      if (closed_ || socket->gone) continue;
      if ((socket->wanted & CURL_POLL_OUT) != 0) Act(socket->fd, CURL_CSELECT_OUT);
      if (!closed_ && !socket->gone) Watch(socket);
    }
  }

  void Cancel(std::uint64_t id) {
    if (closed_) return;
    // A cancel for a transfer that already finished finds nothing: each
    // transfer is finished exactly once.
    if (auto it = by_id_.find(id); it != by_id_.end()) {
      FinishEntry(Take(it->second), Cancelled(), CURLE_OK);
    }
  }

  // The transfer `id` while it runs, else null (also once the loop closed).
  Transfer* Running(std::uint64_t id) {
    if (closed_) return nullptr;
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : active_.at(it->second)->transfer.get();
  }

  std::unique_ptr<LoopEntry> Take(CURL* easy) {
    auto it = active_.find(easy);
    std::unique_ptr<LoopEntry> entry = std::move(it->second);
    active_.erase(it);
    by_id_.erase(entry->id);
    curl_multi_remove_handle(multi_, easy);
    return entry;
  }

  static void FinishEntry(std::unique_ptr<LoopEntry> entry, std::optional<HttpFailure> forced,
                          CURLcode code) {
    // Destroying the callback waits for one that is running on another
    // thread, so after this line nothing outside can reach the entry.
    entry->on_stop.reset();
    entry->transfer->Finish(std::move(forced), code);
  }

  // Tells curl what happened on `fd` (or that its timeout passed) and
  // finishes the transfers that ended.
  void Act(curl_socket_t fd, int events) {
    ++acts_;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The message does not survive the removal of its handle.
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      std::unique_ptr<LoopEntry> finished = Take(easy);
      FinishEntry(std::move(finished), std::nullopt, code);
    }
  }

  // Keeps one wait queued per direction curl wants, and acts at once when
  // the socket is already ready (the queued wait then only repeats the news,
  // which curl takes as a read or write that finds nothing).
  void Watch(const std::shared_ptr<LoopSocket>& socket) {
    for (bool for_write : {false, true}) {
      if ((socket->wanted & (for_write ? CURL_POLL_OUT : CURL_POLL_IN)) == 0) continue;
      bool& waiting = for_write ? socket->write_waiting : socket->read_waiting;
      std::uint64_t& armed = for_write ? socket->write_armed : socket->read_armed;
      if (!waiting) {
        waiting = true;
        armed = acts_;
        socket->descriptor.async_wait(
            for_write ? asio::posix::descriptor_base::wait_write
                      : asio::posix::descriptor_base::wait_read,
            [core = shared_from_this(), socket, for_write](const std::error_code& error) {
              (for_write ? socket->write_waiting : socket->read_waiting) = false;
              if (core->closed_ || socket->gone || error == asio::error::operation_aborted) return;
              // A wait left from the connection's last request: curl looks
              // at an idle connection itself before it uses it again.
              if ((socket->wanted & (for_write ? CURL_POLL_OUT : CURL_POLL_IN)) == 0) return;
              core->OnReady(socket, for_write, static_cast<bool>(error));
            });
      } else if (armed != acts_ && ReadyNow(socket->fd, for_write)) {
        // (A wait queued during the last action re-armed the socket after
        // curl's reads and writes there: it reports what is left.)
        asio::post(strand_, [core = shared_from_this(), socket, for_write] {
          if (!core->closed_ && !socket->gone) core->OnReady(socket, for_write, false);
        });
      }
    }
  }

  void OnReady(const std::shared_ptr<LoopSocket>& socket, bool for_write, bool failed) {
    int events = for_write ? CURL_CSELECT_OUT : CURL_CSELECT_IN;
    if (failed) events |= CURL_CSELECT_ERR;
    Act(socket->fd, events);
    if (!closed_ && !socket->gone) Watch(socket);
  }

  // The known socket with these ports; with `read`, the ports of sockets not
  // yet asked about are read from the kernel on the way.
  LoopSocket* FindByPorts(int local_port, int remote_port, bool read) {
    for (auto& [fd, socket] : sockets_) {
      if (read && socket->local_port < 0) ReadPorts(*socket);
      if (socket->local_port == local_port && socket->remote_port == remote_port) {
        return socket.get();
      }
    }
    return nullptr;
  }

  static void ReadPorts(LoopSocket& socket) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      socket.local_port = PortOf(address);
    }
    size = sizeof address;
    if (getpeername(socket.fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      socket.remote_port = PortOf(address);
    }
  }

  static int PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
      return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
  }

  // Shuts down every kept idle connection that has something to read (the
  // gateway's FIN, a reset, stray bytes), in one poll, so that neither curl's
  // retry nor the next request picks another one. What waited is read and
  // dropped first: curl's own look at an idle connection takes waiting bytes
  // as a sign of life, and after this it finds the end of the stream.
  void EndStaleIdleConnections() {
    std::vector<pollfd> probes;
    std::vector<LoopSocket*> idle;
    for (auto& [fd, socket] : sockets_) {
      if (socket->ended || socket->requests == 0 || socket->wanted != 0) continue;
      probes.push_back(pollfd{fd, POLLIN, 0});
      idle.push_back(socket.get());
    }
    if (probes.empty() || ::poll(probes.data(), probes.size(), 0) <= 0) return;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (probes[i].revents == 0) continue;
      char scratch[4096];
      while (::recv(probes[i].fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
      }
      ::shutdown(probes[i].fd, SHUT_RDWR);
      idle[i]->ended = true;
    }
  }

  void Release(LoopSocket& socket) {
    socket.gone = true;
    // The descriptor is curl's: it is only taken out of the executor's sight
    // (its queued waits end as aborted).
    socket.descriptor.release();
  }

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* userp, void* /*socketp*/) {
    auto* core = static_cast<LoopCore*>(userp);
    if (what == CURL_POLL_REMOVE) {
      // The connection goes idle or is about to close (OnClose lets go).
      if (auto it = core->sockets_.find(fd); it != core->sockets_.end()) it->second->wanted = 0;
      return 0;
    }
    std::shared_ptr<LoopSocket>& socket = core->sockets_[fd];
    if (!socket) {
      socket = std::make_shared<LoopSocket>(core->strand_, fd);
      std::error_code error;
      socket->descriptor.assign(fd, error);
      if (error) {
        // Only a kernel out of memory refuses a socket here; the transfer
        // then ends at its time limit.
        log::Warn(kTarget, "cannot watch a connection's socket: {}", error.message());
        core->sockets_.erase(fd);
        return 0;
      }
      if (auto it = core->active_.find(easy); it != core->active_.end()) {
        socket->opened_for = it->second->id;
      }
      if (core->starting_) {
        // Add looks at it once the action is over, before any wait.
        socket->wanted = what;
        core->opened_.push_back(socket);
        return 0;
      }
    }
    socket->wanted = what;
    core->Watch(socket);
    return 0;
  }

  // Lets go of a socket before curl closes it, so the executor never holds a
  // closed descriptor whose number the kernel may hand out again.
  static int OnClose(void* clientp, curl_socket_t fd) {
    static_cast<LoopCore*>(clientp)->Forget(fd);
    return ::close(fd);
  }

  // A new socket. Its number can only still be known here if the socket that
  // had it was closed without OnClose; that one is forgotten before the new
  // one is watched, so a stale registration never stands in for it.
  static int OnNewSocket(void* clientp, curl_socket_t fd, curlsocktype /*purpose*/) {
    static_cast<LoopCore*>(clientp)->Forget(fd);
    return CURL_SOCKOPT_OK;
  }

  void Forget(curl_socket_t fd) {
    if (auto it = sockets_.find(fd); it != sockets_.end()) {
      Release(*it->second);
      sockets_.erase(it);
    }
  }

  // curl's timeout, kept without cancelling a queued wait where possible: a
  // cancelled wait still completes, as a handler that wakes an idle worker.
  static int OnTimer(CURLM* /*multi*/, long timeout_ms, void* userp) {
    auto* core = static_cast<LoopCore*>(userp);
    if (timeout_ms < 0) {
      core->due_.reset();
    } else if (timeout_ms == 0) {
      // Due now: no trip through the executor's timer queue. A transfer
      // being added is acted on by Add itself once curl has returned.
      core->due_.reset();
      if (core->adding_) {
        core->due_now_ = true;
        return 0;
      }
      asio::post(core->strand_, [core = core->shared_from_this()] {
        if (!core->closed_) core->Act(CURL_SOCKET_TIMEOUT, 0);
      });
    } else {
      core->due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
      core->ArmTimer();
    }
    return 0;
  }

  // Makes sure a wait ends no later than `due_`. A queued wait that ends
  // earlier stays; it arms the next one when it finds `due_` not reached.
  void ArmTimer() {
    if (!timer_ || !due_ || (armed_for_ && *armed_for_ <= *due_)) return;
    timer_->expires_at(*due_);
    armed_for_ = *due_;
    timer_->async_wait([core = shared_from_this()](const std::error_code& error) {
      // A wait replaced by an earlier one leaves `armed_for_` to its successor.
      if (core->closed_ || error == asio::error::operation_aborted) return;
      core->armed_for_.reset();
      if (!core->due_) return;
      if (Clock::now() < *core->due_) {
        core->ArmTimer();
        return;
      }
      core->due_.reset();
      core->Act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  using Clock = asio::steady_timer::clock_type;

  Strand strand_;
  std::optional<asio::steady_timer> timer_;     // gone once closed
  std::optional<Clock::time_point> due_;        // when curl wants its timeout action
  std::optional<Clock::time_point> armed_for_;  // when the queued timer wait ends
  CURLM* multi_ = nullptr;
  std::atomic<std::uint64_t> next_id_{1};
  // Strand state: read and written only by the strand's handlers and Close.
  bool closed_ = false;
  bool adding_ = false;     // inside curl_multi_add_handle
  bool due_now_ = false;    // curl asked for its timeout action while adding
  bool starting_ = false;   // in Add's first action for a new transfer
  std::uint64_t acts_ = 0;  // actions so far (see LoopSocket::read_armed)
  std::vector<std::shared_ptr<LoopSocket>> opened_;  // sockets made while starting_
  std::string init_error_;                           // why the multi handle cannot be made
  std::unordered_map<CURL*, std::unique_ptr<LoopEntry>> active_;
  std::unordered_map<std::uint64_t, CURL*> by_id_;
  std::unordered_map<curl_socket_t, std::shared_ptr<LoopSocket>> sockets_;
};

void ResumeHandle::Request() const {
  if (auto core = core_.lock()) core->RequestResume(id_);
}

void ResumeHandle::RequestRevisit(std::chrono::milliseconds delay) const {
  if (auto core = core_.lock()) core->RequestRevisit(id_, delay);
}

ResumeHandle::Connection ResumeHandle::EndIfStale(int local_port, int remote_port) const {
  auto core = core_.lock();
  return core ? core->EndIfStale(id_, local_port, remote_port) : Connection::kNew;
}

TransferLoop::TransferLoop(const asio::any_io_executor& executor)
    : core_(std::make_shared<LoopCore>(executor)) {}

TransferLoop::~TransferLoop() { core_->Close(); }

void TransferLoop::Start(std::unique_ptr<Transfer> transfer, const std::stop_token& stop) {
  core_->Start(std::move(transfer), stop);
}

}  // namespace tarnwick::client
