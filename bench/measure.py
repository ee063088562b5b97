#!/usr/bin/env python3
"""The statistics of bench/measure and bench/phases: their rounds, medians, ratios and tables.

bench/measure and bench/phases install what is missing and build what is needed, then run this script with the
same arguments. Its --help is bench/measure's; `measure.py --phases ...` is bench/phases, and `--plan` prints what
bench/measure has to build for the arguments given.
"""

import argparse
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

MEASURE_USAGE = """\
Measures the console converter beside its anchors, in one sitting, on a generated 72,000-row file (about 146 MB,
one run):
  wc -l FILE            reading the bytes and finding the line ends
  cat FILE              reading the bytes (output to /dev/null)
  parse_floor FILE      finding every cell with memchr and parsing it with fast_float, storing nothing
  kestravel FILE        the conversion, writing the .ld beside FILE
All commands take turns within each round (the order rotates from round to round), so that a shared machine whose
speed drifts weighs on all alike. For each it prints the medians of user time, peak resident memory and minor page
faults (the figures that hold from one sitting to the next), then of system time, wall time with its spread and CPU
time (user + system), which depend on the host; then the ratios of the converter's medians to every anchor's.

Usage: bench/measure [OPTIONS] [BUILD_DIR]      (default BUILD_DIR: build)
  --runs N        rounds (default 9)
  --rows N        rows of the generated file (default 72000)
  --program EXE   time this converter instead of BUILD_DIR's kestravel (built elsewhere)
  --against [LABEL=]EXE  also time another converter (an older build, say) in the same rounds, with its ratios,
                  under LABEL (default "against"); may be given several times, each with a label of its own
  --cpus LIST     run every command that times or counts a program under `taskset -c LIST` (e.g. 0, or 0,1), so
                  that a sitting can be made on one core, then on two; this script and the files' making stay unpinned
  --batch N       also time `kestravel FILE1 ... FILEN`, N copies of the input converted in one call, for kestravel
                  and for every --against converter, against each other and against one conversion
  --two           also time `kestravel FILE FILE2`: two files converted at once, against one
  --scale         also time a file of ten times the rows (about 1.5 GB), against one (fewer rounds: 3)
  --syscalls      count the converter's mmap, munmap, mprotect, brk, read, pread64, write, writev, sync_file_range
                  and madvise calls with strace -c -f
  --input FILE    measure a copy of FILE instead of a generated one
  --instructions  count the instructions of one conversion (and of every --against's) with valgrind --tool=callgrind
  --check         also time `kestravel-check FILE` (reads the file, writes nothing) in the same rounds, against the
                  conversion; skipped with a message when the tree has no kestravel-check target
  --wine          also time the Windows build (build/windows/kestravel.exe, from scripts/build-windows) under Wine on
                  the same file in the same rounds, with Wine's own start (the exe on a missing file) measured beside
                  it, and the ratios to the Linux build with that start subtracted
  --wine-against EXE  with --wine, also time another Windows build (one without a change, say) under Wine in the
                  same rounds, with the ratios of the two after Wine's start
  --shapes        a second sitting over the file shapes of bench/shapes.py (--rows rows each): wc -l, parse_floor
                  and kestravel on every shape, interleaved; one row per shape with peak memory as a multiple of the
                  input and user time against the uniform shape; with --against, each such converter on every shape
                  too, and with --instructions, the instructions of each (but ten-times)
Every file and log of a sitting lives in one temporary folder (under TMPDIR, default /tmp), so that all commands meet
the same file system: set TMPDIR to time another one (TMPDIR=/dev/shm times the program without a disk). Before the
tables it prints that file system, with its mount options, and on a virtual machine with free page reporting how much
freed memory went back to the hypervisor during the rounds.
It installs what is missing first (the lists core, window and bench of scripts/packages; installing needs root) and
builds the kestravel, gen_telemetry, parse_floor and run_stats targets in BUILD_DIR, optimised, with scripts/build
(and kestravel-check for --check, scripts/build-windows for --wine). Times are medians of one sitting: quote their
ratios, not the absolute times of several sittings.
"""

