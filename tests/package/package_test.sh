#!/usr/bin/env bash
# The install layout and the Debian package, checked without touching the
# system: `cmake --install` into a scratch prefix over an operator's existing
# configuration and into an empty one, then `cpack` into a scratch directory,
# lintian, `dpkg-deb -x` into a scratch root, the package's postinst run
# against that root (DPKG_ROOT), and the packaged program run there with
# KESTREL_ROOT.
#   package_test.sh CPACK BUILD_DIR VERSION
set -uo pipefail
cpack=$1 build=$2 version=$3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ks_package_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

program="$build/ks_module_openstack"
[[ -x $program ]] || { echo "FAIL: $program is not built" >&2; exit 1; }

# path, mode, kind (d or f) of every entry the layout must have.
layout=(
  ".                                        755 d"
  "bin                                      755 d"
  "bin/ks_module_openstack                  755 f"
  "etc                                      750 d"
  "etc/ks_module_openstack.conf.template    640 f"
  "etc/ks_logger.config.template            640 f"
  "etc/ssh                                  700 d"
  "keys                                     700 d"
  "log                                      750 d"
  "scripts                                  755 d"
  "var                                      755 d"
  "var/tasks                                700 d"
  "var/kestrel-modules                      750 d"
)

# --- cmake --install over an existing installation --------------------------
# The operator's configuration and the logger configuration must come through
# untouched, and the modes must not depend on the installer's umask.
prefix="$scratch/installed"
mkdir -p "$prefix/etc"
printf 'password operator-secret\n' >"$prefix/etc/ks_module_openstack.conf"
chmod 600 "$prefix/etc/ks_module_openstack.conf"
printf 'log_level Debug\n' >"$prefix/etc/ks_logger.config"
chmod 777 "$prefix/etc"  # a loose mode from before is tightened
if ! (umask 077 && cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1); then
  fail "cmake --install failed"; cat "$scratch/install.log" >&2
fi
for entry in "${layout[@]}"; do
  read -r path mode kind <<<"$entry"
  target="$prefix/$path"
  if [[ $kind == d && ! -d $target || $kind == f && ! -f $target ]]; then
    fail "installed: $path missing"; continue
  fi
  actual=$(stat -c %a "$target")
  [[ $actual == "$mode" ]] || fail "installed: $path has mode $actual, expected $mode"
done
[[ $(cat "$prefix/etc/ks_module_openstack.conf") == "password operator-secret" ]] ||
  fail "installed: the operator's configuration was changed"
[[ $(stat -c %a "$prefix/etc/ks_module_openstack.conf") == 600 ]] ||
  fail "installed: the operator's configuration changed its mode"
[[ $(cat "$prefix/etc/ks_logger.config") == "log_level Debug" ]] ||
  fail "installed: the logger configuration was changed"

# Into an empty prefix: the default logger configuration is put in place, so
# the first run has nothing to warn about.
fresh="$scratch/fresh"
if ! (umask 077 && cmake --install "$build" --prefix "$fresh" >"$scratch/install-fresh.log" 2>&1); then
  fail "cmake --install into an empty prefix failed"; cat "$scratch/install-fresh.log" >&2
fi
if [[ ! -f $fresh/etc/ks_logger.config ]]; then
  fail "installed: no logger configuration in an empty prefix"
else
  cmp -s "$fresh/etc/ks_logger.config" "$fresh/etc/ks_logger.config.template" ||
    fail "installed: the logger configuration differs from its template"
  [[ $(stat -c %a "$fresh/etc/ks_logger.config") == 640 ]] ||
    fail "installed: the logger configuration has mode $(stat -c %a "$fresh/etc/ks_logger.config")"
fi

# --- the Debian package ------------------------------------------------------
if ! (umask 077 && cd "$build" && "$cpack" -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1); then
  fail "cpack failed"; cat "$scratch/cpack.log" >&2; exit 1
