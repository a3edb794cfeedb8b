#!/usr/bin/env bash
# cmake --install into a temporary prefix; checks the layout, that nothing installed names the
# build or source tree, the CMake package and kiv.pc; builds the installed example client both
# ways and runs it against the installed kiv_host --simulate.
# Usage: sdk_install_test.sh BUILD_DIR SOURCE_DIR CMAKE CXX [CLIENT_FLAGS]
# CLIENT_FLAGS: what the client needs beyond the package (the sanitizer of a sanitizer build).
set -u
build=$1 src=$2 cmake=$3 cxx=$4 flags=${5:-}
dir=$(mktemp -d /tmp/kiv_sdk.XXXXXX)
prefix=$dir/prefix
host_pid=''
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
# shellcheck source=../common/shell_checks.sh
. "$(dirname "$0")/../common/shell_checks.sh"
finish() { echo "$fails failure(s)"; [ $fails = 0 ]; exit $?; }

if ! "$cmake" --install "$build" --prefix "$prefix" >"$dir/install.log" 2>&1; then
  cat "$dir/install.log"; echo "FAIL: cmake --install"; exit 1
fi

# The layout.
expected=(
  bin/kiv_host bin/kivctl bin/kiv_modem_sim bin/kiv_dbgen bin/kiv_decode
  lib/libkiv_driver.z.so lib/libkiv_stub_1.0.z.so lib/libmodemlog_shared.z.so
  lib/libkiv_platform.so lib/libkiv_platform.so.1 lib/libkiv_platform.so.1.0.0
  lib/cmake/kiv/kivConfig.cmake lib/cmake/kiv/kivConfigVersion.cmake lib/pkgconfig/kiv.pc
  include/kiv/v1_0/kiv_client_msg.h include/kiv/v1_0/kiv_byte_order.h include/kiv/v1_0/ikiv_interface.h
  include/kiv/v1_0/ikiv_callback.h include/kiv/platform/hdi_base.h include/kiv/platform/ipc_runtime.h
  share/kiv/README.md share/kiv/doc/kivctl.md share/kiv/doc/msgparser.md share/kiv/examples/README.md share/kiv/examples/scenario.json
  share/kiv/examples/client/CMakeLists.txt share/kiv/examples/client/main.cpp share/kiv/examples/client/README.md
  share/kiv/wireshark/kiv_chr.lua share/kiv/systemd/kiv_host.service share/kiv/tmpfiles.d/kiv_host.conf
)
missing=''
for f in "${expected[@]}"; do [ -e "$prefix/$f" ] || missing="$missing $f"; done
check "installed layout complete${missing:+ (missing:$missing)}" test -z "$missing"
check "include/ holds only kiv/" test "$(ls -A "$prefix/include")" = kiv
check "include/kiv holds only v1_0/ and platform/" test "$(ls -A "$prefix/include/kiv" | tr '\n' ' ')" = "platform v1_0 "
check "the unit starts the prefix's kiv_host" grep -qx "ExecStart=$prefix/bin/kiv_host" "$prefix/share/kiv/systemd/kiv_host.service"
check "the tmpfiles entry makes the socket folder" grep -qx "d /run/kiv 0750 kiv kiv -" "$prefix/share/kiv/tmpfiles.d/kiv_host.conf"
check "libkiv_platform.so links to the versioned name" test "$(readlink "$prefix/lib/libkiv_platform.so")" = libkiv_platform.so.1
check "the platform's SONAME is versioned" \
  grep -q 'Library soname: \[libkiv_platform.so.1\]' <(readelf -d "$prefix/lib/libkiv_platform.so.1.0.0")

# Nothing installed but debug information names the build or source tree; every program and
# library finds its libraries through $ORIGIN/../lib.
leaks='' runpaths=''
while IFS= read -r f; do
  file -b "$f" | grep -q '^ELF' || continue
  strip --strip-debug -o "$dir/stripped" "$f"
  grep -aqF -e "$build" -e "$src" "$dir/stripped" && leaks="$leaks ${f#$prefix/}"
  rp=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  [ "$rp" = '$ORIGIN/../lib' ] || runpaths="$runpaths ${f#$prefix/}=$rp"
done < <(find "$prefix/bin" "$prefix/lib" -type f)
if [ -z "$flags" ]; then
  check "no build or source path in what is installed${leaks:+ ($leaks)}" test -z "$leaks"
else
  echo "skip: a sanitizer build keeps its source locations in the code; only RUNPATH is checked"
fi
check "every RUNPATH is \$ORIGIN/../lib${runpaths:+ ($runpaths)}" test -z "$runpaths"

# The CMake package: the version file refuses another major version.
mkdir -p "$dir/v2"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(v2 LANGUAGES CXX)\nfind_package(kiv 2 QUIET)\nif(kiv_FOUND)\n  message(FATAL_ERROR "kiv 2 found")\nendif()\nfind_package(kiv 1 REQUIRED)\nmessage(STATUS "kiv version ${kiv_VERSION}")\n' \
  >"$dir/v2/CMakeLists.txt"
