#!/usr/bin/env python3
"""Generates src/unicode_tables.cpp from the Unicode Character Database.

Usage: gen_unicode_tables.py [--ucd DIR] [-o FILE]

DIR defaults to /usr/share/unicode (Debian's unicode-data package); the
output goes to standard output unless -o is given. The output depends only on
the data files, so regenerating with the same files gives the same bytes.

The database installed is a recent one, but the name tables are frozen on old
versions so that names keep comparing the same way on every host and in every
archive: decompositions and composition pairs of Unicode 3.2.0, combining
classes of 4.0.0, and the combinable marks of 3.2.0. Old versions are carved
out of the current files with DerivedAge.txt (a character assigned after the
version does not exist for it) and the history the standard guarantees:

- Canonical decompositions of assigned characters are frozen since 3.1, apart
  from the corrigenda listed in NormalizationCorrections.txt; a correction
  made after 3.2.0 is undone to get the 3.2.0 mapping.
- Canonical combining classes of assigned characters never change.
- Composition exclusions: a character is excluded from composition when it is
  listed in CompositionExclusions.txt, when its decomposition is a single
  character, or when it or the first character of its decomposition is not a
  starter (the full composition exclusion of the standard's normalization
  annex). The listed exclusions of characters assigned by 3.2.0 are the 3.2.0
  list, since later versions only add characters that are new.
- General categories can change; the marks whose category changed between
  3.2.0 and the current version are listed in GC_HISTORY below.

Every count the program relies on is checked here; the generator stops with
an error when the data do not give it. Where Python carries its own copy of
the 3.2.0 data (unicodedata.ucd_3_2_0), the decompositions and the set of
marks are checked against it as well.
"""

import argparse
import os
import sys

# Marks (Mn, Mc, Me) of the BMP whose general category in 3.2.0 differs from
# the current one: U+06DE was an enclosing mark until it became a symbol, and
# U+1885/U+1886 were letters until they became nonspacing marks.
GC_HISTORY = {0x06DE: "Me", 0x1885: "Lo", 0x1886: "Lo"}

# Characters whose simple lowercase mapping the case fold uses.
FOLD_LOWER = """
00C6 00D0 00D8 00DE 0110 0126 0132 013F 0141 014A 0152 0166 0181-0182 0184
0186-0187 0189-018B 018E-0191 0193-0194 0196-0198 019C-019D 019F 01A2 01A4
01A7 01A9 01AC 01AE 01B1-01B3 01B5 01B7-01B8 01BC 01C4-01C5 01C7-01C8
01CA-01CB 01E4 01F1-01F2 0391-03A1 03A3-03A9 03E2 03E4 03E6 03E8 03EA 03EC
03EE 0402 0404-0406 0408-040B 040F-0418 041A-042F 0460 0462 0464 0466 0468
046A 046C 046E 0470 0472 0474 0478 047A 047C 047E 0480 0490 0492 0494 0496
0498 049A 049C 049E 04A0 04A2 04A4 04A6 04A8 04AA 04AC 04AE 04B0 04B2 04B4
04B6 04B8 04BA 04BC 04BE 04C3 04C7 04CB 04D4 04D8 04E0 04E8 0531-0556
2160-216F 24B6-24CF FF21-FF3A
"""

# Invisible formatting characters that a case-insensitive name ignores.
FOLD_DROP = [(0x200C, 0x200F), (0x202A, 0x202E), (0x206A, 0x206F), (0xFEFF, 0xFEFF)]

# The private-use characters that stand for what Windows forbids in names.
PRIVATE_ASCII = [(0xF000 + c, c) for c in range(0x01, 0x20)] + [
    (0xF020 + i, ord(ch)) for i, ch in enumerate('"*:<>?\\| .')
]

UNTOUCHED = [(0x2000, 0x2FFF), (0xF900, 0xFAFF)]

HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3
HANGUL_BLOCK_END = 0xD7BF

# What the program's tables must come to.
EXPECT = {
    "decomp_entries": 1011,
    "fold_entries": 1344,
    "decomp_second": 2880,
    "fold_second": 3648,
    "decomp_pool": 5167,
    "fold_pool": 4335,
    "compose_pairs": 917,
    "compose_seconds": 53,
}


class DataError(Exception):
    pass


def check(what, got):
    if got != EXPECT[what]:
        raise DataError("%s: got %d, expected %d" % (what, got, EXPECT[what]))


def parse_ranges(text):
    out = []
    for tok in text.split():
        a, _, b = tok.partition("-")
        out.append((int(a, 16), int(b or a, 16)))
    return out


def in_ranges(c, ranges):
    return any(a <= c <= b for a, b in ranges)


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [x.strip() for x in line.split(";")]


