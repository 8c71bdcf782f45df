/*
 * Wraps the platform lock so the name is always taken in the global namespace: "QuillfeedSync"
 * becomes "Global\QuillfeedSync".
 */
#include "run/lock.h"

namespace quillfeed::lock {

SingleInstance::SingleInstance(const std::string& name)
    : lock_(std::make_unique<platform::InstanceLock>(GLOBAL_PREFIX + name)) {}

SingleInstance single_instance(const std::string& name) { return SingleInstance(name); }

}  // namespace quillfeed::lock
