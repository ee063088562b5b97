# Starting and stopping Wine for the scripts that run the Windows program. Source this file; WINEPREFIX must be set.
#
# Every Wine program of a script runs against one persistent server, started here. Left to itself, Wine starts a
# server with the first program and ends it 3 s after the last one, and a program that starts while that server is
# ending fails at once, printing nothing. A server that is still ending also makes `wineserver -p` refuse to start a
# new one, so the old one is waited for first.

# wine_stop: ends the Wine server of $WINEPREFIX, if any, and waits until it has ended.
wine_stop() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}

# wine_start: (re)starts the Wine server of $WINEPREFIX so that it stays until wine_stop, then Wine's background
# services with their output on /dev/null (they inherit the output of the call that starts them, and a caller
# reading that to its end would wait for them to end); stops the script when the server cannot be started.
wine_start() {
  wine_stop
  if ! wineserver -p; then
    echo "could not start a persistent Wine server for $WINEPREFIX" >&2
    exit 1
  fi
  wineboot >/dev/null 2>&1
}

# windows_path PATH: PATH as the Windows program sees it, through Wine's drive Z: (the root). winepath cuts paths at
# 260 characters.
windows_path() {
  local path=$1
  printf 'Z:%s' "${path//\//\\}"
}