PHASES = ["start", "read+parse", "write", "fdatasync", "naming", "exit"]

PHASES_USAGE = """\
Shows where the wall time of one conversion goes, from the system calls' own clock (strace -ttt -T, only the calls
that mark a phase traced):
  start        from exec to opening the input (loading libraries, threads)
  read+parse   from opening the input to the first write of the log
  write        handing the log to the kernel
  fdatasync    the log's data and size reaching the disk
  naming       linking or renaming the log over the older one, syncing the folder
  exit         from then to the process's end
The input is bench/measure's generated 72,000-row file, converted once first so that every timed run replaces a log,
as in bench/measure. Prints the median of each phase over the runs and its share of the total.

Usage: bench/phases [--runs N] [--input FILE] [--program EXE] [BUILD_DIR]   (default: 9 runs, BUILD_DIR build)
  --program EXE   trace this converter instead of BUILD_DIR's kestravel (built elsewhere)
It installs what is missing first (the lists core, window and bench of scripts/packages; installing needs root) and
builds kestravel and gen_telemetry in BUILD_DIR, optimised, with scripts/build.
"""


def fail(message):
    """Ends the script with `message` on the standard error stream and status 1."""
    print(f"measure: {message}", file=sys.stderr)
    sys.exit(1)


def ratio(a, b, decimals):
    """Returns a / b with `decimals` places, or "-" when b is 0 or either is missing."""
    if a is None or b is None or b == 0:
        return "-"
    return f"{a / b:.{decimals}f}"


def table(header, rows):
    """Prints a Markdown table whose first column is left-aligned and the others right-aligned."""
    widths = [max(len(str(line[i])) for line in [header] + rows) for i in range(len(header))]
    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                                 for i, (c, w) in enumerate(zip(cells, widths))) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))


# Sampling: one run of a command through run_stats, which forks a small C++ process so that the command's peak memory
# is its own (a fork of this interpreter would carry the interpreter's resident pages into the child's peak).

class Sample:
    """One run's figures: times in microseconds, peak resident memory in KiB, page faults."""

    FIELDS = ("wall", "user", "sys", "peak", "faults", "major")

    def __init__(self, line):
        values = [int(v) for v in line.split()]
        for name, value in zip(self.FIELDS, values):
            setattr(self, name, value)
        self.cpu = self.user + self.sys


class Command:
    """A command of a sitting: its label, its arguments and the exit status it must end with."""

    def __init__(self, label, args, status=0):
        self.label, self.args, self.status, self.samples = label, [str(a) for a in args], status, []

    def median(self, field):
        return statistics.median(getattr(s, field) for s in self.samples) if self.samples else None

    def least(self, field):
        return min(getattr(s, field) for s in self.samples)

    def spread(self):
        """Returns (slowest - fastest) / median of the wall times."""
        walls = [s.wall for s in self.samples]
        return (max(walls) - min(walls)) / statistics.median(walls)


class Sitting:
    """Runs commands in interleaved rounds through run_stats, the order rotating from round to round. `pinned` is put
    before run_stats (taskset and its CPUs, or nothing), so that run_stats and the command it forks share its CPUs."""

    def __init__(self, run_stats, folder, pinned=(), environment=None):
        self.run_stats, self.folder, self.pinned, self.environment = run_stats, folder, list(pinned), environment

    def run(self, command):
        stats = self.folder / "last.stats"
        done = subprocess.run(self.pinned + [self.run_stats, stats] + command.args, env=self.environment)
        if done.returncode != command.status:
            fail(f"'{' '.join(command.args)}' ended with status {done.returncode}, not {command.status}")
        command.samples.append(Sample(stats.read_text()))

    def rounds(self, commands, count):
        # The order rotates, and every other round runs backwards, so that no command always follows the same one:
        # the one before it leaves the page cache, and the memory it freed, that this one meets.
        for round_number in range(count):
            order = [commands[(round_number + k) % len(commands)] for k in range(len(commands))]
            for command in reversed(order) if round_number % 2 else order:
                self.run(command)


# The machine and the storage, named before the tables.