def code_range(field):
    a, _, b = field.partition("..")
    return int(a, 16), int(b or a, 16)


class Ucd:
    def __init__(self, root):
        self.gc, self.ccc, self.decomp, self.lower = {}, {}, {}, {}
        for f in data_lines(os.path.join(root, "UnicodeData.txt")):
            c = int(f[0], 16)
            if f[1].endswith(", Last>"):
                continue  # ranges hold no marks, classes or mappings
            self.gc[c] = f[2]
            if int(f[3]):
                self.ccc[c] = int(f[3])
            if f[5] and not f[5].startswith("<"):
                self.decomp[c] = [int(x, 16) for x in f[5].split()]
            if f[13]:
                self.lower[c] = int(f[13], 16)
        self.age = {}
        for f in data_lines(os.path.join(root, "DerivedAge.txt")):
            a, b = code_range(f[0])
            v = tuple(int(x) for x in f[1].split("."))
            for c in range(a, b + 1):
                self.age[c] = v
        # Mappings as they were before a correction made after 3.2.0.
        self.decomp_before = {}
        for f in data_lines(os.path.join(root, "NormalizationCorrections.txt")):
            c, original, version = int(f[0], 16), f[1], f[3]
            if tuple(int(x) for x in version.split(".")) > (3, 2, 0):
                self.decomp_before[c] = [int(x, 16) for x in original.split()]
        self.exclusions = set()
        for f in data_lines(os.path.join(root, "CompositionExclusions.txt")):
            a, b = code_range(f[0])
            self.exclusions.update(range(a, b + 1))
        self.full_exclusion = set()
        for f in data_lines(os.path.join(root, "DerivedNormalizationProps.txt")):
            if f[1] == "Full_Composition_Exclusion":
                a, b = code_range(f[0])
                self.full_exclusion.update(range(a, b + 1))

    def assigned_in(self, c, version):
        return c in self.age and self.age[c] <= version

    def decomp_32(self, c):
        """The single-level canonical decomposition of c in 3.2.0, or None."""
        if not self.assigned_in(c, (3, 2)):
            return None
        return self.decomp_before.get(c, self.decomp.get(c))

    def ccc_40(self, c):
        return self.ccc.get(c, 0) if self.assigned_in(c, (4, 0)) else 0

    def gc_32(self, c):
        if not self.assigned_in(c, (3, 2)):
            return None
        return GC_HISTORY.get(c, self.gc.get(c))


def full_decomp(ucd, c):
    d = ucd.decomp_32(c)
    if d is None:
        return [c]
    out = []
    for x in d:
        out.extend(full_decomp(ucd, x))
    return out


def utf8(codes):
    return "".join(chr(c) for c in codes).encode("utf-8", "surrogatepass")


def build_decomposition(ucd):
    """Case-preserving replacements of U+0080-U+FFFF (Hangul aside)."""
    table = {}
    private = dict(PRIVATE_ASCII)
    for c in range(0x80, 0x10000):
        if HANGUL_FIRST <= c <= HANGUL_LAST:
            continue
        if c in private:
            table[c] = [private[c]]
        elif not in_ranges(c, UNTOUCHED):
            d = full_decomp(ucd, c)
            if d != [c]:
                table[c] = d
    return table


def fold_one(ucd, c, lower_set):
    if 0x41 <= c <= 0x5A:
        return [c + 0x20]
    if c in lower_set:
        if c not in ucd.lower:
            raise DataError("U+%04X has no lowercase mapping" % c)
        return [ucd.lower[c]]
    if c == 0x03C2:
        return [0x03C3]
    if 0x10A0 <= c <= 0x10C5:
        return [c + 0x30]
    if in_ranges(c, FOLD_DROP):
        return []
    return [c]


def build_fold(ucd, decomposition):
    lower_set = set()
    for a, b in parse_ranges(FOLD_LOWER):
        lower_set.update(range(a, b + 1))
    table = {}
    for c in range(0x80, 0x10000):
        if HANGUL_FIRST <= c <= HANGUL_LAST:
            continue
        out = []
        for x in decomposition.get(c, [c]):
            out.extend(fold_one(ucd, x, lower_set))
        if out != [c]:
            table[c] = out
    return table


