# shellcheck shell=bash
# Sourced: a private Wine prefix with a persistent wineserver, so that each
# test does not pay Wine's start-up. The caller's traps stay the caller's:
# it ends the session itself with end_wine_session, for example from its own
# exit trap (trap end_wine_session EXIT).
# Fails (status 1, Wine's own errors on standard error) when Wine could not
# make a working prefix: every program run in it would fail before it
# started, and the suites would blame the program.
WINE_SESSION_DIR=$(mktemp -d)
export WINEPREFIX="$WINE_SESSION_DIR/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

# Stops the session's wineserver and removes its prefix.
end_wine_session() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$WINE_SESSION_DIR"
}

# Standard streams detached: Wine's services keep inherited pipes open.
wineserver -p </dev/null >/dev/null 2>&1 || true
# The prefix's first run makes it, and returns once Wine's boot has finished.
if ! WINEDEBUG=-all,err+all wine cmd /c exit </dev/null >/dev/null 2>"$WINE_SESSION_DIR/boot.log" ||
  [ ! -e "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]; then
  echo "wine-session: Wine could not make a working prefix in $WINEPREFIX:" >&2
  cat "$WINE_SESSION_DIR/boot.log" >&2
  end_wine_session
  return 1
fi
# A new prefix says Windows 7 (Wine 8), where the MSI refuses to install
# (msiexec /qn exits 67 with no word): Windows 10, set as a user must.
if ! winecfg -v win10 </dev/null >/dev/null 2>"$WINE_SESSION_DIR/version.log" ||
  [[ $(wine reg query 'HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion' /v CurrentVersion \
    </dev/null 2>>"$WINE_SESSION_DIR/version.log") != *"REG_SZ    10.0"* ]]; then
  echo "wine-session: Wine's prefix in $WINEPREFIX could not be set to Windows 10:" >&2
  cat "$WINE_SESSION_DIR/version.log" >&2
  end_wine_session
  return 1
fi
