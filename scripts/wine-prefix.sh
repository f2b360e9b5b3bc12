# Sourced by the scripts that run Windows programs under Wine.

# Quiet Wine, and a locale in which its console shows any text.
export WINEDEBUG=-all
export LC_ALL=C.UTF-8

# Brings up the prefix named by WINEPREFIX. Wine's background services keep
# the standard streams of the first program started in a prefix; they get
# none here, or a reader of a pipe would wait for them forever.
bootWinePrefix() {
  mkdir -p "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
}

# Gives the calling script a prefix of its own, with a server that stays up
# between programs; both go when the script exits.
useOwnWinePrefix() {
  winePrefixScratch=$(mktemp -d)
  export WINEPREFIX="$winePrefixScratch/wineprefix"
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$winePrefixScratch"' EXIT
  bootWinePrefix
  wineserver -p </dev/null >/dev/null 2>&1 || true
}
