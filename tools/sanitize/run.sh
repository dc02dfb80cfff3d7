#!/usr/bin/env bash
# Runs a command under the emulated backend's ASan + UBSan build:
#   tools/sanitize/run.sh REPORT_DIR COMMAND...
# The uninstrumented Python (and every child process, through the inherited
# environment) gets the compiler's sanitizer runtimes preloaded; `import
# velmar` loads python/velmar/_backends/emulated-sanitize. Every report goes
# to a file in REPORT_DIR, so that a report from inside pytest's output
# capture or from a child process is not lost. Fails when the command fails
# or when any report was written.
set -uo pipefail
report_dir=$1
shift
cxx=${CXX:-g++}
asan=$($cxx -print-file-name=libasan.so)
ubsan=$($cxx -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
  [[ -e $lib ]] || { echo "sanitizer runtime not found: $lib (from $cxx -print-file-name)"; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$report_dir"
rm -f "$report_dir"/asan.* "$report_dir"/ubsan.*

# detect_leaks=0: the interpreter's own allocations at exit are not ours.
# exitcode=99: a sanitizer stop is told apart from every other failing exit.
# allocator_may_return_null=1: an impossible allocation fails as it does
# without ASan (torch raises its out-of-memory error) instead of aborting.
export LD_PRELOAD="$asan:$ubsan${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:exitcode=99:allocator_may_return_null=1:log_path=$report_dir/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=99:suppressions=$here/ubsan.supp:log_path=$report_dir/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export VELMAR_EMULATED_BUILD=sanitize

"$@"
rc=$?
shopt -s nullglob
reports=("$report_dir"/asan.* "$report_dir"/ubsan.*)
if (( ${#reports[@]} )); then
  echo "sanitizer reports (${#reports[@]}):"
  for r in "${reports[@]}"; do echo "==== $r"; cat "$r"; done
  exit 1
fi
exit $rc
