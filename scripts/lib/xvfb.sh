# A private virtual X display for the scripts that run a window. Source this file.

# with_xvfb CMD...: runs CMD with DISPLAY set to a new Xvfb server of its own and returns CMD's status; the server ends
# with it. Its screen is 1280x1024 at 24 bits, or XVFB_SCREEN (WIDTHxHEIGHTxDEPTH) when set. Xvfb picks a free display number itself and writes it once it accepts clients (-displayfd): unlike
# xvfb-run -a's guess, this cannot collide with another X server starting at the same moment, and nothing runs before
# the server is ready. The wait for that number has a deadline of 30 s.
with_xvfb() {
  (
    coproc xvfb { exec Xvfb -displayfd 1 -screen 0 "${XVFB_SCREEN:-1280x1024x24}" -nolisten tcp 2>/dev/null; }
    xvfb_pid=$xvfb_PID
    trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true' EXIT
    if ! read -r -t 30 -u "${xvfb[0]}" display; then
      echo "Xvfb did not start within 30 s" >&2
      exit 1
    fi
    export DISPLAY=:$display
    status=0
    "$@" || status=$?
    exit "$status"
  )
}
