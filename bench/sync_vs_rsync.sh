#!/usr/bin/env bash
# A synchronization that finds nothing to do, against `rsync -an --delete`
# (a dry run that compares the same two trees), in the same run: between two
# local roots, and between a local root and a server process over a real ssh
# to an sshd of our own on 127.0.0.1 (rsync over the same ssh). Wall-clock
# seconds (the best of five) and the peak resident memory of each side: the
# client, and the server or remote rsync (reported by /usr/bin/time run as
# the remote command). The tree is seeded: FILES files (20,000 by default),
# ten to a directory, 1 byte to 64 KB, dated in the past; the two replicas
# are identical and already synchronized once.
#
# With MODE=first, each measured run is a first synchronization into an
# empty replica instead (archives and the second replica removed before
# every run), against `rsync -a` into an empty directory.
#
# rsync and sshd (Debian's packages) are installed here only, never by the
# build or the tests. Usage: [MODE=first] bench/sync_vs_rsync.sh [work-dir] [files]
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /tmp/parivo-sync-bench.XXXXXX)}
files=${2:-20000}
mode=${MODE:-nochange}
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
srvmem=$work/server.mem
# Each command runs under $timed: empty for the first runs, /usr/bin/time
# writing the client's peak resident KB for the measured ones.
timed=()
ours_local() {
  env $env_local "${timed[@]}" "$prog" "$a" "$b" -batch
}
ours_ssh() {
  # shellcheck disable=SC2086
  env $env_client "${timed[@]}" "$prog" "$a" "ssh://$user@127.0.0.1/$b" -batch -sshcmd ssh \
    -sshargs "$sshopts" \
    -servercmd "PARIVO=$work/pd-server /usr/bin/time -f %M -o $srvmem $prog"
}
if [ "$mode" = first ]; then rsyncmode=-a; else rsyncmode="-an --delete"; fi
rsync_local() {
  # shellcheck disable=SC2086
  "${timed[@]}" rsync $rsyncmode "$@" "$a/" "$b/"
}
rsync_ssh() {
  # shellcheck disable=SC2086
  "${timed[@]}" rsync $rsyncmode -e "ssh $sshopts" \
    --rsync-path="/usr/bin/time -f %M -o $srvmem rsync" "$a/" "$user@127.0.0.1:$b/"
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
[ "$mode" = first ] || for f in ours_local ours_ssh; do
  $f >"$work/$f.first" 2>&1 </dev/null || { cat "$work/$f.first" >&2; exit 1; }
  $f >"$work/$f.out" 2>&1 </dev/null || { cat "$work/$f.out" >&2; exit 1; }
  grep -q "Nothing to do: replicas have not changed since last sync." "$work/$f.out" ||
    { echo "$f: not a no-change run" >&2; cat "$work/$f.out" >&2; exit 1; }
done
if [ "$mode" != first ] && [ -n "$(rsync_local --itemize-changes)" ]; then
  echo "rsync sees differences between the replicas" >&2; exit 1
fi

# Best wall-clock seconds of five runs; the client's peak resident KB (of
# the best run) and the remote side's, when there is one.
measure() {
  local f=$1 best="" kb="" skb="-" t0 t1 t
  timed=(/usr/bin/time -f %M -o "$work/client.mem")
  for _ in 1 2 3 4 5; do
    rm -f "$srvmem"
    fresh
    t0=$(date +%s.%N)
    $f >"$work/$f.log" 2>&1 </dev/null || { cat "$work/$f.log" >&2; exit 1; }
    t1=$(date +%s.%N)
    t=$(python3 -c "print($t1 - $t0)")
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $t < $best else 1)"; then
      best=$t
      kb=$(tail -1 "$work/client.mem")
      if [ -f "$srvmem" ]; then skb=$(tail -1 "$srvmem"); fi
    fi
  done
  timed=()
  echo "$best $kb $skb"
}

read -r ol okb _ <<<"$(measure ours_local)"
read -r rl rkb _ <<<"$(measure rsync_local)"
read -r os oskb osrv <<<"$(measure ours_ssh)"
read -r rs rskb rsrv <<<"$(measure rsync_ssh)"

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
mb() { [ "$1" = "-" ] && echo "-" || python3 -c "print('%.1f' % ($1 / 1024))"; }
if [ "$mode" = first ]; then
  printf 'first synchronization into an empty replica, %s files (%s)\n' "$files" \
    "$(du -sh "$a" | cut -f1)"
else
  printf 'no-change run, %s files (%s)\n' "$files" "$(du -sh "$a" | cut -f1)"
fi
printf '| case | parivo s | rsync %s s | ratio | parivo client MB | rsync client MB | parivo server MB | rsync remote MB |\n' "$rsyncmode"
printf '|---|---|---|---|---|---|---|---|\n'
printf '| local | %.3f | %.3f | %s | %s | %s | - | - |\n' "$ol" "$rl" "$(ratio "$ol" "$rl")" \
  "$(mb "$okb")" "$(mb "$rkb")"
printf '| ssh 127.0.0.1 | %.3f | %.3f | %s | %s | %s | %s | %s |\n' "$os" "$rs" "$(ratio "$os" "$rs")" \
  "$(mb "$oskb")" "$(mb "$rskb")" "$(mb "$osrv")" "$(mb "$rsrv")"
