# A virtual screen (Xvfb) and the windows on it, found and driven with xdotool
# and read with ImageMagick's import: what the checks of the windowed programs
# under Wine share. Source, then qf_screen_start; qf_screen_stop on exit.
# $qf_win is the window under test once qf_window_find has found it.

qf_screen_pid=
qf_win=
# Where a failed wait saves the whole screen for the message.
qf_screen_failed_shot=${qf_screen_failed_shot:-$build/screenshots/failed.png}

# A screen of its own, on the first free display number.
qf_screen_start() {
  local fifo display
  fifo=$(mktemp -u /tmp/qf-xvfb.XXXXXX)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  qf_screen_pid=$!
  read -r -t 30 display <"$fifo" || true
  rm -f "$fifo"
  [ -n "$display" ] || _qf_fail "Xvfb did not start"
  export DISPLAY=":$display"
}

qf_screen_stop() {
  [ -n "$qf_screen_pid" ] && kill "$qf_screen_pid" 2>/dev/null
  qf_screen_pid=
}

# Fails with the screen saved and the windows showing named, for the message.
qf_screen_failed() {  # what
  local shot=$qf_screen_failed_shot names
  mkdir -p "$(dirname "$shot")"
  import -window root "$shot" 2>/dev/null || shot="(no screenshot)"
  names=$(xdotool search --onlyvisible --name '.' getwindowname %@ 2>/dev/null | paste -sd'|' || true)
  _qf_fail "$1; windows showing: ${names:-none}; the screen: $shot"
}

qf_window_find() {  # title [seconds]: waits for the window and focuses it
  local i
  qf_win=
  for i in $(seq $((${2:-60} * 10))); do
    qf_win=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1) || true
    [ -n "$qf_win" ] && break
    sleep 0.1
  done
  [ -n "$qf_win" ] || qf_screen_failed "no window \"$1\" showed"
  xdotool windowfocus --sync "$qf_win" 2>/dev/null || xdotool windowfocus "$qf_win"
}

qf_window_pixel() {  # x y: the colour of one pixel of the window, as #RRGGBB
  local text
  text=$(import -window "$qf_win" -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null || true)
  grep -o -m1 '#[0-9A-F]\{6\}' <<<"$text" || true
}

qf_window_wait_pixel() {  # x y seconds colour...: until the pixel has one of the colours
  local x=$1 y=$2 seconds=$3 got i colour
  shift 3
  for i in $(seq $((seconds * 4))); do
    got=$(qf_window_pixel "$x" "$y")
    for colour in "$@"; do [ "$got" = "$colour" ] && return 0; done
    sleep 0.25
  done
  qf_screen_failed "pixel ($x, $y) of the window is $got, not one of $*"
}

# Keys and text go to the window under test: a child process may have taken
# the focus.
qf_window_keys() {
  xdotool windowfocus "$qf_win" 2>/dev/null || true
  xdotool key --delay 60 "$@"
}

qf_window_type() {
  xdotool windowfocus "$qf_win" 2>/dev/null || true
  xdotool type --delay 20 "$1"
}

# ---- Quillfeed Setup and Status (96 DPI, client coordinates) ------------------
QF_SETUP_NEXT=(856 580)    # the wizard's Next button
QF_STATUS_LIGHT=(49 66)    # the status light's disc
QF_NEXT_ENABLED=("#2DD4A7" "#4BE7BE")
QF_NEXT_DISABLED="#161E2D"

qf_setup_next_enabled() { qf_window_wait_pixel "${QF_SETUP_NEXT[@]}" "$1" "${QF_NEXT_ENABLED[@]}"; }
qf_setup_next_disabled() { qf_window_wait_pixel "${QF_SETUP_NEXT[@]}" 20 "$QF_NEXT_DISABLED"; }

# Waits until the rail shows step n (1 to 6) reached: its dot turns the accent
# colour (dots of steps still to come are the rail's colour inside).
qf_setup_step() { qf_window_wait_pixel 34 $((110 + 56 * ($1 - 1))) 20 "#2DD4A7"; }

# Presses Next (Enter) clear of the double-click guard of the last press.
qf_setup_next() {
  sleep 0.6
  qf_window_keys Return
}

# Walks Setup from its welcome to its Done step with the keyboard: KEY (a Sync
# Key or an install code) checked with Enter, FOLDER typed as the SoftTrade
# folder, the schedule as offered, the install seen running and then done.
# SHOT, when given, is called with a name at each view of a step worth saving.
qf_setup_walk() {  # key folder [shot]
  local key=$1 folder=$2 shot=${3:-:}
  qf_setup_next_enabled 30
  "$shot" setup-1-welcome
  qf_setup_next

  qf_setup_step 2
  qf_setup_next_disabled
  qf_window_type "$key"
  "$shot" setup-2-sync-key
  qf_window_keys Return  # Enter checks the key while Next is not yet possible
  qf_setup_next_enabled 60
  "$shot" setup-2-sync-key-checked
  qf_setup_next

  qf_setup_step 3
  qf_setup_next_disabled
  qf_window_keys ctrl+a
  qf_window_type "$folder"
  qf_window_keys Return
  qf_setup_next_enabled 120
  "$shot" setup-3-softtrade
  qf_setup_next

  qf_setup_step 4
  qf_setup_next_enabled 20
  "$shot" setup-4-schedule
  qf_setup_next

  qf_setup_step 5
  qf_setup_next_disabled
  "$shot" setup-5-install-running
  qf_setup_next_enabled 600
  "$shot" setup-5-install
  qf_setup_next

  qf_setup_step 6
  qf_setup_next_enabled 20
  "$shot" setup-6-done
}
