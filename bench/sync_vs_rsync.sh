#!/usr/bin/env bash
# A synchronization that finds nothing to do, against `rsync -an --delete`
# (a dry run that compares the same two trees), in the same run: between two
# local roots, and between a local root and a server process over a real ssh
# to an sshd of our own on 127.0.0.1 (rsync over the same ssh). The tree is
# seeded: FILES files (20,000 by default), ten to a directory, 1 byte to
# 64 KB, dated in the past; the two replicas are identical and already
# synchronized once.
#
# The commands are measured interleaved, one run of each in turn, RUNS
# rounds (5 by default), so that a load that comes and goes weighs on all
# of them alike; each figure is the median of its runs: wall-clock seconds,
# the CPU seconds (user + system) and the peak resident memory of each side
# (the client with the remote shell it waits for; the server or remote rsync,
# reported by /usr/bin/time run as the remote command).
#
# In a no-change run the local case is also measured against one `find
# -printf` pass that stats every entry of one replica (the least a
# no-change run can do is that for each of the two replicas).
#
# With MODE=first, each measured run is a first synchronization into an
# empty replica instead (archives and the second replica removed before
# every run), against `rsync -a` into an empty directory. Parivo flushes
# the replica's file system before it commits, rsync does not: locally a
# second reference, `rsync -a` followed by `sync -f` of the destination,
# does the same work, and the table gives the wall ratio against each.
# CASES="local ssh"
# by default; CASES=ssh measures over ssh only. BASE=<parivo-text> measures
# that program too, in the same rounds (a build from before a change).
# HEAPTRACK=1 then runs each Parivo client once more under heaptrack (after
# the measured rounds, so it weighs on no figure) and prints where its heap
# peaks; the recordings stay in the work directory.
#
# rsync and sshd (Debian's packages) are installed here only, never by the
# build or the tests. Usage: [MODE=first] [CASES=..] [RUNS=n] [BASE=prog]
#   [HEAPTRACK=1] bench/sync_vs_rsync.sh [work-dir] [files]
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /tmp/parivo-sync-bench.XXXXXX)}
files=${2:-20000}
mode=${MODE:-nochange}
cases=${CASES:-local ssh}
runs=${RUNS:-5}
base=${BASE:-}
mkdir -p "$work"
work=$(cd "$work" && pwd)

for tool in rsync /usr/sbin/sshd ssh ssh-keygen /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

build=$src/build/bench-rel
# Warnings are not errors here: g++ 12 at -O3 reports a maybe-uninitialized
# optional in the event loop that the checked builds do not.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARIVO_BENCH=ON \
  -DPARIVO_TESTS=OFF -DPARIVO_WERROR=OFF >/dev/null
cmake --build "$build" -j 2 --target parivo-text >/dev/null
prog=$build/parivo-text

a=$work/a
b=$work/b
if [ ! -d "$a" ]; then
  python3 - "$a" "$files" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rnd = random.Random(20)
