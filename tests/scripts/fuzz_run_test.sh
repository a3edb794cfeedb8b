#!/usr/bin/env bash
# The fuzz runner on planted targets: a failing target is reported by name with its artifact,
# and the targets after it still run.
set -uo pipefail
runner=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv_fuzz_run.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/targets" "$work/corpus"

# A stand-in target: writes a crash artifact at the given prefix and fails.
cat > "$work/targets/fuzz_planted" <<'T'
#!/bin/sh
for a in "$@"; do
  case $a in -artifact_prefix=*) prefix=${a#-artifact_prefix=} ;; esac
done
echo "==1==ERROR: planted crash"
printf 'x' > "${prefix}crash-0001"
exit 77
T
cat > "$work/targets/fuzz_zfine" <<'T'
#!/bin/sh
echo "stat::number_of_executed_units: 5"
exit 0
T
chmod +x "$work/targets/"fuzz_*

out=$("$runner" --seconds 1 --corpus "$work/corpus" "$work/targets" 2>&1)
status=$?
fail=0
check() { grep -qF "$1" <<<"$out" || { echo "missing: $1"; fail=1; }; }
[ "$status" -eq 1 ] || { echo "status $status, want 1"; fail=1; }
check "FUZZ FAILED: planted (status 77)"
check "  artifacts: $work/targets/planted-crash-0001"
check "fuzz zfine (1s)"
check "fuzz_run: 1 of 2 target(s) failed: planted"
if [ "$fail" -ne 0 ]; then
  echo "$out"
  exit 1
fi
echo "ok"
