# Sourced by scripts/test: the scheduling modules, Windows form included, must
# compile for Windows too (their behaviour is tested on Linux against fake tools).
qf_schedule_windows_compile() {
  local f
  for f in "$QF_ROOT"/src/schedule/*.cpp; do
    x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Werror -fsyntax-only \
      -I"$QF_ROOT/src" -idirafter /usr/include "$f"
  done
}
qf_schedule_windows_compile
