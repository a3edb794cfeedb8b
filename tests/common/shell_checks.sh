# Sourced by the shell tests: named checks counted in $fails, and a bounded poll.
fails=0
check() { # NAME COMMAND...
  local name=$1; shift
  if "$@"; then echo "ok: $name"; else echo "FAIL: $name"; fails=$((fails + 1)); fi
}
poll() { # SECONDS COMMAND... : true once COMMAND holds
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $end ] && return 1; sleep 0.1; done
}
