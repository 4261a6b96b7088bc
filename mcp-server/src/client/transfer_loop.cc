#include "client/transfer_loop.h"

#include <system_error>
#include <utility>

namespace tarnwick::client {
namespace {

// Upper bound on one wait; curl shortens it to its own next timeout.
constexpr int kPollTimeoutMs = 1000;

HttpFailure Cancelled() { return HttpFailure{"request cancelled", true, std::nullopt}; }

}  // namespace

struct ResumeHandle::Shared {
  std::mutex mu;
  CURLM* multi = nullptr;  // null once the loop has stopped
  std::vector<std::uint64_t> ids;
};

void ResumeHandle::Request() const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  if (shared_->multi == nullptr) return;
  shared_->ids.push_back(id_);
  curl_multi_wakeup(shared_->multi);
}

struct TransferLoop::Entry {
  std::uint64_t id = 0;
  std::unique_ptr<Transfer> transfer;
  // Set by the stop callback before it queues the cancel, so a stop that
  // lands before the loop has added the handle is not lost.
  std::atomic<bool> cancel_requested{false};
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

tl::expected<std::unique_ptr<TransferLoop>, std::string> TransferLoop::Create() {
  std::unique_ptr<TransferLoop> loop(new TransferLoop());
  loop->multi_ = curl_multi_init();
  if (loop->multi_ == nullptr) {
    return tl::unexpected(std::string("cannot create a curl multi handle"));
  }
  if (CURLMcode mc = curl_multi_setopt(loop->multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
      mc != CURLM_OK) {
    curl_multi_cleanup(loop->multi_);
    loop->multi_ = nullptr;
    return tl::unexpected(std::string("cannot size the connection cache: ") +
                          curl_multi_strerror(mc));
  }
  loop->resume_ = std::make_shared<ResumeHandle::Shared>();
  loop->resume_->multi = loop->multi_;
  try {
    loop->thread_ = std::thread([raw = loop.get()] { raw->Run(); });
  } catch (const std::system_error& e) {
    curl_multi_cleanup(loop->multi_);
    loop->multi_ = nullptr;
    return tl::unexpected(std::string("cannot start the transfer thread: ") + e.what());
  }
  return loop;
}

TransferLoop::~TransferLoop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  if (resume_) {
    std::lock_guard lock(resume_->mu);
    resume_->multi = nullptr;
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void TransferLoop::Start(std::unique_ptr<Transfer> transfer, std::stop_token stop) {
  auto entry = std::make_unique<Entry>();
  entry->id = next_id_.fetch_add(1);
  entry->transfer = std::move(transfer);
  if (stop.stop_possible()) {
    // The callback may run right here, on this thread, if a stop is already
    // requested; the flag then makes the loop drop the transfer unsent.
    entry->on_stop.emplace(stop, [this, raw = entry.get()] {
      raw->cancel_requested.store(true);
      RequestCancel(raw->id);
    });
  }
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      pending_.push_back(std::move(entry));
      lock.unlock();
      curl_multi_wakeup(multi_);
      return;
    }
  }
  FinishEntry(std::move(entry), HttpFailure{"HTTP client is shutting down", false, std::nullopt},
              CURLE_OK);
}

void TransferLoop::RequestCancel(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    cancels_.push_back(id);
  }
  curl_multi_wakeup(multi_);
}

void TransferLoop::FinishEntry(std::unique_ptr<Entry> entry, std::optional<HttpFailure> forced,
                               CURLcode code) {
  // Destroying the callback waits for one that is running on another thread,
  // so after this line nothing outside can reach the entry. It must not run
  // under `mu_`, which the callback takes.
  entry->on_stop.reset();
  entry->transfer->Finish(std::move(forced), code);
}

void TransferLoop::Run() {
  std::unordered_map<CURL*, std::unique_ptr<Entry>> active;
  std::unordered_map<std::uint64_t, CURL*> by_id;

  auto take = [&](CURL* easy) {
    auto it = active.find(easy);
    std::unique_ptr<Entry> entry = std::move(it->second);
    active.erase(it);
    by_id.erase(entry->id);
    curl_multi_remove_handle(multi_, easy);
    return entry;
  };

  for (;;) {
    std::vector<std::unique_ptr<Entry>> adds;
    std::vector<std::uint64_t> cancels;
    std::vector<std::uint64_t> resumes;
    bool stopping;
    {
      std::lock_guard lock(mu_);
      adds.swap(pending_);
      cancels.swap(cancels_);
      stopping = stopping_;
    }
    {
      std::lock_guard lock(resume_->mu);
      resumes.swap(resume_->ids);
    }

    for (std::unique_ptr<Entry>& entry : adds) {
      if (entry->cancel_requested.load()) {
        FinishEntry(std::move(entry), Cancelled(), CURLE_OK);
        continue;
      }
      CURL* easy = entry->transfer->easy();
      entry->transfer->Attach(ResumeHandle(resume_, entry->id));
      if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
        FinishEntry(std::move(entry), HttpFailure{curl_multi_strerror(mc), false, std::nullopt},
                    CURLE_OK);
        continue;
      }
      by_id.emplace(entry->id, easy);
      active.emplace(easy, std::move(entry));
    }
    // A cancel for a transfer that already finished finds nothing: each
    // transfer is finished exactly once.
    for (std::uint64_t id : cancels) {
      if (auto it = by_id.find(id); it != by_id.end()) {
        FinishEntry(take(it->second), Cancelled(), CURLE_OK);
      }
    }

    // A transfer that finished meanwhile is not found: nothing to resume.
    for (std::uint64_t id : resumes) {
      if (auto it = by_id.find(id); it != by_id.end()) active.at(it->second)->transfer->Resume();
    }

    // Start checks `stopping_` under the lock this iteration read it under,
    // so nothing can be queued after the swap above.
    if (stopping) {
      while (!active.empty()) {
        FinishEntry(take(active.begin()->first),
                    HttpFailure{"HTTP client was shut down", false, std::nullopt}, CURLE_OK);
      }
      return;
    }

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The message does not survive the removal of its handle.
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      FinishEntry(take(easy), std::nullopt, code);
    }
    curl_multi_poll(multi_, nullptr, 0, kPollTimeoutMs, nullptr);
  }
}

}  // namespace tarnwick::client
