/*
 * Ids come from a random device and are drawn again while taken; every access to the map holds the
 * one mutex.
 */
#include "shell/resources.hpp"

#include <random>

namespace quillet::shell {

uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  static thread_local std::random_device entropy;
  std::lock_guard lock(mutex_);
  uint32_t rid = 0;
  do {
    rid = static_cast<uint32_t>(entropy());
  } while (records_.contains(rid));
  records_.emplace(rid, std::move(resource));
  return rid;
}

Status ResourceTable::close(uint32_t rid) {
  std::lock_guard lock(mutex_);
  // An unknown id fails with the same text that get and take use.
  if (records_.erase(rid) == 0) return invalid(rid);
  return {};
}

void ResourceTable::clear() {
  // Records end outside the lock: a record's destructor may use the table.
  std::map<uint32_t, std::shared_ptr<Resource>> gone;
  std::lock_guard lock(mutex_);
  // Because gone is declared before the lock, the old records are destroyed after the mutex is
  // released.
  gone.swap(records_);
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

Error ResourceTable::invalid(uint32_t rid) {
  return Error{"The resource id " + std::to_string(rid) + " is invalid."};
}

}  // namespace quillet::shell