def lookup_tables(table, name):
    """First-level, second-level and low-byte tables and the pool.

    The first level is indexed by the lead byte minus 0xC0 for two-byte
    characters and by 64 * (lead - 0xE0) + (second - 0x80) for three-byte
    ones; the two never meet since E0 80..9F would be overlong. It gives a
    block of 64 entries indexed by the last byte; blocks with the same
    contents are shared, block 0 keeping every character unchanged. An entry
    is 0 (unchanged), 1 (Hangul syllable) or n >= 2, the replacement being at
    256 * (n - 2) + low in the pool, as a length byte and its UTF-8 bytes;
    characters with the same replacement share it.

    The Hangul marker fills the whole last block of the syllables, up to
    U+D7BF, so that every syllable block is the same one; the lookup checks
    the code point before decomposing a syllable, so U+D7A4-U+D7BF stay
    unchanged.
    """
    pool = bytearray()
    offsets, shared = {}, {}
    for c in sorted(table):
        b = utf8(table[c])
        if len(b) > 3 * len(utf8([c])):
            raise DataError("%s: U+%04X grows more than three times" % (name, c))
        if b not in shared:
            shared[b] = len(pool)
            pool.append(len(b))
            pool.extend(b)
        offsets[c] = shared[b]
    if len(pool) > 256 * 254:
        raise DataError("%s: pool too large" % name)
    first = [0] * 1024
    blocks = [((0,) * 64, (0,) * 64)]
    block_index = {blocks[0]: 0}
    for start in range(0x80, 0x10000, 64):
        second, low = [], []
        for c in range(start, start + 64):
            if HANGUL_FIRST <= c <= HANGUL_BLOCK_END:
                second.append(1)
                low.append(0)
            elif c in offsets:
                second.append(2 + (offsets[c] >> 8))
                low.append(offsets[c] & 0xFF)
            else:
                second.append(0)
                low.append(0)
        key = (tuple(second), tuple(low))
        if key not in block_index:
            block_index[key] = len(blocks)
            blocks.append(key)
        n = block_index[key]
        if n == 0:
            continue
        if n > 255:
            raise DataError("%s: too many blocks" % name)
        if start < 0x800:
            first[0xC0 + (start >> 6) - 0xC0] = n
        else:
            first[64 * (start >> 12) + ((start >> 6) & 0x3F)] = n
    second = [x for blk in blocks for x in blk[0]]
    low = [x for blk in blocks for x in blk[1]]
    return first, second, low, list(pool)


def build_classes(ucd):
    classes = [ucd.ccc_40(c) for c in range(0x10000)]
    index, pages = [0] * 256, [[0] * 256]
    for p in range(256):
        page = classes[p * 256:(p + 1) * 256]
        if any(page):
            index[p] = len(pages)
            pages.append(page)
    return index, [x for page in pages for x in page]


def combinable_set(ucd):
    s = set()
    for c in range(0x300, 0x10000):
        g = ucd.gc_32(c)
        if g in ("Mn", "Mc", "Me"):
            s.add(c)
    s.add(0x06DD)
    s.update(range(0x1161, 0x1176))
    s.update(range(0x11A8, 0x11C3))
    return s


def build_combinable(ucd):
    s = combinable_set(ucd)
    index, bitmaps = [0] * 256, []
    for p in range(256):
        members = [c for c in range(p * 256, p * 256 + 256) if c in s]
        if not members:
            continue
        if len(members) == 256:
            index[p] = 255
            continue
        bits = [0] * 32
        for c in members:
            bits[(c & 0xFF) >> 3] |= 1 << (c & 7)
        bitmaps.append(bits)
        index[p] = len(bitmaps)  # bitmap number n is at 32 * (n - 1)
        if index[p] >= 255:
            raise DataError("too many combinable pages")
    return index, [x for b in bitmaps for x in b], s


def build_composition(ucd):
    """Primary composites of the BMP other than Hangul, by second character.

    Composites in U+2000-U+2FFF and U+F900-U+FAFF are kept (those of
    U+F900-U+FAFF are all singletons and so excluded anyway), although
    decomposition leaves these ranges alone.
    """
    excluded = set()
    for c in range(0x10000):
        d = ucd.decomp_32(c)
        if d is None:
            continue
        if (c in ucd.exclusions or len(d) == 1 or ucd.ccc_40(c) != 0
                or ucd.ccc_40(d[0]) != 0):
            excluded.add(c)
    # The derived property of the database must agree, as far as 3.2.0 goes.
    derived = {c for c in ucd.full_exclusion if c < 0x10000 and ucd.assigned_in(c, (3, 2))}
    if derived != excluded:
        raise DataError("composition exclusions disagree with the derived property")
    pairs = []
    for c in range(0x10000):
        if HANGUL_FIRST <= c <= HANGUL_LAST or c in excluded:
            continue
        d = ucd.decomp_32(c)
        if d is not None and len(d) == 2:
            if len(utf8([c])) > len(utf8(d)):
                raise DataError("U+%04X is longer than its parts" % c)
            pairs.append((d[1], d[0], c))
    pairs.sort()
    seconds = []
    flat = []
    for i, (second, first, comp) in enumerate(pairs):
        if not seconds or seconds[-1][0] != second:
            seconds.append([second, i, 0])
        seconds[-1][2] += 1
        flat.append((first, comp))
    return seconds, flat


