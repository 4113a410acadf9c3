#!/usr/bin/env bash
# chgr as a user gets it: cmake --install into a temporary prefix puts the
# tool, its state file reader, its man page and its bash completion in place; the man page renders
# with man -l without a warning and names every command the tool knows; the
# completion offers those commands; cpack builds a .deb with the same files
# whose tool runs here.
#   install_test.sh BUILD-DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/chgr-install-test.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
tool=$prefix/usr/bin/chgr
page=$prefix/usr/share/man/man1/chgr.1
completion=$prefix/usr/share/bash-completion/completions/chgr
for file in "$tool" "$page" "$completion"; do
  [[ -f $file ]] || fail "cmake --install did not put $file in place"
done
((failures == 0)) || exit 1

# The installed tool reads a simulated library: its state file reader, a
# module loaded on first use, is installed where it looks for it.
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
[[ $(offered elements d) == drive ]] || fail "the completion does not offer element types after elements"
[[ $(offered --js) == --json ]] || fail "the completion does not offer the flags"

# The Debian package: the same three files, the shared libraries it needs,
# and a tool that runs from what it unpacks.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$prefix/package" >/dev/null
deb=$(ls "$prefix"/package/chgr_*.deb 2>/dev/null | head -1)
if [[ -z $deb ]]; then
  fail "cpack built no .deb"
else
  contents=$(dpkg-deb -c "$deb")
  for file in ./usr/bin/chgr ./usr/share/man/man1/chgr.1 ./usr/share/bash-completion/completions/chgr; do
    grep -q " $file\$" <<<"$contents" || fail "the .deb lacks $file"
  done
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libc6* ]] || fail "the .deb's Depends lacks libc6: '$depends'"
  for package in $(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g'); do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      fail "the .deb depends on $package, which this Debian does not have installed"
  done
  dpkg-deb -x "$deb" "$prefix/unpacked"
  "$prefix/unpacked/usr/bin/chgr" help >/dev/null || fail "the .deb's chgr does not run here"
  mkdir "$prefix/deb-home"
  reads_a_library "$prefix/unpacked/usr/bin/chgr" "$prefix/deb-home" ||
    fail "the .deb's chgr cannot read a simulated library"
fi

((failures == 0)) || exit 1
echo "installed, rendered, completed and packaged"
