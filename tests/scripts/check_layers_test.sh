#!/usr/bin/env bash
# The layer check on fixture trees: a clean tree passes, each planted back-include fails and is
# named with its file and line.
set -uo pipefail
check=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv_layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

plant() { # file, content
  mkdir -p "$(dirname "$work/$1")"
  printf '%s\n' "$2" > "$work/$1"
}

expect() { # name, expected status, expected line in the output (or "")
  local out status
  out=$("$check" "$work" 2>&1)
  status=$?
  if [ "$status" -ne "$2" ] || { [ -n "$3" ] && ! grep -qxF "$3" <<<"$out"; }; then
    echo "FAIL $1: status $status (want $2), output:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

plant utils/kiv_a.h '#include "securec.h"'
plant channels/kiv_b.cpp '#include "utils/kiv_a.h"
#include <vector>'
plant engine/kiv_c.cpp '#include "channels/kiv_b.h"
#include "msgparser/x.h"'
plant driver/kiv_d.cpp '#include "clients/kiv_e.h"
#include "engine/kiv_c.h"'
expect "clean tree passes" 0 ""

plant channels/kiv_ring.cpp '// ring
#include "utils/kiv_a.h"
#include "driver/kiv_manager.h"'
expect "channels including driver fails" 1 \
  'channels/kiv_ring.cpp:3: channels/ includes driver/kiv_manager.h (driver/ is above channels/)'
rm "$work/channels/kiv_ring.cpp"

plant engine/kiv_server_x.cpp '#  include "../clients/kiv_service_manager.h"'
expect "relative include upward fails" 1 \
  'engine/kiv_server_x.cpp:1: engine/ includes clients/kiv_service_manager.h (clients/ is above engine/)'
rm "$work/engine/kiv_server_x.cpp"

plant utils/kiv_z.h '#include "msgparser/msg_tree.h"'
expect "utils including msgparser fails" 1 \
  'utils/kiv_z.h:1: utils/ includes msgparser/msg_tree.h (msgparser/ is above utils/)'
rm "$work/utils/kiv_z.h"
expect "clean again after removal" 0 ""

exit $((failures != 0))
