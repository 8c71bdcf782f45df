// A stand-in for an installed program: a copy of sleep under the program's
// name, running until it is ended, for the suites that end programs by the
// folder they lie in.
#pragma once

#include <filesystem>
#include <thread>

namespace quillfeed::testing {

class StandInProgram {
 public:
  // Copies sleep to `exe` and starts it; returns once it runs.
  explicit StandInProgram(const std::filesystem::path& exe);
  // Ends it when nothing else has.
  ~StandInProgram();
  StandInProgram(const StandInProgram&) = delete;
  StandInProgram& operator=(const StandInProgram&) = delete;

  // This program itself, not another one in its folder: until it runs, a
  // program copied next could be caught open for writing by its start.
  bool running() const;
  // Waits for it to end; its exit code (128 + the signal when killed).
  int wait();

 private:
  std::filesystem::path exe_;
  int status_ = -1;
  std::thread thread_;
};

}  // namespace quillfeed::testing
