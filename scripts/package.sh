#!/usr/bin/env bash
# Builds the Debian package kite-mail from the release preset and checks it on
# this machine: the manual pages pass groff and mandoc without a warning,
# lintian finds nothing but the tags named below, a second build from scratch
# gives the same bytes, the package installs with dpkg, the programs run from
# PATH, man finds the pages, and dpkg -r removes every file again. Run as root
# on Debian 12; installs the tools it needs. The package is left in
# build/package/. SOURCE_DATE_EPOCH, when set, dates the package and the
# pages; by default it is the time of the last commit.
set -euo pipefail
cd "$(dirname "$0")/.."

package=kite-mail
build=build/release

fail() {
  echo "package check FAILED: $*" >&2
  exit 1
}
note() { echo "package check: $*"; }
# contains WORD ITEM...: whether WORD is one of the ITEMs.
contains() {
  local word=$1 item
  shift
  for item; do [[ $item == "$word" ]] && return 0; done
  return 1
}

[[ $(id -u) -eq 0 ]] || fail "must run as root (it installs and removes the package)"

# Build tools, dpkg-shlibdeps (dpkg-dev), man, the page checkers and file(1);
# netbase gives the service names (smtp, pop3) the programs look up.
tools=(g++ cmake make pkg-config libgtest-dev libssl-dev libidn-dev dpkg-dev man-db groff-base mandoc file netbase
  lintian git systemd)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# One date for everything the build stamps: the same commit gives the same package.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || fail "no SOURCE_DATE_EPOCH and no git history"
fi
export SOURCE_DATE_EPOCH

cmake --preset release
cmake --build --preset release

programs=(sendkite)
if [[ -x $build/fetchkite/fetchkite ]]; then
  programs+=(fetchkite)
else
  note "NOTE: fetchkite was not built (its sources are not in this tree); its checks are skipped"
fi

# sendkite-enqueue, the sendmail front end, has no banner: it is checked on its own.
pages=("${programs[@]}")
enqueue=
if [[ -x $build/enqueue/sendkite-enqueue ]]; then
  enqueue=sendkite-enqueue
  pages+=("$enqueue")
fi

# The manual pages as the build made them, version filled in.
for program in "${pages[@]}"; do
  page=$build/man/$program.1
  [[ -f $page ]] || fail "$page was not generated"
  ! grep -n '@[A-Z_]*@' "$page" || fail "$page still holds a placeholder"
  out=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed on $page: $out"
  [[ -z $out ]] || fail "groff warns about $page: $out"
  out=$(mandoc -Tlint -Wall "$page" 2>&1) || fail "mandoc finds faults in $page: $out"
  [[ -z $out ]] || fail "mandoc warns about $page: $out"
done
note "manual pages pass groff -ww and mandoc -Tlint"

