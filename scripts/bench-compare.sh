#!/usr/bin/env bash
# Measures two server builds on this machine in one run: load_bench runs
# against OLD and NEW alternately, ROUNDS times each, and the median of each
# figure is printed side by side with the ratio new/old.
#
#   scripts/bench-compare.sh OLD_BINARY NEW_BINARY [ROUNDS=3] [LOAD_BENCH_ARGS...]
#
# LOAD_BENCH (environment) names the benchmark program; default
# build/mcp-server/load_bench. Raw output of every round is kept in a
# temporary directory, whose name is printed.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 OLD_BINARY NEW_BINARY [ROUNDS=3] [LOAD_BENCH_ARGS...]" >&2
  exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
rounds=${3:-3}
shift $(($# < 3 ? $# : 3))
bench=${LOAD_BENCH:-build/mcp-server/load_bench}
[[ -x "$bench" ]] || { echo "no benchmark program at $bench (build the load_bench target)" >&2; exit 1; }
[[ -x "$old" && -x "$new" ]] || { echo "both server programs must be executable" >&2; exit 1; }

out=$(mktemp -d /tmp/bench-compare-XXXXXX)
echo "raw figures in $out" >&2
for ((r = 1; r <= rounds; r++)); do
  for side in old new; do
    binary=$old
    [[ $side == new ]] && binary=$new
    echo "round $r/$rounds: $side" >&2
    TARNWICK_BENCH_SERVER=$binary "$bench" "$@" >"$out/$side.$r"
  done
done

# Lines "name value" (comments start with '#'); median per name and side.
awk '
  /^#/ || NF != 2 { next }
  {
    side = FILENAME; sub(/.*\//, "", side); sub(/\..*/, "", side)
    if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
    k = $1 SUBSEP side
    vals[k, ++cnt[k]] = $2
  }
  function median(k,    i, j, t, c, a) {
    c = cnt[k]
    for (i = 1; i <= c; i++) a[i] = vals[k, i]
    for (i = 2; i <= c; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return c % 2 ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
  }
  END {
    printf "%-44s %12s %12s %8s\n", "figure (median)", "old", "new", "new/old"
    for (i = 1; i <= n; i++) {
      o = median(order[i] SUBSEP "old"); w = median(order[i] SUBSEP "new")
      printf "%-44s %12.3f %12.3f %8.2f\n", order[i], o, w, o ? w / o : 0
    }
  }
' "$out"/old.* "$out"/new.*
