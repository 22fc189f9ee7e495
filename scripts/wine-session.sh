# shellcheck shell=bash
# Sourced: a private Wine prefix with a persistent wineserver, so that each
# test does not pay Wine's start-up. The caller's traps stay the caller's:
# it ends the session itself with end_wine_session, for example from its own
# exit trap (trap end_wine_session EXIT).
WINE_SESSION_DIR=$(mktemp -d)
export WINEPREFIX="$WINE_SESSION_DIR/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# Standard streams detached: Wine's services keep inherited pipes open.
wineserver -p </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# Stops the session's wineserver and removes its prefix.
end_wine_session() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$WINE_SESSION_DIR"
}
