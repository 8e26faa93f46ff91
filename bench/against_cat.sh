# Timing shared by the bash benchmarks that set a whole process against
# `cat IMAGE > /dev/null` (sourced):
#   against_cat RUNS IMAGE LABEL COMMAND...
# puts IMAGE in the page cache, runs cat and COMMAND in turns RUNS times under
# /usr/bin/time, and prints each one's wall time, throughput and peak resident memory
# (medians where RUNS > 1) and the command's throughput as a share of cat's.
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }

against_cat_measure() {  # prints "seconds peak_kib"
  local log
  log=$(mktemp)
  /usr/bin/time -f '%e %M' -o "$log" "$@" >/dev/null 2>&1 || true
  cat "$log"
  rm -f "$log"
}
against_cat_median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

against_cat() {
  local runs=$1 image=$2 label=$3 s k bytes cs ck ps pk
  shift 3
  local cat_s=() cat_k=() cmd_s=() cmd_k=()
  bytes=$(stat -c %s "$image")
  cat "$image" >/dev/null  # into the page cache
  for _ in $(seq 1 "$runs"); do
    read -r s k < <(against_cat_measure sh -c 'exec cat "$0" >/dev/null' "$image")
    cat_s+=("$s"); cat_k+=("$k")
    read -r s k < <(against_cat_measure "$@"); cmd_s+=("$s"); cmd_k+=("$k")
  done
  cs=$(printf '%s\n' "${cat_s[@]}" | against_cat_median)
  ck=$(printf '%s\n' "${cat_k[@]}" | against_cat_median)
  ps=$(printf '%s\n' "${cmd_s[@]}" | against_cat_median)
  pk=$(printf '%s\n' "${cmd_k[@]}" | against_cat_median)
  awk -v b="$bytes" -v cs="$cs" -v ck="$ck" -v ss="$ps" -v sk="$pk" -v n="$runs" \
      -v label="$label" 'BEGIN {
    if (n > 1) printf "medians of %d runs\n", n
    w = length(label) + 1; if (w < 5) w = 5
    printf "%-*s %6.2f s  %7.1f MiB/s  peak %6.1f MiB\n", w, "cat:", cs, b / 1048576 / cs, ck / 1024
    printf "%-*s %6.2f s  %7.1f MiB/s  peak %6.1f MiB\n", w, label ":", ss, b / 1048576 / ss, sk / 1024
    printf "%s throughput / cat throughput: %.2f\n", label, cs / ss
  }'
}