"$cmake" -S "$dir/v2" -B "$dir/v2/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" >"$dir/v2.log" 2>&1
check "find_package(kiv 2) fails, find_package(kiv 1) finds 1.0.0" grep -q -- "-- kiv version 1.0.0" "$dir/v2.log"

# The installed example, built with find_package(kiv).
example=$prefix/share/kiv/examples/client
if "$cmake" -S "$example" -B "$dir/cm" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
     -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$dir/cm.log" 2>&1 &&
   "$cmake" --build "$dir/cm" >>"$dir/cm.log" 2>&1; then
  echo "ok: example client built with find_package(kiv)"
else
  cat "$dir/cm.log"; echo "FAIL: example client built with find_package(kiv)"; fails=$((fails + 1))
fi
command=$(grep '"command"' "$dir/cm/compile_commands.json")
check "the CMake build includes the package's folders" \
  grep -qF -- " -isystem $prefix/include/kiv -isystem $prefix/include/kiv/platform " <<<"$command"
check "and nothing of the build or source tree" bash -c "! grep -qF -e '$build' -e '$src' <<<'$command'"

# The same example with pkg-config's flags alone.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
check "kiv.pc version 1.0.0" test "$(pkg-config --modversion kiv)" = 1.0.0
check "kiv.pc names the prefix" test "$(pkg-config --variable=includedir kiv)" = "$prefix/lib/pkgconfig/../../include"
# Every public header compiles on its own with the package's folders; the protocol headers with
# include/kiv alone.
bad=''
for h in "$prefix"/include/kiv/v1_0/*.h; do
  echo "#include \"v1_0/$(basename "$h")\"" | "$cxx" -std=c++17 -fsyntax-only -x c++ - $(pkg-config --cflags kiv) \
    2>>"$dir/headers.log" || bad="$bad $(basename "$h")"
done
for h in kiv_client_msg.h kiv_byte_order.h; do
  echo "#include \"v1_0/$h\"" | "$cxx" -std=c++17 -fsyntax-only -x c++ - -I"$prefix/include/kiv" \
    2>>"$dir/headers.log" || bad="$bad $h(alone)"
done
check "every public header compiles on its own${bad:+ (not:$bad)}" test -z "$bad"
if "$cxx" -std=c++17 $flags -o "$dir/client_pc" "$example/main.cpp" $(pkg-config --cflags --libs kiv) \
     -Wl,-rpath,"$prefix/lib" >"$dir/pc.log" 2>&1; then
  echo "ok: example client built with pkg-config flags"
else
  cat "$dir/pc.log"; echo "FAIL: example client built with pkg-config flags"; fails=$((fails + 1))
fi

# Run both against the installed host, which takes the simulator, the driver and the examples
# from its own prefix.
sock=$dir/k.sock
"$prefix/bin/kiv_host" --simulate --socket "$sock" >"$dir/host.log" 2>&1 &
host_pid=$!
if ! poll 20 grep -q "kiv_host: serving on $sock\$" "$dir/host.log"; then
  cat "$dir/host.log"; echo "FAIL: installed kiv_host serves"; fails=$((fails + 1)); finish
fi
echo "ok: installed kiv_host serves"
sim_pid=$(sed -n 's/^kiv_host: simulation (pid \([0-9]*\)).*/\1/p' "$dir/host.log")
check "the simulator runs from the prefix" test "$(readlink "/proc/$sim_pid/exe")" = "$prefix/bin/kiv_modem_sim"
check "the host loaded the prefix's driver" grep -qF "$prefix/lib/libkiv_driver.z.so" "/proc/$host_pid/maps"
check "the host mapped nothing from the build tree" bash -c "! grep -qF '$build' /proc/$host_pid/maps"

expected_out="answer 0x1000, 16 bytes, kitFlag echoed
service version 1.65536
unregistered (0)"
for client in "$dir/cm/kiv_example_client" "$dir/client_pc"; do
  [ -x "$client" ] || continue
  out=$("$client" "$sock" 2>"$dir/client.err"); rc=$?
  check "$(basename "$client") exits 0" test $rc = 0
  check "$(basename "$client") prints its id and the answer" \
    test "$(sed 1d <<<"$out")" = "$expected_out" -a -n "$(grep -x 'client id [1-9][0-9]*' <<<"$out")"
  check "$(basename "$client") loaded the prefix's stub" \
    test "$(LD_TRACE_LOADED_OBJECTS=1 "$client" | sed -n 's/.*libkiv_stub_1.0.z.so => \([^ ]*\).*/\1/p')" = "$prefix/lib/libkiv_stub_1.0.z.so"
done
"$dir/cm/kiv_example_client" "$dir/nothing.sock" >/dev/null 2>"$dir/none.err"
check "no service: exit 2 and said so" test $? = 2 -a -n "$(grep -F "service not reachable at $dir/nothing.sock" "$dir/none.err")"

kill "$host_pid"; wait "$host_pid"; host_pid=''
check "host stopped" grep -q "kiv_host: stopped" "$dir/host.log"
finish
