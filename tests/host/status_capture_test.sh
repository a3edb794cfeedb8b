#!/usr/bin/env bash
# kiv_host --simulate --capture: kivctl status before and after a client comes and goes, the
# admin socket's mode and peer check, capture off/on, and the capture decoded by tshark with the
# CHR dissector. Usage: status_capture_test.sh BIN_DIR SOURCE_DIR
set -u
bin=$1 src=$2
dir=$(mktemp -d /tmp/kiv_status.XXXXXX)
chmod 0755 "$dir" # others may reach the sockets' folder: only the sockets' own checks keep them out
host_pid='' listen_pid=''
cleanup() {
  [ -n "$listen_pid" ] && kill "$listen_pid" 2>/dev/null && wait "$listen_pid" 2>/dev/null
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
# shellcheck source=../common/shell_checks.sh
. "$(dirname "$0")/../common/shell_checks.sh"
sock=$dir/k.sock admin=$dir/k.admin.sock pcap=$dir/c.pcap
status_json() { "$bin/kivctl" --socket "$sock" status --json; }
client_count() { status_json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["clients"]))'; }
client_pids() { status_json | python3 -c 'import json,sys; print(" ".join(str(c["pid"]) for c in json.load(sys.stdin)["clients"]))'; }

"$bin/kiv_host" --simulate --socket "$sock" --capture "$pcap" >"$dir/host.log" 2>&1 &
host_pid=$!
check "host serves and logs its start line" poll 20 grep -q "kiv_host: serving on $sock\$" "$dir/host.log"
check "admin socket is 0600" test "$(stat -c %a "$admin")" = 600
check "capture file is 0600" test "$(stat -c %a "$pcap")" = 600
"$bin/kiv_host" --socket "$dir/other.sock" --capture "$pcap" >"$dir/other.log" 2>&1
check "an existing capture file is refused (exit 2)" test $? = 2
check "and named as existing" grep -q "cannot create capture file $pcap: File exists" "$dir/other.log"
ln -s "$dir/target" "$dir/link.pcap"
"$bin/kiv_host" --socket "$dir/other.sock" --capture "$dir/link.pcap" >"$dir/other.log" 2>&1
check "a link is never followed" test $? = 2 -a ! -e "$dir/target"
check "no client before" test "$(client_count)" = 0
text=$("$bin/kivctl" --socket "$sock" status)
check "text status names the channel" grep -q "^modem channel: connected, family id [0-9]*, CHR switch on (confirmed)$" <<<"$text"
check "text status: nothing degraded" grep -qx "degraded: nothing" <<<"$text"

"$bin/kivctl" --socket "$sock" --wait 30 listen >/dev/null 2>&1 &
listen_pid=$!
check "a listening client is shown with its pid" poll 10 bash -c "[ \"\$($(declare -f status_json client_pids); bin='$bin' sock='$sock' client_pids)\" = '$listen_pid' ]"
kill "$listen_pid"; wait "$listen_pid" 2>/dev/null; listen_pid=''
check "the client is gone after it left" poll 10 bash -c "[ \"\$($(declare -f status_json client_count); bin='$bin' sock='$sock' client_count)\" = 0 ]"

"$bin/kivctl" --socket "$sock" --wait 2 --count 1 query 0x101:0:1 >"$dir/query.out" 2>&1
check "capture off" bash -c "'$bin/kivctl' --socket '$sock' capture off | grep -q '^capture off: '"
before=$(status_json | python3 -c 'import json,sys; print(json.load(sys.stdin)["capture"]["records"])')
"$bin/kivctl" --socket "$sock" --wait 2 --count 1 query 0x101:0:2 >/dev/null 2>&1
after=$(status_json | python3 -c 'import json,sys; print(json.load(sys.stdin)["capture"]["records"])')
check "nothing captured while off ($before = $after)" test "$before" = "$after"
check "capture on" bash -c "'$bin/kivctl' --socket '$sock' capture on | grep -q '^capture on: '"

if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  as_nobody "$bin/kivctl" --socket "$sock" status >/dev/null 2>&1
  check "another uid cannot open the 0600 socket (exit 2)" test $? = 2
  # With the mode loosened the peer check alone must refuse.
  chmod 0666 "$admin"
  out=$(as_nobody "$bin/kivctl" --socket "$sock" status 2>&1)
  check "another uid is refused by the peer check (exit 3)" test $? = 3
  check "the refusal is reported" grep -q "permission denied" <<<"$out"
  check "the host logs the refused uid" grep -q "admin: refused peer uid 65534" "$dir/host.log"
  chmod 0600 "$admin"
else
  echo "skip: another uid needs root and setpriv; the peer check is then only covered by the own-uid run"
fi

kill "$host_pid"; wait "$host_pid"; host_pid=''
check "host stopped" grep -q "kiv_host: stopped" "$dir/host.log"

if ! command -v tshark >/dev/null; then
  echo "SKIP: tshark not installed (scripts/bootstrap installs Debian's tshark); capture not decoded"
  [ $fails = 0 ] && exit 77 || exit 1
fi
fields=$(tshark -X "lua_script:$src/tools/wireshark/kiv_chr.lua" -r "$pcap" -T fields -E separator=, \
  -e genl.family_id -e kiv_chr.direction -e kiv_chr.msg_type -e kiv_chr.msg_sn -e kiv_chr.segment \
  -e kiv_chr.switch_on -e kiv_chr.reply.result -e kiv_chr.record.module_id 2>"$dir/tshark.err")
echo "$fields" | sed "s/^/  tshark: /"
first=$(tshark -r "$pcap" -T fields -e genl.ctrl.family_name -e genl.ctrl.family_id 2>/dev/null | head -2 | tail -1)
check "the capture begins with the family request and reply" test "$first" = "$(printf 'kiv_genl\t0x001c')"
check "switch on to the kernel" grep -qx "0x1c,to kernel,24,0,,1,," <<<"$fields"
check "switch off at stop" grep -qx "0x1c,to kernel,24,0,,0,," <<<"$fields"
check "switch reply from the kernel: result and segment mark" grep -qx "0x1c,from kernel,23,0,last,,0," <<<"$fields"
check "query to the kernel with its serial number" grep -qx "0x1c,to kernel,1,1,,,," <<<"$fields"
check "its reply" grep -qx "0x1c,from kernel,23,1,last,,0," <<<"$fields"
check "its confirmation with the record's module id" grep -qx "0x1c,from kernel,4,1,last,,,0x00000101" <<<"$fields"
echo "$fails failed"
[ $fails = 0 ]
