#!/usr/bin/env python3
"""Measures sendkite and fetchkite against real servers on loopback, side by
side with Postfix's smtp-source and mpop.

Started by bench/run.sh, which builds the programs and starts the servers
(smtp-sink as the SMTP sink, Dovecot as the POP3 server). This script makes
the messages, runs every program several times per case under
/usr/bin/time -v, and prints a table of medians (and appends it to the
results file).

Cases:
  a  1000 messages of 2 KB
  b  20 messages of 5 MB
  c  one message of 100 MB
  d  100 messages of 2 KB over a link with 10 ms delay each way (a delaying
     TCP relay of this script's own, on loopback)

Also: `bench.py relay LISTEN_PORT TARGET_PORT DELAY_MS` runs only the relay.
"""

import argparse
import asyncio
import datetime
import os
import platform
import pwd
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

BODY_LINE = ("The quick brown fox jumps over the lazy dog while the kite flies high. 0123\n")
SENDER = "bench@kite.test"
RECIPIENT = "kite@kite.test"
BASE = " (base)"  # the suffix of the rows of an earlier build


# ----------------------------------------------------------------- the relay


async def _pipe(reader, writer, delay):
    """Forwards everything from reader to writer, each chunk `delay` seconds
    after it arrived, in order."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def forward():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    task = asyncio.create_task(forward())
    try:
        while True:
            data = await reader.read(256 * 1024)
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                break
        await task
    except (ConnectionError, OSError):
        task.cancel()


def _nodelay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def _relay(listen_port, target_port, delay):
    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        _nodelay(client_writer)
        _nodelay(server_writer)
        await asyncio.gather(_pipe(client_reader, server_writer, delay),
                             _pipe(server_reader, client_writer, delay),
                             return_exceptions=True)
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port, reuse_address=True)
    async with server:
        await server.serve_forever()


def run_relay(listen_port, target_port, delay_ms):
    asyncio.run(_relay(listen_port, target_port, delay_ms / 1000.0))


class Relay:
    """The relay as a child process, for the lifetime of a `with` block."""

    def __init__(self, listen_port, target_port, delay_ms):
        self.args = [sys.executable, os.path.abspath(__file__), "relay", str(listen_port),
                     str(target_port), str(delay_ms)]
        self.port = listen_port

    def __enter__(self):
        self.process = subprocess.Popen(self.args)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        self.process.kill()
        raise RuntimeError(f"relay on port {self.port} did not start")

    def __exit__(self, *exc):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# ----------------------------------------------------------------- messages


def body_of(size, header_bytes):
    """Body lines (LF ends) that bring a message to about `size` bytes."""
    want = max(size - header_bytes, len(BODY_LINE))
    count, rest = divmod(want, len(BODY_LINE))
    return BODY_LINE * count + ("x" * max(rest - 1, 0) + "\n" if rest > 1 else "")


def write_message(path, size, number, crlf, with_sender=True):
    header = ""
    if with_sender:
        header += f"From: Bench <{SENDER}>\n"
    header += f"To: <{RECIPIENT}>\nSubject: bench message {number}\n\n"
    text = header + body_of(size, len(header))
    if crlf:
        text = text.replace("\n", "\r\n")
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(text)


@dataclass
class Case:
    key: str
    title: str
    count: int
    size: int
    delayed: bool = False
    runs: int = 5


@dataclass
class Sample:
    wall: float
    cpu: float
    rss_kb: int


@dataclass
class Row:
    case: Case
    program: str
    samples: list = field(default_factory=list)
    failed: str = ""

    def median(self, attr):
        return statistics.median(getattr(s, attr) for s in self.samples)


# ----------------------------------------------------------------- running


def timed(cmd, cwd=None, env=None, timeout=900):
    """Runs cmd under /usr/bin/time -v; returns (Sample, exit code, output)."""
    with tempfile.NamedTemporaryFile(prefix="bench-time-", delete=False) as f:
        timefile = f.name
    try:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-v", "-o", timefile] + cmd, cwd=cwd, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, timeout=timeout)
        wall = time.perf_counter() - start
        fields = {}
        with open(timefile, encoding="utf-8", errors="replace") as f:
            for line in f:
                key, _, value = line.strip().rpartition(": ")
                fields[key] = value
        cpu = float(fields.get("User time (seconds)", 0)) + float(
            fields.get("System time (seconds)", 0))
        rss = int(fields.get("Maximum resident set size (kbytes)", 0))
        return Sample(wall, cpu, rss), done.returncode, done.stdout.decode("utf-8", "replace")
    finally:
        os.unlink(timefile)


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="kite-bench-", dir=args.workdir)
        os.chmod(self.work, 0o755)
        env = {}
        with open(os.path.join(args.state, "servers.env"), encoding="utf-8") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                env[key] = value
        self.maildir = env["KITE_MAILDIR"]
        self.pop3_port = int(env["KITE_POP3_PORT"])
        self.user = env["KITE_POP3_USER"]
        self.password = env["KITE_POP3_PASS"]
        owner = os.stat(self.maildir)
        self.mail_uid, self.mail_gid = owner.st_uid, owner.st_gid
        self.sequence = 0

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    # The messages of one case, made once: the outbox files (CR LF), the file
    # smtp-source sends (the transmitted text), and Maildir files (LF).
    def templates(self, case):
        base = os.path.join(self.work, "templates", case.key)
        if os.path.isdir(base):
            return base
        for sub in ("outbox", "maildir"):
            os.makedirs(os.path.join(base, sub))
        for i in range(case.count):
            write_message(os.path.join(base, "outbox", f"M{i:05d}.MSG"), case.size, i, crlf=True)
            path = os.path.join(base, "maildir", f"m{i:05d}")
            write_message(path, case.size, i, crlf=False)
            os.chown(path, self.mail_uid, self.mail_gid)
        write_message(os.path.join(base, "source.txt"), case.size, 0, crlf=False,
                      with_sender=False)
        return base

    def fresh_dir(self, name):
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def fill_outbox(self, case):
        src = os.path.join(self.templates(case), "outbox")
        outbox = self.fresh_dir("outbox")
        for name in os.listdir(src):
            os.link(os.path.join(src, name), os.path.join(outbox, name))
        return outbox

    def fill_maildir(self, case):
        """Puts the case's messages into the Maildir as new messages (hard
        links of the templates under fresh unique names)."""
        src = os.path.join(self.templates(case), "maildir")
        new = os.path.join(self.maildir, "new")
        self.clear_maildir()
        host = socket.gethostname().replace("/", "_") or "localhost"
        for name in sorted(os.listdir(src)):
            self.sequence += 1
            now = time.time()
            unique = f"{int(now)}.M{int(now % 1 * 1e6)}P{os.getpid()}Q{self.sequence}.{host}"
            os.link(os.path.join(src, name), os.path.join(new, unique))

    def clear_maildir(self):
        for sub in ("new", "cur"):
            d = os.path.join(self.maildir, sub)
            for name in os.listdir(d):
                os.unlink(os.path.join(d, name))

    def maildir_count(self):
        return sum(len(os.listdir(os.path.join(self.maildir, s))) for s in ("new", "cur"))

    # One run of one program; returns a Sample or raises with the reason.
    def run_once(self, case, program):
        smtp_port = self.args.sink_port
        pop3_port = self.pop3_port
        if case.delayed:
            smtp_port = self.args.relay_base
            pop3_port = self.args.relay_base + 1
        n = case.count
        if program.startswith("sendkite"):
            outbox = self.fill_outbox(case)
            sent = self.fresh_dir("sent")
            cmd = [self.args.base_sendkite if program.endswith(BASE) else self.args.sendkite]
            if "-P" in program:
                cmd.append("-P")
            cmd += [f"127.0.0.1:{smtp_port}", outbox, sent]
            sample, rc, out = timed(cmd)
            left = os.listdir(outbox)
            if rc != 0 or left or len(os.listdir(sent)) != n:
                raise RuntimeError(f"exit {rc}, {len(left)} files left: {out[-500:]}")
            return sample
        if program == "smtp-source":
            source = os.path.join(self.templates(case), "source.txt")
            cmd = [self.args.smtp_source, "-d", "-s", "1", "-m", str(n), "-F", source,
                   "-M", "bench.kite.test", "-f", SENDER, "-t", RECIPIENT,
                   f"127.0.0.1:{smtp_port}"]
            sample, rc, out = timed(cmd)
            if rc != 0:
                raise RuntimeError(f"exit {rc}: {out[-500:]}")
            return sample
        if program.startswith("fetchkite"):
            self.fill_maildir(case)
            dest = self.fresh_dir("fetched")
            cmd = [self.args.base_fetchkite if program.endswith(BASE) else self.args.fetchkite]
            if "-P" in program:
                cmd.append("-P")
            # fetchkite-M-P: into a Maildir (made by the run), as mpop delivers.
            maildir = "-M" in program
            if maildir:
                cmd.append("-M")
            cmd += [f"127.0.0.1:{pop3_port}", self.user, self.password, dest]
            sample, rc, out = timed(cmd)
            got = len(os.listdir(os.path.join(dest, "new") if maildir else dest))
            if rc != 0 or got != n or self.maildir_count() != 0:
                raise RuntimeError(f"exit {rc}, {got} of {n} stored: {out[-500:]}")
            return sample
        if program == "mpop":
            self.fill_maildir(case)
            dest = self.fresh_dir("mpop")
            for sub in ("new", "cur", "tmp"):
                os.makedirs(os.path.join(dest, sub))
            conf = os.path.join(self.work, "mpoprc")
            uidls = os.path.join(self.work, "mpop-uidls")
            if os.path.exists(uidls):
                os.unlink(uidls)
            with open(conf, "w", encoding="ascii") as f:
                f.write("account bench\n"
                        f"host 127.0.0.1\nport {pop3_port}\n"
                        "tls off\nauth user\n"
                        f"user {self.user}\npassword {self.password}\n"
                        f"delivery maildir {dest}\n"
                        "keep off\nonly_new off\n"
                        f"uidls_file {uidls}\n")
            os.chmod(conf, 0o600)
            sample, rc, out = timed([self.args.mpop, "-q", f"--file={conf}", "bench"])
            got = len(os.listdir(os.path.join(dest, "new")))
            if rc != 0 or got != n or self.maildir_count() != 0:
                raise RuntimeError(f"exit {rc}, {got} of {n} stored: {out[-500:]}")
            return sample
        raise ValueError(program)

    def measure(self, case, programs):
        # The programs take turns, run after run, so that a change in the
        # machine's load touches all of them alike.
        rows = [Row(case, program) for program in programs]
        for _ in range(case.runs):
            for row in rows:
                if row.failed:
                    continue
                try:
                    row.samples.append(self.run_once(case, row.program))
                except Exception as failure:  # report it and go on with the others
                    row.failed = (str(failure).strip().splitlines() or ["?"])[0][:200]
        for row in rows:
            print(f"  {case.key} {row.program:12s} " + (
                f"{row.median('wall'):.3f} s" if row.samples and not row.failed else
                f"FAILED: {row.failed}"), flush=True)
        return rows


# ----------------------------------------------------------------- report


def table(rows):
    lines = [
        "| case | program | runs | wall s | msgs/s | MB/s | CPU s | peak RSS MB |",
        "|---|---|---:|---:|---:|---:|---:|---:|",
    ]
    for row in rows:
        c = row.case
        if row.failed or not row.samples:
            lines.append(f"| {c.key} {c.title} | {row.program} | {len(row.samples)} | "
                         f"failed: {row.failed} | | | | |")
            continue
        wall = row.median("wall")
        mb = c.count * c.size / 1e6
        lines.append(f"| {c.key} {c.title} | {row.program} | {len(row.samples)} | {wall:.3f} | "
                     f"{c.count / wall:.0f} | {mb / wall:.1f} | {row.median('cpu'):.2f} | "
                     f"{row.median('rss_kb') / 1024:.1f} |")
    return lines


def goal_lines(rows):
    def wall(key, program):
        for r in rows:
            if r.case.key == key and r.program == program and r.samples and not r.failed:
                return r.median("wall")
        return None

    def rss(key, program):
        for r in rows:
            if r.case.key == key and r.program == program and r.samples and not r.failed:
                return r.median("rss_kb") / 1024
        return None

    out = []

    def check(text, ok):
        out.append(f"- {text}: {'met' if ok else 'MISSED'}")

    s, p = wall("a", "sendkite-P") or wall("a", "sendkite"), wall("a", "smtp-source")
    if s and p:
        check(f"(a) sendkite {s:.3f} s vs smtp-source {p:.3f} s = {s / p:.2f}x (goal <= 1.5x)",
              s <= 1.5 * p)
    for key in ("a", "b"):
        f, m = wall(key, "fetchkite-P") or wall(key, "fetchkite"), wall(key, "mpop")
        if f and m:
            check(f"({key}) fetchkite {f:.3f} s vs mpop {m:.3f} s (goal: no slower)", f <= m)
        f = wall(key, "fetchkite-M-P")
        if f and m:
            check(f"({key}) fetchkite -P -M {f:.3f} s vs mpop {m:.3f} s, both into a Maildir "
                  "(goal: no slower)", f <= m)
    for program in ("sendkite", "sendkite-P", "fetchkite", "fetchkite-P"):
        r = rss("c", program)
        if r:
            check(f"(c) {program} peak RSS {r:.1f} MB (goal < 8 MB)", r < 8)
    f, m = wall("d", "fetchkite-P"), wall("d", "mpop")
    if f and m:
        check(f"(d) fetchkite -P {f:.3f} s vs mpop {m:.3f} s (goal: no slower)", f <= m)
    s, p = wall("d", "sendkite-P"), wall("d", "smtp-source")
    if s and p:
        check(f"(d) sendkite -P {s:.3f} s vs smtp-source {p:.3f} s = {p / s:.2f}x faster "
              "(goal >= 2x)", p >= 2 * s)
    return out


def commit_of(repo):
    try:
        return subprocess.run(["git", "-C", repo, "describe", "--always", "--dirty"],
                              capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"


# ----------------------------------------------------------------- main


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "relay":
        run_relay(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sendkite", required=True)
    parser.add_argument("--fetchkite", required=True)
    parser.add_argument("--base-sendkite", help="an earlier build, measured in the same turns")
    parser.add_argument("--base-fetchkite", help="an earlier build, measured in the same turns")
    parser.add_argument("--state", required=True, help="STATEDIR of the running mail servers")
    parser.add_argument("--sink-port", type=int, required=True)
    parser.add_argument("--relay-base", type=int, required=True,
                        help="first of two free ports for the delaying relays")
    parser.add_argument("--smtp-source", default=shutil.which("smtp-source") or
                        "/usr/sbin/smtp-source")
    parser.add_argument("--mpop", default=shutil.which("mpop") or "/usr/bin/mpop")
    parser.add_argument("--runs", type=int, default=5, help="runs per program and case")
    parser.add_argument("--cases", default="abcd")
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run: small cases, one run each")
    parser.add_argument("--results", help="append the table to this file")
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--repo", default=os.path.dirname(os.path.dirname(os.path.abspath(
        __file__))))
    args = parser.parse_args()

    cases = [
        Case("a", "1000 x 2 KB", 1000, 2048, runs=args.runs),
        Case("b", "20 x 5 MB", 20, 5 * 1024 * 1024, runs=args.runs),
        Case("c", "1 x 100 MB", 1, 100 * 1024 * 1024, runs=max(1, min(args.runs, 3))),
        Case("d", "100 x 2 KB, 20 ms RTT", 100, 2048, delayed=True, runs=max(1, min(args.runs,
                                                                                     3))),
    ]
    if args.quick:
        cases = [
            Case("a", "100 x 2 KB", 100, 2048, runs=1),
            Case("b", "2 x 1 MB", 2, 1024 * 1024, runs=1),
            Case("c", "1 x 10 MB", 1, 10 * 1024 * 1024, runs=1),
            Case("d", "10 x 2 KB, 20 ms RTT", 10, 2048, delayed=True, runs=1),
        ]
    cases = [c for c in cases if c.key in args.cases]
    senders = ["sendkite", "sendkite-P", "smtp-source"]
    fetchers = ["fetchkite", "fetchkite-P", "fetchkite-M", "fetchkite-M-P", "mpop"]
    # A before/after comparison: the earlier build takes its turns among the
    # others, so that both meet the same load.
    if args.base_sendkite:
        senders += ["sendkite" + BASE, "sendkite-P" + BASE]
    if args.base_fetchkite:
        fetchers += ["fetchkite" + BASE, "fetchkite-P" + BASE]
    for tool in (args.smtp_source, args.mpop, "/usr/bin/time"):
        if not os.access(tool, os.X_OK):
            print(f"bench: {tool} is missing (run scripts/install-deps.sh)", file=sys.stderr)
            return 1

    bench = Bench(args)
    rows = []
    try:
        for case in cases:
            print(f"case {case.key}: {case.title}, {case.runs} run(s) each", flush=True)
            if case.delayed:
                with Relay(args.relay_base, args.sink_port, 10), \
                        Relay(args.relay_base + 1, bench.pop3_port, 10):
                    rows += bench.measure(case, senders + fetchers)
            else:
                rows += bench.measure(case, senders + fetchers)
    finally:
        bench.clear_maildir()
        bench.close()

    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    heading = (f"## {stamp}, commit {commit_of(args.repo)}"
               f"{' (quick)' if args.quick else ''}")
    machine = (f"{platform.node() or 'host'}: {os.cpu_count()} CPUs, "
               f"Linux {platform.release()}; medians; wall time measured around the whole "
               "process; CPU = user + sys")
    report = [heading, "", machine, ""] + table(rows) + [""] + goal_lines(rows) + [""]
    print()
    print("\n".join(report))
    if args.results:
        with open(args.results, "a", encoding="utf-8") as f:
            f.write("\n".join(report) + "\n")
    return 1 if any(r.failed for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
