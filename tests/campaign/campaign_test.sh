#!/usr/bin/env bash
# A campaign over three hosts that the test makes itself: a network
# namespace each, with its own address and sshd, torn down at the end. The
# soak and the sweep sharded over them must print what one host prints, and
# a host that dies in the middle of a shard must cost only that shard's
# re-run elsewhere.
# Usage: campaign_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "making network namespaces needs root"
for tool in ip sshd ssh ssh-keygen parallel; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || skip "$tool is not installed (bash scripts/setup.sh --tests)"
done
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)
home=$(getent passwd "$(id -un)" | cut -d: -f6)

# The hosts' addresses are fixed, so two runs of this test at once (suites
# of several worktrees on one machine) would route to each other's hosts:
# one at a time.
exec {run_lock}>/tmp/brenlow_campaign_test.lock
flock -w 300 "$run_lock" || fail "another run of this test held its lock for 300 s"

tag=bcm$$
scratch=$(mktemp -d /tmp/brenlow_campaign_XXXXXX)
namespaces=()
cleanup() {
  local status=$?
  for ns in "${namespaces[@]}"; do
    [[ -f $scratch/$ns.pid ]] && kill "$(cat "$scratch/$ns.pid")" 2>/dev/null || true
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    ip link del "${ns}h" 2>/dev/null || true
  done
  if ((status == 0)); then rm -rf "$scratch"; else echo "scratch kept for a look: $scratch" >&2; fi
}
trap cleanup EXIT
mkdir -p /run/sshd  # sshd's privilege-separation folder

ssh-keygen -q -t ed25519 -N '' -f "$scratch/client_key"
ssh-keygen -q -t ed25519 -N '' -f "$scratch/host_key"
: >"$scratch/known_hosts"
: >"$scratch/ssh_config"


cp "$build_dir/tools/brenlow-soak" "$scratch/real_soak"
cat >"$scratch/crashing_soak.sh" <<CRASH
#!/usr/bin/env bash
n=\$(flock "$scratch/crash.lock" bash -c 'n=\$(( \$(cat "$scratch/crash.count" 2>/dev/null || echo 0) + 1 )); echo \$n >"$scratch/crash.count"; echo \$n')
if ((n >= 2)); then
  me=\$(readlink /proc/self/ns/net)
  for p in /proc/[0-9]*; do
    [[ \$(readlink "\$p/ns/net" 2>/dev/null) == "\$me" ]] && kill -9 "\${p#/proc/}" 2>/dev/null
  done
  exit 255
fi
exec "$scratch/real_soak" "\$@"
CRASH
chmod +x "$scratch/crashing_soak.sh"

for i in 1 2 3; do
  ns=${tag}n$i
  ip netns add "$ns"
  namespaces+=("$ns")
  ip link add "${ns}h" type veth peer name "${ns}g"
  ip link set "${ns}g" netns "$ns"
  ip addr add "10.213.$i.1/24" dev "${ns}h"
  ip link set "${ns}h" up
  ip -n "$ns" addr add "10.213.$i.2/24" dev "${ns}g"
  ip -n "$ns" link set "${ns}g" up
  ip -n "$ns" link set lo up

  keys=$scratch/authorized_keys_$i
  cat "$scratch/client_key.pub" >"$keys"
  cat >"$scratch/sshd_$i.conf" <<CONF
ListenAddress 10.213.$i.2
Port 22
HostKey $scratch/host_key
AuthorizedKeysFile $keys
PidFile $scratch/$ns.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 50
CONF
  # A host of its own: its shell starts clean, whatever this machine's
  # login files do (they may take locks that a crashed host leaves held).
  # `ip netns exec` gives the host its own mount namespace, so the mounts
  # stay inside it.
  # The third host crashes during the campaign: there the soak is a
  # stand-in that runs the real one once and, started a second time,
  # kills every process of the host (its sshd, the shards it runs).
  crash=""
  ((i == 3)) && crash="$scratch/crashing_soak.sh"
  # sshd stays in the foreground (-D) and logs to stderr (-e), which says
  # when it listens.
  exec {sshd_log}< <(ip netns exec "$ns" sh -c 'for f in .bashrc .bash_profile .bash_login .profile; do
      [ -f "$0/$f" ] && mount --bind /dev/null "$0/$f"
    done
    [ -n "$3" ] && mount --bind "$3" "$4/tools/brenlow-soak"
    exec "$1" -D -e -f "$2"' "$home" "$sshd_bin" "$scratch/sshd_$i.conf" "$crash" "$build_dir" 2>&1)
  while :; do
    IFS= read -r -t 30 -u "$sshd_log" line || fail "host$i's sshd ended or did not listen within 30 s"
    [[ $line == *"Server listening on 10.213.$i.2"* ]] && break
  done
  cat <&"$sshd_log" >/dev/null &
  # The hosts are checked: the known host key, nothing learnt on the way.
  echo "10.213.$i.2 $(cat "$scratch/host_key.pub")" >>"$scratch/known_hosts"
  cat >>"$scratch/ssh_config" <<CONF
Host host$i
  HostName 10.213.$i.2
  User root
  IdentityFile $scratch/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $scratch/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 20
CONF
done

ssh_cmd="ssh -F $scratch/ssh_config"

campaign() {
  local kind=$1
  shift
  bash "$source_dir/scripts/campaign.sh" "$kind" --build "$build_dir" --ssh "$ssh_cmd" "$@"
}
without_wall() { sed 's/ wall_s=[0-9.]*//'; }

# ---- the soak: one host against three, the third dying midway --------------
soak_args=(--duration 600ms --jobs 1)
expected=$("$build_dir/tools/brenlow-soak" --seeds 0:11 "${soak_args[@]}" | grep '^summary ' | without_wall)
# Two shards at a time on each host: the third host starts two at once and
# crashes with both.
campaign soak --hosts 2/host1,2/host2,2/host3 --seeds 0:11 --shards 6 --joblog "$scratch/soak.log" \
  -- "${soak_args[@]}" >"$scratch/soak.out" || fail "the campaign failed: $(cat "$scratch/soak.out")"
[[ $(cat "$scratch/crash.count" 2>/dev/null || echo 0) -ge 2 ]] || fail "the third host never crashed"
got=$(without_wall <"$scratch/soak.out")
[[ $got == "$expected" ]] || fail "the sharded soak's summary differs from one host's:
  one host: $expected
  sharded:  $got"
# Shards died with the third host: the summary counts all twelve seeds only
# because they ran again elsewhere.
echo "soak: 12 seeds in 6 shards over 3 hosts, one lost midway and re-run: $got"

# ---- the sweep: the shards' CSVs in order are the whole sweep ---------------
sweep_args=(--vary load_r=5,11,22 --vary dcr=50m,200m --duration 60ms --jobs 1)
"$build_dir/tools/brenlow-sweep" "${sweep_args[@]}" --csv "$scratch/one_host.csv"
campaign sweep --hosts host1,host2 --shards 3 -- "${sweep_args[@]}" >"$scratch/sharded.csv"
cmp -s "$scratch/one_host.csv" "$scratch/sharded.csv" || fail "the sharded sweep's CSV differs: $(diff "$scratch/one_host.csv" "$scratch/sharded.csv" | head)"
echo "sweep: $(($(wc -l <"$scratch/sharded.csv") - 1)) stages in 3 shards over 2 hosts, CSV identical to one host's"
