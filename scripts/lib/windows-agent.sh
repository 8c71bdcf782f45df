# Cross-builds the three Windows programs and lays out their release folder:
# agent.exe, "Quillfeed Setup.exe" and "Quillfeed Status.exe" with exactly the
# DLLs they load, as the setup program installs them. Source (after common.sh
# and windows-deps.sh), then call
#   qf_windows_agent BUILD_DIR DEPS_DIR RELEASE_DIR
#   qf_windows_zip RELEASE_DIR OUT_DIR    (the zip of the release folder)
#   qf_windows_sums OUT_DIR VERSION FILE...  (one SHA-256 file for the downloads)

# DLLs that Windows itself provides, and the Visual C++ runtime the registry
# package's DLLs were linked against (installed on Windows by its
# redistributable; Wine has its own). Upper case.
QF_WINDOWS_SYSTEM_DLLS=(ADVAPI32.DLL BCRYPT.DLL COMCTL32.DLL CRYPT32.DLL GDI32.DLL GDIPLUS.DLL
  IPHLPAPI.DLL KERNEL32.DLL MPR.DLL MSVCRT.DLL ODBC32.DLL OLE32.DLL OLEAUT32.DLL SECUR32.DLL
  SHELL32.DLL USER32.DLL WLDAP32.DLL WS2_32.DLL VCRUNTIME140.DLL)
# The programs of the release folder, under the names the setup program
# copies and links.
QF_WINDOWS_PROGRAMS=("agent.exe" "Quillfeed Setup.exe" "Quillfeed Status.exe")

# Shipped DLLs the programs may load on first use (delay-loaded, see
# cmake/windows-deps.cmake): GNU ld leaves them out of the import tables that
# objdump lists, so a program loads one of them when it names it.
QF_WINDOWS_DELAYED_DLLS=(libcurl.dll)

_qf_imports() {  # the DLL names a PE file imports or delay-loads, one per line
  local dll
  x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'
  for dll in "${QF_WINDOWS_DELAYED_DLLS[@]}"; do
    if grep -aqF "$dll" "$1"; then echo "$dll"; fi
  done
}

_qf_is_system_dll() {
  local upper=${1^^} dll
  [[ "$upper" == API-MS-WIN-CRT-* ]] && return 0
  for dll in "${QF_WINDOWS_SYSTEM_DLLS[@]}"; do [ "$dll" = "$upper" ] && return 0; done
  return 1
}

# Copies into RELEASE_DIR every DLL of DEPS_DIR/bin that the files load,
# following their own imports; fails on a DLL that is neither there nor the
# system's.
_qf_copy_loaded_dlls() {  # deps_bin release_dir files...
  local bin=$1 release=$2
  shift 2
  local queue=("$@") file name found
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r name; do
      _qf_is_system_dll "$name" && continue
      found=$(find "$bin" -maxdepth 1 -iname "$name" -print -quit)
      if [ -z "$found" ]; then
        echo "$(basename "$file") loads $name, which is neither shipped nor the system's" >&2
        return 1
      fi
      [ -e "$release/$(basename "$found")" ] && continue
      cp "$found" "$release/"
      queue+=("$release/$(basename "$found")")
    done < <(_qf_imports "$file")
  done
}

qf_windows_agent() {
  local build=$1 deps=$2 release=$3
  qf_windows_deps "$deps"
  cmake -S "$QF_ROOT" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$QF_ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQF_WINDOWS_DEPS="$deps" -DQF_WERROR="${QF_WERROR:-OFF}" >/dev/null
  cmake --build "$build" --target agent setup_main status_main -j "$(nproc)"
  rm -rf "$release"
  mkdir -p "$release"
  local program programs=()
  for program in "${QF_WINDOWS_PROGRAMS[@]}"; do
    cp "$build/src/programs/$program" "$release/"
    programs+=("$release/$program")
  done
  _qf_copy_loaded_dlls "$deps/bin" "$release" "${programs[@]}"
}

# The Windows platform tests and the stand-ins of schtasks and PowerShell,
# cross-built; all of them unless targets are named.
qf_windows_tests() {  # build_dir [target...]
  local build=$1 targets=()
  shift
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake -S "$QF_ROOT/tests/windows" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$QF_ROOT/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DQF_WERROR="${QF_WERROR:-OFF}" >/dev/null
  cmake --build "$build" "${targets[@]}" -j "$(nproc)" >"$build/build.log" 2>&1 ||
    { tail -40 "$build/build.log" >&2; echo "FAIL: building the Windows tests in $build" >&2; return 1; }
}

qf_version() {  # the project's version, from the top CMakeLists.txt
  sed -n 's/^project(Quillfeed VERSION \([0-9.]*\).*/\1/p' "$QF_ROOT/CMakeLists.txt"
}

# Writes OUT_DIR/Quillfeed-<version>-windows-x64.zip holding the release
# folder's files under a folder of the same name. Prints the zip's path.
qf_windows_zip() {
  local release=$1 out=$2 name stage
  name="Quillfeed-$(qf_version)-windows-x64"
  stage=$(mktemp -d)
  mkdir -p "$out"
  cp -a "$release" "$stage/$name"
  rm -f "$out/$name.zip"
  (cd "$stage" && zip -qrX "$out/$name.zip" "$name")
  rm -rf "$stage"
  echo "$out/$name.zip"
}

# Writes OUT_DIR/Quillfeed-VERSION-windows-x64.sha256: the SHA-256 of each
# given file of OUT_DIR, in the form sha256sum -c reads. Prints its path.
qf_windows_sums() {
  local out=$1 version=$2 sums
  shift 2
  sums="$out/Quillfeed-$version-windows-x64.sha256"
  (cd "$out" && sha256sum "$@" >"$sums")
  echo "$sums"
}

# The download holds exactly the release folder, byte for byte, and the
# checksum file verifies it.
qf_test_windows_zip() {  # release_dir out_dir
  local zip unpacked name sums
  zip=$(qf_windows_zip "$1" "$2")
  sums=$(qf_windows_sums "$2" "$(qf_version)" "$(basename "$zip")")
  name=$(basename "$zip" .zip)
  unpacked=$(mktemp -d)
  unzip -q "$zip" -d "$unpacked"
  [ "$(ls "$unpacked")" = "$name" ] || { echo "FAIL: $zip has more than the folder $name" >&2; return 1; }
  diff -r "$1" "$unpacked/$name" >&2 || { echo "FAIL: $zip differs from $1" >&2; return 1; }
  rm -rf "$unpacked"
  (cd "$2" && sha256sum --quiet -c "$sums") || { echo "FAIL: $sums" >&2; return 1; }
  echo "  $name.zip: exactly the release folder ($(ls "$1" | wc -l) files), SHA-256 verified"
}
