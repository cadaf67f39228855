# Sanitizer reports and exit statuses of the programs a test script starts
# (the shell side of sanitizer_watch.py; read that file for why). Sourced:
#
#   san_watch DIR         from now on every program the script starts writes
#                         its AddressSanitizer and LeakSanitizer reports into
#                         DIR/sanitizer (ASAN_OPTIONS log_path)
#   san_log NAME FILE     FILE holds the standard error of program NAME: it is
#                         read for reports too (UndefinedBehaviorSanitizer
#                         writes only there when it runs beside AddressSanitizer)
#   san_exit NAME RC [OK...]
#                         NAME ended with status RC (128+N: signal N); a
#                         status other than the OK ones (default 0) fails
#   san_check             prints every report and wrong status; returns 1
#                         when there was one
san_dir=
san_logs=()
san_problems=()
san_supp=$(cd "$(dirname "${BASH_SOURCE[0]}")/../host" && pwd)/lsan.supp
san_pattern='ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|WARNING: (AddressSanitizer|LeakSanitizer)|: runtime error: |SUMMARY: UndefinedBehaviorSanitizer'

san_watch() {
  san_dir=$1/sanitizer
  mkdir -p "$san_dir"
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$san_dir/asan"
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$san_supp}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
}

san_log() { san_logs+=("$1|$2"); }

san_exit() {
  local name=$1 rc=$2 ok
  shift 2
  [ $# -gt 0 ] || set -- 0
  for ok in "$@"; do [ "$rc" = "$ok" ] && return 0; done
  san_problems+=("$name ended with status $rc (expected $*)")
}

san_check() {
  local found=0 f entry name file
  for f in "$san_dir"/asan.*; do
    # LeakSanitizer also writes its table of suppressed leaks here.
    [ -f "$f" ] && grep -qE "$san_pattern" "$f" || continue
    echo "FAIL: sanitizer report in $f:"
    head -c 20000 "$f"
    found=1
  done
  for entry in "${san_logs[@]}"; do
    name=${entry%%|*}
    file=${entry#*|}
    [ -f "$file" ] && grep -qE "$san_pattern" "$file" || continue
    echo "FAIL: sanitizer report in the standard error of $name ($file):"
    grep -E -m1 -A80 "$san_pattern" "$file"
    found=1
  done
  for entry in "${san_problems[@]}"; do
    echo "FAIL: $entry"
    found=1
  done
  return $found
}
