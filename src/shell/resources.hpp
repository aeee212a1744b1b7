#pragma once
// Per-window table of native records that the page names by random u32 ids.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/core/result.hpp"

namespace quillet::shell {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  // Stores the record under a fresh random id (drawn again while taken).
  uint32_t add(std::shared_ptr<Resource> resource);

  // The record of kind T under `rid`; fails with "The resource id {rid} is invalid."
  // when absent or of another kind.
  template <class T>
  Result<std::shared_ptr<T>> get(uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto found = records_.find(rid);
    if (found != records_.end()) {
      if (auto typed = std::dynamic_pointer_cast<T>(found->second)) return typed;
    }
    return invalid(rid);
  }
  template <class T>
  Result<std::shared_ptr<T>> take(uint32_t rid) {
    std::lock_guard lock(mutex_);
    auto found = records_.find(rid);
    if (found != records_.end()) {
      if (auto typed = std::dynamic_pointer_cast<T>(found->second)) {
        records_.erase(found);
        return typed;
      }
    }
    return invalid(rid);
  }
  Status close(uint32_t rid);
  void clear();
  std::size_t size() const;

  static Error invalid(uint32_t rid);

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<Resource>> records_;
};

}  // namespace quillet::shell
