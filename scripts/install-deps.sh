#!/usr/bin/env bash
# Installs the Debian packages a mode needs, and only the missing ones, so a
# fresh machine needs nothing by hand:
#   program  what building the programs needs (make run)
#   test     that and what the test suite needs (make test)
#   bench    that and the benchmark library (make bench)
set -euo pipefail

mode="${1:-test}"

# The graphical program is built on GTK+ 2, found with pkg-config.
program=(g++ cmake ninja-build make libssl-dev pkg-config libgtk2.0-dev)
case "$mode" in
  program) packages=("${program[@]}") ;;
  # The codec's fuzzer is built with clang and its runtime, the Unicode
  # tests read the Unicode data files, the table generator is Python, the
  # connection tests run a loopback sshd and the ssh client. The Windows
  # build needs the cross compiler, LLVM's linker and archiver, GoogleTest's
  # sources and Wine to run its tests. The window's tests start an X server
  # of their own (xvfb-run, which needs xauth) and can type into it
  # (xdotool); the text interface's terminal tests type into a tmux pane;
  # the external copy program's tests run rsync over the loopback sshd.
  test) packages=("${program[@]}" libgtest-dev libgmock-dev unicode-data python3 bzip2
                  clang libclang-rt-dev openssh-server openssh-client
                  g++-mingw-w64-x86-64-posix lld llvm googletest wine64
                  xvfb xauth xdotool tmux rsync) ;;
  # The benchmarks measure against rsync and cp, locally and over a
  # loopback sshd, and read peak memory with GNU time.
  bench) packages=("${program[@]}" libbenchmark-dev rsync openssh-server openssh-client
                   time) ;;
  *)
    echo "usage: $0 [program|test|bench]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing build dependencies: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing build dependencies: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