fi
debs=("$scratch"/pkg/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || { fail "expected one package, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kestrel-module-openstack ]] || fail "package name is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "package version is '$(field Version)', expected $version"

# Names in Depends, without versions or alternatives' punctuation.
depends=" $(field Depends | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' | tr '\n' ' ') "
for package in libcurl4 libssl3 libengine-gost-openssl openssh-client udev procps; do
  [[ $depends == *" $package "* ]] || fail "Depends lacks $package: $depends"
done

# Debian's own checks: an error fails the test; the reasons for what the
# product chooses differently (the root under /opt, private modes) are the
# package's overrides.
if ! command -v lintian >/dev/null; then
  fail "lintian not found (scripts/install-deps.sh installs it)"
else
  lintian --no-cfg --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 ||
    { fail "lintian:"; grep -v "running with root privileges" "$scratch/lintian.log" >&2; }
fi
# The changelog's newest entry is this version: a version raised without an
# entry is caught here.
changelog_version=$(dpkg-deb --fsys-tarfile "$deb" |
  tar -xOf - ./usr/share/doc/kestrel-module-openstack/changelog.gz 2>/dev/null | gzip -dc 2>/dev/null | head -n 1 |
  sed -nE 's/^kestrel-module-openstack \(([^)]*)\).*/\1/p')
[[ $changelog_version == "$version" ]] || fail "changelog's newest entry is '$changelog_version', expected $version"

# Every library the packaged program links must come from a declared package.
listing=$(dpkg-deb -c "$deb")
mkdir -p "$scratch/root"
dpkg-deb -x "$deb" "$scratch/root"
root="$scratch/root/opt/kestrel"
packaged="$root/bin/ks_module_openstack"
while read -r soname; do
  owners=$(dpkg -S "*/$soname" 2>/dev/null | cut -d: -f1 | sort -u)
  [[ -n $owners ]] || { fail "no package holds $soname"; continue; }
  declared=0
  for owner in $owners; do [[ $depends == *" $owner "* ]] && declared=1; done
  ((declared)) || fail "$soname (from $(echo $owners)) is linked but not in Depends"
done < <(objdump -p "$packaged" | awk '$1 == "NEEDED" { print $2 }')

# Modes and owners as the package carries them ("./opt/kestrel/etc/").
mode_bits() {  # drwxr-x--- -> 750
  local s=${1:1} n=0 i
  for ((i = 0; i < 9; i++)); do n=$((n * 2)); [[ ${s:i:1} != - ]] && n=$((n + 1)); done
  printf '%o' "$n"
}
while read -r perms owner _ _ _ name _; do
  [[ $owner == root/root ]] || fail "package: $name owned by $owner"
  case $name in
    ./opt/ | ./opt/kestrel/) [[ $(mode_bits "$perms") == 755 ]] || fail "package: $name has $perms" ;;
  esac
done <<<"$listing"
for entry in "${layout[@]}"; do
  read -r path mode kind <<<"$entry"
  name="./opt/kestrel/$path"; [[ $path == . ]] && name=./opt/kestrel
  [[ $kind == d ]] && name="${name%/}/"
  perms=$(awk -v n="$name" '$6 == n { print $1 }' <<<"$listing")
  if [[ -z $perms ]]; then fail "package: $name missing"; continue; fi
  [[ ${perms:0:1} == "$kind" || $kind == f && ${perms:0:1} == - ]] || fail "package: $name is $perms"
  [[ $(mode_bits "$perms") == "$mode" ]] || fail "package: $name has $perms, expected mode $mode"
done
for own in etc/ks_module_openstack.conf etc/ks_logger.config etc/ks_module_guards.conf; do
  grep -q " ./opt/kestrel/$own\$" <<<"$listing" && fail "package ships $own, which belongs to the operator or the first run"
done

# The manual page is the program's own usage text.
page="$scratch/root/usr/share/man/man1/ks_module_openstack.1.gz"
if [[ ! -f $page ]]; then
  fail "package: no manual page"
elif ! MANWIDTH=250 man -l "$page" 2>/dev/null | grep -q -- "--show-module-properties"; then
  fail "package: the manual page lacks the usage text"
fi

# postinst on a fresh root puts the default logger configuration in place and
# leaves one that is there alone.
postinst="$scratch/control/postinst"
dpkg-deb -e "$deb" "$scratch/control"
if [[ ! -x $postinst ]]; then
  fail "package: no executable postinst"
else
  fresh_root="$scratch/postinst-root"
  mkdir -p "$fresh_root"
  cp -a "$scratch/root/opt" "$fresh_root/"
  DPKG_ROOT="$fresh_root" "$postinst" configure >"$scratch/postinst.log" 2>&1 || fail "postinst: $(cat "$scratch/postinst.log")"
  installed="$fresh_root/opt/kestrel/etc/ks_logger.config"
  cmp -s "$installed" "$fresh_root/opt/kestrel/etc/ks_logger.config.template" ||
    fail "postinst: no default logger configuration"
  printf 'log_level Debug\n' >"$installed"
  DPKG_ROOT="$fresh_root" "$postinst" configure "$version" >"$scratch/postinst.log" 2>&1 || fail "postinst on upgrade failed"
  [[ $(cat "$installed") == "log_level Debug" ]] || fail "postinst: an existing logger configuration was replaced"
fi

# --- the packaged program, run from the scratch root -------------------------
run() {  # run NAME ARGS...: stdout to $scratch/NAME.out, exit code in $rc
  local name=$1; shift
  KESTREL_ROOT="$root" timeout 60 "$packaged" "$@" >"$scratch/$name.out" 2>"$scratch/$name.err"
  rc=$?
}
run version --version
[[ $rc == 0 && $(cat "$scratch/version.out") == "$version" ]] ||
  fail "--version: exit $rc, output '$(cat "$scratch/version.out")' $(cat "$scratch/version.err")"

run properties --show-module-properties
[[ $rc == 0 ]] || fail "--show-module-properties: exit $rc $(cat "$scratch/properties.err")"
[[ $(head -n 1 "$scratch/properties.out") == "Module properties:" ]] ||
  fail "--show-module-properties: $(cat "$scratch/properties.out")"
# The last line has no line end; it must name the scratch root, not /opt/kestrel.
[[ $(tail -n 1 "$scratch/properties.out") == *": $root/etc/kestrel_restriction.list.openstack" ]] ||
  fail "--show-module-properties: restriction list not under KESTREL_ROOT: $(tail -n 1 "$scratch/properties.out")"

# First run on a fresh root without a configuration and with log/ removed: the
# missing configuration is reported (exit 2), log/ is made again and the
# logger configuration is written.
rmdir "$root/log"
run check -t
[[ $rc == 2 ]] || fail "-t without a configuration: exit $rc"
grep -q "unable to open config file: $root/etc/ks_module_openstack.conf" "$scratch/check.err" ||
  fail "-t without a configuration: $(cat "$scratch/check.err")"
[[ -f $root/log/ks_module_openstack.log ]] || fail "no log file under $root/log after a run"
[[ -f $root/etc/ks_logger.config ]] || fail "no logger configuration written by the first run"
# The shipped default is what the program itself writes.
cmp -s "$root/etc/ks_logger.config" "$root/etc/ks_logger.config.template" ||
  fail "the shipped logger configuration differs from the one the program writes"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb"): layout, modes, dependencies and the packaged program are as expected"
