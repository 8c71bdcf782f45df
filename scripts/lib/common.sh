# Shell helpers shared by scripts/test and scripts/demo. Source, don't run.

QF_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
QF_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libpq-dev unixodbc-dev libsqlite3-dev nlohmann-json3-dev libsodium-dev zlib1g-dev
  libcurl4-openssl-dev libspdlog-dev libfmt-dev libcli11-dev qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev ccache
  postgresql-15 postgresql-client-15 pgbouncer sqlite3 mdbtools odbc-mdbtools unixodbc cron openssl
  python3 g++-mingw-w64-x86-64 wine64 clang clang-format libclang-rt-14-dev hyperfine procps zip
  unzip xvfb xdotool imagemagick msitools wixl osslsigncode
)
# Direct database hosts the tests use; all of them resolve to loopback.
QF_TEST_DIRECT_DOMAIN=quillfeed.test
QF_TEST_HOSTS=("127.0.0.1 db.qftest.quillfeed.test" "127.0.0.2 db.qfclosed.quillfeed.test")

qf_log() { printf '\n== %s\n' "$*"; }

# Cleanup on every way out: each script and helper registers what it started with
# qf_on_exit instead of setting its own EXIT trap, which would replace the others'
# (a server left running). Hooks run newest first; an interrupt or a termination
# also ends in them.
# A subshell inherits the list but not the trap: it starts a list of its own, so
# that leaving it does not stop what its parent started.
QF_EXIT_HOOKS=()
QF_EXIT_OWNER=$BASHPID
qf_on_exit() {  # qf_on_exit 'COMMAND...'
  if [ "$QF_EXIT_OWNER" != "$BASHPID" ]; then
    QF_EXIT_HOOKS=()
    QF_EXIT_OWNER=$BASHPID
  fi
  QF_EXIT_HOOKS=("$1" "${QF_EXIT_HOOKS[@]}")
  trap _qf_run_exit_hooks EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
_qf_run_exit_hooks() {
  local hook
  for hook in "${QF_EXIT_HOOKS[@]}"; do eval "$hook" || true; done
  QF_EXIT_HOOKS=()
}

# Installs every missing package, non-interactively; does nothing when all are there.
qf_install_packages() {
  local missing=() p
  for p in "${QF_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # npm fetches the Windows build's dependencies. It may come with a Node.js that is
  # not Debian's (whose npm package would conflict with it): only install it when absent.
  command -v npm >/dev/null || missing+=(npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  qf_log "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Makes the test direct-endpoint names resolve to loopback (idempotent).
qf_add_test_hosts() {
  local line sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  for line in "${QF_TEST_HOSTS[@]}"; do
    grep -qxF "$line" /etc/hosts || echo "$line" | $sudo tee -a /etc/hosts >/dev/null
  done
}

# The agent and jetforge a benchmark runs, built in QF_BUILD_DIR (default
# build-bench). A folder with no build yet is configured as a release
# (QF_BENCH_BUILD_TYPE to change it) without the windows and the suites; one
# that has a build is built as it is configured, so a developer's own build is
# never reconfigured. Sets $build, $agent and $jetforge.
qf_bench_tools() {
  build=${QF_BUILD_DIR:-$QF_ROOT/build-bench}
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$QF_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${QF_BENCH_BUILD_TYPE:-Release}" \
      -DQF_BUILD_UI=OFF -DQF_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target agent jetforge -j "$(nproc)" >/dev/null
  agent=$build/src/programs/agent
  jetforge=$build/tools/jetforge/jetforge
}

# Fails, naming the files, when a C++ source is not as clang-format writes it.
qf_check_format() {
  local files
  mapfile -t files < <(git -C "$QF_ROOT" ls-files '*.cpp' '*.h')
  (cd "$QF_ROOT" && clang-format --dry-run --Werror "${files[@]}") ||
    { echo "run clang-format -i on the files above" >&2; return 1; }
}

qf_build() {  # qf_build BUILD_DIR [cmake args...]
  local dir=$1 cache=()
  shift
  # Compiled objects are kept between builds and clones (paths taken relative to
  # the checkout), so a rebuild of unchanged sources costs seconds.
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=$QF_ROOT
    cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$QF_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQF_WERROR="${QF_WERROR:-OFF}" \
    "${cache[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
