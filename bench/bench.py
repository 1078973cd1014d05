#!/usr/bin/env python3
"""Measures what tovik costs beyond the command it runs.

Every comparison runs the compared commands interleaved (A B A B ...) in one
run and reports the median of the pair-by-pair ratios, so that a noisy,
shared machine shifts both sides of a pair alike. Besides the start-up and
the throughput, it times the end of a tree of sleeping children by SIGTERM,
and of a chain of processes that ignore SIGTERM but the last, against a
process-group kill of the same processes, and how long the signal round
keeps the interpreter stopped. Linux only; only the standard library.
"""

import argparse
import ctypes
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# The same job as tovik, done by the shell alone: both header lines, then the
# command with its streams appended to the two files.
HEADERS = 'printf "%s\\n" "$0" >>stdout.err; printf "%s\\n" "$0" >>stderr.err; '
SHELL_ALONE = HEADERS + 'eval "$0" >>stdout.err 2>>stderr.err'
# The same through tee, the two streams kept apart: each stream passes through
# a pipe and a tee process that copies it into its file.
TEE_PIPELINE = HEADERS + ('{ { eval "$0" | tee -a stdout.err >/dev/null; } 2>&1 '
                          '| tee -a stderr.err >/dev/null; }')

GIB = 1 << 30


def variants(tovik, static, musl, floor, before=None, musl_before=None, musl_floor=None):
    """Name -> function from a command line to the argv that captures it."""
    found = {'tovik': lambda c: [tovik, c]}
    if before:
        found['tovik before'] = lambda c: [before, c]
    if static:
        found['tovik static'] = lambda c: [static, c]
    if musl:
        found['tovik musl'] = lambda c: [musl, c]
    if musl_before:
        found['tovik musl before'] = lambda c: [musl_before, c]
    if floor:
        # Not a capture: only the second process start that any tool of
        # this kind makes (bench/spawn_floor.c, linked like the default).
        found['spawn floor'] = lambda c: [floor, c]
    if musl_floor:
        # The same, linked statically against musl like the musl build.
        found['musl floor'] = lambda c: [musl_floor, c]
    found['sh alone'] = lambda c: ['/bin/sh', '-c', SHELL_ALONE, c]
    # logsave copies both streams, mixed, into one file and to its own stdout.
    found['logsave -a'] = lambda c: [shutil.which('logsave') or '/usr/sbin/logsave', '-a',
                                     'stdout.err', '/bin/sh', '-c', c]
    found['tee pipeline'] = lambda c: ['/bin/sh', '-c', TEE_PIPELINE, c]
    return found


def run_once(argv):
    """Runs argv in the current directory: (wall seconds, CPU seconds)."""
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
                   (os.POSIX_SPAWN_DUP2, devnull, 2)]
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, {'PATH': '/usr/bin:/bin:/usr/sbin:/sbin'},
                             file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f'failed: {argv}')
    # wait4 counts the child and every descendant it waited for.
    return wall, usage.ru_utime + usage.ru_stime


def clear_files():
    for name in ('stdout.err', 'stderr.err'):
        if os.path.exists(name):
            os.unlink(name)


def interleaved(found, command, rounds, prepare=clear_files):
    """Runs every variant once per round, in turn: {name: [(wall, cpu), ...]}."""
    names = list(found)
    times = {name: [] for name in names}
    for name in names:  # a warm-up round, not counted
        prepare()
        run_once(found[name](command))
    for round_number in range(rounds):
        # Each round starts with the next variant, so that none always runs
        # right after the same other one (and after the removal of its files).
        start = round_number % len(names)
        for name in names[start:] + names[:start]:
            prepare()
            times[name].append(run_once(found[name](command)))
    prepare()
    return times


def ratios(times, name, base, index):
    return [a[index] / b[index] for a, b in zip(times[name], times[base])]


def median_ratio(times, name, base, index):
    return statistics.median(ratios(times, name, base, index))


def quartiles(times, name, base, index):
    """The lower quartile, median and upper quartile of the ratios."""
    return statistics.quantiles(ratios(times, name, base, index), n=4)


def spread(times, name, base, index):
    """The median ratio with its interquartile range, as text."""
    values = ratios(times, name, base, index)
    if len(values) < 4 or name == base:
        return f'{statistics.median(values):.3f}'
    low, _, high = statistics.quantiles(values, n=4)
    return f'{statistics.median(values):.3f} ({low:.2f}-{high:.2f})'


def check_output(found):
    """Stops unless each capture that keeps the streams apart leaves the same
    stdout.err as tovik for the same command (logsave mixes and dates them)."""
    for name, make in found.items():
        if name in ('spawn floor', 'musl floor', 'logsave -a'):
            continue
        clear_files()
        run_once(make('echo out; echo err >&2'))
        with open('stdout.err') as out:
            got = out.read()
        if got != 'echo out; echo err >&2\nout\n':
            sys.exit(f'{name} left {got!r} in stdout.err')
    clear_files()


