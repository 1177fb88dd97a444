# Debian packages for ./run and tools/test-windows.sh (sourced; the caller
# defines say and die).
# need_debs <group>...: each group is a package name or alternatives "a|b"
# (any one installed will do; else the first that the release's package
# lists know). Everything missing is named at once: as root it is
# installed with one apt-get call; otherwise the command stops with the
# apt-get line to run as root (a minimal Debian has no sudo).
apt_updated=0
apt_update_once() {
  if [ $apt_updated -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
    apt_updated=1
  fi
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
need_debs() {
  local missing=() group p chosen root=0
  [ "$(id -u)" -eq 0 ] && root=1
  for group in "$@"; do
    chosen=""
    for p in ${group//|/ }; do
      if installed "$p"; then chosen=ok; break; fi
    done
    [ -n "$chosen" ] && continue
    [ $root -eq 1 ] && apt_update_once
    for p in ${group//|/ }; do
      if apt-cache show "$p" >/dev/null 2>&1; then chosen=$p; break; fi
    done
    # Without root the lists may be missing or old: name the first.
    [ -n "$chosen" ] || [ $root -eq 1 ] || chosen=${group%%|*}
    [ -n "$chosen" ] || die "no package of '$group' in this release's lists"
    missing+=("$chosen")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ $root -eq 0 ]; then
    say "missing Debian packages: ${missing[*]}"
    die "install them as root: apt-get install ${missing[*]}"
  fi
  say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
