# Windows under Wine: the platform layer's tests and the whole agent.exe,
# cross-built with mingw-w64, in a prefix of their own. Sourced by scripts/test
# ($QF_ROOT and $build are set, a PostgreSQL is running); the Linux agent of
# $build is the one agent.exe is compared with.
source "$QF_ROOT/scripts/lib/wine.sh"
source "$QF_ROOT/scripts/lib/windows-deps.sh"
source "$QF_ROOT/scripts/lib/windows-agent.sh"
source "$QF_ROOT/scripts/lib/wine-agent-tests.sh"
[ -x /usr/lib/wine/wine64 ] || { echo "FAIL: Wine is missing (/usr/lib/wine/wine64)" >&2; exit 1; }
psql -qAtX "$QF_TEST_PG_ADMIN" -c 'select 1' >/dev/null ||
  { echo "FAIL: the test server $QF_TEST_PG_ADMIN does not answer" >&2; exit 1; }

win_build="$build-windows-platform"
qf_windows_tests "$win_build"
win_agent="$build-windows-agent"
qf_windows_agent "$win_agent" "${QF_WINDOWS_DEPS_DIR:-$build-windows-deps}" "$win_agent/release"
qf_test_windows_zip "$win_agent/release" "$win_agent/dist"

qf_wine_prefix
qf_on_exit qf_wine_cleanup
(cd "$win_build" && qf_wine ./platform_win_test.exe --gtest_brief=1)
(cd "$win_build" && qf_wine ./schedule_win_test.exe --gtest_brief=1)
qf_wine_agent_tests "$win_agent/release" "$win_build" "$build/src/programs/agent"