def storage_note(folder):
    """Returns one line on the file system that holds `folder`: its type, its mount options and, for ext4, whether it
    keeps a journal, since the log's durable write and the freeing of the log it replaces are spent there (on ext4
    without a journal and with `discard`, freeing a replaced log's blocks waits for the disk)."""
    found = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,OPTIONS,SOURCE", "--target", str(folder)],
                           capture_output=True, text=True)
    kind, options, device = (found.stdout.split() + ["?"] * 3)[:3] if found.returncode == 0 else ("?", "?", "?")
    journal = ""
    if kind == "ext4":
        # Every mounted ext4 journal has a folder named after its device in /proc/fs/jbd2.
        journal = "; a journal" if list(Path("/proc/fs/jbd2").glob(Path(device).name + "-*")) else "; no journal"
    return f"storage of the logs: {kind} on {device} ({options}{journal})"


def reported_kib():
    """Returns how many KiB of freed memory the kernel has handed back to a hypervisor so far (free page reporting),
    or None where it does not. Memory handed back costs a fault in the host when it is next used, so a sitting that
    hands back a lot pays for fresh memory that a physical machine would not."""
    try:
        return int(Path("/sys/module/page_reporting/parameters/reported_kib").read_text())
    except (OSError, ValueError):
        return None


def machine_note():
    model = ""
    try:
        model = next((line.split(": ", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                     "")
    except OSError:
        pass
    load = " ".join(Path("/proc/loadavg").read_text().split()[:3])
    return f"machine: {len(os.sched_getaffinity(0))} logical processors{', ' + model if model else ''}; load average {load}"


def reported_note(before):
    if before is None:
        return None
    went = (reported_kib() - before) / 1024
    return (f"free page reporting: on; {went:.0f} MiB of freed memory went back to the hypervisor during the rounds "
            "(new memory then costs a host fault, which a physical machine does not pay)")


def read_through(*paths):
    """Reads the files once, so that the rounds time the programs and not the disk."""
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass


def seconds(us):
    return ratio(us, 1e6, 3)


def megabytes(kib):
    return ratio(kib * 1024 if kib is not None else None, 1e6, 1)


# bench/measure's sitting.

def figures_table(commands):
    print("Medians (user time, peak memory and page faults hold from one sitting to the next; system and wall time "
          "depend on the host):")
    table(["command", "user s", "peak MB", "faults", "sys s", "wall s", "spread", "user+sys s"],
          [[c.label, seconds(c.median("user")), megabytes(c.median("peak")), f"{c.median('faults'):.0f}",
            seconds(c.median("sys")), seconds(c.median("wall")), f"{c.spread():.2f}", seconds(c.median("cpu"))]
           for c in commands])
    print()
    print("Fastest round of each (a busy machine only ever adds time):")
    table(["command", "user s", "sys s", "wall s", "user+sys s"],
          [[c.label, seconds(c.least("user")), seconds(c.least("sys")), seconds(c.least("wall")),
            seconds(c.least("cpu"))] for c in commands])


def against_lines(name, ours, theirs, fields=("user", "peak", "faults", "sys", "wall", "cpu")):
    print(f"{name}:")
    for field in fields:
        print(f"  {field}: {ratio(ours.median(field), theirs.median(field), 3)}")


def instructions(program, file, folder, pinned=()):
    """Returns the instructions callgrind counts for one run of `program FILE`, or None without valgrind."""
    if shutil.which("valgrind") is None:
        return None
    out = folder / "callgrind.out"
    subprocess.run(list(pinned) + ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", program, file],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    for line in out.read_text().splitlines():
        if line.startswith("summary:") or line.startswith("totals:"):
            return int(line.split()[1])
    return None


def system_calls(program, file, folder, pinned=()):
    """Returns the count of each interesting call in one run of `program FILE` under strace -c -f."""
    out = folder / "strace"
    subprocess.run(list(pinned) + ["strace", "-c", "-f", "-o", out, program, file], stdout=subprocess.DEVNULL,
                   check=True)
    counts = {}
    for line in out.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1] in ("mmap", "munmap", "mprotect", "brk", "read", "pread64", "write",
                                               "writev", "sync_file_range", "madvise"):
            counts[fields[-1]] = int(fields[3])
    return counts


def find_program(build, name):
    """Returns the path of the build's program `name` wherever CMake put it, or None."""
    for candidate in [build / name] + sorted(build.glob(f"*/{name}")) + sorted(build.glob(f"*/*/{name}")):
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    return None


def against_converters(values):
    """Returns the --against converters as (label, path) pairs, in the order given; fails on a program that is
    missing or a label given twice. LABEL=EXE names one; a bare EXE (which may hold "=" after a "/") is "against"."""
    found = []
    for value in values:
        label, _, path = value.partition("=")
        if not label or not path or "/" in label:
            label, path = "against", value
        if not os.access(path, os.X_OK):
            fail(f"{path} is missing")
        if label in (known for known, _ in found):
            fail(f"two --against converters are labelled {label}: give each one as LABEL=EXE")
        found.append((label, Path(path).resolve()))
    return found


def pinning(cpus):
    """Returns the taskset words that run a command on the CPUs of --cpus LIST and a line naming them, or ([], None)
    without --cpus; fails on a list that taskset refuses."""
    if cpus is None:
        return [], None
    pinned = ["taskset", "-c", cpus]
    done = subprocess.run(pinned + [sys.executable, "-c", "import os; print(len(os.sched_getaffinity(0)))"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"--cpus {cpus}: {done.stderr.strip() or 'taskset failed'}")
    return pinned, (f"pinned: every timed or counted command ran under taskset -c {cpus} ({done.stdout.strip()} of "
                    "the machine's logical processors)")


def measure(args):
    build = Path(args.build or "build").resolve()
    gen, floor, run_stats = build / "tools/gen_telemetry", build / "bench/parse_floor", build / "bench/run_stats"
    conv = Path(args.program).resolve() if args.program else build / "kestravel"
    againsts = against_converters(args.against)
    for exe in [gen, conv, floor, run_stats]:
        if not os.access(exe, os.X_OK):
            fail(f"{exe} is missing")
    if args.batch is not None and args.batch < 1:
        fail("--batch needs a count of at least 1")
    pinned, pinned_note = pinning(args.cpus)
    checker = find_program(build, "kestravel-check") if args.check else None
    exe = ROOT / "build/windows/kestravel.exe"
    if args.wine and not exe.is_file():
        fail(f"{exe} is missing (scripts/build-windows builds it)")
    wine_against = Path(args.wine_against).resolve() if args.wine and args.wine_against else None
    if args.wine_against and not args.wine:
        fail("--wine-against needs --wine")
    if wine_against and not wine_against.is_file():
        fail(f"{wine_against} is missing")

    with tempfile.TemporaryDirectory(prefix="kestravel-measure.") as name:
        tmp = Path(name)
        sitting = Sitting(run_stats, tmp, pinned)
        source = tmp / "stage1.tsv"
        if args.input:
            shutil.copyfile(args.input, source)
        else:
            subprocess.run([gen, "--rows", str(args.rows), "--seed", "42", "--output", source], check=True)
        with open(source, "rb") as f:
            rows = sum(1 for _ in f) - 1
            f.seek(0)
            columns = len([c for c in f.readline().rstrip(b"\r\n").split(b"\t") if c])
        size = source.stat().st_size

        commands = [Command("wc -l", ["wc", "-l", "--", source]), Command("cat", ["cat", "--", source]),
                    Command("parse_floor", [floor, source]), Command("kestravel", [conv, source])]
        by = {c.label: c for c in commands}
        copies = []

        def add(label, args_, copies_=(), status=0):
            """Adds a command; `copies_` name copies of the input that it alone converts, so that no two write one
            log."""
            if label in by:
                fail(f"two commands of the sitting are labelled '{label}'")
            for copy in copies_:
                shutil.copyfile(source, tmp / copy)
                copies.append(tmp / copy)
            commands.append(Command(label, args_, status))
            by[label] = commands[-1]

        for k, (label, program) in enumerate(againsts, 1):
            add(label, [program, tmp / f"against{k}.tsv"], [f"against{k}.tsv"])
        if args.two:
            shutil.copyfile(source, tmp / "second.tsv")
            add("kestravel x2", [conv, tmp / "first.tsv", tmp / "second.tsv"], ["first.tsv"])
            copies.append(tmp / "second.tsv")
        # Each converter's batch is its own copies of the input, so that no two converters' logs meet.
        batch_of = {}
        if args.batch:
            for k, (label, program) in enumerate([("kestravel", conv)] + againsts):
                names = [f"batch{k}-{i}.tsv" for i in range(1, args.batch + 1)]
                batch_of[label] = f"{label} batch of {args.batch}"
                add(batch_of[label], [program] + [tmp / n for n in names], names)
        if checker:
            add("check", [checker, source])
        elif args.check:
            print("check: this tree has no kestravel-check target; --check skipped")
        if args.wine:
            # The Wine server stays up between the runs (bench/measure starts it), so each run pays Wine's start of
            # a program, which the run on a missing file measures alone: it fails as soon as it has started.
            add("kestravel.exe", ["wine", exe, tmp / "wine.tsv"], ["wine.tsv"])
            add("wine start", ["wine", exe, tmp / "missing.tsv"], status=1)
            if wine_against:
                add("other exe", ["wine", wine_against, tmp / "other-exe.tsv"], ["other-exe.tsv"])
        before = reported_kib()
        read_through(source, *copies)
        sitting.rounds(commands, args.runs)

        print(f"input: {rows} rows x {columns} columns, {size} bytes ({size / 1e6:.1f} MB)")
        print(machine_note())
        if pinned_note:
            print(pinned_note)
        print(storage_note(tmp))
        if (note := reported_note(before)) is not None:
            print(note)
        print(f"medians of {args.runs} interleaved rounds; wall spread = (slowest - fastest) / median")
        print()
        figures_table(commands)
        print()
        print("Ratios of medians (user / CPU / wall time):")
        anchors = ["wc -l", "cat", "parse_floor"]
        table(["program"] + ["x " + a for a in anchors],
              [[label] + [" / ".join(ratio(by[label].median(f), by[a].median(f), 2) for f in ("user", "cpu", "wall"))
                          for a in anchors]
               for label in ["kestravel"] + [label for label, _ in againsts]])
        kestravel = by["kestravel"]
        print()
        print(f"kestravel peak memory: {ratio(kestravel.median('peak') * 1024, size, 3)} x the input")
        for label, program in againsts:
            against_lines(f"kestravel against {program} (kestravel / {label})", kestravel, by[label])
        if args.two:
            two = by["kestravel x2"]
            print(f"two files at once: {ratio(two.median('wall'), kestravel.median('wall'), 3)} x the wall time of one "
                  f"(user {ratio(two.median('user'), kestravel.median('user'), 3)} x; peak "
                  f"{ratio(two.median('peak') * 1024, size, 3)} x one input)")
        if args.batch:
            print(f"{args.batch} copies of the input in one call, against one conversion by the same converter "
                  "(batch / one):")
            for label, batch in batch_of.items():
                print(f"  {label}: " + ", ".join(f"{field} {ratio(by[batch].median(field), by[label].median(field), 3)}"
                                                 for field in ("wall", "cpu", "peak")))
            for label, program in againsts:
                against_lines(f"kestravel's batch of {args.batch} against {label}'s (kestravel / {label})",
                              by[batch_of["kestravel"]], by[batch_of[label]])
        if checker:
            against_lines("kestravel-check against the conversion (check / kestravel)", by["check"], kestravel)
        if args.wine:
            windows, start = by["kestravel.exe"], by["wine start"]
            against_lines("the exe under Wine against the Linux build (exe / kestravel)", windows, kestravel)
            print("  after Wine's start (exe - start) / kestravel: " + ", ".join(
                f"{field} {ratio(windows.median(field) - start.median(field), kestravel.median(field), 3)}"
                for field in ("user", "sys", "wall", "cpu")))
            print(f"  Wine's start alone: wall {seconds(start.median('wall'))} s, user {seconds(start.median('user'))} s")
            if wine_against:
                other = by["other exe"]
                against_lines(f"the exe against {wine_against} under Wine (exe / other)", windows, other)
                print("  after Wine's start (exe - start) / (other - start): " + ", ".join(
                    f"{field} "
                    f"{ratio(windows.median(field) - start.median(field), other.median(field) - start.median(field), 3)}"
                    for field in ("user", "sys", "wall", "cpu")))
                print("  other exe after Wine's start / kestravel: " + ", ".join(
                    f"{field} {ratio(other.median(field) - start.median(field), kestravel.median(field), 3)}"
                    for field in ("user", "sys", "wall", "cpu")))

        if args.scale:
            big = tmp / "ten.tsv"
            subprocess.run([gen, "--rows", str(rows * 10), "--seed", "42", "--output", big], check=True)
            read_through(big)
            one, ten = Command("one", [conv, source]), Command("ten", [conv, big])
            for _ in range(3):
                sitting.run(one)
                sitting.run(ten)
            print(f"ten times the rows (medians of 3): wall {ratio(ten.median('wall'), one.median('wall'), 2)} x, "
                  f"user {ratio(ten.median('user'), one.median('user'), 2)} x, "
                  f"CPU {ratio(ten.median('cpu'), one.median('cpu'), 2)} x, "
                  f"peak {ratio(ten.median('peak') * 1024, big.stat().st_size, 3)} x its input")
            big.unlink()

        # Each converter reads the copy it converted in the rounds.
        converters = [("kestravel", conv, source)] + [(label, program, by[label].args[-1])
                                                      for label, program in againsts]
        if args.syscalls:
            if shutil.which("strace") is None:
                print("syscalls: strace is not installed (Debian package strace)")
            else:
                for label, program, file in converters:
                    counts = system_calls(program, file, tmp, pinned)
                    print(f"{label} system calls: " + " ".join(
                        f"{call} {counts.get(call, 0)}"
                        for call in ("mmap", "munmap", "mprotect", "brk", "read", "pread64", "write", "writev",
                                     "sync_file_range", "madvise")))

        if args.instructions:
            if shutil.which("valgrind") is None:
                print("instructions: valgrind is not installed (Debian package valgrind)")
            else:
                counted = {label: instructions(program, file, tmp, pinned) for label, program, file in converters}
                print("instructions of one conversion (callgrind): " + ", ".join(
                    f"{label} {count / 1e6:,.1f} M" for label, count in counted.items()) +
                      ("; " if againsts else "") + ", ".join(
                          f"kestravel / {label} {ratio(counted['kestravel'], counted[label], 3)}"
                          for label, _ in againsts))

    if args.shapes:
        shapes(args, gen, conv, floor, run_stats, againsts, pinned, pinned_note)


def shapes(args, gen, conv, floor, run_stats, againsts=(), pinned=(), pinned_note=None):
    """The sitting over bench/shapes.py's file shapes, with every other converter of `againsts` ((label, path) pairs)
    on each shape too."""
    script = ROOT / "bench/shapes.py"
    if not script.is_file():
        print("shapes: this tree has no bench/shapes.py; --shapes skipped")
        return
    with tempfile.TemporaryDirectory(prefix="kestravel-shapes.") as name:
        tmp = Path(name)
        made = subprocess.run([sys.executable, script, "--gen", gen, "--out", tmp, "--rows", str(args.rows)],
                              capture_output=True, text=True, check=True)
        files = [Path(line) for line in made.stdout.splitlines() if line.strip()]
        per_shape = {}
        # against_of[label][file]: that converter's command on that shape.
        against_of = {label: {} for label, _ in againsts}
        commands = []
        for file in files:
            trio = [Command(f"{file.stem}: wc -l", ["wc", "-l", "--", file]),
                    Command(f"{file.stem}: parse_floor", [floor, file]),
                    Command(f"{file.stem}: kestravel", [conv, file])]
            per_shape[file] = trio
            commands += trio
            for k, (label, program) in enumerate(againsts, 1):
                # Each other converter reads its own copy, so that its logs never meet another's.
                copy = tmp / f"against{k}" / file.name
                copy.parent.mkdir(exist_ok=True)
                shutil.copyfile(file, copy)
                against_of[label][file] = Command(f"{file.stem}: {label}", [program, copy])
                commands.append(against_of[label][file])
        before = reported_kib()
        read_through(*files, *(command.args[-1] for of in against_of.values() for command in of.values()))
        Sitting(run_stats, tmp, pinned).rounds(commands, args.runs)
        print()
        print(f"Shapes (bench/shapes.py, {args.rows} rows; medians of {args.runs} interleaved rounds of every "
              "command on every shape):")
        if pinned_note:
            print(pinned_note)
        print(storage_note(tmp))
        if (note := reported_note(before)) is not None:
            print(note)
        uniform = next((trio[2] for file, trio in per_shape.items() if file.stem == "uniform"), None)
        per_mb = {file: k.median("user") / file.stat().st_size for file, (_, _, k) in per_shape.items()}
        uniform_per_mb = next((v for file, v in per_mb.items() if file.stem == "uniform"), None)
        table(["shape", "MB", "peak MB", "peak x input", "user s", "user x uniform", "user/MB x uniform", "faults",
               "sys s", "wall s", "wall x wc -l", "wall x parse_floor"],
              [[file.stem, f"{file.stat().st_size / 1e6:.1f}", megabytes(k.median("peak")),
                ratio(k.median("peak") * 1024, file.stat().st_size, 3), seconds(k.median("user")),
                ratio(k.median("user"), uniform.median("user") if uniform else None, 3),
                ratio(per_mb[file], uniform_per_mb, 3), f"{k.median('faults'):.0f}", seconds(k.median("sys")),
                seconds(k.median("wall")), ratio(k.median("wall"), wc.median("wall"), 2),
                ratio(k.median("wall"), pf.median("wall"), 2)]
               for file, (wc, pf, k) in per_shape.items()])
        for label, program in againsts:
            print()
            print(f"The same shapes converted by {program}, in the same rounds (medians; kestravel / {label}):")
            table(["shape", "peak MB", "peak x input", "user s", "peak ratio", "user ratio", "sys ratio",
                   "user+sys ratio", "wall ratio"],
                  [[file.stem, megabytes(a.median("peak")), ratio(a.median("peak") * 1024, file.stat().st_size, 3),
                    seconds(a.median("user"))] +
                   [ratio(per_shape[file][2].median(field), a.median(field), 3)
                    for field in ("peak", "user", "sys", "cpu", "wall")]
                   for file, a in against_of[label].items()])
        if args.instructions and shutil.which("valgrind") is not None:
            # Instructions hold from one sitting to the next, whatever else the machine runs; ten-times is left out
            # for the hour callgrind would take.
            counted = {file: [instructions(conv, file, tmp, pinned)] +
                             [instructions(program, against_of[label][file].args[-1], tmp, pinned)
                              for label, program in againsts]
                       for file in files if file.stem != "ten-times"}
            uniform_file = next((file for file in counted if file.stem == "uniform"), None)
            uniform_count = counted[uniform_file][0] if uniform_file else None
            uniform_per_byte = uniform_count / uniform_file.stat().st_size if uniform_file else None
            print()
            print("Instructions of one conversion of each shape (callgrind, millions):")
            table(["shape", "kestravel", "x uniform", "per MB x uniform"] +
                  [column for label, _ in againsts for column in (label, f"kestravel / {label}")],
                  [[file.stem, f"{ours / 1e6:,.1f}", ratio(ours, uniform_count, 3),
                    ratio(ours / file.stat().st_size, uniform_per_byte, 3)] +
                   [cell for count in theirs for cell in (f"{count / 1e6:,.1f}", ratio(ours, count, 3))]
                   for file, (ours, *theirs) in counted.items()])
        print()
        print("The anchors on each shape (medians):")
        table(["shape", "wc -l user s", "wc -l wall s", "parse_floor user s", "parse_floor wall s"],
              [[file.stem, seconds(wc.median("user")), seconds(wc.median("wall")), seconds(pf.median("user")),
                seconds(pf.median("wall"))] for file, (wc, pf, _) in per_shape.items()])


# bench/phases.

def phase_durations(trace, input_path):
    """Returns the six phases' durations in milliseconds from one strace -ttt -T trace, or None when a mark is
    missing."""
    def at(line):
        return float(line.split()[1])

    def took(line):
        found = re.search(r"<([0-9.]+)>$", line)
        return float(found.group(1)) if found else 0.0

    lines = trace.read_text().splitlines()
    start = at(lines[0])
    opened = written = synced_from = synced = named = ended = None
    for line in lines:
        if opened is None and re.search(r"\bopenat2?\(", line) and f'"{input_path}"' in line:
            opened = at(line)
        found = re.search(r"\b(write|writev)\(([0-9]+),", line)
        if found and written is None and int(found.group(2)) >= 3:
            written = at(line)
        if "fdatasync(" in line:
            synced_from, synced = at(line), at(line) + took(line)
        elif re.search(r"\b(linkat|renameat|fsync)\(", line):
            named = at(line) + took(line)
        if "+++ exited" in line:
            ended = at(line)
    if None in (opened, written, synced_from, named, ended):
        return None
    return [(b - a) * 1e3 for a, b in
            [(start, opened), (opened, written), (written, synced_from), (synced_from, synced), (synced, named),
             (named, ended)]]


def phases(args):
    build = Path(args.build or "build").resolve()
    conv = Path(args.program).resolve() if args.program else build / "kestravel"
    with tempfile.TemporaryDirectory(prefix="kestravel-phases.") as name:
        tmp = Path(name)
        source = tmp / "stage.tsv"
        if args.input:
            shutil.copyfile(args.input, source)
        else:
            subprocess.run([build / "tools/gen_telemetry", "--rows", "72000", "--seed", "42", "--output", source],
                           check=True)
        subprocess.run([conv, source], stdout=subprocess.DEVNULL, check=True)  # the older log every run replaces
        runs = []
        for _ in range(args.runs):
            trace = tmp / "trace"
            subprocess.run(["strace", "-f", "--seccomp-bpf", "-ttt", "-T", "-o", trace, "-e",
                            "trace=execve,openat,openat2,write,writev,fdatasync,linkat,renameat,fsync,exit_group", conv,
                            source], stdout=subprocess.DEVNULL, check=True)
            durations = phase_durations(trace, source)
            if durations is None:
                fail("a trace did not show every phase (is strace able to trace here?)")
            runs.append(durations + [sum(durations)])
        print(f"input: {source.stat().st_size} bytes; median of {args.runs} runs (strace adds a little to each traced "
              "call)")
        print(storage_note(tmp))
        medians = [statistics.median(run[k] for run in runs) for k in range(len(PHASES) + 1)]
        table(["phase", "ms", "share"],
              [[phase, f"{value:.1f}", f"{100 * value / medians[-1]:.0f}%"]
               for phase, value in zip(PHASES + ["total"], medians)])


def main():
    if "--phases" in sys.argv[1:]:
        parser = argparse.ArgumentParser(prog="bench/phases", usage=PHASES_USAGE, add_help=False)
        parser.add_argument("--phases", action="store_true")
        parser.add_argument("--runs", type=int, default=9)
    else:
        parser = argparse.ArgumentParser(prog="bench/measure", usage=MEASURE_USAGE, add_help=False)
        parser.add_argument("--runs", type=int, default=9)
        parser.add_argument("--rows", type=int, default=72000)
        parser.add_argument("--against", action="append", default=[])
        parser.add_argument("--cpus")
        parser.add_argument("--batch", type=int)
        parser.add_argument("--wine-against")
        for flag in ("two", "scale", "syscalls", "instructions", "check", "wine", "shapes", "plan"):
            parser.add_argument(f"--{flag}", action="store_true")
    parser.add_argument("--program")
    parser.add_argument("--input")
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("build", nargs="?")
    args = parser.parse_args()
    if args.help:
        print(parser.usage, end="")
    elif "--phases" in sys.argv[1:]:
        phases(args)
    elif args.plan:
        # What bench/measure builds before the sitting, as shell assignments.
        print(f"build={shlex.quote(str(Path(args.build or 'build').resolve()))}")
        print(f"check={int(args.check)} wine={int(args.wine)}")
    else:
        measure(args)


if __name__ == "__main__":
    main()
