# Sourced by scripts/test: a 60-second libFuzzer run of the Jet file parser
# from its seed corpus. A crash, hang, leak or sanitizer report fails the run.
fuzz_dir="${build:?}/fuzz-smoke"
mkdir -p "$fuzz_dir/work" "$fuzz_dir/artifacts"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$QF_ROOT/src" "$QF_ROOT/fuzz/jetcask_fuzz.cpp" "$QF_ROOT"/src/jetcask/*.cpp \
  -DSPDLOG_COMPILED_LIB -DSPDLOG_SHARED_LIB -DSPDLOG_FMT_EXTERNAL -DFMT_SHARED -lspdlog -lfmt \
  -o "$fuzz_dir/jetcask_fuzz"
cp "$QF_ROOT"/fuzz/corpus/* "$fuzz_dir/work/"
"$fuzz_dir/jetcask_fuzz" -max_total_time="${QF_FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$fuzz_dir/artifacts/" "$fuzz_dir/work"
