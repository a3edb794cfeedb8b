#!/usr/bin/env bash
# scripts/bench's arguments: --help, --baseline REV (as two words or REV after '='), its errors,
# and the benchmark flags handed on. KIV_BENCH_ARGS_ONLY makes the script print what it parsed
# and stop before it builds anything.
set -uo pipefail
bench=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common/shell_checks.sh"
export KIV_BENCH_ARGS_ONLY=1

run() { out=$("$bench" "$@" 2>&1); status=$?; }
holds() { grep -qxF -- "$1" <<<"$out"; }
says() { grep -qF -- "$1" <<<"$out"; }

run --help
check "--help succeeds" test "$status" -eq 0
check "--help names --baseline" says "--baseline REV"
run --baseline
check "--baseline without a revision fails" test "$status" -eq 2
check "--baseline without a revision says so" holds "scripts/bench: --baseline needs a revision"
run --baseline=
check "--baseline= fails" test "$status" -eq 2
run --benchmark_filter=BM_Ring --benchmark_repetitions=3
check "no baseline by default" holds "baseline="
check "benchmark flags handed on" holds "arg=--benchmark_filter=BM_Ring"
check "every benchmark flag handed on" holds "arg=--benchmark_repetitions=3"
if head=$(git -C "$(dirname "$bench")" rev-parse --verify -q HEAD 2> /dev/null); then
  run --baseline no-such-revision-here
  check "an unknown revision fails" test "$status" -eq 2
  check "an unknown revision is named" holds "scripts/bench: --baseline no-such-revision-here: no such commit"
  for form in "--baseline HEAD" "--baseline=HEAD"; do
    # shellcheck disable=SC2086
    run $form --benchmark_filter=BM_X
    check "$form resolves to the commit" holds "baseline=$head"
    check "$form leaves the benchmark flags" holds "arg=--benchmark_filter=BM_X"
  done
else
  echo "skipped: the revision cases (no git repository)"
fi
[ "$fails" -eq 0 ]