for d in range((files + 9) // 10):
    p = os.path.join(root, "d%02d" % (d % 100), "s%05d" % d)
    os.makedirs(p)
    for f in range(min(10, files - 10 * d)):
        # Mostly small files, a few larger ones: 1 byte to 64 KB.
        size = int(rnd.paretovariate(1.2) * 1000) % 65536 + 1
        with open(os.path.join(p, "f%d.dat" % f), "wb") as o:
            o.write(rnd.randbytes(size))
PY
  # Dated in the past: files of the current second are never trusted.
  find "$a" -depth -exec touch -h -d '2024-01-01 00:00:00' {} +
fi
if [ "$mode" = first ]; then
  rm -rf "$b"
elif [ ! -d "$b" ]; then
  cp -a "$a" "$b"
fi

# The loopback sshd, a child of this script, with keys of its own.
sshdir=$work/sshd
rm -rf "$sshdir"
mkdir -p "$sshdir" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$sshdir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$sshdir/user_key"
cp "$sshdir/user_key.pub" "$sshdir/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$sshdir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $sshdir/host_key
PidFile none
AuthorizedKeysFile $sshdir/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
StrictModes no
PrintMotd no
PrintLastLog no
LogLevel ERROR
EOF
/usr/sbin/sshd -D -e -f "$sshdir/sshd_config" 2>"$sshdir/log" &
sshd=$!
trap 'kill $sshd 2>/dev/null || true' EXIT
user=$(id -un)
sshopts="-F /dev/null -p $port -i $sshdir/user_key -o IdentitiesOnly=yes -o BatchMode=yes \
-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
for _ in $(seq 50); do
  # shellcheck disable=SC2086
  ssh $sshopts "$user@127.0.0.1" true 2>/dev/null && break
  sleep 0.1
done

env_local="HOME=$work/home PARIVO=$work/pd-local"
env_client="HOME=$work/home PARIVO=$work/pd-client"
mkdir -p "$work/home"
srvstat=$work/server.stat
# Each command runs under $timed: empty for the first runs, /usr/bin/time
# writing the client's peak resident KB and CPU seconds for the measured
# ones; the remote side writes its own into $srvstat.
timed=()
remotetime="/usr/bin/time -f %M\ %U\ %S -o $srvstat"
ours_local() {
  env $env_local "${timed[@]}" "${p:-$prog}" "$a" "$b" -batch
}
ours_ssh() {
  # shellcheck disable=SC2086
  env $env_client "${timed[@]}" "${p:-$prog}" "$a" "ssh://$user@127.0.0.1/$b" -batch -sshcmd ssh \
    -sshargs "$sshopts" -servercmd "PARIVO=$work/pd-server $remotetime ${p:-$prog}"
}
base_local() { p=$base ours_local; }
find_local() {
  "${timed[@]}" find "$a" -printf '%i %s %T@\n' >/dev/null
}
base_ssh() { p=$base ours_ssh; }
if [ "$mode" = first ]; then rsyncmode=-a; else rsyncmode="-an --delete"; fi
rsync_local() {
  # shellcheck disable=SC2086
  "${timed[@]}" rsync $rsyncmode "$@" "$a/" "$b/"
}
# The first-sync reference that leaves the copy on disk, as Parivo does
# before its commit.
rsyncsync_local() {
  "${timed[@]}" sh -c 'rsync -a "$1/" "$2/" && sync -f "$2"' sh "$a" "$b"
}
rsync_ssh() {
  # shellcheck disable=SC2086
  "${timed[@]}" rsync $rsyncmode -e "ssh $sshopts" --rsync-path="$remotetime rsync" \
    "$a/" "$user@127.0.0.1:$b/"
}
# Before each measured run: in first mode, an empty replica and no archives.
fresh() {
  if [ "$mode" = first ]; then
    rm -rf "$b" "$work/pd-local" "$work/pd-client" "$work/pd-server"
    mkdir -p "$b"
  fi
}

# First synchronizations: archives on both sides; then every run below
# finds nothing to do.
firsts=()
for c in $cases; do
  firsts+=("ours_$c")
  [ -z "$base" ] || firsts+=("base_$c")
done
[ "$mode" = first ] || for f in "${firsts[@]}"; do
  $f >"$work/$f.first" 2>&1 </dev/null || { cat "$work/$f.first" >&2; exit 1; }
  $f >"$work/$f.out" 2>&1 </dev/null || { cat "$work/$f.out" >&2; exit 1; }
  grep -q "Nothing to do: replicas have not changed since last sync." "$work/$f.out" ||
    { echo "$f: not a no-change run" >&2; cat "$work/$f.out" >&2; exit 1; }
done
if [ "$mode" != first ] && [ -n "$(rsync_local --itemize-changes)" ]; then
  echo "rsync sees differences between the replicas" >&2; exit 1
fi

# One measured run of a command: a line "wall clientKB clientCPU remoteKB
# remoteCPU" appended to its figures ("-" where there is no remote side).
measure_once() {
  local f=$1 t0 t1 ckb cu cs skb="-" scpu="-" su ss
  timed=(/usr/bin/time -f "%M %U %S" -o "$work/client.stat")
  rm -f "$srvstat"
  fresh
  t0=$(date +%s.%N)
  $f >"$work/$f.log" 2>&1 </dev/null || { cat "$work/$f.log" >&2; exit 1; }
  t1=$(date +%s.%N)
  timed=()
  read -r ckb cu cs <<<"$(tail -1 "$work/client.stat")"
  if [ -f "$srvstat" ]; then
    read -r skb su ss <<<"$(tail -1 "$srvstat")"
    scpu=$(python3 -c "print($su + $ss)")
  fi
  echo "$(python3 -c "print($t1 - $t0)") $ckb $(python3 -c "print($cu + $cs)") $skb $scpu" \
    >>"$work/$f.runs"
}
cmds=()
for c in $cases; do
  cmds+=("ours_$c")
  [ -z "$base" ] || cmds+=("base_$c")
  cmds+=("rsync_$c")
  [ "$mode" != first ] || [ "$c" != local ] || cmds+=("rsyncsync_$c")
  [ "$mode" = first ] || [ "$c" != local ] || cmds+=("find_local")
done
# The figures of earlier runs go, the flushed reference's too (a run of
# the other mode in this work directory may have left them).
for f in "${cmds[@]}" rsyncsync_local find_local; do rm -f "$work/$f.runs"; done
load0=$(cut -d' ' -f1-3 /proc/loadavg)
for _ in $(seq "$runs"); do
  for f in "${cmds[@]}"; do measure_once "$f"; done
done
# The medians of a command's figures: "wall clientMB clientCPU remoteMB remoteCPU".
medians() {
  python3 - "$work/$1.runs" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
out = []
for i in range(5):
    col = [r[i] for r in rows if r[i] != "-"]
    if not col:
        out.append("-")
        continue
    m = statistics.median(float(x) for x in col)
    out.append("%.1f" % (m / 1024) if i in (1, 3) else "%.3f" % m)
print(" ".join(out))
PY
}

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
if [ "$mode" = first ]; then
  printf 'first synchronization into an empty replica, %s files (%s)\n' "$files" \
    "$(du -sh "$a" | cut -f1)"
else
  printf 'no-change run, %s files (%s)\n' "$files" "$(du -sh "$a" | cut -f1)"
fi
printf 'medians of %s interleaved runs; load average before: %s, after: %s (%s cores)\n' \
  "$runs" "$load0" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)"
