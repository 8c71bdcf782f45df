// The machine-wide single-instance lock that keeps runs from overlapping, in
// this process and in every other, under any account.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace quillfeed::lock {

inline constexpr const char* DEFAULT_LOCK_NAME = "QuillfeedSync";
inline constexpr const char* GLOBAL_PREFIX = "Global\\";

// A scoped take of the lock: owned() tells whether this scope holds it. Leaving
// the scope releases it if owned and closes the handle; the thread that took
// it must be the one that leaves the scope.
class SingleInstance {
 public:
  explicit SingleInstance(const std::string& name);
  bool owned() const { return lock_ && lock_->owned(); }

 private:
  std::unique_ptr<platform::InstanceLock> lock_;
};

// Tries to take the lock "Global\" + name: not owned when another holds it.
// Any other failure of the system is thrown (platform::OsError with its
// cause): a lock that cannot be taken is not one that is held.
SingleInstance single_instance(const std::string& name = DEFAULT_LOCK_NAME);

}  // namespace quillfeed::lock