def median_ms(samples, index):
    return 1000 * statistics.median(s[index] for s in samples)


def overhead(found, rounds, cpus=None):
    where = f'all on CPU {min(cpus)}' if cpus else 'on any CPU'
    print(f'\n## 1. Overhead: command `true`, {rounds} interleaved rounds, {where}\n')
    if cpus:
        saved = os.sched_getaffinity(0)
        os.sched_setaffinity(0, cpus)
    try:
        times = interleaved(found, 'true', rounds)
    finally:
        if cpus:
            os.sched_setaffinity(0, saved)
    print('| command | median wall | this / sh alone (IQR) | tovik / this (IQR) |')
    print('|---|---|---|---|')
    for name in found:
        print(f'| {name} | {median_ms(times[name], 0):.2f} ms | '
              f'{spread(times, name, "sh alone", 0)} | {spread(times, "tovik", name, 0)} |')
    for new, floor in (('tovik', 'spawn floor'), ('tovik musl', 'musl floor')):
        if new in times and floor in times:
            print(f'\n{new} / {floor}: {spread(times, new, floor, 0)}')
    for new, old in (('tovik', 'tovik before'), ('tovik musl', 'tovik musl before')):
        if old in times:
            # CPU time (the tool's, the interpreter's and any other child's
            # that it reaped) does not count a wait for a busy CPU.
            print(f'\n{new} / {old}: {spread(times, new, old, 0)}; in CPU time '
                  f'{spread(times, new, old, 1)}, {median_ms(times[new], 1):.2f} / '
                  f'{median_ms(times[old], 1):.2f} ms; against sh alone in CPU time '
                  f'{spread(times, new, "sh alone", 1)} / {spread(times, old, "sh alone", 1)}')
    return {name: median_ratio(times, name, 'sh alone', 0) for name in times}, {
        name: quartiles(times, name, 'sh alone', 0) for name in times}


def throughput(found, rounds, size):
    results = {}
    half = size // 2
    jobs = [('stdout', f'head -c {size} /dev/zero'),
            ('both streams', f'head -c {half} /dev/zero; head -c {half} /dev/zero >&2')]
    for label, command in jobs:
        print(f'\n## 2. Throughput: {size // (1 << 20)} MiB to {label}, '
              f'{rounds} interleaved rounds\n')
        times = interleaved(found, command, rounds)
        print('| capture | median wall | median CPU | tovik / this, wall (IQR) | '
              'tovik / this, CPU (IQR) |')
        print('|---|---|---|---|---|')
        for name in found:
            print(f'| {name} | {median_ms(times[name], 0):.0f} ms | '
                  f'{median_ms(times[name], 1):.0f} ms | '
                  f'{spread(times, "tovik", name, 0)} | {spread(times, "tovik", name, 1)} |')
        results[label] = (median_ratio(times, 'tovik', 'sh alone', 0),
                          median_ratio(times, 'tovik', 'sh alone', 1))
    return results


def large_files(tovik, rounds):
    print(f'\n## 3. Existing capture files of 10 GiB (sparse) against empty ones, '
          f'{rounds} interleaved rounds\n')

    def sparse():
        for name in ('stdout.err', 'stderr.err'):
            with open(name, 'wb') as f:
                f.truncate(10 * GIB)

    def empty():
        for name in ('stdout.err', 'stderr.err'):
            open(name, 'wb').close()

    samples = {'10 GiB': [], 'empty': []}
    for _ in range(rounds):
        for label, prepare in (('10 GiB', sparse), ('empty', empty)):
            prepare()
            samples[label].append(run_once([tovik, 'true']))
    clear_files()
    ratio = median_ratio(samples, '10 GiB', 'empty', 0)
    print('| files | median wall |')
    print('|---|---|')
    for label in samples:
        print(f'| {label} | {median_ms(samples[label], 0):.2f} ms |')
    print(f'\n10 GiB / empty: {ratio:.2f}')
    return ratio


# Ending a tree of sleeping children: tovik passes SIGTERM on to every process
# of the command (it stops the tree, signals it, continues it) and then waits
# until none of them remains; a process group gets one kill from the kernel.
# The command starts n sleeps in the background and waits for them; each
# sleep carries a duration of its own (1000.<serial>), so that /proc tells the
# measured tree's sleeps from every other process on the machine.
TREE = 'i=0; while [ $i -lt {n} ]; do sleep {marker} & i=$((i+1)); done; wait'
PR_SET_CHILD_SUBREAPER = 36


