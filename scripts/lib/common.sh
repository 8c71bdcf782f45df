# Shell helpers shared by scripts/test and scripts/demo. Source, don't run.

QF_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
QF_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libpq-dev unixodbc-dev libsqlite3-dev nlohmann-json3-dev libsodium-dev zlib1g-dev
  libcurl4-openssl-dev libspdlog-dev libfmt-dev libcli11-dev qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 postgresql-client-15 pgbouncer sqlite3 mdbtools odbc-mdbtools unixodbc cron openssl python3
  g++-mingw-w64-x86-64 wine64 clang libclang-rt-14-dev hyperfine procps zip unzip
  xvfb xdotool imagemagick
)
# Direct database hosts the tests use; all of them resolve to loopback.
QF_TEST_DIRECT_DOMAIN=quillfeed.test
QF_TEST_HOSTS=("127.0.0.1 db.qftest.quillfeed.test" "127.0.0.2 db.qfclosed.quillfeed.test")

qf_log() { printf '\n== %s\n' "$*"; }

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

qf_build() {  # qf_build BUILD_DIR [cmake args...]
  local dir=$1
  shift
  cmake -S "$QF_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
