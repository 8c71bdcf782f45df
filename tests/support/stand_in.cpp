#include "stand_in.h"

#include <chrono>
#include <stdexcept>

#include "platform/platform.h"

namespace quillfeed::testing {
namespace fs = std::filesystem;

StandInProgram::StandInProgram(const fs::path& exe) : exe_(exe) {
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/sleep", exe);
  thread_ = std::thread([this] {
    status_ = platform::run_child({exe_.string(), "600"}).exit_code;
  });
  for (int i = 0; i < 3000 && !running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

StandInProgram::~StandInProgram() {
  if (!thread_.joinable()) return;
  for (const auto& program : platform::programs_under(exe_.parent_path()))
    if (std::error_code ec; fs::equivalent(program.image, exe_, ec))
      platform::end_program(program.pid, std::chrono::seconds(5));
  thread_.join();
}

bool StandInProgram::running() const {
  for (const auto& program : platform::programs_under(exe_.parent_path()))
    if (std::error_code ec; fs::equivalent(program.image, exe_, ec)) return true;
  return false;
}

int StandInProgram::wait() {
  thread_.join();
  return status_;
}

}  // namespace quillfeed::testing
