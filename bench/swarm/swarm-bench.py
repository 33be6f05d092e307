#!/usr/bin/python3
"""The download cost benchmark: a loopback swarm (opentracker, aria2c seeders,
a private torrent with 1 MiB pieces) in a network namespace of its own (else
on the host's loopback), the real program and other leechers taking turns.

Run as root from a built tree:
  bench/swarm/swarm-bench.py --program new=build/app/orvotelm [--program old=/path/orvotelm]
      [--sizes 1,2] [--rounds 3] [--seeders 3] [--cases download,magnet,quit,seed,slow]
      [--displays 70-79] [--work FOLDER] [--cpu-breakdown]

Leechers: aria2c, the bare library leecher with its memory-mapped (bare-mmap)
and POSIX (bare-posix) disk back-ends or the engine's own (bare-engine), and
each program given. Per leecher it
prints medians of the transfer rate (the payload's bytes over the span from
the first byte on the leecher's disk to the completed announce seen at the
tracker, or the leecher's end), the whole time from the add beside it, CPU
seconds per GiB over the transfer (the program with its web processes, every
process of the leecher's tree) and peak resident memory (the leecher's
largest process, and its whole tree as sampled). Every download's data are
compared with the payload's sha1; a run whose data differ counts as failed.
The program runs in a sandbox of its own under a private Xvfb (a display
number taken from --displays) and is handed each torrent by a second start
("/add"), as a user's click does; a hand-off that fails ends the bench with
its message.

Cases: download (sizes in GiB), magnet (256 MiB, metadata from the add),
quit (a 2 GiB file written by another process, not synced, then quit),
seed (--seed-count torrents seeded by the program, 4 aria2c leechers reading
them at once) and slow
(the download folder on slowfs.py: a FUSE file system throttled on purpose;
with the longest gap between the page's list writes, which shows a stalled
status loop or window).
"""
import argparse
import hashlib
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS_MARK = "ORVO_SWARM_BENCH_INSIDE"
GIB = 1024 ** 3
MIB = 1024 ** 2
TRACKER_PORT = 6969


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ---- processes ---------------------------------------------------------------

