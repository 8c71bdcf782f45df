/*
 * Prefixes messages with the local wall-clock time and prints them, one line flushed per call.
 */
#include "platform/log_fn.h"

#include <chrono>
#include <iostream>

#include "platform/platform.h"

namespace quillfeed {

std::string stamp(const std::string& message) {
  return "[" + platform::local_time(std::chrono::system_clock::now()).clock_text() + "] " + message;
}

void print_stamped(const std::string& message) { std::cout << stamp(message) << std::endl; }

}  // namespace quillfeed
