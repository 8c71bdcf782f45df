# The Windows forms of the platform layer, cross-built with mingw-w64 and run
# under Wine. Sourced by scripts/test.
source "$QF_ROOT/scripts/lib/wine.sh"
win_build="$build-windows-platform"
cmake -S "$QF_ROOT/tests/windows" -B "$win_build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$QF_ROOT/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$win_build" -j "$(nproc)"
qf_wine_prefix
trap 'qf_wine_cleanup; qf_pg_stop' EXIT
(cd "$win_build" && qf_wine ./platform_win_test.exe --gtest_brief=1)
