// changing_copy_run FILE VERSION_A VERSION_B REWRITES: one `sync` through the
// run entry, as the agent runs it, with the test's hook in the copies: while
// FILE is copied, after its first piece, it is rewritten in place with
// whichever of the two versions it does not hold, REWRITES times in all (-1:
// during every copy). The pauses between tries are taken at once. With
// QF_TEST_SESSIONS_OF naming a role, the first piece of the first copy also
// prints how many server sessions that role and its pooler logins have open ("sessions while
// reading: N"), through the administrator's connection of QF_TEST_PG_ADMIN.
// Every file copied is named on standard output as it is copied ("copying
// STTran26.mdb").
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "pgadmin/pgadmin.h"
#include "run/run.h"
#include "tenant/pg.h"

namespace fs = std::filesystem;

namespace {

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A session the run has let go may take a moment to leave the server's list,
// so the count is taken until it is 0, for up to ten seconds.
void print_sessions_of(const char* role) {
  auto admin = quillfeed::pg::Connection::open(
      quillfeed::pgadmin::parameters_of(std::getenv("QF_TEST_PG_ADMIN")));
  std::string count;
  for (int i = 0; i < 100 && count != "0"; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    count = admin
                .exec(
                    "select count(*) from pg_stat_activity "
                    "where usename = $1 or starts_with(usename, $1 || '.')",
                    {role})
                .text(0, 0);
  }
  std::cout << "sessions while reading: " << count << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: changing_copy_run FILE VERSION_A VERSION_B REWRITES\n";
    return 64;
  }
  const fs::path watched = argv[1];
  const std::string a = bytes_of(argv[2]), b = bytes_of(argv[3]);
  const int rewrites = std::atoi(argv[4]);

  quillfeed::run::Timings timings;
  if (const char* name = std::getenv("QUILLFEED_TEST_LOCK_NAME")) timings.lock_name = name;
  timings.network_interval_seconds = 0.01;
  timings.connect_first_wait_seconds = 0.01;
  timings.copying.pauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                            std::chrono::milliseconds(4), std::chrono::milliseconds(8)};
  timings.copying.pause = [](std::chrono::milliseconds) {};
  timings.copying.piece_bytes = 4096;
  int done = 0;
  const char* sessions_of = std::getenv("QF_TEST_SESSIONS_OF");
  timings.copying.after_piece = [&](const fs::path& file, int piece) {
    if (piece == 0) std::cout << "copying " << file.filename().string() << std::endl;
    if (sessions_of && piece == 0) print_sessions_of(std::exchange(sessions_of, nullptr));
    if (piece != 0 || file.filename() != watched.filename()) return;
    if (rewrites >= 0 && done >= rewrites) return;
    const std::string& other = bytes_of(file) == a ? b : a;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << other;
    ++done;
  };
  return quillfeed::run::sync({}, timings);
}
