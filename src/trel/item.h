// The log item: the record of one failure that survived its handler, and
// its YAML-like text form.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "trel/base.h"
#include "trel/error.h"
#include "trel/zoned_time.h"

namespace trel {

// A byte sink that takes one piece per call and reports a failed write.
using Writer = std::function<Error(std::string_view piece)>;

// Lock object whose lock and unlock take and release the read side of an
// RWLock (usable with std::lock_guard).
class ReadLocker;

// A reader-writer lock with the operation names log items offer.
class RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  bool TryLock() { return mutex_.try_lock(); }
  // The read side is usable on a const object: readers change nothing.
  void RLock() const { mutex_.lock_shared(); }
  void RUnlock() const { mutex_.unlock_shared(); }
  bool TryRLock() const { return mutex_.try_lock_shared(); }
  ReadLocker RLocker() const;

 private:
  mutable std::shared_mutex mutex_;
};

class ReadLocker {
 public:
  explicit ReadLocker(const RWLock& lock) : lock_(&lock) {}
  void Lock() { lock_->RLock(); }
  void Unlock() { lock_->RUnlock(); }
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  const RWLock* lock_;
};

inline ReadLocker RWLock::RLocker() const { return ReadLocker(*this); }

// One failure's record. Whoever changes an item that others can already see
// takes its write lock; Flush and Attrs take the read lock.
class LogItem : public RWLock {
 public:
  ZonedTime When;
  std::string Mesg;
  // Attribute values in their stored form; "callstack" holds the frame texts.
  Attributes Attr;

  // Writes the text form, one piece per write, to `write`. Stops at the
  // first failed write and returns its error; never throws.
  //   - 20240105_090807.006-0330: open /x: No such file or directory
  //     key: value
  //     callstack:
  //     - (src/cmd_init.cpp:42) lumeo::initCorda()
  Error Flush(const Writer& write) const;

  // A copy of Attr taken under the read lock.
  Attributes Attrs() const;
};

}  // namespace trel
