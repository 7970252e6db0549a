#!/usr/bin/env python3
"""Derives golden_archive.hex: an archive file built by hand from the file
layout and the generic value encoding, independently of the C++ writer, and
its checksum from the checksum fold. Run it to regenerate the fixture."""
import hashlib
import struct

# ---- The generic value encoding ----
out = []          # (bytes, comment)
size32 = size64 = 0


def emit(b, comment):
    out.append((bytes(b), comment))


def int_(n, c):
    if 0 <= n < 64:
        emit([0x40 + n], c)
    elif -128 <= n < 128:
        emit([0x00] + list(struct.pack('>b', n)), c)
    elif -32768 <= n < 32768:
        emit([0x01] + list(struct.pack('>h', n)), c)
    else:
        emit([0x02] + list(struct.pack('>i', n)), c)


def str_(s, c):
    global size32, size64
    assert len(s) < 32
    emit([0x20 + len(s)] + list(s), c)
    size32 += 1 + (len(s) + 4) // 4
    size64 += 1 + (len(s) + 8) // 8


def float_(x, c):
    global size32, size64
    emit([0x0C] + list(struct.pack('<d', x)), c)
    size32 += 3
    size64 += 2


def j(n, c):
    global size32, size64
    emit([0x12, 0x5F, 0x6A, 0x00] + list(struct.pack('>q', n)), c)
    size32 += 2 + (8 + 3) // 4
    size64 += 2 + (8 + 7) // 8


def block(tag, n, c):
    global size32, size64
    emit([0x80 + tag + (n << 4)], c)
    size32 += 1 + n
    size64 += 1 + n


def value(write):
    """One value: header and data."""
    global out, size32, size64
    out, size32, size64 = [], 0, 0
    write()
    data = b''.join(b for b, _ in out)
    header = struct.pack('>IIIII', 0x8495A6BE, len(data), 0, size32, size64)
    return [(header, 'header: magic, data length, objects, 32-bit size, 64-bit size')] + out


# ---- The hash functions of the checksum ----
M30 = 0x3FFFFFFF


def u(x):
    return x & 0xFFFFFFFF


def hash2(a, b):
    return (17 * u(a) + 257 * u(b)) & M30


def string_hash(s):  # the properties' and case mode 0's string hash
    h = 0
    for c in s:
        h = (h * 19 + c) & 0xFFFFFFFF
    return h & M30


def fnv_text(h, s):
    for c in list(struct.pack('<I', len(s))) + list(s):
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return h


def fnv(*texts):
    h = 2166136261
    for t in texts:
        h = fnv_text(h, t)
    return h & M30


# ---- The archive ----
# Props: perm (bits, mask), uid, gid, time, typeCreator, length.
P_DIR = dict(bits=0o755, mask=0o1777, uid=None, gid=None, synced=False, time=0.0, tc=None, length=0)
P_FILE = dict(bits=0o644, mask=0o1777, uid=('name', b'u'), gid=('number', 7), synced=True,
              time=1000.5, tc=b'Fabcd', length=5)
DIGEST = hashlib.md5(b'hello').digest()
TARGET = b't'


def props(p, what):
    block(0, 6, what + ' properties')
    block(0, 2, '  perm')
    int_(p['bits'], '    bits')
    int_(p['mask'], '    mask')
    for field in ('uid', 'gid'):
        v = p[field]
        if v is None:
            int_(0, '  ' + field + ' IdUnset')
        elif v[0] == 'name':
            block(0, 1, '  ' + field + ' IdByName')
            str_(v[1], '    name')
        else:
            block(1, 1, '  ' + field + ' IdByNumber')
            int_(v[1], '    number')
    block(0 if p['synced'] else 1, 1, '  time ' + ('Synced' if p['synced'] else 'NotSynced'))
    float_(p['time'], '    seconds')
    if p['tc'] is None:
        int_(0, '  typeCreator absent')
    else:
        block(0, 1, '  typeCreator present')
        str_(p['tc'], '    text')
    j(p['length'], '  length')