def set_subreaper(on):
    """Makes this process the one that orphans below it move to, so that the
    group kill's sleeps are reaped here and a leftover of tovik's shows here."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, int(on), 0, 0, 0) != 0:
        sys.exit(f'prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(ctypes.get_errno())}')


def processes():
    """{pid: (name, state, parent)} of every process, from /proc."""
    found = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat', 'rb') as f:
                text = f.read()
        except OSError:
            continue  # ended meanwhile
        name_end = text.rfind(b')')
        fields = text[name_end + 2:].split()
        found[int(entry)] = (text[text.find(b'(') + 1:name_end], fields[0], int(fields[1]))
    return found


def marked_sleeps(marker):
    """{pid: state} of the live processes that run `sleep MARKER`, and the
    table of all processes it was read from."""
    wanted = b'sleep\0' + marker.encode() + b'\0'
    table = processes()
    found = {}
    for pid, (name, state, _) in table.items():
        if name != b'sleep':
            continue
        try:
            with open(f'/proc/{pid}/cmdline', 'rb') as f:
                if f.read() == wanted:
                    found[pid] = state
        except OSError:
            continue
    return found, table


def still_running(pid):
    """Whether the child pid has not ended (it is not reaped by asking)."""
    return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None


def wait_for_tree(root, shell_of_root, n, marker, timeout=300):
    """Waits until all n sleeps run and sleep, and the shell waits for them;
    returns the shell's id. shell_of_root gives it from the table."""
    deadline = time.monotonic() + timeout
    while True:
        if not still_running(root):
            raise RuntimeError(f'the command ended before its {n} children were running')
        sleeps, table = marked_sleeps(marker)
        shell = shell_of_root(table)
        if len(sleeps) > n:
            raise RuntimeError(f'{len(sleeps)} sleeps where {n} were started')
        if (len(sleeps) == n and all(state == b'S' for state in sleeps.values()) and
                shell in table and table[shell][1] == b'S'):
            return shell
        if time.monotonic() > deadline:
            raise RuntimeError(f'{len(sleeps)} of {n} children running after {timeout} s')
        time.sleep(0.01)


def interpreter_of(tovik, table):
    """The interpreter that tovik started, from the table of processes: its
    child that runs sh (a newer tovik has a second child, its witness of a
    signal to its process group, named sigwitness)."""
    return next((pid for pid, (name, _, parent) in table.items()
                 if parent == tovik and name == b'sh'), None)


def reap_leftovers(marker):
    """After a measurement: every process of the tree that remains is killed
    and reaped here. Returns the ids of those that had ended but were not
    reaped (zombies handed on to this process), and the ids, names and states
    of those still there (live, or a zombie not handed on yet)."""
    ended, left = [], []
    while True:  # orphans that moved up to this process and have ended
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break  # live children remain: killed below
        ended.append(str(pid))
    sleeps, table = marked_sleeps(marker)
    # The marked sleeps wherever they are, and any other live process that
    # moved up to this one (a shell of the tree).
    for pid, (name, state, parent) in table.items():
        if pid in sleeps or parent == os.getpid():
            left.append(f'{pid} {name.decode(errors="replace")} {state.decode()}')
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            break
    return ended, left


