#!/usr/bin/env bash
# Fontconfig lookups of one start of the program, counted with uprobes on libfontconfig:
# FcFontMatch (a family resolved to a font), FcFontSort (a fallback list for a character),
# their forms over a given font set (FcFontSetMatch, FcFontSetSort; FcFontMatch calls the
# former), FcFontRenderPrepare (one matched font made ready) and FcConfigSubstitute (a
# pattern expanded by the configuration), summed over every process of the window.
#
#   bench/fonts/lookups.sh [--runs N] [--seconds S] BINARY [BASELINE_BINARY]
#
# Each run starts BINARY signed out in a fresh home (the shader cache kept from a first,
# uncounted run) and ends it after S seconds (30 by default: the page has loaded and its
# fonts are in by then, also on a busy machine); the medians of N runs (3) are printed, and beside them those of BASELINE_BINARY with the ratio
# when one is given (runs interleaved). Needs root (uprobes) and a display; run it under the
# private session. The web processes run outside WebKit's sandbox for the count
# (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1): uprobes do not reach into it. The probes it
# adds are removed at the end.
set -euo pipefail
runs=3 seconds=30
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--runs N] [--seconds S] BINARY [BASELINE_BINARY]" >&2; exit 2; }
bins=("$1")
if [ $# -ge 2 ]; then bins+=("$2"); fi
lib=$(ldconfig -p | awk '/libfontconfig\.so\.1 .*x86-64/ {print $NF; exit}')
lib=$(readlink -f "${lib:-/usr/lib/x86_64-linux-gnu/libfontconfig.so.1}")
funcs=(FcFontMatch FcFontSort FcFontSetMatch FcFontSetSort FcFontRenderPrepare FcConfigSubstitute)
added=()
for f in "${funcs[@]}"; do
  if ! perf probe -l 2>/dev/null | grep -q "probe_libfontconfig:$f "; then
    perf probe -q -x "$lib" -a "$f" && added+=("$f")
  fi
done
cleanup() { for f in "${added[@]}"; do perf probe -q -d "probe_libfontconfig:$f" || true; done; rm -rf "$work"; }
work=$(mktemp -d /tmp/velmora-font-lookups-XXXXXX)
trap cleanup EXIT
events=$(printf 'probe_libfontconfig:%s,' "${funcs[@]}"); events=${events%,}

one_run() {  # binary, run index, binary index -> the counts of funcs, in order
  local home="$work/home-$2-$RANDOM"
  mkdir -p "$home"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$work/cache-$(basename "$1")-$3" \
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 \
    perf stat -x, -e "$events" -o "$home/counts" -- timeout "$seconds" "$1" >/dev/null 2>&1 || true
  local out=""
  for f in "${funcs[@]}"; do out+="$(awk -F, -v e="probe_libfontconfig:$f" '$3 == e {print $1}' "$home/counts") "; done
  echo "$out"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

declare -A got
for b in $(seq 0 $((${#bins[@]} - 1))); do one_run "${bins[$b]}" warm "$b" >/dev/null; done
for ((i = 0; i < runs; i++)); do
  for b in $(seq 0 $((${#bins[@]} - 1))); do
    if [ $((i % 2)) -eq 1 ]; then b=$(( ${#bins[@]} - 1 - b )); fi
    got[$b]+="$(one_run "${bins[$b]}" "$i" "$b")"$'\n'
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $runs runs of ${seconds} s each, medians"
printf '  %-22s %14s' "lookups per start" "program"
if [ ${#bins[@]} -gt 1 ]; then printf ' %14s %8s' "baseline" "ratio"; fi
echo
for k in "${!funcs[@]}"; do
  p=$(printf '%s' "${got[0]}" | awk -v k=$((k + 1)) 'NF {print $k}' | median)
  printf '  %-22s %14s' "${funcs[$k]}" "$p"
  if [ ${#bins[@]} -gt 1 ]; then
    q=$(printf '%s' "${got[1]}" | awk -v k=$((k + 1)) 'NF {print $k}' | median)
    printf ' %14s %8s' "$q" "$(awk -v p="$p" -v q="$q" 'BEGIN {if (q > 0) printf "%.2fx", p / q; else print "-"}')"
  fi
  echo
done