def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
            ppid = int(text[text.rfind(")") + 2:].split()[1])
            kids.setdefault(ppid, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return kids


def tree(pid):
    kids = children_map()
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(kids.get(p, []))
    return found


def cpu_seconds(pids):
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                text = f.read()
            fields = text[text.rfind(")") + 2:].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return total / tick


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Watched:
    """A leecher's process tree: CPU over a span, peak memory sampled, and
    the largest process's own high-water mark."""

    def __init__(self, pid):
        self.pid = pid
        self.cpu_dead = 0.0
        self.known = {}
        self.peak_tree_kb = 0
        self.peak_proc_kb = 0

    def sample(self):
        pids = tree(self.pid)
        rss = 0
        for p in pids:
            kb = status_kb(p, "VmRSS")
            rss += kb
            self.peak_proc_kb = max(self.peak_proc_kb, status_kb(p, "VmHWM"))
            self.known[p] = cpu_seconds([p]) or self.known.get(p, 0.0)
        self.peak_tree_kb = max(self.peak_tree_kb, rss)

    def cpu(self):
        return sum(self.known.values())

    def breakdown(self):
        """CPU seconds by process name, and the main process's by thread name."""
        by = {}
        for p, seconds in self.known.items():
            try:
                with open(f"/proc/{p}/comm") as f:
                    name = f.read().strip()
            except OSError:
                name = "ended"
            by[name] = by.get(name, 0.0) + seconds
        threads = {}
        tick = os.sysconf("SC_CLK_TCK")
        try:
            for t in os.listdir(f"/proc/{self.pid}/task"):
                with open(f"/proc/{self.pid}/task/{t}/stat") as f:
                    text = f.read()
                name = text[text.find("(") + 1:text.rfind(")")]
                fields = text[text.rfind(")") + 2:].split()
                threads[name] = threads.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / tick
        except (OSError, ValueError, IndexError):
            pass
        return by, threads


# ---- tracker -----------------------------------------------------------------

def scrape(hex_hash):
    raw = bytes.fromhex(hex_hash)
    url = f"http://127.0.0.1:{TRACKER_PORT}/scrape?info_hash=" + urllib.parse.quote_from_bytes(raw)
    try:
        body = urllib.request.urlopen(url, timeout=2).read()
    except OSError:
        return None
    counts = {}
    for key in (b"complete", b"downloaded", b"incomplete"):
        m = re.search(key + rb"i(\d+)e", body)
        counts[key.decode()] = int(m.group(1)) if m else 0
    return counts


# ---- swarm -------------------------------------------------------------------

class Swarm:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.procs = []
        self.next_port = 40000
        self.tracker = None
        self.accesslist = None
        # Payload name -> sha1 of its bytes, to check every download against.
        self.digests = {}

    def port(self):
        self.next_port += 1
        return self.next_port

    def spawn(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(argv, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=10):
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def close(self):
        for p in reversed(self.procs):
            self.stop(p, wait=5)

    def start_tracker(self):
        # Debian's opentracker serves only listed torrents; it drops root
        # for "nobody" in a folder of its own, where it reads the list.
        folder = os.path.join(self.work, "tracker")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        self.accesslist = os.path.join(folder, "list")
        open(self.accesslist, "w").close()
        os.chmod(self.accesslist, 0o644)
        self.tracker = self.spawn(["opentracker", "-i", "127.0.0.1", "-p", str(TRACKER_PORT), "-P",
                                   str(TRACKER_PORT), "-d", folder, "-w", "/list"])
        deadline = time.time() + 10
        while scrape("00" * 20) is None:
            if time.time() > deadline:
                raise SystemExit("opentracker did not start")
            time.sleep(0.1)

    def start_display(self):
        """A fresh Xvfb on a free number of the range given: its process and
        display name."""
        first, last = self.args.display_range
        for number in range(first, last + 1):
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            p = self.spawn(["Xvfb", f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"])
            deadline = time.monotonic() + 15
            while p.poll() is None and time.monotonic() < deadline:
                if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                    return p, f":{number}"
                time.sleep(0.05)
            self.stop(p)
        raise SystemExit(f"no X display free in :{first}-:{last}")

    def payload(self, name, size):
        folder = os.path.join(self.work, "payload")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        digest = hashlib.sha1()
        with open("/dev/urandom", "rb") as src, open(path, "wb") as dst:
            left = size
            while left:
                chunk = src.read(min(left, 16 * MIB))
                dst.write(chunk)
                digest.update(chunk)
                left -= len(chunk)
        self.digests[name] = digest.hexdigest()
        return path

    def make_torrent(self, payload, private=True):
        out = payload + ".torrent"
        announce = f"http://127.0.0.1:{TRACKER_PORT}/announce"
        argv = [self.args.tool, "make", payload, announce, out] + (["private"] if private else [])
        hex_hash = subprocess.check_output(argv).decode().strip()
        with open(self.accesslist, "a") as f:
            f.write(hex_hash + "\n")
        self.tracker.send_signal(signal.SIGHUP)
        return out, hex_hash

    def aria2(self, folder, torrents, seed, extra=(), address=None):
        # Peers of a real swarm have addresses of their own; the library lets
        # one address have one connection a torrent, so each seeder and reader
        # gets its own address on the loopback (all of 127/8 is).
        argv = ["aria2c", f"--dir={folder}", f"--listen-port={self.port()}", "--enable-dht=false",
                "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                "--file-allocation=none", "--summary-interval=0", "--console-log-level=error", "--quiet=true",
                "--check-certificate=false", "--bt-stop-timeout=0", f"--max-concurrent-downloads={len(torrents)}"]
        if seed:
            argv += ["--seed-ratio=0.0", "--check-integrity=false", "--bt-seed-unverified=true"]
        else:
            argv += ["--seed-time=0", "--bt-save-metadata=true"]
        if address:
            argv.append(f"--interface={address}")
        argv += list(extra) + list(torrents)
        return self.spawn(argv)

    def seeders(self, payload, torrent, count):
        started = []
        for i in range(count):
            folder = os.path.join(self.work, f"seed{i}")
            os.makedirs(folder, exist_ok=True)
            link = os.path.join(folder, os.path.basename(payload))
            if not os.path.exists(link):
                os.link(payload, link)
            started.append(self.aria2(folder, [torrent], seed=True, address=f"127.0.0.{10 + i}"))
        return started


class Program:
    """The real program in a sandbox: its own folder, home and runtime."""

    def __init__(self, swarm, name, exe, downloads=None):
        self.swarm = swarm
        self.root = tempfile.mkdtemp(prefix=f"prog-{name}-", dir=swarm.work)
        self.folder = os.path.join(self.root, "Orvo Telm")
        self.downloads = downloads or os.path.join(self.root, "downloads")
        for sub in ("home", "config", "data", "cache", "tmp"):
            os.makedirs(os.path.join(self.root, sub))
        # The instance's socket lives in the runtime folder: a short path of
        # its own, whatever --work is (a socket's path has at most 107 bytes).
        self.runtime = tempfile.mkdtemp(prefix="ot-")
        os.makedirs(self.folder)
        os.makedirs(self.downloads, exist_ok=True)
        self.exe = os.path.join(self.folder, "orvotelm")
        shutil.copy2(exe, self.exe)
        open(os.path.join(self.folder, "OrvoTelm.log"), "w").close()
        with open(os.path.join(self.folder, "settings.json"), "wb") as f:
            f.write(b"\xef\xbb\xbf" + (
                '{"downloadFolder":"%s","downloadSpeed":0,"uploadSpeed":0,"enableSystemTray":0,'
                '"enableVPNTraffic":0,"lastCheckForUpdate":"%d","updateInterval":"100000"}'
                % (self.downloads, int(time.time()))).encode())
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_", "ORVO_", "DBUS_")) and "proxy" not in k.lower()}
        r = self.root
        self.env.update({
            "HOME": f"{r}/home", "XDG_CONFIG_HOME": f"{r}/config",
            "XDG_DATA_HOME": f"{r}/data", "XDG_CACHE_HOME": f"{r}/cache", "XDG_RUNTIME_DIR": self.runtime,
            "TMPDIR": f"{r}/tmp", "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "MESA_SHADER_CACHE_DISABLE": "true",
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={r}/no-bus", "ORVO_TELM_LOOPBACK_NETWORK": "1",
            # The page's web requests go nowhere.
            "http_proxy": "http://127.0.0.1:9", "https_proxy": "http://127.0.0.1:9",
        })
        self.proc = None
        self.xvfb = None

    def start(self):
        # An X server of its own each time: one shared by many runs of the
        # program was seen to leave a later run without its page.
        self.xvfb, self.env["DISPLAY"] = self.swarm.start_display()
        self.errors = os.path.join(self.root, "stderr.txt")
        with open(self.errors, "wb") as errors:
            self.proc = self.swarm.spawn([self.exe], env=self.env, cwd=self.root, stderr=errors)
        # The page is up once it has asked for its stored list at least once;
        # a hand-off before that is held, so this only keeps start-up CPU out.
        time.sleep(self.swarm.args.settle)
        return self.proc

    def hand_over(self, item):
        """Hands the item to the running copy; a hand-off that fails or does
        not end in time ends the bench with what it said."""
        try:
            done = subprocess.run([self.exe, "/add", item], env=self.env, cwd=self.root, timeout=60,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        except subprocess.TimeoutExpired as timeout:
            raise SystemExit(f"the hand-off to the running program did not end in 60 s: {timeout.output!r}")
        if done.returncode != 0 or self.proc.poll() is not None:
            raise SystemExit(f"the hand-off to the running program failed (exit code {done.returncode}, "
                             f"program {'ended' if self.proc.poll() is not None else 'running'}): "
                             f"{done.stdout.decode(errors='replace')[-800:]}")
        return True

    def quit(self):
        """Seconds from the polite quit to the end of the process."""
        began = time.monotonic()
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.swarm.stop(self.proc, signal.SIGKILL)
            return float("nan")
        return time.monotonic() - began

    def close(self):
        if self.proc:
            self.swarm.stop(self.proc)
        if self.xvfb:
            self.swarm.stop(self.xvfb)
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)


# ---- cases -------------------------------------------------------------------

def bytes_on_disk(folder):
    total = 0
    for d, _, names in os.walk(folder):
        for n in names:
            try:
                total += os.lstat(os.path.join(d, n)).st_blocks * 512
            except OSError:
                pass
    return total


def watch_download(swarm, hex_hash, pid, size, began, done_before, folder, metadata_file=None, list_file=None,
                   limit=240, ends=None):
    """Polls the tracker, the leecher and its folder until the completed
    announce, or until the leecher that ends when done (`ends`, a Popen) has
    ended. The transfer starts with the first payload byte on disk."""
    watched = Watched(pid)
    t_first = cpu_first = metadata_at = None
    # Leechers of earlier rounds that ended without saying so stay listed.
    waiting_before = (scrape(hex_hash) or {}).get("incomplete", 0)
    last_list = None
    list_gap = 0.0
    last_change = None
    deadline = time.monotonic() + limit
    while True:
        now = time.monotonic()
        if now > deadline:
            return None
        watched.sample()
        counts = scrape(hex_hash) or {}
        if t_first is None and bytes_on_disk(folder) >= 64 * 1024:
            t_first, cpu_first = now, watched.cpu()
        if metadata_at is None and metadata_file and metadata_file():
            metadata_at = now - began
        if list_file:
            try:
                mtime = os.stat(list_file).st_mtime
            except OSError:
                mtime = None
            if mtime != last_list:
                if last_change is not None:
                    list_gap = max(list_gap, now - last_change)
                last_list, last_change = mtime, now
        ended = ends is not None and ends.poll() is not None
        if ended and ends.returncode != 0:
            return None
        if ended or counts.get("downloaded", 0) > done_before:
            watched.sample()
            if swarm.args.cpu_breakdown:
                by, threads = watched.breakdown()
                log("  CPU s by process: " + ", ".join(f"{k} {v:.2f}" for k, v in sorted(by.items(), key=lambda x: -x[1])))
                log("  CPU s by thread of the leecher: "
                    + ", ".join(f"{k} {v:.2f}" for k, v in sorted(threads.items(), key=lambda x: -x[1])[:8]))
            if t_first is None:
                t_first, cpu_first = began, 0.0
            span = max(now - t_first, 1e-3)
            if last_change is not None:
                list_gap = max(list_gap, now - last_change)
            return {
                "rate": size / MIB / span,
                "cpu_per_gib": (watched.cpu() - cpu_first) / (size / GIB),
                "peak_proc_mb": watched.peak_proc_kb / 1024,
                "peak_tree_mb": watched.peak_tree_kb / 1024,
                "total_s": now - began,
                "metadata_s": metadata_at,
                "list_gap_s": list_gap if list_file else None,
            }
        time.sleep(0.025)


def data_differ(swarm, folder, name):
    """Why the download in `folder` is not the payload `name`; empty when it is."""
    path = os.path.join(folder, name)
    digest = hashlib.sha1()
    try:
        with open(path, "rb") as f:
            while True:
                chunk = f.read(16 * MIB)
                if not chunk:
                    break
                digest.update(chunk)
    except OSError as error:
        return f"{path}: {error}"
    if digest.hexdigest() != swarm.digests[name]:
        return f"{path}: sha1 {digest.hexdigest()}, the payload's {swarm.digests[name]}"
    return ""


def leech_once(swarm, leecher, torrent_or_magnet, hex_hash, size, name, download_folder=None, magnet=False):
    done_before = (scrape(hex_hash) or {}).get("downloaded", 0)
    folder = download_folder or tempfile.mkdtemp(prefix="leech-", dir=swarm.work)
    os.makedirs(folder, exist_ok=True)
    result = None
    try:
        if leecher == "aria2c":
            began = time.monotonic()
            p = swarm.aria2(folder, [torrent_or_magnet], seed=False)
            meta = (lambda: os.path.exists(os.path.join(folder, hex_hash + ".torrent"))) if magnet else None
            result = watch_download(swarm, hex_hash, p.pid, size, began, done_before, folder, meta, ends=p)
            swarm.stop(p)
        elif leecher.startswith("bare-"):
            marker = os.path.join(folder, ".metadata")
            began = time.monotonic()
            p = swarm.spawn([swarm.args.tool, "leech", torrent_or_magnet, folder, leecher[5:], marker])
            meta = (lambda: os.path.exists(marker)) if magnet else None
            result = watch_download(swarm, hex_hash, p.pid, size, began, done_before, folder, meta, ends=p)
            swarm.stop(p)
        else:
            exe = swarm.args.programs[leecher]
            program = Program(swarm, leecher, exe, downloads=folder)
            try:
                program.start()
                store = os.path.join(program.folder, ".resume")
                meta = (lambda: os.path.isdir(store) and any(n.endswith(".torrent") for n in os.listdir(store))) \
                    if magnet else None
                began = time.monotonic()
                if not program.hand_over(torrent_or_magnet):
                    return None
                result = watch_download(swarm, hex_hash, program.proc.pid, size, began, done_before, folder, meta,
                                        os.path.join(program.folder, "torrents.json"))
                if result:
                    result["quit_s"] = program.quit()
                else:
                    got = sum(os.stat(os.path.join(d, n)).st_blocks * 512
                              for d, _, names in os.walk(folder) for n in names)
                    log(f"{leecher} never finished; {got // MIB} MiB on disk")
                    with open(program.errors, "rb") as f:
                        log(f"{leecher}'s error stream ends: {f.read()[-800:]!r}")
                    try:
                        with open(os.path.join(program.folder, "torrents.json"), "rb") as f:
                            log(f"{leecher}'s list: {f.read()[:2000]!r}")
                    except OSError:
                        log(f"{leecher} never finished and stored no list")
            finally:
                program.close()
        if result:
            why = data_differ(swarm, folder, name)
            if why:
                log(f"{leecher}: the downloaded data differ: {why}")
                result = None
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return result


def report(title, rows, keys):
    print(f"\n== {title}")
    print(f"{'leecher':<14}" + "".join(f"{k:>14}" for k in keys) + "   runs")
    for leecher, results in rows.items():
        good = [r for r in results if r]
        cells = []
        for k in keys:
            values = [r[k] for r in good if r.get(k) is not None]
            cells.append(f"{statistics.median(values):>14.2f}" if values else f"{'-':>14}")
        print(f"{leecher:<14}" + "".join(cells) + f"   {len(good)}/{len(results)}")
    sys.stdout.flush()


def rotated(items, round_index):
    k = round_index % len(items)
    return items[k:] + items[:k]


def case_download(swarm, leechers, size_gib):
    size = int(size_gib * GIB)
    payload = swarm.payload(f"download-{size_gib}g.bin", size)
    torrent, hex_hash = swarm.make_torrent(payload, private=True)
    seeds = swarm.seeders(payload, torrent, swarm.args.seeders)
    time.sleep(2)
    rows = {name: [] for name in leechers}
    for r in range(swarm.args.rounds):
        for leecher in rotated(leechers, r):
            log(f"download {size_gib} GiB round {r + 1}: {leecher}; load {os.getloadavg()[0]:.1f}")
            rows[leecher].append(leech_once(swarm, leecher, torrent, hex_hash, size, os.path.basename(payload)))
    for p in seeds:
        swarm.stop(p)
    os.unlink(payload)
    keys = ["rate", "cpu_per_gib", "peak_proc_mb", "peak_tree_mb", "total_s", "quit_s"]
    report(f"download {size_gib} GiB, {swarm.args.seeders} aria2c seeders (medians; rate MiB/s, CPU s/GiB, MB)",
           rows, keys)
    return rows


def case_magnet(swarm, leechers):
    size = 256 * MIB
    payload = swarm.payload("magnet.bin", size)
    torrent, hex_hash = swarm.make_torrent(payload, private=False)
    seeds = swarm.seeders(payload, torrent, swarm.args.seeders)
    time.sleep(2)
    magnet = (f"magnet:?xt=urn:btih:{hex_hash}&dn=magnet.bin&tr="
              + urllib.parse.quote(f"http://127.0.0.1:{TRACKER_PORT}/announce", safe=""))
    rows = {name: [] for name in leechers}
    for r in range(swarm.args.rounds):
        for leecher in rotated(leechers, r):
            log(f"magnet round {r + 1}: {leecher}; load {os.getloadavg()[0]:.1f}")
            rows[leecher].append(leech_once(swarm, leecher, magnet, hex_hash, size, "magnet.bin", magnet=True))
    for p in seeds:
        swarm.stop(p)
    os.unlink(payload)
    report("magnet 256 MiB (medians; seconds from the add to the metadata and to the end)", rows,
           ["metadata_s", "total_s", "rate", "cpu_per_gib"])


def case_quit(swarm, programs):
    """Quit with 2 GiB of another process's data not yet written back."""
    rows = {name: [] for name in programs}
    for r in range(swarm.args.rounds):
        for name in rotated(programs, r):
            program = Program(swarm, name, swarm.args.programs[name])
            try:
                program.start()
                dirty = os.path.join(swarm.work, "dirty.bin")
                subprocess.run(["dd", "if=/dev/zero", f"of={dirty}", "bs=16M", "count=128", "status=none"],
                               check=True)
                log(f"quit round {r + 1}: {name}; dirty {status_kb_meminfo('Dirty') // 1024} MB")
                rows[name].append({"quit_s": program.quit()})
                os.unlink(dirty)
            finally:
                program.close()
    report("quit with 2 GiB of another program's data unwritten (median seconds)", rows, ["quit_s"])


def status_kb_meminfo(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def case_seed(swarm, programs):
    # The program keeps 3 torrents seeding at a time (its queue's active
    # seeds), and a paused one stays listed at the tracker for a while: with
    # more torrents than that, readers would wait on paused ones. `--seed-count`
    # sets how many are added (100 shows the queue's cost at the add).
    count, size, readers = swarm.args.seed_count, swarm.args.seed_mib * MIB, 4
    files = []
    for i in range(count):
        path = swarm.payload(f"seed-{i:03d}.bin", size)
        files.append((path,) + swarm.make_torrent(path, private=True))
    rows = {name: [] for name in programs}
    for r in range(max(1, swarm.args.rounds - 1)):
        for name in rotated(programs, r):
            program = Program(swarm, name, swarm.args.programs[name])
            try:
                for path, _, _ in files:
                    os.link(path, os.path.join(program.downloads, os.path.basename(path)))
                program.start()
                for _, torrent, _ in files:
                    program.hand_over(torrent)
                # The program seeds only a few torrents at a time (its queue's
                # active seeds); the readers take the ones it announced.
                deadline = time.monotonic() + 300
                seeded, steady = [], 0
                while time.monotonic() < deadline and steady < 20:
                    now_seeded = [f for f in files if (scrape(f[2]) or {}).get("complete", 0) >= 1]
                    steady = steady + 1 if len(now_seeded) == len(seeded) and seeded else 0
                    seeded = now_seeded
                    time.sleep(0.5)
                if not seeded:
                    log("seed: the program seeded none of the torrents")
                    rows[name].append(None)
                    continue
                log(f"seed round {r + 1}: {name}; load {os.getloadavg()[0]:.1f}")
                watched = Watched(program.proc.pid)
                watched.sample()
                cpu0 = watched.cpu()
                began = time.monotonic()
                leechers = []
                for k in range(readers):
                    folder = tempfile.mkdtemp(prefix="reader-", dir=swarm.work)
                    leechers.append((swarm.aria2(folder, [t for _, t, _ in seeded], seed=False,
                                                 address=f"127.0.0.{20 + k}"), folder))
                while any(p.poll() is None for p, _ in leechers) and time.monotonic() - began < 600:
                    watched.sample()
                    time.sleep(0.1)
                span = time.monotonic() - began
                watched.sample()
                total = len(seeded) * readers * size
                rows[name].append({"rate": total / MIB / span, "cpu_per_gib": (watched.cpu() - cpu0) / (total / GIB),
                                   "peak_proc_mb": watched.peak_proc_kb / 1024, "seeded": len(seeded),
                                   "quit_s": program.quit()})
                for _, folder in leechers:
                    shutil.rmtree(folder, ignore_errors=True)
            finally:
                program.close()
    for path, torrent, _ in files:
        os.unlink(path)
        os.unlink(torrent)
    report(f"seeding: {count} torrents added, the ones the program seeds read by {readers} aria2c leechers at once "
           "(medians; MiB/s all told, CPU s/GiB sent)", rows, ["seeded", "rate", "cpu_per_gib", "peak_proc_mb", "quit_s"])


def case_slow(swarm, leechers):
    size = 256 * MIB
    backing = os.path.join(swarm.work, "slow-backing")
    mount = os.path.join(swarm.work, "slow")
    os.makedirs(backing, exist_ok=True)
    os.makedirs(mount, exist_ok=True)
    fs = swarm.spawn(["/usr/bin/python3", os.path.join(HERE, "slowfs.py"), backing, mount,
                      str(swarm.args.slow_rate), str(swarm.args.slow_sync_ms)])
    deadline = time.monotonic() + 10
    while not os.path.ismount(mount):
        if time.monotonic() > deadline or fs.poll() is not None:
            log("slow: the FUSE file system did not mount; case skipped")
            return
        time.sleep(0.1)
    try:
        payload = swarm.payload("slow.bin", size)
        torrent, hex_hash = swarm.make_torrent(payload, private=True)
        seeds = swarm.seeders(payload, torrent, swarm.args.seeders)
        time.sleep(2)
        rows = {name: [] for name in leechers}
        for r in range(max(1, swarm.args.rounds - 1)):
            for leecher in rotated(leechers, r):
                log(f"slow disk round {r + 1}: {leecher}; load {os.getloadavg()[0]:.1f}")
                folder = os.path.join(mount, f"{leecher}-{r}")
                rows[leecher].append(leech_once(swarm, leecher, torrent, hex_hash, size, "slow.bin",
                                                download_folder=folder))
        for p in seeds:
            swarm.stop(p)
        os.unlink(payload)
        report(f"slow disk: 256 MiB into a FUSE folder throttled to {swarm.args.slow_rate} MiB/s, "
               f"{swarm.args.slow_sync_ms} ms a sync (medians; list_gap_s = longest pause between the page's "
               "list writes)", rows, ["rate", "cpu_per_gib", "peak_proc_mb", "list_gap_s", "quit_s"])
    finally:
        subprocess.run(["umount", "-l", mount])
        swarm.stop(fs)


# ---- entry -------------------------------------------------------------------

def enter_namespace():
    if os.environ.get(NETNS_MARK) or os.geteuid() != 0:
        return
    name = f"orvo-swarm-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", name], stderr=subprocess.DEVNULL).returncode != 0:
        log("no network namespace allowed: running on the host's loopback")
        return
    try:
        env = dict(os.environ, **{NETNS_MARK: name})
        command = ["ip", "netns", "exec", name, "sh", "-c", 'ip link set lo up && exec "$@"', "-",
                   sys.executable] + sys.argv
        inner = subprocess.Popen(command, env=env)
        try:
            code = inner.wait()
        except BaseException:
            inner.terminate()
            code = inner.wait()
    finally:
        subprocess.run(["ip", "netns", "del", name])
    sys.exit(code)


def end_on_signal(number, frame):
    raise SystemExit(128 + number)


def main():
    signal.signal(signal.SIGTERM, end_on_signal)
    signal.signal(signal.SIGHUP, end_on_signal)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(HERE))
    parser.add_argument("--program", action="append", default=[], help="NAME=EXECUTABLE, several allowed")
    parser.add_argument("--tool", default=os.path.join(root, "build/tests/engine/engine_swarm_tool"))
    parser.add_argument("--sizes", default="1,2")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seeders", type=int, default=3)
    parser.add_argument("--cases", default="download,magnet,quit,seed,slow")
    parser.add_argument("--leechers", default="aria2c,bare-posix,bare-mmap")
    parser.add_argument("--seed-count", type=int, default=3)
    parser.add_argument("--seed-mib", type=int, default=128)
    parser.add_argument("--settle", type=float, default=6.0, help="seconds the program gets to start")
    parser.add_argument("--slow-rate", type=float, default=48.0)
    parser.add_argument("--slow-sync-ms", type=float, default=300.0)
    parser.add_argument("--work", default=None, help="folder for payloads and downloads (default under /tmp)")
    parser.add_argument("--cpu-breakdown", action="store_true", help="log each run's CPU by process and thread")
    parser.add_argument("--displays", default="70-79", help="X display numbers the program's Xvfb may take")
    args = parser.parse_args()
    first, _, last = args.displays.partition("-")
    args.display_range = (int(first), int(last or first))
    args.programs = dict(p.split("=", 1) for p in args.program)
    for name, exe in args.programs.items():
        args.programs[name] = os.path.abspath(exe)
    enter_namespace()

    work = tempfile.mkdtemp(prefix="orvo-swarm-", dir=args.work)
    swarm = Swarm(args, work)
    print(f"swarm bench: network namespace {os.environ.get(NETNS_MARK) or 'none (host loopback)'}; "
          f"{os.cpu_count()} CPUs, load at start {os.getloadavg()}")
    try:
        swarm.start_tracker()
        others = [x for x in args.leechers.split(",") if x]
        programs = list(args.programs)
        cases = args.cases.split(",")
        if "download" in cases:
            for size in args.sizes.split(","):
                case_download(swarm, others + programs, float(size))
        if "magnet" in cases:
            case_magnet(swarm, others + programs)
        if programs and "quit" in cases:
            case_quit(swarm, programs)
        if programs and "seed" in cases:
            case_seed(swarm, programs)
        if "slow" in cases:
            case_slow(swarm, others + programs)
        print(f"\nload at the end {os.getloadavg()}")
    finally:
        swarm.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
