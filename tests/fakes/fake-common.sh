# Shared by the fake Windows tools in this folder. They keep their state in
# $QF_FAKE_STATE and append every call to $QF_FAKE_STATE/calls.log as one
# line: the program name and each argument, separated by tabs.
set -u
state=${QF_FAKE_STATE:?QF_FAKE_STATE is not set}
mkdir -p "$state/tasks"
{
  printf '%s' "$(basename "$0")"
  printf '\t%s' "$@"
  printf '\n'
} >>"$state/calls.log"
