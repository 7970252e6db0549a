# Independent oracle for the regular-expression differential test: reads
# lines "FLAG HEXPATTERN HEXSUBJECT,HEXSUBJECT,..." on standard input and
# prints, per line, one 0/1 per subject (whole-text match), or "E" when the
# pattern does not compile here. FLAG "I" matches Latin-1 text ignoring case.
import re
import sys

out = []
for line in sys.stdin.buffer.read().decode("ascii").splitlines():
    flag, pat, subs = line.split(" ")
    pat = bytes.fromhex(pat)
    subjects = [bytes.fromhex(s) for s in subs.split(",")] if subs != "-" else []
    try:
        if flag == "I":
            r = re.compile(pat.decode("latin-1"), re.M | re.S | re.I)
            subjects = [s.decode("latin-1") for s in subjects]
        else:
            r = re.compile(pat, re.M | re.S)
    except re.error:
        out.append("E")
        continue
    out.append("".join("1" if r.fullmatch(s) else "0" for s in subjects))
sys.stdout.write("\n".join(out) + "\n")
