#pragma once
// Requests whose line has been or is being written and whose reply has not come yet, by id.
// Lives across reconnections; emptied after each connection failure.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "pending_request.hpp"

namespace tessaline::desktop {

class PendingTable {
 public:
  void insert(std::shared_ptr<PendingRequest> request) {
    std::lock_guard lock(mutex_);
    auto id = request->id();
    entries_[id] = std::move(request);
  }

  // Null when nothing waits for this id.
  std::shared_ptr<PendingRequest> take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    auto request = std::move(it->second);
    entries_.erase(it);
    return request;
  }

  // Every waiting caller gets "dropped".
  void drop_all() {
    std::unordered_map<std::uint64_t, std::shared_ptr<PendingRequest>> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(entries_);
    }
    for (auto& [id, request] : left) request->drop();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingRequest>> entries_;
};

}  // namespace tessaline::desktop
