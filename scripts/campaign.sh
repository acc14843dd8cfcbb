#!/usr/bin/env bash
# Runs a soak or a stage sweep sharded over several hosts with GNU parallel
# over ssh, and merges what the shards print into what one host would
# print. A shard whose host fails (connection lost, host down) is run again
# on another host, so a campaign loses no shard to a dead host.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: bash scripts/campaign.sh soak  --hosts H1,H2,... --seeds A:B [options] [-- SOAK OPTIONS]
       bash scripts/campaign.sh sweep --hosts H1,H2,... [options] -- SWEEP OPTIONS

Shards a campaign over hosts with GNU parallel over ssh and merges the result:
  soak   the seeds A..B in equal blocks, one brenlow-soak per block; prints the
         merged summary line (the counts added up; wall_s is the sum of the
         shards' wall times)
  sweep  the grid in equal blocks (brenlow-sweep --shard K/N); prints the CSV of
         the whole sweep, the shards' CSVs concatenated in order

Every host runs the tools from the same build folder (--build, default this
checkout's build/): build the same commit on each host first, or share the folder.
A host is anything ssh takes (user@host, an alias of ~/.ssh/config); give ssh
options with --ssh, e.g. --ssh 'ssh -F campaign_ssh_config'.

Options
  --hosts LIST     comma list of hosts (':' is this machine, without ssh)
  --shards N       number of shards (default: 4 per host)
  --build DIR      the build folder on every host (default: this checkout's build)
  --ssh CMD        the ssh command GNU parallel uses (default: ssh)
  --retries N      rounds in which failed shards are run again on the hosts that
                   still answer (default 3)
  --joblog FILE    GNU parallel's log of every attempt (host, exit status, time)
  -h, --help       this text

Example (three hosts, 30,000 seeds of 2 s each):
  bash scripts/campaign.sh soak --hosts lab1,lab2,lab3 --seeds 0:29999
USAGE
}

[[ ${1:-} == -h || ${1:-} == --help ]] && { usage; exit 0; }
[[ ${1:-} == --version ]] && exec bash "$(dirname "$0")/version.sh" campaign.sh
kind=${1:-}
[[ $kind == soak || $kind == sweep ]] || { echo "campaign.sh: say soak or sweep first (see --help)" >&2; exit 2; }
shift

hosts="" seeds="" shards="" retries=3 joblog="" ssh_cmd=ssh
build=$(cd "$(dirname "$0")/.." && pwd)/build
while (($#)); do
  case $1 in
    --hosts|--seeds|--shards|--build|--ssh|--retries|--joblog)
      (($# >= 2)) || { echo "campaign.sh: $1 needs a value" >&2; exit 2; }
      opt=${1#--}; val=$2; shift 2 ;;
    --hosts=*|--seeds=*|--shards=*|--build=*|--ssh=*|--retries=*|--joblog=*)
      opt=${1%%=*}; opt=${opt#--}; val=${1#*=}; shift ;;
    --) shift; break ;;
    -h|--help) usage; exit 0 ;;
    *) echo "campaign.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  case $opt in
    hosts) hosts=$val ;; seeds) seeds=$val ;; shards) shards=$val ;; build) build=$val ;;
    ssh) ssh_cmd=$val ;; retries) retries=$val ;; joblog) joblog=$val ;;
  esac
done
tool_args=("$@")

