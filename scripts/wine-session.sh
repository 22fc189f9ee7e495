# Sourced: a private Wine prefix with a persistent wineserver, so that each
# test does not pay Wine's start-up, and its shutdown when the shell exits.
WINE_SESSION_DIR=$(mktemp -d)
export WINEPREFIX="$WINE_SESSION_DIR/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# Standard streams detached: Wine's services keep inherited pipes open.
wineserver -p </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
end_wine_session() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$WINE_SESSION_DIR"
}
trap end_wine_session EXIT
