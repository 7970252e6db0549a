#!/usr/bin/env python3
"""The memory of a server fed requests whose answers its client never reads.

Starts `PROGRAM -server` on pipes, drops the turn-taking as a client does
(or, with --no-negotiate, keeps it and never hands the write permission
back),
then writes small requests without reading anything, until all are written
or the server has taken none for two seconds. Prints how many it took, the
server's peak resident memory (VmHWM) and its state at the end.

  bench/server_flood.py build/rel/parivo-text [--requests 300000] [--no-negotiate]

Use a build without sanitizers for meaningful figures. Measured (Release,
300,000 requests offered): before the bound the server took them all and
peaked at 2,832 MB; with it, it takes 17,022 (16 MiB of counted answers),
then stops reading, at 35 MB; with --no-negotiate it ends the connection
after 16,023 with "Protocol error: the peer sends requests without letting
this side answer them"."""

import argparse
import os
import select
import struct
import subprocess
import sys
import tempfile
import time


def wire_int(v):
    u = v & 0x7FFFFFFF
    check = ((((u * 791538121) % (1 << 31)) >> 23) + 17) % 256
    return bytes([u & 0xFF, (u >> 8) & 0xFF, (u >> 16) & 0xFF, (u >> 24) & 0x7F, check])


def value_bytes(data, words32, words64):
    return struct.pack(">IIIII", 0x8495A6BE, len(data), 0, words32, words64) + data


def request_value(name):
    # Block tag 2 (Request) with the name: one block, one string.
    n = len(name)
    data = bytes([0x80 + 2 + (1 << 4), 0x20 + n]) + name
    return value_bytes(data, 2 + 1 + (n + 4) // 4, 2 + 1 + (n + 8) // 8)


def unit(tag, payload):
    return wire_int(len(tag) + len(payload)) + tag + payload


def request(msg_id, name):
    return (wire_int(msg_id) + unit(b"rsp", request_value(name)) +
            unit(name + b"-args", value_bytes(bytes([0x40]), 0, 0)))


def peak_rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--requests", type=int, default=300000)
    ap.add_argument("--no-negotiate", action="store_true")
    args = ap.parse_args()
    home = tempfile.mkdtemp(prefix="flood")
    env = dict(os.environ, HOME=home, PARIVO=os.path.join(home, "pd"))
    p = subprocess.Popen([args.program, "-server"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = p.stdin.fileno()
    if args.no_negotiate:
        # The greeting and the write token: from now on the server may not
        # write until it gets the token back, which never comes.
        got = b""
        while len(got) < 17:
            chunk = os.read(p.stdout.fileno(), 17 - len(got))
            if not chunk:
                break
            got += chunk
    os.set_blocking(out, False)
    msgs = []
    if not args.no_negotiate:
        msgs.append(request(2, b"negociateFlowControl"))
    # A request every client makes, with a small answer.
    one = request(3, b"processCommitLog")
    pending = b"".join(msgs)
    sent_requests = 0
    last_progress = time.monotonic()
    start = time.monotonic()
    while sent_requests < args.requests:
        if not pending:
            pending = one * min(1000, args.requests - sent_requests)
        _, w, _ = select.select([], [out], [], 0.2)
        if p.poll() is not None:
            break
        if not w:
            if time.monotonic() - last_progress > 2.0:
                break
            continue
        try:
            n = os.write(out, pending)
        except BlockingIOError:
            continue
        except BrokenPipeError:
            break
        sent_requests += (len(pending[:n]) // len(one)) if len(one) else 0
        pending = pending[n:]
        last_progress = time.monotonic()
    elapsed = time.monotonic() - start
    # What was written is taken in and answered, as far as it will be.
    time.sleep(2.0)
    rss = peak_rss_kb(p.pid)
    alive = p.poll() is None
    p.kill()
    _, err = p.communicate()
    print("requests written: %d of %d in %.1f s" % (sent_requests, args.requests, elapsed))
    if rss >= 0:
        print("server peak RSS: %.1f MB" % (rss / 1024.0))
    else:
        print("server peak RSS: not known (the server had ended)")
    print("server at the end: %s" % ("still running, not reading" if alive else
                                      "exited with status %d" % p.returncode))
    tail = err.decode(errors="replace").strip().splitlines()[-1:] if err else []
    if tail:
        print("server's last words: %s" % tail[0][:300])


if __name__ == "__main__":
    sys.exit(main())
