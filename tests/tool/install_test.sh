#!/usr/bin/env bash
# chgr as a user gets it: cmake --install --strip into a temporary prefix puts
# the tool (stripped, with no shared library but the C library's), its compressed man page, its
# bash completion and the service (template unit, system user, state
# directory) in place; the man page renders with man -l without a warning
# and names every command the tool knows; the completion offers those
# commands and mtx's modifiers; systemd-analyze verifies the unit and scores
# its exposure, and its command line serves a library with the credential
# systemd would load; cpack builds a .deb with the same files whose tool runs here,
# which lintian passes and which enables no service.
#   install_test.sh BUILD-DIR linked-in|shared (how the build links chgr's C++ runtime)
set -euo pipefail
build=$1
runtime=${2:-linked-in}
prefix=$(mktemp -d /tmp/chgr-install-test.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix/usr" --strip >/dev/null
tool=$prefix/usr/bin/chgr
page=$prefix/usr/share/man/man1/chgr.1.gz
completion=$prefix/usr/share/bash-completion/completions/chgr
unit=$prefix/usr/lib/systemd/system/chgr-serve@.service
sysusers=$prefix/usr/lib/sysusers.d/chgr.conf
tmpfiles=$prefix/usr/lib/tmpfiles.d/chgr.conf
for file in "$tool" "$page" "$completion" "$unit" "$sysusers" "$tmpfiles"; do
  [[ -f $file ]] || fail "cmake --install did not put $file in place"
done
((failures == 0)) || exit 1

# Stripped as Debian's dh_strip does: no symbols, no compiler version strings.
stripped() {
  local binary=$1
  [[ $(file -b "$binary") == *", stripped"* ]] || fail "$binary is not stripped: $(file -b "$binary")"
  ! readelf -S -W "$binary" | grep -q ' \.comment ' || fail "$binary keeps its .comment section"
}
stripped "$tool"

# One C++ runtime, its own: simdjson and the runtime are linked in, nothing
# shared brings a second one, and nothing is loaded from beside the program.
needed=$(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v -e '^libc\.so\.6$' -e '^ld-linux' | tr '\n' ' ' || true)
[[ $runtime == shared || -z $needed ]] || fail "the installed chgr needs shared libraries beside the C library's: $needed"
[[ ! -e $prefix/usr/lib/chgr ]] || fail "cmake --install put a folder of modules in place: $(ls "$prefix/usr/lib/chgr")"

# The installed tool reads a simulated library.
reads_a_library() {
  local tool=$1 where=$2
  HOME=$where XDG_STATE_HOME=$where "$tool" sim create "$where/library.json" >/dev/null &&
    HOME=$where XDG_STATE_HOME=$where "$tool" -f "sim:$where/library.json" status | grep -q '^Data Transfer Element 0:'
}
mkdir "$prefix/home"
reads_a_library "$tool" "$prefix/home" || fail "the installed chgr cannot read a simulated library"

# The commands the tool itself lists ("sim create" and the like as one name).
mapfile -t commands < <("$tool" help | sed -n '/^Commands:/,/^$/p' | sed -n 's/^  \(sim [a-z-]*\|[a-z-]*\).*/\1/p')
((${#commands[@]} > 10)) || fail "chgr help lists no commands: ${commands[*]}"

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
[[ -z $warnings ]] || fail "man -l warns: $warnings"
rendered=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
for section in NAME SYNOPSIS COMMANDS OPTIONS DEVICES ENVIRONMENT "EXIT STATUS" EXAMPLES "DIFFERENCES FROM MTX"; do
  grep -q "^$section\$" <<<"$rendered" || fail "the man page has no $section section"
done
commands_section=$(sed -n '/^COMMANDS$/,/^DEVICES$/p' <<<"$rendered")
for command in "${commands[@]}"; do
  grep -Eq "^ +$command( |,|\$)" <<<"$commands_section" || fail "the man page's COMMANDS section lacks '$command'"
done
for variable in CHANGER TAPE CHGR_ISCSI_PASSWORD CHGR_INITIATOR XDG_STATE_HOME; do
  grep -q "$variable" <<<"$(sed -n '/^ENVIRONMENT$/,/^EXIT STATUS$/p' <<<"$rendered")" ||
    fail "the man page's ENVIRONMENT section lacks $variable"
done

# What the completion offers for the words typed so far (the last one is
# being completed).
offered() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _chgr; printf "%s\n" "${COMPREPLY[@]}"' \
    completion "$completion" chgr "$@"
}
complete_words=$(offered "")
for command in "${commands[@]}"; do
  first=${command%% *}
  grep -qx "$first" <<<"$complete_words" || fail "the completion does not offer '$first'"
  if [[ $command == sim\ * ]]; then
    grep -qx "${command#sim }" <<<"$(offered sim "")" || fail "the completion does not offer 'sim ${command#sim }'"
  fi
done
# After a whole command another may follow; after elements come the types.
grep -qx status <<<"$(offered load 3 0 st)" || fail "the completion offers no command after a finished one"
for modifier in noattach altres eepos; do
  grep -qx "$modifier" <<<"$complete_words" || fail "the completion does not offer mtx's modifier '$modifier'"
done
[[ $(offered eepos "") == 0 ]] || fail "the completion does not offer eepos 0"
[[ $(offered elements d) == drive ]] || fail "the completion does not offer element types after elements"
[[ $(offered --js) == --json ]] || fail "the completion does not offer the flags"

# The service: the unit names the installed chgr and its man page (found
# through MANPATH, as man finds it), and systemd-analyze, which needs no
# running systemd, verifies it and scores how much of the system it exposes:
# at most README's figure, 1.1, so a protection dropped from the unit fails.
grep -q "^ExecStart=$prefix/usr/bin/chgr " "$unit" || fail "the unit does not run the installed chgr: $(grep ^ExecStart "$unit")"
if ! verified=$(MANPATH=$prefix/usr/share/man systemd-analyze verify "$unit" 2>&1); then
  fail "systemd-analyze verify refuses the unit: $verified"
fi
if ! exposure=$(systemd-analyze security --offline=true --threshold=11 "$unit" 2>&1); then
  fail "the unit is more exposed than README says (1.1): $(grep 'Overall exposure' <<<"$exposure")"
fi
grep -o 'Overall exposure level.*' <<<"$exposure" || true
# Its command line, as systemd would run it for the instance "lab" with the
# credential loaded, serves the library to chgr logging in with that secret
# (the state directory moved into the scratch folder, on a free port).
serves_as_the_unit_says() {
  local state=$prefix/state credentials=$prefix/credentials log=$prefix/serve.log secret=correct-horse-lab-secret
  mkdir -p "$state" "$credentials"
  HOME=$prefix "$tool" sim create "$state/lab.json" >/dev/null || return 1
  printf '%s' "$secret" >"$credentials/chap-password"
  chmod 0400 "$credentials/chap-password"
  local command
  command=$(sed -n 's/^ExecStart=//p' "$unit")
  command=${command//%i/lab}
  command=${command//\/var\/lib\/chgr\//$state/}
  command=${command//\$CHGR_SERVE_OPTIONS/--listen 127.0.0.1:0}
  # The unit's words hold no quotes or globs: word splitting is systemd's.
  # shellcheck disable=SC2086
  env -u CHGR_SERVE_PASSWORD CREDENTIALS_DIRECTORY="$credentials" timeout 60 $command >"$log" 2>&1 &
  local server=$! port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
    [[ -n $port ]] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  local status=1
  if [[ -n $port ]]; then
    HOME=$prefix CHGR_ISCSI_PASSWORD=$secret "$tool" -f "iscsi://lab@127.0.0.1:$port/iqn.2026-12.org.chgr:lab/0" status |
      grep -q '^Data Transfer Element 0:' && status=0
  fi
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null || true
  ((status == 0)) || cat "$log" >&2
  if grep -q "$secret" "$log"; then
    echo "the secret shows in the server's lines" >&2
    return 1
  fi
  return $status
}
# (A chgr built without the target says so before it reads its options.)
if ! "$tool" serve --listen nowhere 2>&1 | grep -q 'built without the iSCSI target'; then
  serves_as_the_unit_says || fail "the unit's ExecStart does not serve the library with its credential"
fi

# Its user and state directory as the package's postinst makes them, here in
# a scratch root.
mkdir -p "$prefix/root/etc"
systemd-sysusers --root="$prefix/root" "$sysusers" >/dev/null 2>&1 || fail "systemd-sysusers refuses $sysusers"
grep -q '^_chgr:x:[0-9]*:[0-9]*:[^:]*:/var/lib/chgr:/usr/sbin/nologin$' "$prefix/root/etc/passwd" ||
  fail "systemd-sysusers made no _chgr system user: $(cat "$prefix/root/etc/passwd" 2>/dev/null)"
systemd-tmpfiles --root="$prefix/root" --create "$tmpfiles" 2>/dev/null || fail "systemd-tmpfiles refuses $tmpfiles"
[[ $(stat -c '%a %U' "$prefix/root/var/lib/chgr" 2>/dev/null) == "750 "* ]] ||
  fail "systemd-tmpfiles made no /var/lib/chgr of mode 750"

# The Debian package: the same files, the shared libraries it needs, a tool
# that runs from what it unpacks, nothing enabled on install, and lintian
# with no error, warning, informational or pedantic tag that its overrides
# do not give a reason for.
packaged=$(cpack --config "$build/CPackConfig.cmake" -G DEB -B "$prefix/package" 2>&1) || fail "cpack failed: $packaged"
deb=$(ls "$prefix"/package/chgr_*.deb 2>/dev/null | head -1)
if [[ -z $deb ]]; then
  fail "cpack built no .deb"
else
  contents=$(dpkg-deb -c "$deb")
  for file in ./usr/bin/chgr ./usr/share/man/man1/chgr.1.gz \
    ./usr/share/bash-completion/completions/chgr ./usr/lib/systemd/system/chgr-serve@.service \
    ./usr/lib/sysusers.d/chgr.conf ./usr/lib/tmpfiles.d/chgr.conf ./usr/share/doc/chgr/copyright \
    ./usr/share/doc/chgr/changelog.Debian.gz; do
    grep -q " $file\$" <<<"$contents" || fail "the .deb lacks $file"
  done
  ! grep -q ' \./etc/' <<<"$contents" || fail "the .deb ships files in /etc (an enabled unit?): $(grep ' \./etc/' <<<"$contents")"
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libc6* ]] || fail "the .deb's Depends lacks libc6: '$depends'"
  [[ $runtime == shared || $depends != *,* ]] || fail "the .deb should depend on libc6 alone: '$depends'"
  for package in $(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g'); do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      fail "the .deb depends on $package, which this Debian does not have installed"
  done
  dpkg-deb -e "$deb" "$prefix/control"
  if grep -hE 'systemctl|deb-systemd|invoke-rc' "$prefix"/control/post* "$prefix"/control/pre* 2>/dev/null |
    grep -v 'daemon-reload' | grep -v '^#' | grep -q .; then
    fail "a maintainer script enables or starts a service: $(grep -hE 'systemctl|deb-systemd|invoke-rc' "$prefix"/control/*)"
  fi
  dpkg-deb -x "$deb" "$prefix/unpacked"
  "$prefix/unpacked/usr/bin/chgr" help >/dev/null || fail "the .deb's chgr does not run here"
  mkdir "$prefix/deb-home"
  reads_a_library "$prefix/unpacked/usr/bin/chgr" "$prefix/deb-home" ||
    fail "the .deb's chgr cannot read a simulated library"
  # As root lintian runs only when told so; its settings are not read from
  # the home of whoever runs the test.
  linted=$(HOME=$prefix lintian --allow-root --fail-on error,warning,info,pedantic --display-info --pedantic \
    "$deb" 2>&1) || fail "lintian tags the .deb: $linted"
  [[ -z $linted ]] || fail "lintian tags the .deb: $linted"
fi

((failures == 0)) || exit 1
echo "installed, rendered, completed, verified and packaged"
