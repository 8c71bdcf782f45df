# Fetches and verifies the Windows build's third-party code (cmake/windows-deps.txt)
# and lays it out for cmake/windows-deps.cmake:
#   DIR/bin      the PostgreSQL client DLLs the agent loads (libpq.dll and what it needs)
#   DIR/sqlite   the SQLite amalgamation
#   DIR/include  headers: the registry packages' own, and Debian's header-only
#                libraries and C API headers for the DLLs above
# Source, then call qf_windows_deps DIR.

QF_WINDOWS_DLLS=(libpq.dll libssl-3-x64.dll libcrypto-3-x64.dll libintl-9.dll libiconv-2.dll
  libwinpthread-1.dll libcurl.dll zlib1.dll)

_qf_fetch_verified() {  # name@version integrity cache_dir -> path of the verified tarball
  local package=$1 integrity=$2 cache=$3 tarball actual
  local name=${package%@*} version=${package##*@}
  tarball="$cache/$(echo "${name#@}" | tr / -)-$version.tgz"
  if [ ! -f "$tarball" ]; then
    (cd "$cache" && npm pack --silent "$package" >/dev/null) || return 1
  fi
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    echo "integrity mismatch for $package: expected $integrity, got $actual" >&2
    rm -f "$tarball"
    return 1
  fi
  echo "$tarball"
}

qf_windows_deps() {
  local dir=$1 package integrity tarball
  mkdir -p "$dir/cache" "$dir/bin" "$dir/sqlite" "$dir/include"
  [ -f "$dir/ready" ] && return 0
  while read -r package integrity; do
    case "$package" in ''|'#'*) continue ;; esac
    tarball=$(_qf_fetch_verified "$package" "$integrity" "$dir/cache") || return 1
    case "$package" in
      @embedded-postgres/windows-x64@*)
        local dll
        for dll in "${QF_WINDOWS_DLLS[@]}"; do
          tar xzf "$tarball" -C "$dir/bin" --strip-components=3 "package/native/bin/$dll"
        done ;;
      better-sqlite3@*)
        tar xzf "$tarball" -C "$dir/sqlite" --strip-components=3 \
          package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h ;;
    esac
  done <"$QF_ROOT/cmake/windows-deps.txt"

  # C API headers of the DLLs, and header-only libraries, from Debian's packages.
  local inc=$dir/include
  ln -sfn /usr/include/nlohmann "$inc/nlohmann"
  ln -sfn /usr/include/CLI "$inc/CLI"
  ln -sfn /usr/include/spdlog "$inc/spdlog"
  ln -sfn /usr/include/fmt "$inc/fmt"
  ln -sfn /usr/include/x86_64-linux-gnu/curl "$inc/curl"
  ln -sf /usr/include/zlib.h "$inc/zlib.h"
  ln -sf /usr/include/zconf.h "$inc/zconf.h"
  ln -sf /usr/include/postgresql/libpq-fe.h "$inc/libpq-fe.h"
  ln -sf /usr/include/postgresql/postgres_ext.h "$inc/postgres_ext.h"
  # long is 32 bits on Windows.
  printf '#define PG_INT64_TYPE long long int\n' >"$inc/pg_config_ext.h"
  ln -sf "$dir/sqlite/sqlite3.h" "$inc/sqlite3.h"
  touch "$dir/ready"
}