rm -f build/package/"$package"_*.deb
cpack --preset deb
debs=(build/package/"$package"_*.deb)
[[ -f ${debs[0]} && ${#debs[@]} -eq 1 ]] || fail "cpack made no single $package package"
deb=${debs[0]}
note "built $deb"

# lintian: no error and no warning; an informational tag only where fixing it
# is not worth it, each named here with the reason.
allowed_tags=(
  # The programs' own report and usage texts ("has occured", "paramter"), and
  # the pages that quote them: users and their scripts know them as they are.
  spelling-error-in-binary
  typo-in-manual-page
  # Compiler version notes; harmless, and CPack's strip keeps them.
  binary-has-unneeded-section
  # Built with _FORTIFY_SOURCE=2 (the release preset): where a program calls no
  # function the compiler could not check already, lintian's guess says none is fortified.
  hardening-no-fortify-functions
)
suppress=$(
  IFS=,
  echo "${allowed_tags[*]}"
)
lint_status=0
lint=$(lintian --info --fail-on error,warning,info --suppress-tags "$suppress" "$deb" 2>&1) || lint_status=$?
# As root lintian only advises against it.
lint=$(grep -v 'running with root privileges is not recommended' <<<"$lint" || true)
[[ $lint_status -eq 0 && -z $lint ]] || fail "lintian (exit $lint_status): $lint"
note "lintian finds nothing beyond the named informational tags"

# Reproducible: a second build from scratch, in the same place (the programs
# only), gives the same bytes. The first build is put back afterwards.
cp "$deb" build/package/first.deb.tmp
rm -rf "$build.first"
mv "$build" "$build.first"
restore() {
  rm -rf "$build"
  mv "$build.first" "$build"
}
trap restore EXIT
cmake --preset release -DKITE_TESTS=OFF >/dev/null
cmake --build --preset release >/dev/null
cpack --preset deb >/dev/null
cmp -s "$deb" build/package/first.deb.tmp || fail "a second build of the same commit gives another $deb"
rm -f build/package/first.deb.tmp
restore
trap - EXIT
note "a second build from scratch gives the same package, byte for byte"

# The control fields the package must declare.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == "$package" ]] || fail "Package is $(field Package)"
[[ $(field Section) == mail ]] || fail "Section is $(field Section)"
[[ $(field Maintainer) == "Kite developers <kite@example.invalid>" ]] || fail "Maintainer is $(field Maintainer)"
depends=$(field Depends)
mapfile -t depnames < <(tr ',|' '\n\n' <<<"$depends" | sed -e 's/^ *//' -e 's/[ (].*//')
for dep in libc6 libstdc++6 libssl3 netbase; do
  contains "$dep" "${depnames[@]}" || fail "Depends ($depends) lacks $dep"
done

# Files of the package that exist already would be taken over by dpkg and then
# removed with it: refuse rather than destroy them.
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
  note "removing the $package package installed before"
  dpkg -r "$package"
fi
mapfile -t entries < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$')
existed=()
for path in "${entries[@]}"; do
  if [[ -e $path || -L $path ]]; then
    [[ -d $path && ! -L $path ]] || fail "$path exists already and would be replaced by the package"
    existed+=("$path")
  fi
done
for unit in fetchkite@.service fetchkite@.timer sendkite@.service sendkite@.path sendkite@.timer; do
  contains "/usr/lib/systemd/user/$unit" "${entries[@]}" || fail "the package lacks the user unit $unit"
done
for doc in copyright changelog.gz; do
  contains "/usr/share/doc/$package/$doc" "${entries[@]}" || fail "the package lacks /usr/share/doc/$package/$doc"
done
for program in "${pages[@]}"; do
  contains "/usr/bin/$program" "${entries[@]}" || fail "the package lacks /usr/bin/$program"
  contains "/usr/share/man/man1/$program.1.gz" "${entries[@]}" ||
    fail "the package lacks /usr/share/man/man1/$program.1.gz"
done

# A failed check after the installation still removes the package again.
trap 'echo "package check: removing $package after the failure"; dpkg -r "$package" >/dev/null || true' EXIT
dpkg -i "$deb"
mapfile -t installed < <(dpkg -L "$package")

# The one version of the build, as the banners show it.
banner_version=$(sed -n 's/^set(KITE_BANNER_VERSION "\(.*\)")$/\1/p' CMakeLists.txt)
[[ -n $banner_version ]] || fail "cannot find KITE_BANNER_VERSION in CMakeLists.txt"

for program in "${programs[@]}"; do
  [[ $(command -v "$program") == /usr/bin/$program ]] || fail "$program is not found in PATH as /usr/bin/$program"
  kind=$(file -b "/usr/bin/$program")
  [[ $kind =~ ^ELF.*,\ stripped ]] || fail "/usr/bin/$program is not a stripped ELF program: $kind"
  status=0
  output=$(cd / && "$program" </dev/null 2>&1) || status=$?
  [[ $status -eq 2 ]] || fail "$program without arguments exited with $status, not 2: $output"
  title=${program^}
  grep -q "^$title $banner_version" <<<"$output" || fail "$program does not show \"$title $banner_version\": $output"
  grep -qx "$title \[options\] .*" <<<"$output" || fail "$program does not show its usage text: $output"

  page=$(man -w "$program" 2>/dev/null) || page=
  if [[ -z $page ]] && grep -rqs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/; then
    note "NOTE: dpkg is set to leave out manual pages here (/etc/dpkg/dpkg.cfg.d); man checks of $program skipped"
    continue
  fi
  [[ $page == /usr/share/man/man1/$program.1.gz ]] || fail "man -w $program gives \"$page\""
  # Warnings come on standard error; the page itself may well use the word.
  warnings=$(MANWIDTH=80 man --warnings "$program" 2>&1 >/dev/null </dev/null) ||
    fail "man $program failed: $warnings"
  [[ -z $warnings ]] || fail "man $program warns: $warnings"
  shown=$(MANWIDTH=80 man "$program" 2>/dev/null </dev/null)
  grep -q "Kite $banner_version" <<<"$shown" || fail "man $program does not show the version $banner_version"
done
if [[ -n $enqueue ]]; then
  [[ $(command -v "$enqueue") == /usr/bin/$enqueue ]] || fail "$enqueue is not found in PATH as /usr/bin/$enqueue"
  kind=$(file -b "/usr/bin/$enqueue")
  [[ $kind =~ ^ELF.*,\ stripped ]] || fail "/usr/bin/$enqueue is not a stripped ELF program: $kind"
  output=$(cd / && "$enqueue" --version </dev/null 2>&1) || fail "$enqueue --version failed: $output"
  [[ $output == "$enqueue $banner_version" ]] || fail "$enqueue --version shows \"$output\""
  status=0
  output=$(cd / && env -u KITE_OUTBOX "$enqueue" </dev/null 2>&1) || status=$?
  [[ $status -eq 64 ]] || fail "$enqueue without arguments exited with $status, not 64: $output"
  if page=$(man -w "$enqueue" 2>/dev/null); then
    [[ $page == /usr/share/man/man1/$enqueue.1.gz ]] || fail "man -w $enqueue gives \"$page\""
    warnings=$(MANWIDTH=80 man --warnings "$enqueue" 2>&1 >/dev/null </dev/null) ||
      fail "man $enqueue failed: $warnings"
    [[ -z $warnings ]] || fail "man $enqueue warns: $warnings"
  elif ! grep -rqs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/; then
    fail "man -w $enqueue finds no page"
  fi
fi
note "installed: programs run from PATH, man finds the pages"

# The systemd user units, as instances (an account name; an outbox path, escaped),
# with the programs and pages they name installed.
runtime=$(mktemp -d)
units=(fetchkite@work.service fetchkite@work.timer)
outbox=$(systemd-escape --path /home/someone/mail/out)
units+=("sendkite@$outbox.service" "sendkite@$outbox.path" "sendkite@$outbox.timer")
out=$(cd / && XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify "${units[@]}" 2>&1) ||
  fail "systemd-analyze verify: $out"
[[ -z $out ]] || fail "systemd-analyze verify warns: $out"
rm -rf "$runtime"
note "the systemd user units pass systemd-analyze verify"

trap - EXIT
dpkg -r "$package"
if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
  fail "$package is still known to dpkg after removal: $(dpkg-query -W -f='${db:Status-Status}' "$package")"
fi
for path in "${installed[@]}"; do
  [[ $path == /. ]] && continue
  if [[ -e $path || -L $path ]]; then
    # Directories that were there before the package may stay.
    [[ -d $path && ! -L $path ]] && contains "$path" "${existed[@]}" && continue
    fail "$path is left behind after dpkg -r"
  fi
done
for program in "${pages[@]}"; do
  ! command -v "$program" >/dev/null || fail "$program is still found in PATH after removal"
done
note "$deb installs, runs and removes cleanly"
