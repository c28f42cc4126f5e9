#!/usr/bin/env bash
# Installs the build into a prefix of its own and checks the systemd user
# unit it gets: ExecStart names the program in that prefix, and
# systemd-analyze accepts the unit; and that the installed programs run from
# the prefix alone. Exit status 77 (skipped) with the reason
# where systemd-analyze is missing or cannot run here.
#   installed_unit_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d /tmp/qp-unit-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix with space"

cmake --install "$build" --prefix "$prefix" >/dev/null
unit="$prefix/lib/systemd/user/quillpost3.service"
[ -f "$unit" ] || { echo "no unit at $unit"; exit 1; }
exec_start=$(sed -n 's/^ExecStart="\(.*\)"$/\1/p' "$unit")
[ "$exec_start" = "$prefix/bin/Quillpost3" ] || {
  echo "ExecStart is \"$exec_start\", not the installed program"; exit 1; }
[ -x "$exec_start" ] || { echo "$exec_start is not an installed program"; exit 1; }
if grep -q '@[A-Z_]*@' "$unit"; then echo "the unit keeps a placeholder:"; grep '@' "$unit"; exit 1; fi

# The installed tree works on its own, as the README's service steps use it:
# the programs find the libraries in <prefix>/lib through their RUNPATH, not
# the build's, and a component registered from there is created.
for f in "$prefix"/bin/* "$prefix"/lib/*.so; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case $runpath in
    *"$build"*) echo "$f keeps the build's folder in its RUNPATH: $runpath"; exit 1 ;;
  esac
done
automation=$(ldd "$prefix/bin/qpcall" | sed -n 's/.*libqp_automation.so => \(.*\) (.*/\1/p')
[ "$(realpath "$automation")" = "$(realpath "$prefix/lib/libqp_automation.so")" ] ||
  { echo "the installed qpcall loads \"$automation\", not the prefix's own"; exit 1; }
export QUILLPOST_PREFIX="$scratch/account" XDG_DATA_HOME="$scratch/data"
export QUILLPOST_MACHINE_PREFIX="$scratch/no-machine-wide-registration"
"$prefix/bin/regsvr" /s "$prefix/lib/libsealbox.so" || { echo "the installed regsvr failed"; exit 1; }
sealed=$("$prefix/bin/qpcall" Sealbox.Encrypt Encrypt secret Quill0post) ||
  { echo "the installed qpcall cannot create the installed component"; exit 1; }
case $sealed in SB1:*) ;; *) echo "Encrypt gave \"$sealed\""; exit 1 ;; esac

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed"; exit 77
fi
# A user manager's verify needs a runtime folder of its own.
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
printf '[Service]\nExecStart=/bin/true\n' >"$scratch/probe.service"
if ! probe=$(systemd-analyze --user verify "$scratch/probe.service" 2>&1); then
  echo "SKIPPED: systemd-analyze cannot verify user units here: $probe"; exit 77
fi
# The unit file name must stay as installed; its path holds a blank.
if ! out=$(systemd-analyze --user verify "$unit" 2>&1) || [ -n "$out" ]; then
  echo "systemd-analyze --user verify refused or warned about the unit:"; echo "$out"; exit 1
fi
echo "the installed unit starts $exec_start and systemd-analyze accepts it"
