# Wine for the Windows tests: a prefix of its own in a temporary folder, made
# once per run and removed on exit. Source, then call qf_wine_prefix.

qf_wine() { WINEDEBUG=-all /usr/lib/wine/wine64 "$@"; }

qf_wine_prefix() {
  [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] && return 0
  export WINEPREFIX
  WINEPREFIX=$(mktemp -d /tmp/qf-wine.XXXXXX)
  export WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
  qf_wine wineboot --init >/dev/null 2>&1 || true
  WINEDEBUG=-all /usr/lib/wine/wineserver -w 2>/dev/null || true
}

qf_wine_cleanup() {
  if [ -n "${WINEPREFIX:-}" ] && [[ "$WINEPREFIX" == /tmp/qf-wine.* ]]; then
    WINEDEBUG=-all /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
}
