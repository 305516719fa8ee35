#!/usr/bin/env bash
# Builds the Debian package from the build folder, unpacks it into a scratch root (nothing is
# installed on this machine) and checks what an installation would get: the files, the
# conffile, the dependencies, the unit, lintian, and the installed programs running on the
# system's shared libraries.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=$1
src=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
passes=0
pass() {
  passes=$((passes + 1))
  echo "ok: $*"
}
fail() {
  failures=$((failures + 1))
  echo "FAILED: $*"
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

for tool in cpack dpkg-deb lintian systemd-analyze; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAILED: $tool is missing (scripts/setup-deps.sh installs it)"
    exit 1
  fi
done

# --- build -----------------------------------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAILED: cpack"
  exit 1
fi
debs=("$scratch"/out/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "FAILED: cpack made ${#debs[@]} packages: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# --- control fields --------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }

# The newest changelog entry must name the version being packaged.
changelogVersion=$(sed -n '1s/^ravo-driver (\([^)]*\)).*/\1/p' "$src/packaging/changelog")
check "version $(field Version) has a changelog entry (newest: $changelogVersion)" \
  test "$(field Version)" = "$changelogVersion"

depends=$(field Depends)
check "depends on adduser (postinst makes the system user)" grep -qw adduser <<<"$depends"

# Every shared library the driver links to directly comes from a package the Depends field
# names.
dependNames=" $(sed -E 's/\([^)]*\)//g; s/[|,]/ /g' <<<"$depends" | tr -s ' ') "
owners() {  # the packages that own a library path; merged /usr gives it two spellings
  local path=$1 alt
  if [[ $path == /usr/* ]]; then alt=${path#/usr}; else alt=/usr$path; fi
  { dpkg -S "$path" || dpkg -S "$alt"; } 2>/dev/null | sed 's/: \/.*//; s/:[a-z0-9]*//g; s/,/ /g'
}
soMissing=()
while read -r soname path; do
  found=0
  for p in $(owners "$path"); do
    [[ $dependNames == *" $p "* ]] && found=1
  done
  ((found)) || soMissing+=("$soname")
done < <(join <(objdump -p "$build/ravo-driver" | awk '$1 == "NEEDED" {print $2}' | sort) \
  <(ldd "$build/ravo-driver" | awk '$2 == "=>" {print $1, $3}' | sort))
check "Depends covers every shared library of the driver${soMissing:+: missing ${soMissing[*]}}" \
  test ${#soMissing[@]} -eq 0

# --- files -----------------------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' >"$scratch/files"
for f in /usr/bin/ravo-driver /etc/ravo-driver/config.yaml \
  /lib/systemd/system/ravo-driver@.service \
  /usr/share/man/man8/ravo-driver.8.gz /usr/share/doc/ravo-driver/copyright \
  /usr/share/doc/ravo-driver/changelog.Debian.gz /usr/lib/ravo-driver/gateway-sim \
  /usr/lib/ravo-driver/drivermgr-sim /usr/share/lintian/overrides/ravo-driver \
  /usr/share/ravo-driver/ravo-driver-rules.yml /usr/share/ravo-driver/ravo-driver.json; do
  check "ships $f" grep -qxF "$f" "$scratch/files"
done

mkdir "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
# Every file under /etc is a conffile, and nothing else is: an administrator's edits survive an
# upgrade.
grep '^/etc/.*[^/]$' "$scratch/files" | sort >"$scratch/etc-files"
sort "$scratch/control/conffiles" 2>/dev/null >"$scratch/conffiles"
check "conffiles are exactly the files under /etc ($(tr '\n' ' ' <"$scratch/conffiles"))" \
  cmp -s "$scratch/etc-files" "$scratch/conffiles"

root=$scratch/root
dpkg -x "$deb" "$root"
check "the packaged settings are etc/config.yaml" cmp -s "$root/etc/ravo-driver/config.yaml" \
  "$src/etc/config.yaml"

# --- the unit against the rest of the package ------------------------------------------------
unit=$root/lib/systemd/system/ravo-driver@.service
user=$(sed -n 's/^User=//p' "$unit")
madeUser=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$scratch/control/postinst" |
  grep -o 'adduser --system[^;]*' | awk '{print $NF}')
check "the unit's user ($user) is the one postinst makes ($madeUser)" \
  test -n "$user" -a "$user" = "$madeUser"
execStart=$(sed -n 's/^ExecStart=//p' "$unit")
configDir=$(sed -n 's/.*--config \([^ ]*\).*/\1/p' <<<"$execStart")
check "the unit's settings directory ($configDir) holds the packaged config.yaml" \
  test -f "$root$configDir/config.yaml"
check "the unit passes the instance name as the service id" \
  grep -q -- '--serviceId %i' <<<"$execStart"
execStartPre=$(sed -n 's/^ExecStartPre=//p' "$unit")
check "the unit checks the settings before each start, with the start's options" \
  test "$execStartPre" = "${execStart/ravo-driver /ravo-driver --check }"
check "the unit waits for the driver's READY=1" grep -qx 'Type=notify' "$unit"
check "the unit arms the driver's watchdog" grep -qx 'WatchdogSec=[1-9][0-9]*s' "$unit"

# systemd-analyze verify loads the unit from the scratch root, so the program and the man page
# its Documentation= names must be there; units of the real system (sysinit.target and such)
# are not in the root, so only errors of this unit count.
if out=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" \
  --recursive-errors=no ravo-driver@svc42.service 2>&1) && [[ -z $out ]]; then
  pass "systemd-analyze verify ravo-driver@svc42.service"
else
  fail "systemd-analyze verify ravo-driver@svc42.service: $out"
fi

# --- lintian ---------------------------------------------------------------------------------
# Info tags count too; the intended ones are overridden, with reasons, in the package.
if lintian --fail-on error,warning,info --display-info "$deb" >"$scratch/lintian" 2>&1; then
  pass "lintian"
else
  cat "$scratch/lintian"
  fail "lintian"
fi

# --- the installed programs on the system's shared libraries ---------------------------------
driver=$root/usr/bin/ravo-driver
unresolved=$(ldd "$driver" | grep 'not found')
check "the installed driver finds every shared library${unresolved:+: $unresolved}" \
  test -z "$unresolved"

# The environment is a clean one (a SERVICEID or LOG.LEVEL of the caller's would count as a
# setting); LD_LIBRARY_PATH passes through as it is.
cleanEnv=(env -i "PATH=$PATH" ${LD_LIBRARY_PATH+"LD_LIBRARY_PATH=$LD_LIBRARY_PATH"})

"${cleanEnv[@]}" "$driver" --help >"$scratch/help.out" 2>"$scratch/help.err"
status=$?
check "--help exits with status 2 (got $status)" test $status -eq 2
check "--help prints the usage on stdout" grep -q '^help requested$' "$scratch/help.out"
for flag in --project --serviceId --groupId --config; do
  check "--help lists $flag" grep -q -- "$flag string" "$scratch/help.out"
done

# The packaged settings load: without a service id the driver stops at the identity check, after
# the file has been read and every value checked (a bad value would end it with status 1).
(cd "$scratch" && "${cleanEnv[@]}" "$driver" --config "$root/etc/ravo-driver/") >"$scratch/run.out" \
  2>"$scratch/run.err"
status=$?
check "the packaged settings load and the missing service id ends the start (status $status)" \
  test $status -eq 2
check "the missing service id is named" grep -q '服务id不能为空' "$scratch/run.err"

# The unit's check passes the packaged settings (the metrics port left out: another program of
# this machine may hold the default one).
(cd "$scratch" && "${cleanEnv[@]}" METRICS.ENABLE=false "$driver" --check \
  --config "$root/etc/ravo-driver/" --serviceId svc42) >"$scratch/check.out" 2>&1
status=$?
if [[ $status -eq 0 ]]; then
  pass "the packaged settings pass --check"
else
  cat "$scratch/check.out"
  fail "the packaged settings pass --check (status $status)"
fi

for tool in gateway-sim drivermgr-sim; do
  if "${cleanEnv[@]}" "$root/usr/lib/ravo-driver/$tool" --help >"$scratch/$tool.out" 2>&1; then
    pass "$tool --help runs"
  else
    fail "$tool --help: $(cat "$scratch/$tool.out")"
  fi
done

echo "$passes passed, $failures failed"
((failures == 0))
