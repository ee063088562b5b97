#!/usr/bin/env python3
"""Writes telemetry files of several shapes, for measuring how the converter's memory and time follow a file's shape.

Usage: bench/shapes.py --gen GEN_TELEMETRY --out DIR [--rows N] [--only NAME]

Every shape starts from gen_telemetry's file of N rows (default 72,000, about 146 MB, one run) and changes only how
its rows are laid out, so that every shape still converts:
  uniform         every row padded to the length of the longest (zeros appended to decimal fractions)
  short-first     gen_telemetry's own file: its first rows are a little shorter than the rest
  standing-start  the first 3,000 rows hold "0" in every numeric cell but the step counter, so they are short
  long-first      the first 3,000 rows are about 400 bytes longer than the rest (zeros appended to decimal fractions)
  huge-first-row  a "comment" column is added at the end of the header, and only the first row has that cell: 3 MB
  ragged          row lengths vary from about 1,300 to 3,600 bytes: some rows have their fractions cut to two
                  digits, some have a trailing "comment" cell of up to 1,600 bytes, the others have no cell there
  many-runs       the step counter starts again from its first value every N/300 rows: 300 runs
  ten-times       gen_telemetry's file of 10 x N rows (about 1.5 GB)
It writes DIR/NAME.tsv for each shape (or only NAME) and prints the written paths, one per line, in the order above.
The files are deterministic: the same options give the same bytes.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile

SHAPES = ["uniform", "short-first", "standing-start", "long-first", "huge-first-row", "ragged", "many-runs",
          "ten-times"]
SEED = 42
STEPS = "totalSteps"
# The rows of a standing start or of long first rows: many more than the reader's first piece holds.
FIRST_ROWS = 3000
LONGER_BY = 415
HUGE_CELL_BYTES = 3 * 1024 * 1024
RUNS = 300

DECIMAL = re.compile(r"-?[0-9]+\.[0-9]+")
NUMBER = re.compile(r"-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?")


def lengthen(cells, target):
    """Appends zeros to the decimal cells, round the row, until the row is `target` bytes long or no cell can grow."""
    decimals = [i for i, cell in enumerate(cells) if DECIMAL.fullmatch(cell)]
    missing = target - (sum(map(len, cells)) + len(cells) - 1)
    if missing <= 0 or not decimals:
        return cells
    each, extra = divmod(missing, len(decimals))
    for k, i in enumerate(decimals):
        cells[i] += "0" * (each + (1 if k < extra else 0))
    return cells


def cut_fractions(cells, digits):
    """Cuts every decimal fraction to at most `digits` digits."""
    out = []
    for cell in cells:
        if DECIMAL.fullmatch(cell):
            point = cell.index(".")
            cell = cell[: point + 1 + digits]
        out.append(cell)
    return out


def filler(rng, size):
    """Returns `size` bytes of printable text without tabs."""
    words = ["gravel", "hairpin", "crest", "jump", "tarmac", "ford", "square", "left", "right", "over", "caution"]
    text = []
    length = 0
    while length < size:
        word = rng.choice(words)
        text.append(word)
        length += len(word) + 1
    return " ".join(text)[:size]


def transform(source, target, name, rows):
    rng = random.Random(SEED)
    with open(source, "r", encoding="utf-8", newline="\n") as src:
        lines = src.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    header = lines[0].split("\t")
    steps = header.index(STEPS)
    out = []
    if name in ("huge-first-row", "ragged"):
        out.append(lines[0] + "\tcomment")
    else:
        out.append(lines[0])
    data = lines[1:]
    if name == "uniform":
        longest = max(map(len, data))
        out += ["\t".join(lengthen(line.split("\t"), longest)) for line in data]
    elif name == "standing-start":
        first = min(FIRST_ROWS, rows // 4)
        for line in data[:first]:
            cells = line.split("\t")
            out.append("\t".join(c if i == steps or not NUMBER.fullmatch(c) else "0" for i, c in enumerate(cells)))
        out += data[first:]
    elif name == "long-first":
        first = min(FIRST_ROWS, rows // 4)
        rest = sum(map(len, data[first:])) // max(1, len(data) - first)
        out += ["\t".join(lengthen(line.split("\t"), rest + LONGER_BY)) for line in data[:first]]
        out += data[first:]
    elif name == "huge-first-row":
        out.append(data[0] + "\t" + filler(rng, HUGE_CELL_BYTES))
        out += data[1:]
    elif name == "ragged":
        for line in data:
            pick = rng.random()
            if pick < 0.35:
                out.append("\t".join(cut_fractions(line.split("\t"), 2)))
            elif pick < 0.65:
                out.append(line)
            else:
                out.append(line + "\t" + filler(rng, rng.randint(200, 1600)))
    elif name == "many-runs":
        every = max(1, len(data) // RUNS)
        first = int(data[0].split("\t")[steps])
        start = first
        for k, line in enumerate(data):
            cells = line.split("\t")
            if k % every == 0:
                start = int(cells[steps])
            cells[steps] = str(int(cells[steps]) - start + first)
            out.append("\t".join(cells))
    else:
        raise ValueError(name)
    with open(target, "w", encoding="utf-8", newline="\n") as dst:
        dst.write("\n".join(out))
        dst.write("\n")


def generate(gen, rows, path):
    subprocess.run([gen, "--rows", str(rows), "--seed", str(SEED), "--output", path], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--gen", required=True, help="the gen_telemetry program")
    parser.add_argument("--out", required=True, help="the folder the files go to")
    parser.add_argument("--rows", type=int, default=72000, help="rows of every shape but ten-times (default 72000)")
    parser.add_argument("--only", choices=SHAPES, help="write only this shape")
    args = parser.parse_args()
    if args.rows < 8:
        parser.error("--rows must be at least 8")
    os.makedirs(args.out, exist_ok=True)
    wanted = [args.only] if args.only else SHAPES
    base = os.path.join(args.out, "short-first.tsv")
    scratch = None
    if "short-first" not in wanted and any(name != "ten-times" for name in wanted):
        scratch = tempfile.NamedTemporaryFile(dir=args.out, suffix=".tsv", delete=False)
        scratch.close()
        base = scratch.name
    try:
        if any(name != "ten-times" for name in wanted):
            generate(args.gen, args.rows, base)
        for name in wanted:
            path = os.path.join(args.out, name + ".tsv")
            if name == "ten-times":
                generate(args.gen, args.rows * 10, path)
            elif name != "short-first":
                transform(base, path, name, args.rows)
            print(path, flush=True)
    finally:
        if scratch is not None:
            os.unlink(scratch.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