[[ -n $hosts ]] || { echo "campaign.sh: --hosts is needed" >&2; exit 2; }
command -v parallel >/dev/null || { echo "campaign.sh: GNU parallel is not installed (apt-get install parallel)" >&2; exit 2; }
IFS=, read -r -a host_list <<<"$hosts"
[[ -n $shards ]] || shards=$((4 * ${#host_list[@]}))
[[ $shards =~ ^[1-9][0-9]*$ ]] || { echo "campaign.sh: --shards '$shards' is not a whole number above 0" >&2; exit 2; }
[[ $retries =~ ^[1-9][0-9]*$ ]] || { echo "campaign.sh: --retries '$retries' is not a whole number above 0" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[[ -n $joblog ]] || joblog=$work/joblog

# Runs COMMAND once per shard argument over the hosts, each shard's output
# kept in $work/out/SEQ. A shard that fails (a host lost, a connection
# dropped) is run again, up to --retries times, on the hosts that still
# answer; a shard that ran to its end is never run twice.
run_shards() {
  local command=$1
  shift
  local hosts_now=$hosts round
  for ((round = 1; round <= retries; ++round)); do
    local resume=()
    ((round > 1)) && resume=(--resume-failed)
    parallel --will-cite --sshlogin "$hosts_now" --ssh "$ssh_cmd" --joblog "$joblog" "${resume[@]}" \
      --results "$work/out/{#}" "$command" ::: "$@" >/dev/null 2>"$work/parallel.err" || true
    local failed
    failed=$(awk -F'\t' 'NR > 1 { status[$1] = $7 } END { for (s in status) if (status[s] != 0) n++; print n + 0 }' "$joblog")
    ((failed == 0)) && return 0
    # The hosts that still answer take the failed shards.
    local live=() h name
    IFS=, read -r -a all <<<"$hosts"
    for h in "${all[@]}"; do
      name=${h#*/}
      if [[ $name == : ]] || $ssh_cmd -o ConnectTimeout=5 -o BatchMode=yes "$name" true </dev/null >/dev/null 2>&1; then
        live+=("$h")
      else
        echo "campaign.sh: host $name does not answer; its shards go to the others" >&2
      fi
    done
    ((${#live[@]})) || { echo "campaign.sh: no host answers" >&2; return 1; }
    hosts_now=$(IFS=,; echo "${live[*]}")
    echo "campaign.sh: $failed shard(s) failed; running them again on $hosts_now" >&2
  done
  echo "campaign.sh: shards still failing after $retries tries (GNU parallel said: $(tail -n 3 "$work/parallel.err"))" >&2
  return 1
}

# The shards' outputs in shard order.
shard_outputs() {
  local k
  for ((k = 1; k <= $1; ++k)); do cat "$work/out/$k"; done
}

# Each argument is quoted for the remote shell: nothing given here is ever
# run as a command there.
quoted_args=$(printf '%q ' "${tool_args[@]}")

case $kind in
  soak)
    [[ $seeds =~ ^([0-9]+):([0-9]+)$ ]] || { echo "campaign.sh: --seeds A:B is needed, e.g. 0:9999" >&2; exit 2; }
    first=${BASH_REMATCH[1]} last=${BASH_REMATCH[2]}
    ((first <= last)) || { echo "campaign.sh: --seeds $seeds: A must not be above B" >&2; exit 2; }
    count=$((last - first + 1))
    ((shards <= count)) || shards=$count
    ranges=()
    for ((k = 0; k < shards; ++k)); do
      a=$((first + k * count / shards)) b=$((first + (k + 1) * count / shards - 1))
      ranges+=("$a:$b")
    done
    # Each shard prints its summary line last (a shard with violations
    # too: it is counted, not re-run); the counts add up.
    run_shards "$(printf '%q' "$build/tools/brenlow-soak") --seeds {} $quoted_args; test \$? -le 1" "${ranges[@]}" ||
      exit 1
    shard_outputs "${#ranges[@]}" | grep '^summary ' >"$work/summaries" || true
    ((${#ranges[@]} == $(wc -l <"$work/summaries"))) || { echo "campaign.sh: a shard printed no summary" >&2; exit 1; }
    awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); if (!(kv[1] in sum)) order[++n] = kv[1]; sum[kv[1]] += kv[2] } }
         END { line = "summary"; for (i = 1; i <= n; i++) line = line " " order[i] "=" sum[order[i]]; print line
               exit (sum["violations"] > 0) }' "$work/summaries"
    ;;
  sweep)
    shard_ids=()
    for ((k = 1; k <= shards; ++k)); do shard_ids+=("$k/$shards"); done
    run_shards "$(printf '%q' "$build/tools/brenlow-sweep") --shard {} --csv - $quoted_args" "${shard_ids[@]}" || exit 1
    # Shard 1 writes the header: in shard order they are the whole sweep's CSV.
    shard_outputs "$shards"
    ;;
esac