def end_tree_once(name, argv, n, marker, ready=None, watch=None):
    """Starts the tree, waits until all n children sleep, signals it and
    times until it is gone: (seconds, processes left behind, processes ended
    but not reaped, what watch gave). ready(root), when given, waits for
    another tree instead and returns its interpreter; watch(interpreter,
    start), when given, runs right after the signal to tovik (not to a
    group), from the moment start, before tovik is waited for; before the
    signal, watch(interpreter) is called without start, to prepare."""
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, devnull, fd) for fd in (0, 1, 2)]
        # A process group of its own: for the group kill it is the kill's
        # target; for tovik (whose command stays in its group) it is only
        # the way to clean up after a failure.
        root = os.posix_spawn(argv[0], argv, {'PATH': '/usr/bin:/bin:/usr/sbin:/sbin'},
                              file_actions=actions, setpgroup=0)
    finally:
        os.close(devnull)
    group = name == 'group kill'
    watched = prepared = None
    try:
        if ready is not None:
            interpreter = ready(root)
        elif group:
            interpreter = wait_for_tree(root, lambda table: root, n, marker)
        else:
            interpreter = wait_for_tree(root, lambda table: interpreter_of(root, table),
                                        n, marker)
        prepared = watch(interpreter) if watch is not None else None
        start = time.perf_counter()
        if group:
            os.killpg(root, signal.SIGTERM)
            while True:  # the shell, then every sleep, as each moves up to here
                try:
                    os.waitpid(-1, 0)
                except ChildProcessError:
                    break
        else:
            os.kill(root, signal.SIGTERM)
            if watch is not None:
                watched = watch(interpreter, start, prepared)
            _, status = os.waitpid(root, 0)
        elapsed = time.perf_counter() - start
    except BaseException:
        try:
            os.killpg(root, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if prepared is not None and watched is None:  # the watch's priority, its file
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
        print(f'note: {n} children, {name}: failed, killed ' +
              ', '.join(reap_leftovers(marker)[1]), file=sys.stderr)
        raise
    if not group and not (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM):
        print(f'note: {name} ended with status {status:#x}, not by SIGTERM', file=sys.stderr)
    ended, left = reap_leftovers(marker)
    if left:
        print(f'note: {n} children, {name}: left behind {", ".join(left)}', file=sys.stderr)
    return elapsed, len(left), len(ended), watched


def end_tree(found, sizes, rounds):
    """tovik's builds against a process-group kill of the same tree, each size
    in its own interleaved rounds: {(name, n): median ratio}, and how many
    processes each left behind, live (a fault) or ended but not reaped (a
    zombie that its parent's reaper takes), counted in every run."""
    print(f'\n## 5. Ending a tree of sleeping children by SIGTERM, {rounds} interleaved '
          f'rounds\n\nFrom the signal until tovik has ended, against `kill -TERM -PGID` '
          f'of `sh -c` running the same command in a group of its own, timed until the '
          f'shell and every child have been reaped. Each measurement first waits until '
          f'all children sleep, and afterwards kills and counts whatever of the tree '
          f'remains.\n')
    names = ['group kill'] + [name for name in found if name.startswith('tovik')]
    serial = [0]

    def once(name, n):
        serial[0] += 1
        marker = f'1000.{os.getpid()}{serial[0]:05d}'
        command = TREE.format(n=n, marker=marker)
        argv = ['/bin/sh', '-c', command] if name == 'group kill' else found[name](command)
        elapsed, remained, unreaped, _ = end_tree_once(name, argv, n, marker)
        left[name] += remained
        zombies[name] += unreaped
        clear_files()
        return elapsed

    set_subreaper(True)
    times = {}
    left = {name: 0 for name in names}
    zombies = {name: 0 for name in names}
    try:
        for name in names:  # a warm-up round, not counted
            once(name, sizes[0])
        for n in sizes:
            for name in names:
                times[name, n] = []
            for round_number in range(rounds):
                start = round_number % len(names)
                for name in names[start:] + names[:start]:
                    times[name, n].append((once(name, n),))
    finally:
        set_subreaper(False)
    header = '| children | group kill |' + ''.join(
        f' {name} | {name} / group kill (IQR) |' for name in names[1:])
    print(header)
    print('|---' * (2 * len(names)) + '|')
    ratios_of = {}
    for n in sizes:
        at = {name: times[name, n] for name in names}
        row = f'| {n} | {median_ms(at["group kill"], 0):.0f} ms |'
        for name in names[1:]:
            row += f' {median_ms(at[name], 0):.0f} ms | {spread(at, name, "group kill", 0)} |'
            ratios_of[name, n] = median_ratio(at, name, 'group kill', 0)
        print(row)
    new_against_old({(name, n): times[name, n] for name in names for n in sizes}, sizes)
    runs = 1 + rounds * len(sizes)
    remained = ', '.join(f'{name} {count}' for name, count in left.items())
    unreaped = ', '.join(f'{name} {count}' for name, count in zombies.items())
    print(f'\nProcesses of the tree left running, in all {runs} runs of each: {remained}. '
          f'Ended but not reaped when the measured process had ended: {unreaped}.')
    return ratios_of, left


def new_against_old(times, sizes, unit='children'):
    """Prints each build against its earlier self, pair by pair, where both
    were measured: times maps (name, size) to [(seconds,), ...]."""
    for new, old in (('tovik', 'tovik before'), ('tovik musl', 'tovik musl before')):
        if (old, sizes[0]) not in times or (new, sizes[0]) not in times:
            continue
        rows = ', '.join(f'{n} {unit} {spread({new: times[new, n], old: times[old, n]}, new, old, 0)}'
                         for n in sizes)
        print(f'\n{new} / {old}, pair by pair (IQR): {rows}')


# A chain of processes that ignore SIGTERM, but for the last: each shell
# ignores the signal (as its parent did, so it inherits it) and waits for the
# next; the last, a sleep marked as in the tree above, gets its default back
# (a shell cannot give back a signal ignored on entry; env can). The signal
# ends the sleep alone, and then the chain ends from the bottom up, each
# shell after its child. tovik must stop every shell of the chain (each has
# the sleep below it) to reach the sleep; a group kill reaches it at once.
CHAIN_SCRIPT = ("trap '' TERM\n"
                'if [ "$1" -gt 1 ]; then sh "$0" $(($1 - 1)) "$2"; '
                'else exec env --default-signal=TERM sleep "$2"; fi\n')
# The interpreter ignores the signal too, so that the chain is the same under
# tovik and under the group kill, and each ends with the chain's top.
CHAIN = "trap '' TERM; sh {script} {rest} {marker}"


def wait_for_chain(root, group, depth, marker, timeout=300):
    """Waits until the chain runs down to its sleep, depth processes from the
    interpreter down, every one sleeping; returns the interpreter's id (root
    itself for the group kill, the child of tovik otherwise)."""
    deadline = time.monotonic() + timeout
    while True:
        if not still_running(root):
            raise RuntimeError(f'the chain ended before its {depth} processes were running')
        sleeps, table = marked_sleeps(marker)
        if len(sleeps) > 1:
            raise RuntimeError(f'{len(sleeps)} sleeps at the end of one chain')
        path = list(sleeps)
        while path and len(path) <= depth and path[-1] in table:
            parent = table[path[-1]][2]
            if (group and path[-1] == root) or (not group and parent == root):
                if len(path) == depth and all(table[pid][1] == b'S' for pid in path):
                    return path[-1]
                break
            path.append(parent)
        if time.monotonic() > deadline:
            raise RuntimeError(f'the chain not complete after {timeout} s '
                               f'({len(path)} of {depth} processes)')
        time.sleep(0.01)


def end_chain(found, depth, rounds):
    """tovik's builds against a process-group kill of a chain of depth
    processes that ignore SIGTERM, but for the last: {name: median ratio}."""
    print(f'\n## 6. Ending a chain of {depth} processes that ignore SIGTERM but the last, '
          f'{rounds} interleaved rounds\n\nThe interpreter and {depth - 2} shells below it, '
          f'each waiting for the next, ignore SIGTERM; the sleep at the bottom does not. '
          f'From the signal until tovik has ended, against `kill -TERM -PGID` of `sh -c` '
          f'running the same command in a group of its own, timed until the shell has been '
          f'reaped: in both, the chain ends from the bottom up once the sleep has.\n')
    script = os.path.abspath('chain.sh')
    with open(script, 'w') as f:
        f.write(CHAIN_SCRIPT)
    names = ['group kill'] + [name for name in found if name.startswith('tovik')]
    serial = [0]
    left = {name: 0 for name in names}

    def once(name):
        serial[0] += 1
        marker = f'1000.{os.getpid()}{serial[0]:05d}'
        command = CHAIN.format(script=script, rest=depth - 1, marker=marker)
        argv = ['/bin/sh', '-c', command] if name == 'group kill' else found[name](command)
        elapsed, remained, _, _ = end_tree_once(
            name, argv, depth, marker,
            ready=lambda root: wait_for_chain(root, name == 'group kill', depth, marker))
        left[name] += remained
        clear_files()
        return elapsed

    set_subreaper(True)
    times = {name: [] for name in names}
    try:
        for name in names:  # a warm-up round, not counted
            once(name)
        for round_number in range(rounds):
            start = round_number % len(names)
            for name in names[start:] + names[:start]:
                times[name].append((once(name),))
    finally:
        set_subreaper(False)
        os.unlink(script)
    print('| processes | group kill |' + ''.join(
        f' {name} | {name} / group kill (IQR) |' for name in names[1:]))
    print('|---' * (2 * len(names)) + '|')
    row = f'| {depth} | {median_ms(times["group kill"], 0):.0f} ms |'
    for name in names[1:]:
        row += f' {median_ms(times[name], 0):.0f} ms | {spread(times, name, "group kill", 0)} |'
    print(row)
    new_against_old({(name, depth): times[name] for name in names}, [depth], 'processes')
    remained = ', '.join(f'{name} {count}' for name, count in left.items())
    print(f'\nProcesses of the chain left running, in all {1 + rounds} runs of each: '
          f'{remained}.')
    return {name: median_ratio(times, name, 'group kill', 0) for name in names[1:]}, left


def stopped_span(pid, since=None, prepared=None, timeout=30.0, pause=0.0001):
    """Samples the state of process pid in /proc, one read every pause
    seconds or so, from the moment since (just before the signal) until the
    process has ended: (seconds it showed stopped, the larger of the two
    gaps between samples around the stop's start and its end, how many
    stops were seen). The stop is taken from the middle between the last
    sample before it and the first that shows it to the middle between the
    last that shows it and the first after it. (None, 0, stops) when no stop
    was seen, or none that ended within timeout seconds.

    Called without since, before the signal: opens the process's stat file
    and, where it may (as root), raises this process to a real-time priority,
    so that neither tovik's waking up nor hundreds of signalled processes
    ending at once keep the samples from coming on time; tovik, started
    before, keeps its own priority. Returns what the call with since needs.
    The pause leaves the CPUs to tovik: a loop without it would take one of
    this machine's two for itself."""
    if since is None:
        try:
            stat = os.open(f'/proc/{pid}/stat', os.O_RDONLY)
        except OSError:
            return None
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
            return stat, True
        except OSError:
            return stat, False
    if prepared is None:
        return None, 0.0, 0
    stat, real_time = prepared
    before = since   # the last sample before the first stop
    first = None     # the first sample that shows it
    last = None      # the last sample that shows a stop
    after = None     # the first sample after that
    stops = 0
    was_stopped = False
    try:
        while True:
            try:
                text = os.pread(stat, 512, 0)
            except OSError:
                text = b''  # reaped
            now = time.perf_counter()
            state = text[text.rfind(b')') + 2:][:1] if text else b'X'
            stopped = state in (b'T', b't')
            if stopped:
                if not was_stopped:
                    stops += 1
                first = first if first is not None else now
                last = now
            elif was_stopped:
                after = now
            elif first is None:
                before = now
            was_stopped = stopped
            if state in (b'Z', b'X') or now - since > timeout:
                break
            time.sleep(pause)
    finally:
        os.close(stat)
        if real_time:
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    if first is None or after is None:
        return None, 0.0, stops
    span = (last + after) / 2 - (before + first) / 2
    return span, max(first - before, after - last), stops


def freeze_length(found, sizes, rounds):
    """How long each build keeps the interpreter stopped in its round, for
    trees of sleeping children of each size: {(name, n): median seconds}."""
    print(f'\n## 7. How long the round keeps the interpreter stopped, {rounds} '
          f'interleaved rounds\n\nThe tree of section 5; once all children sleep, SIGTERM '
          f'to tovik, and from then on the interpreter\'s state in /proc, read over and '
          f'over until it has ended. The interpreter is the first process that the round '
          f'stops and the last that it continues, so it stays stopped as long as any: the '
          f'time that a SIGKILL to tovik during the round would leave stopped.\n')
    names = [name for name in found if name.startswith('tovik')]
    serial = [0]
    edges = []
    repeated = {name: 0 for name in names}
    missed = {name: 0 for name in names}
    left = {name: 0 for name in names}

    def once(name, n):
        serial[0] += 1
        marker = f'1000.{os.getpid()}{serial[0]:05d}'
        command = TREE.format(n=n, marker=marker)
        _, remained, _, (span, edge, stops) = end_tree_once(
            name, found[name](command), n, marker, watch=stopped_span)
        left[name] += remained
        clear_files()
        if span is None:  # counted, and the round left out of the figures
            missed[name] += 1
            print(f'note: {name}, {n} children: ' + (
                'not continued within the timeout' if stops else 'no stop of the interpreter '
                'seen'), file=sys.stderr)
            return None
        edges.append(edge)
        repeated[name] += stops > 1
        return span

    set_subreaper(True)
    times = {}
    try:
        for name in names:  # a warm-up round, not counted
            once(name, sizes[0])
        for n in sizes:
            for name in names:
                times[name, n] = []
            for round_number in range(rounds):
                start = round_number % len(names)
                for name in names[start:] + names[:start]:
                    times[name, n].append((once(name, n),))
    finally:
        set_subreaper(False)
    # Only the rounds in which every build's stop was seen.
    for n in sizes:
        kept = [i for i in range(rounds) if all(times[name, n][i][0] is not None
                                                 for name in names)]
        for name in names:
            times[name, n] = [times[name, n][i] for i in kept]
    print('| children | rounds |' + ''.join(f' {name}: stopped (IQR of the times) |'
                                           for name in names))
    print('|---' * (2 + len(names)) + '|')
    for n in sizes:
        row = f'| {n} | {len(times[names[0], n])} |'
        for name in names:
            values = [t[0] for t in times[name, n]]
            if len(values) >= 2:
                low, _, high = statistics.quantiles(values, n=4)
                row += (f' {median_ms(times[name, n], 0):.1f} ms '
                        f'({1000 * low:.1f}-{1000 * high:.1f}) |')
            else:
                row += ' - |'
        print(row)
    if all(len(times[names[0], n]) > 0 for n in sizes):
        new_against_old(times, sizes)
    print(f'\nThe stop\'s start and end each known to within '
          f'{1e6 * statistics.median(edges or [0]):.0f} µs (median), '
          f'{1e6 * max(edges or [0]):.0f} µs at worst. Rounds left out (no stop seen, or '
          f'none that ended within 30 s): '
          + ', '.join(f'{name} {count}' for name, count in missed.items())
          + '. Rounds in which the interpreter was stopped more than once: '
          + ', '.join(f'{name} {count}' for name, count in repeated.items())
          + '. Processes left running: '
          + ', '.join(f'{name} {count}' for name, count in left.items()) + '.')
    return {key: statistics.median(t[0] for t in value) for key, value in times.items()
            if value}


def memory_kib(argv):
    """Peak resident memory (VmHWM) and proportional share (Pss) of the
    process that runs the measuring command, read by that command from /proc
    while the process waits for it; the median of five runs each."""
    peaks, shares = [], []
    for _ in range(5):
        clear_files()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        with open('stdout.err') as f:
            text = f.read()
        peaks.append(int(re.search(r'VmHWM:\s*(\d+) kB', text).group(1)))
        shares.append(int(re.search(r'Pss:\s*(\d+) kB', text).group(1)))
    clear_files()
    return statistics.median(peaks), statistics.median(shares)


def instructions(binary):
    """Instructions the tool itself executes (loader included) for `true`."""
    if not shutil.which('valgrind'):
        return None
    log = os.path.abspath('callgrind.log')
    subprocess.run(['valgrind', '--tool=callgrind', '--callgrind-out-file=/dev/null',
                    f'--log-file={log}', binary, 'true'], check=True)
    with open(log) as f:
        total = re.search(r'Collected : (\d+)', f.read())
    os.unlink(log)
    clear_files()
    return int(total.group(1)) if total else None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--tovik', default='build/tovik')
    parser.add_argument('--static', default='build-static/tovik',
                        help='a fully static build, reported beside the default')
    parser.add_argument('--musl', default='build-musl/tovik',
                        help='the static musl build, reported beside the default')
    parser.add_argument('--floor', default='build/spawn_floor',
                        help='bench/spawn_floor.c built like the default tovik')
    parser.add_argument('--before', help='the default build of an earlier commit, measured '
                        'beside it: after a change, its overhead must stay within the '
                        'earlier build\'s interquartile range')
    parser.add_argument('--musl-before', help='the same for the musl build')
    parser.add_argument('--musl-floor', help='bench/spawn_floor.c built with musl-gcc -static')
    parser.add_argument('--one-cpu', action='store_true',
                        help='with --overhead-only: the overhead on one CPU too')
    parser.add_argument('--overhead-only', action='store_true',
                        help='measure the overhead alone (sections 2 to 7 take minutes)')
    parser.add_argument('--kill-only', action='store_true',
                        help='measure the end of a tree of sleeping children alone (can be '
                        'combined with --chain-only and --freeze-only)')
    parser.add_argument('--chain-only', action='store_true',
                        help='measure the end of a chain of processes that ignore SIGTERM alone')
    parser.add_argument('--freeze-only', action='store_true',
                        help='measure how long the round keeps the interpreter stopped alone')
    parser.add_argument('--rounds', type=int, default=300, help='rounds for the overhead')
    parser.add_argument('--kill-rounds', type=int, default=15,
                        help='rounds for the end of a tree of sleeping children')
    parser.add_argument('--kill-sizes', default='500,1000,1500',
                        help='how many sleeping children the trees have, by commas')
    parser.add_argument('--chain-depth', type=int, default=1000,
                        help='how many processes the chain has, the interpreter and the sleep '
                        'included')
    parser.add_argument('--chain-rounds', type=int, default=10)
    parser.add_argument('--freeze-sizes', default='500,2000,5000',
                        help='how many sleeping children the trees whose stop is timed have')
    parser.add_argument('--freeze-rounds', type=int, default=8)
    parser.add_argument('--throughput-rounds', type=int, default=15)
    parser.add_argument('--size-mib', type=int, default=1024)
    parser.add_argument('--dir', help='where the capture files are written '
                        '(default: a fresh directory in /dev/shm, or in $TMPDIR)')
    args = parser.parse_args()

    tovik = os.path.abspath(args.tovik)
    static = os.path.abspath(args.static) if os.path.exists(args.static) else None
    musl = os.path.abspath(args.musl) if os.path.exists(args.musl) else None
    floor = os.path.abspath(args.floor) if os.path.exists(args.floor) else None
    before = os.path.abspath(args.before) if args.before else None
    musl_before = os.path.abspath(args.musl_before) if args.musl_before else None
    musl_floor = os.path.abspath(args.musl_floor) if args.musl_floor else None
    found = variants(tovik, static, musl, floor, before, musl_before, musl_floor)
    base = args.dir or ('/dev/shm' if os.path.isdir('/dev/shm') else None)
    work = tempfile.mkdtemp(prefix='tovik-bench-', dir=base)
    os.chdir(work)

    cpu = next((line.split(':', 1)[1].strip() for line in open('/proc/cpuinfo')
                if line.startswith('model name')), platform.processor())
    print(f'# tovik benchmark\n\n{time.strftime("%Y-%m-%d")}, {cpu}, {os.cpu_count()} cores, '
          f'Linux {platform.release()}, capture files in {os.path.dirname(work)}')
    try:
        check_output(found)
        sizes = [int(n) for n in args.kill_sizes.split(',')]
        freeze_sizes = [int(n) for n in args.freeze_sizes.split(',')]
        # The static glibc build runs the same tree code as the default one.
        builds = {k: v for k, v in found.items() if k.startswith('tovik') and k != 'tovik static'}
        if args.kill_only or args.chain_only or args.freeze_only:
            met = 0
            if args.kill_only:
                tree, left = end_tree(builds, sizes, args.kill_rounds)
                met = tree_goals(tree, left)
            if args.chain_only:
                end_chain(builds, args.chain_depth, args.chain_rounds)
            if args.freeze_only:
                freeze_length(builds, freeze_sizes, args.freeze_rounds)
            return met
        over, over_quartiles = overhead(found, args.rounds)
        if args.overhead_only:
            if args.one_cpu:
                overhead(found, args.rounds, {min(os.sched_getaffinity(0))})
            return compare_with_before(over, over_quartiles)
        # On one CPU no process waits for an idle CPU to wake: on a virtual
        # machine such a wake-up costs about as much as a process start, and
        # tovik waits for one more process than the shell does.
        on_one_cpu, _ = overhead(found, args.rounds, {min(os.sched_getaffinity(0))})
        through = throughput({k: v for k, v in found.items()
                              if k not in ('tovik static', 'tovik musl', 'spawn floor', 'musl floor')},
                             args.throughput_rounds, args.size_mib << 20)
        growth = large_files(tovik, max(args.rounds // 3, 20))
        tree, left = end_tree(builds, sizes, args.kill_rounds)
        end_chain(builds, args.chain_depth, args.chain_rounds)
        freeze_length(builds, freeze_sizes, args.freeze_rounds)
        print('\n## 4. The tool itself\n')
        print('| process | peak memory (VmHWM) | its share (Pss) | '
              'instructions at start-up (callgrind) |')
        print('|---|---|---|---|')
        memory = {}
        probe = 'grep -E "^(VmHWM|Pss):" /proc/{pid}/status /proc/{pid}/smaps_rollup'
        measured = [(name, [binary, probe.format(pid='$PPID')], binary)
                    for name, binary in (('tovik', tovik), ('tovik static', static),
                                         ('tovik musl', musl)) if binary]
        # The shell alone, measured alike: its command reads the shell's figures.
        measured.append(('sh alone', ['/bin/sh', '-c', SHELL_ALONE, probe.format(pid='$$') + '; :'],
                         None))
        for name, argv, binary in measured:
            memory[name], share = memory_kib(argv)
            count = instructions(binary) if binary else None
            count_text = f'{count:,}' if count else '-'
            print(f'| {name} | {memory[name]:.0f} KiB | {share:.0f} KiB | {count_text} |')
    finally:
        os.chdir('/')
        shutil.rmtree(work, ignore_errors=True)

    goals = [  # (what, measured, at most)
        ('overhead against sh alone', over['tovik'], 2.0),
        ('the same, all on one CPU', on_one_cpu['tovik'], 2.0),
        ('throughput, stdout, wall', through['stdout'][0], 1.05),
        ('throughput, stdout, CPU', through['stdout'][1], 1.05),
        ('throughput, both, wall', through['both streams'][0], 1.05),
        ('throughput, both, CPU', through['both streams'][1], 1.05),
        ('10 GiB files / empty', growth, 1.05),
        # Relative to the shell measured alike: both count the pages of the
        # system's C library that they touch, which differ between its
        # point releases.
        ('peak memory in KiB, below sh alone', memory['tovik'], memory['sh alone'] - 1),
    ]
    if musl:
        goals.append(('musl build: overhead against sh alone', over['tovik musl'], 1.65))
        if static:
            goals.append(('musl build: peak memory in KiB, below the static glibc build',
                          memory['tovik musl'], memory['tovik static'] - 1))
    print('\n## Goals\n')
    print('| goal | measured | |')
    print('|---|---|---|')
    for text, value, limit in goals:
        print(f'| {text} <= {limit} | {value:.4g} | {"met" if value <= limit else "MISSED"} |')
    if 'spawn floor' in over:
        print(f"\nFor comparison, the spawn floor against sh alone: {over['spawn floor']:.3f} "
              f"(on one CPU: {on_one_cpu['spawn floor']:.3f}); tovik against the floor: "
              f"{over['tovik'] / over['spawn floor']:.3f}.")
    met = all(value <= limit for _, value, limit in goals)
    met = tree_goals(tree, left) == 0 and met
    return 0 if compare_with_before(over, over_quartiles) == 0 and met else 1


def tree_goals(tree, left):
    """Checks that each build ends a tree within 3 times the group kill's
    time, and that no process of any tree remained."""
    print('\n| goal, ending a tree of sleeping children | measured | |')
    print('|---|---|---|')
    met = True
    for (name, n), value in tree.items():
        ok = value <= 3.0
        met = met and ok
        print(f'| {name} / group kill, {n} children <= 3.0 | {value:.3g} | '
              f'{"met" if ok else "MISSED"} |')
    for name, count in left.items():
        met = met and count == 0
        print(f'| {name}: processes left behind = 0 | {count} | {"met" if count == 0 else "MISSED"} |')
    return 0 if met else 1


def compare_with_before(over, over_quartiles):
    """Checks that each build measured beside its earlier self costs no more
    than the earlier build's upper quartile against sh alone."""
    met = True
    for new, old in (('tovik', 'tovik before'), ('tovik musl', 'tovik musl before')):
        if old not in over:
            continue
        low, _, high = over_quartiles[old]
        ok = over[new] <= high
        met = met and ok
        print(f'\n{new} against sh alone: {over[new]:.3f}; {old}: {over[old]:.3f} '
              f'(IQR {low:.2f}-{high:.2f}): {"within" if ok else "MISSED"}')
    return 0 if met else 1


if __name__ == '__main__':
    sys.exit(main())
