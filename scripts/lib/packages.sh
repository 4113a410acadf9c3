# Sourced by scripts/test, scripts/chgr and scripts/bench: installs the Debian
# packages named in the given package lists that are not installed yet.
# Package lists hold one name a line; '#' starts a comment. The caller
# defines say(), which prints one line for the user.

# Debian package names only (policy 5.6.1, with an optional :arch): a line of
# a package list can never turn into an apt-get option.
valid_package_name() { [[ $1 =~ ^[a-z0-9][a-z0-9+.-]+(:[a-z0-9-]+)?$ ]]; }

package_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# install_missing_packages LIST...: apt-get's own output goes to standard
# error, so a caller's standard output stays its own.
install_missing_packages() {
  command -v dpkg-query >/dev/null || return 0
  local wanted=() missing=() name
  mapfile -t wanted < <(sed -e 's/#.*//' "$@" | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
  for name in "${wanted[@]}"; do
    if ! valid_package_name "$name"; then
      say "'$name' in scripts/packages.d is not a Debian package name; fix that line" >&2
      exit 1
    fi
    package_installed "$name" || missing+=("$name")
  done
  ((${#missing[@]} == 0)) && return 0

  say "installing ${missing[*]}" >&2
  local as_root=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
      say "missing packages and no sudo; as root run: apt-get install ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  { "${as_root[@]}" apt-get update &&
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"; } >&2
}
