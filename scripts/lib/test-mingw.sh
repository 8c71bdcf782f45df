# The Windows forms of the platform layer must build warning-free with mingw-w64
# on every run, whatever else is exercised under Wine. Sourced by scripts/test
# ($QF_ROOT and $build are set).
mingw_out="$build-mingw"
mkdir -p "$mingw_out"
mingw_cxx=x86_64-w64-mingw32-g++-posix
command -v "$mingw_cxx" >/dev/null || mingw_cxx=x86_64-w64-mingw32-g++
mingw_objects=()
for source in "$QF_ROOT"/src/platform/*.cpp "$QF_ROOT"/src/platform/win32/*.cpp; do
  # Named by the path below src/platform: win32/text.cpp and text.cpp both exist.
  relative=${source#"$QF_ROOT"/src/platform/}
  object="$mingw_out/${relative//\//_}"
  object=${object%.cpp}.o
  "$mingw_cxx" -std=c++20 -Wall -Wextra -Werror -I"$QF_ROOT/src" -c "$source" -o "$object"
  mingw_objects+=("$object")
done
# Linking as a DLL that allows no undefined symbol proves that every system
# library the layer calls into is named.
"$mingw_cxx" -shared -Wl,--no-undefined -o "$mingw_out/qf_platform.dll" "${mingw_objects[@]}" \
  -static-libgcc -static-libstdc++ -lbcrypt -lcrypt32 -lshell32 -lole32 -loleaut32 -ladvapi32 -lmpr -lws2_32
echo "mingw: ${#mingw_objects[@]} Windows platform sources compiled and linked"