def props_hash(p, h):
    h = hash2(string_hash(p['tc'] or b''), h)
    h = hash2(1 if p['synced'] else 0, h)
    for field in ('gid', 'uid'):
        v = p[field]
        x = -1 if v is None else string_hash(v[1]) if v[0] == 'name' else v[1]
        h = hash2(x, h)
    return hash2(p['bits'] & p['mask'], hash2(p['mask'], h))


def file_entry():
    block(1, 4, 'ArchiveFile')
    props(P_FILE, '  file')
    block(0, 2, '  full fingerprint')
    str_(DIGEST, '    data: MD5 of "hello"')
    str_(b'', '    resource fork: none')
    block(0, 1, '  stamp InodeStamp')
    int_(5, '    inode')
    int_(0, '  resource stamp NoRess')


def link_entry():
    block(2, 1, 'ArchiveSymlink')
    str_(TARGET, '  target')


def body():
    block(0, 3, 'body: (archive, checksum, magic)')
    block(0, 2, 'ArchiveDir')
    props(P_DIR, 'root')
    # Children "a" and "l": the balanced tree has "l" at its root.
    block(0, 5, 'children: node of "l"')
    block(0, 5, '  left: node of "a"')
    int_(0, '    left: empty')
    str_(b'a', '    name')
    file_entry()
    int_(0, '    right: empty')
    int_(1, '    height')
    str_(b'l', '  name')
    link_entry()
    int_(0, '  right: empty')
    int_(2, '  height')
    int_(CHECKSUM, 'checksum')
    str_(MAGIC, 'magic')


def proplist():
    # Sorted names; the balanced tree has the third at its root.
    block(0, 5, 'node of "unchanged directory stamp"')
    block(0, 5, '  left: node of "rsrc pref"')
    block(0, 5, '    left: node of "case mode"')
    int_(0, '      left: empty')
    str_(b'case mode', '      name')
    str_(b'case sensitive', '      value')
    int_(0, '      right: empty')
    int_(1, '      height')
    str_(b'rsrc pref', '    name')
    int_(0, '    value: false')
    int_(0, '    right: empty')
    int_(2, '    height')
    str_(b'unchanged directory stamp', '  name')
    j(77, '  value')
    block(0, 5, '  right: node of "update predicates"')
    int_(0, '    left: empty')
    str_(b'update predicates', '    name')
    block(0, 2, '    value: one predicate')
    block(0, 2, '      (name, patterns)')
    str_(b'ignore', '        name')
    block(0, 2, '        patterns')
    str_(b'Name *.o', '          first')
    int_(0, '          end')
    int_(0, '      end')
    int_(0, '    right: empty')
    int_(1, '    height')
    int_(3, '  height')


h = props_hash(P_DIR, 0)
child_a = hash2(fnv(DIGEST, b''), props_hash(P_FILE, h))
h = hash2(string_hash(b'a'), child_a)
child_l = hash2(fnv(TARGET), h)
h = hash2(string_hash(b'l'), child_l)
CHECKSUM = h
MAGIC = b'case sensitive\x001700000000.4242'

GLOBAL = b'//alpha//home/u/r'
ROOTS = b'//alpha//home/u/r, //beta//srv/r'
lines = [
    (b'Parivo archive format 22\n', 'line 1: the format line'),
    (b'Archive for root ' + GLOBAL + b' synchronizing roots ' + ROOTS + b'\n', 'line 2'),
    (b'Written at 2026-12-21 at 21:00:00 - case sensitive mode\n', 'line 3'),
]
parts = lines + value(body) + [(b'\x00', 'separator')] + value(proplist)

with open('golden_archive.hex', 'w') as f:
    f.write('# An archive file derived by golden_archive.py; checksum %d.\n' % CHECKSUM)
    f.write('# Each line: hexadecimal bytes, then "#" and what they are.\n')
    for b, c in parts:
        f.write('%s # %s\n' % (b.hex(' '), c))
print(CHECKSUM)