def cross_check_old_python(ucd, decomposition, combinable):
    """Compares with the 3.2.0 data Python carries, when it has it."""
    try:
        import unicodedata
        old = unicodedata.ucd_3_2_0
    except (ImportError, AttributeError):
        return
    private = dict(PRIVATE_ASCII)
    for c in range(0x80, 0x10000):
        if HANGUL_FIRST <= c <= HANGUL_LAST or 0xD800 <= c <= 0xDFFF:
            continue
        if c in private or in_ranges(c, UNTOUCHED):
            continue
        want = [ord(x) for x in old.normalize("NFD", chr(c))]
        if decomposition.get(c, [c]) != want:
            raise DataError("U+%04X: decomposition differs from Python's 3.2.0 data" % c)
    for c in range(0x300, 0x10000):
        if c in (0x06DD,) or 0x1161 <= c <= 0x1175 or 0x11A8 <= c <= 0x11C2:
            continue
        if 0xD800 <= c <= 0xDFFF:
            continue
        if (old.category(chr(c)) in ("Mn", "Mc", "Me")) != (c in combinable):
            raise DataError("U+%04X: mark set differs from Python's 3.2.0 data" % c)


def emit_array(out, ctype, name, values, per_line=24):
    out.append("const %s %s[%d] = {" % (ctype, name, len(values)))
    for i in range(0, len(values), per_line):
        out.append("    " + ",".join(str(v) for v in values[i:i + per_line]) + ",")
    out.append("};")
    out.append("")


def generate(root):
    ucd = Ucd(root)
    decomposition = build_decomposition(ucd)
    fold = build_fold(ucd, decomposition)
    check("decomp_entries", len(decomposition))
    check("fold_entries", len(fold))
    d_first, d_second, d_low, d_pool = lookup_tables(decomposition, "decomposition")
    f_first, f_second, f_low, f_pool = lookup_tables(fold, "fold")
    check("decomp_second", len(d_second))
    check("fold_second", len(f_second))
    check("decomp_pool", len(d_pool))
    check("fold_pool", len(f_pool))
    cc_index, cc_pages = build_classes(ucd)
    cb_index, cb_bitmaps, combinable = build_combinable(ucd)
    seconds, pairs = build_composition(ucd)
    check("compose_pairs", len(pairs))
    check("compose_seconds", len(seconds))
    for second, _, _ in seconds:
        if second not in combinable:
            raise DataError("U+%04X composes but is not combinable" % second)
    cross_check_old_python(ucd, decomposition, combinable)

    out = [
        "// Generated by scripts/gen_unicode_tables.py from the Unicode Character",
        "// Database files of Debian's unicode-data package (/usr/share/unicode);",
        "// do not edit. Regenerate with:",
        "//   python3 scripts/gen_unicode_tables.py -o src/unicode_tables.cpp",
        "// tests/unicode_tables_test.cpp checks that it is up to date.",
        '#include "unicode_tables.h"',
        "",
        "// clang-format off",
        "namespace Unicode_tables {",
        "",
        "void init() {}",
        "",
    ]
    emit_array(out, "unsigned char", "fold_ascii",
               [c + 0x20 if 0x41 <= c <= 0x5A else c for c in range(128)])
    emit_array(out, "unsigned char", "fold_first", f_first)
    emit_array(out, "unsigned char", "fold_second", f_second)
    emit_array(out, "unsigned char", "fold_low", f_low)
    emit_array(out, "unsigned char", "fold_pool", f_pool)
    emit_array(out, "unsigned char", "decomp_ascii", list(range(128)))
    emit_array(out, "unsigned char", "decomp_first", d_first)
    emit_array(out, "unsigned char", "decomp_second", d_second)
    emit_array(out, "unsigned char", "decomp_low", d_low)
    emit_array(out, "unsigned char", "decomp_pool", d_pool)
    emit_array(out, "unsigned char", "class_index", cc_index)
    emit_array(out, "unsigned char", "class_pages", cc_pages)
    emit_array(out, "unsigned char", "combinable_index", cb_index)
    emit_array(out, "unsigned char", "combinable_bitmaps", cb_bitmaps)
    emit_array(out, "std::uint16_t", "compose_seconds",
               [x for s in seconds for x in s], per_line=12)
    emit_array(out, "std::uint16_t", "compose_pairs",
               [x for p in pairs for x in p], per_line=12)
    out.append("}  // namespace Unicode_tables")
    out.append("// clang-format on")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("-o", "--output")
    args = ap.parse_args()
    try:
        text = generate(args.ucd)
    except (DataError, OSError) as e:
        print("gen_unicode_tables: %s" % e, file=sys.stderr)
        return 1
    if args.output:
        with open(args.output, "w", encoding="ascii") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