printf '| case | program | wall s | wall vs rsync | wall vs rsync + sync -f | client CPU s | remote CPU s | both ends CPU vs rsync | client MB | remote MB |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for c in $cases; do
  read -r rw rkb rcpu rskb rscpu <<<"$(medians "rsync_$c")"
  rboth=$(python3 -c "s = '$rscpu'; print($rcpu + (0 if s == '-' else float(s)))")
  progs="ours"
  [ -z "$base" ] || progs="ours base"
  refs="rsync"
  sw=""
  if [ -f "$work/rsyncsync_$c.runs" ]; then
    refs="rsync rsyncsync"
    read -r sw _ <<<"$(medians "rsyncsync_$c")"
  fi
  for o in $progs $refs; do
    read -r w kb cpu skb scpu <<<"$(medians "${o}_$c")"
    both=$(python3 -c "s = '$scpu'; print($cpu + (0 if s == '-' else float(s)))")
    name=$o
    [ "$o" = ours ] && name=parivo
    [ "$o" = base ] && name="parivo (BASE)"
    [ "$o" = rsync ] && name="rsync $rsyncmode"
    [ "$o" = rsyncsync ] && name="rsync $rsyncmode + sync -f"
    vs="-"
    [ -z "$sw" ] || vs=$(ratio "$w" "$sw")
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$c" "$name" "$w" \
      "$(ratio "$w" "$rw")" "$vs" "$cpu" "$scpu" "$(ratio "$both" "$rboth")" "$kb" "$skb"
  done
done
if [ -f "$work/find_local.runs" ]; then
  read -r fw _ fcpu _ _ <<<"$(medians find_local)"
  printf '\nlocal no-change run against one `find -printf` pass over one replica (%s s wall, %s s CPU):\n' \
    "$fw" "$fcpu"
  progs="ours"
  [ -z "$base" ] || progs="ours base"
  for o in $progs; do
    read -r w _ cpu _ _ <<<"$(medians "${o}_local")"
    name=parivo
    [ "$o" = base ] && name="parivo (BASE)"
    printf '%s: wall %sx, CPU %sx\n' "$name" "$(ratio "$w" "$fw")" "$(ratio "$cpu" "$fcpu")"
  done
fi

# Where each client's heap peaks: one more run under heaptrack.
if [ -n "${HEAPTRACK:-}" ]; then
  for c in $cases; do
    fresh
    rm -f "$work/heaptrack.ours_$c".*
    timed=(heaptrack -o "$work/heaptrack.ours_$c")
    "ours_$c" >"$work/ours_$c.heaptrack.log" 2>&1 </dev/null ||
      { cat "$work/ours_$c.heaptrack.log" >&2; exit 1; }
    timed=()
    rec=$(ls "$work/heaptrack.ours_$c".*)
    printf '\n%s under heaptrack (%s):\n' "$c" "$rec"
    heaptrack_print -f "$rec" -p 1 -a 0 -T 0 -l 0 -n 12 -s 2 >"$rec.txt" 2>/dev/null || true
    grep -E '^peak (heap|RSS)' "$rec.txt" || true
    awk -v n="${HEAPTRACK_LINES:-60}" '/^PEAK MEMORY CONSUMERS/ { on = 1 } on && n-- > 0' "$rec.txt"
  done
fi
