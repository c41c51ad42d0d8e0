#!/usr/bin/env python3
"""Runs the benchmark scenarios of Skiff against a local nginx and prints
the table of figures (and writes it to a Markdown file).

Every client is a separate process per run: Skiff on its libuv adapter and
the raw libcurl baseline (skiff_bench), libsoup 3 (skiff_bench_soup) and
the curl command-line tool.  Each driver checks every response before it
reports; a failed run aborts its scenario with an error.  Figures are the
median of --runs runs.  scripts/bench.sh builds the drivers and calls this.
"""
import argparse
import datetime
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

KIB = 1024
MIN_ROUNDS = 7
MIB = 1024 * KIB
GIB = 1024 * MIB


class ScenarioError(Exception):
    pass


# ---------------------------------------------------------------------------
# The server


def client_cpu():
    """The core the clients run on; nginx keeps off it.  None on one core."""
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[-1] if len(cpus) >= 2 else None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_pattern_file(path, size):
    """size bytes of lower-case letters (no NUL: Skiff's content is a C text)."""
    block = bytes(ord("a") + i % 26 for i in range(26 * 40960))
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def make_certificates(workdir):
    """A CA and a certificate for 127.0.0.1 signed by it, for the TLS
    listeners; returns (CA file, certificate, key)."""
    ca, ca_key = os.path.join(workdir, "ca.pem"), os.path.join(workdir, "ca.key")
    cert, key = os.path.join(workdir, "server.pem"), os.path.join(workdir, "server.key")
    csr, ext = os.path.join(workdir, "server.csr"), os.path.join(workdir, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for cmd in (["openssl", "req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "2",
                                                    "-subj", "/CN=bench CA"],
                ["openssl", "req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
                ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                 "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext]):
        if subprocess.run(cmd, capture_output=True).returncode != 0:
            raise ScenarioError("openssl could not make the test certificates")
    return ca, cert, key


class Nginx:
    def __init__(self, workdir, sizes, slow_rate):
        self.dir = workdir
        self.port = free_port()
        # TLS listeners for (f): HTTP/2 (ALPN h2) and HTTP/1.1 only.
        self.tls2_port, self.tls1_port = free_port(), free_port()
        self.ca, cert, key = make_certificates(workdir)
        tls_servers = "".join(f"""  server {{
    listen 127.0.0.1:{port} ssl{h2} backlog=4096;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {{docroot}};
  }}
""" for port, h2 in ((self.tls2_port, " http2"), (self.tls1_port, "")))
        docroot = os.path.join(workdir, "www")
        os.makedirs(docroot)
        for name, size in sizes.items():
            write_pattern_file(os.path.join(docroot, name), size)
        for sub in ("logs", "tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"):
            os.makedirs(os.path.join(workdir, sub))
        user = "user root;\n" if os.geteuid() == 0 else ""
        affinity = ""
        core = client_cpu()
        if core is not None:
            cpus = os.sched_getaffinity(0) - {core}
            mask = "".join("1" if i in cpus else "0" for i in range(max(cpus) + 1))[::-1]
            affinity = f"worker_cpu_affinity auto {mask};\n"
        conf = f"""{user}worker_processes auto;
{affinity}worker_rlimit_nofile 65536;
daemon off;
pid {workdir}/nginx.pid;
error_log {workdir}/logs/error.log warn;
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  client_body_temp_path {workdir}/tmp/body;
  proxy_temp_path {workdir}/tmp/proxy;
  fastcgi_temp_path {workdir}/tmp/fastcgi;
  uwsgi_temp_path {workdir}/tmp/uwsgi;
  scgi_temp_path {workdir}/tmp/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port} backlog=4096;
    root {docroot};
    location /slow/ {{
      alias {docroot}/;
      limit_rate {slow_rate};
      keepalive_timeout 0;
    }}
    location = /sink {{
      client_max_body_size 0;
      client_body_buffer_size 1m;
      echo_read_request_body;
      echo -n "ok $request_length";
    }}
  }}
{tls_servers.replace("{docroot}", docroot)}}}
"""
        self.conf = os.path.join(workdir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.log = open(os.path.join(workdir, "logs", "stderr.log"), "w")
        self.proc = subprocess.Popen(["nginx", "-p", workdir, "-c", self.conf],
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        deadline = time.time() + 10
        while True:
            if self.proc.poll() is not None:
                raise ScenarioError("nginx did not start: " + self.error_log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise ScenarioError("nginx does not accept connections")
                time.sleep(0.05)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def tls_url(self, path, http2):
        return f"https://127.0.0.1:{self.tls2_port if http2 else self.tls1_port}{path}"

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "logs", "error.log")) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


# ---------------------------------------------------------------------------
# Running a client


def measured(cmd, stdout_path, timeout):
    """Runs cmd with stdout to a file and stderr to the same name + ".err":
    (exit status, wall s, user s, sys s, maxrss KiB)."""
    with open(stdout_path, "wb") as out, open(stdout_path + ".err", "wb") as err:
        start = time.perf_counter()
        core = client_cpu()
        pin = (lambda: os.sched_setaffinity(0, {core})) if core is not None else None
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, preexec_fn=pin)
        deadline = start + timeout
        while True:
            pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
            if pid != 0:
                break
            if time.perf_counter() > deadline:
                proc.kill()
                pid, status, ru = os.wait4(proc.pid, 0)
                break
            time.sleep(0.002)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, wall, ru.ru_utime, ru.ru_stime, ru.ru_maxrss


def read_text(path, limit=4000):
    with open(path, "rb") as f:
        return f.read()[-limit:].decode("utf-8", "replace")


def run_driver(cmd, workdir, timeout):
    """Runs one driver of ours; returns its RESULT fields."""
    out = os.path.join(workdir, "driver.out")
    rc, _, _, _, _ = measured(cmd, out, timeout)
    text = read_text(out)
    for line in text.splitlines():
        if line.startswith("RESULT "):
            if rc != 0:
                break
            fields = {}
            for item in line.split()[1:]:
                key, _, value = item.partition("=")
                fields[key] = value if key == "client" else float(value)
            return fields
    errors = read_text(out + ".err")
    raise ScenarioError(f"{' '.join(cmd)}: exit {rc}: {(text + errors).strip()[-800:]}")


def run_curl_tool(cmd, workdir, timeout, check):
    """Runs the curl tool; check(stdout text) raises on a wrong response."""
    out = os.path.join(workdir, "curl.out")
    rc, wall, user, sys_, maxrss = measured(cmd, out, timeout)
    text = read_text(out, limit=1 << 30)
    if rc != 0:
        errors = read_text(out + ".err")
        raise ScenarioError(f"curl tool exited {rc}: {(text + errors).strip()[-800:]}")
    nbytes = check(text)
    return {"client": "curl", "wall": wall, "user": user, "sys": sys_, "maxrss_kb": maxrss,
            "bytes": nbytes}


def median_fields(runs):
    keys = runs[0].keys()
    return {k: (runs[0][k] if isinstance(runs[0][k], str)
                else statistics.median(r[k] for r in runs)) for k in keys}


class Rounds:
    """The runs of every job, one per round, in round order."""

    def __init__(self, runs):
        self.runs = runs

    def __iter__(self):
        return iter(self.runs)

    def median(self, name):
        return median_fields(self.runs[name])

    def values(self, name, figure):
        return [figure(r) for r in self.runs[name]]

    def ratios(self, name, base, figure):
        """figure(name's run) / figure(base's run) of the same round."""
        return [figure(a) / figure(b) for a, b in zip(self.runs[name], self.runs[base])
                if figure(b)]


def interleaved(runs, jobs):
    """Runs every job once per round, runs rounds; every job's runs.

    Rounds alternate the clients so that a slow moment of the machine
    weighs on all of them alike, and each round starts with the next
    client, so that none always follows the same one (nginx is still
    closing the connections of the last run when the next starts; a
    short pause lets it finish)."""
    names = list(jobs)
    results = {name: [] for name in names}
    for round_ in range(runs):
        for i in range(len(names)):
            name = names[(round_ + i) % len(names)]
            time.sleep(0.3)
            results[name].append(jobs[name]())
    return Rounds(results)


# ---------------------------------------------------------------------------
# Formatting


def fmt(value, digits=3):
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    if isinstance(value, int):
        return f"{value:,}"
    if value == 0:
        return "0"
    magnitude = abs(value)
    if magnitude >= 1000:
        return f"{value:,.0f}"
    if magnitude >= 100:
        return f"{value:.1f}"
    if magnitude >= 10:
        return f"{value:.2f}"
    return f"{value:.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    r = a / b
    return f"{r:.2f}x" if r >= 0.1 else f"{r:.2g}x"


def spread(values, digits=3):
    """min-max of a figure's runs."""
    if not values:
        return "-"
    return f"{fmt(min(values), digits)}–{fmt(max(values), digits)}"


def ratio_spread(ratios):
    """The median of per-round ratios with their min-max."""
    if not ratios:
        return "-"
    lo, mid, hi = min(ratios), statistics.median(ratios), max(ratios)
    return f"{mid:.2f}x ({lo:.2f}–{hi:.2f})"


def relative_spread(values):
    """(max - min) / median as a percentage: how much a baseline moved."""
    if not values:
        return "-"
    mid = statistics.median(values)
    return f"{(max(values) - min(values)) / mid * 100:.0f} %" if mid else "-"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" for _ in header) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(fmt(c) for c in row) + " |")
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# Scenarios


RAW_KEPT = "raw, body kept (reserved from Content-Length)"
RAW_COUNTED = "raw, body counted"


class Bench:
    def __init__(self, args, server, workdir, sizes):
        self.args = args
        self.server = server
        self.dir = workdir
        self.sizes = sizes
        self.driver = os.path.join(args.build, "bench", "skiff_bench")
        self.soup = os.path.join(args.build, "bench", "skiff_bench_soup")
        self.has_soup = os.path.exists(self.soup)
        self.has_curl = shutil.which("curl") is not None
        self.notes = []
        core = client_cpu()
        if core is not None:
            self.notes.append(f"Every client runs on CPU {core}; nginx's workers on the others.")
        if not self.has_soup:
            self.notes.append("libsoup 3 was not found at build time: no libsoup figures.")
        if not self.has_curl:
            self.notes.append("The curl tool is not installed: no curl tool figures.")

    def log(self, text):
        print(f"bench: {text}", file=sys.stderr, flush=True)

    def skiff_variants(self):
        """This build's Skiff, and the one in --skiff-before's directory."""
        variants = [("skiff", None)]
        if self.args.skiff_before:
            variants.append(("skiff-before", self.args.skiff_before))
        return variants

    def ours(self, client, libdir, args, timeout=600, wrapper=None):
        cmd = [self.driver, "--client", client, "--timeout", str(timeout)] + args
        if wrapper:
            cmd = wrapper + cmd
        saved = os.environ.get("LD_LIBRARY_PATH")
        if libdir:
            os.environ["LD_LIBRARY_PATH"] = libdir
        try:
            return run_driver(cmd, self.dir, timeout + 60)
        finally:
            if libdir:
                if saved is None:
                    del os.environ["LD_LIBRARY_PATH"]
                else:
                    os.environ["LD_LIBRARY_PATH"] = saved

    def soup_run(self, args, timeout=600):
        return run_driver([self.soup, "--timeout", str(timeout)] + args, self.dir, timeout + 60)

    # (a) ------------------------------------------------------------------
    def get_many(self):
        total, size = self.args.get_total, self.sizes["f10k"]
        url = self.server.url("/f10k")
        cfg = os.path.join(self.dir, "urls.cfg")
        with open(cfg, "w") as f:
            for _ in range(total):
                f.write(f'url = "{url}"\noutput = "/dev/null"\n')

        def check_lines(text):
            lines = text.splitlines()
            want = f"200 {size}"
            wrong = [line for line in lines if line != want]
            if len(lines) != total or wrong:
                raise ScenarioError(f"curl tool: {len(lines)} of {total} responses, "
                                    f"first wrong: {wrong[0] if wrong else 'missing'}")
            return total * size

        rows = []
        for conc in self.args.concurrency:
            common = ["--url", url, "--total", str(total), "--concurrency", str(conc),
                      "--expect", str(size)]
            jobs = {}
            for name, libdir in self.skiff_variants():
                jobs[name] = lambda libdir=libdir: self.ours("skiff", libdir, common)
            # Every request sent at once, the library's cap holding the
            # number in flight at the concurrency (the rest queued).
            if total > conc:
                jobs[f"skiff, all sent at once, cap {conc:,}"] = lambda conc=conc: self.ours(
                    "skiff", None, ["--url", url, "--total", str(total), "--concurrency", str(total),
                                    "--expect", str(size), "--skiff-cap", str(conc)])
            tool_par = min(conc, 300)  # the curl tool's own limit
            if tool_par != conc:
                # The tool's row runs at most 300 transfers at once: Skiff
                # with the same number started (Skiff_InitEx's cap, the
                # rest queued) is the like-for-like comparison.
                jobs[f"skiff ({tool_par} started at most)"] = lambda cap=tool_par: self.ours(
                    "skiff", None, common + ["--skiff-cap", str(cap)])
            jobs["raw"] = lambda: self.ours("raw", None, common)
            # What parts of Skiff's design cost the baseline itself:
            # handling finished transfers at a later loop turn (as Skiff
            # delivers completions), the libcurl options Skiff sets, and
            # of those the private cookie engine alone.
            for name, extra in (("raw, done at the next turn", ["--raw-next-turn"]),
                                ("raw, Skiff's libcurl options", ["--raw-skiff-options"]),
                                ("raw, both", ["--raw-skiff-options", "--raw-next-turn"]),
                                ("raw, both, no cookie engine",
                                 ["--raw-skiff-options", "--raw-next-turn", "--raw-no-cookie-engine"])):
                jobs[name] = lambda extra=extra: self.ours("raw", None, common + extra)
            curl_name = "curl tool"
            if self.has_curl:
                if tool_par != conc:
                    curl_name = f"curl tool ({tool_par} at most)"
                cmd = ["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", str(tool_par), "-w",
                       "%{http_code} %{size_download}\\n", "-K", cfg]
                jobs[curl_name] = lambda cmd=cmd: run_curl_tool(cmd, self.dir, 600, check_lines)
            if self.has_soup:
                jobs["libsoup"] = lambda: self.soup_run(common)
            rounds = interleaved(self.args.runs, jobs)
            rate = lambda r: total / r["wall"]
            raw_spread = relative_spread(rounds.values("raw", rate))
            for name in jobs:
                r = rounds.median(name)
                rates = rounds.values(name, rate)
                cpu = (r["user"] + r["sys"]) / total * 1000
                rows.append([conc, name, statistics.median(rates), spread(rates), cpu,
                             ratio_spread(rounds.ratios(name, "raw", rate)), raw_spread])
            self.log(f"(a) {conc} in flight done")
        return rows

    def get_many_instructions(self):
        """Instructions per request of the measured section under callgrind,
        Skiff against the raw client with Skiff's libcurl options."""
        valgrind = shutil.which("valgrind")
        if not valgrind:
            return None
        size, url = self.sizes["f10k"], self.server.url("/f10k")
        total = self.args.callgrind_gets
        rows = []
        for conc in self.args.concurrency:
            common = ["--url", url, "--total", str(total), "--concurrency", str(conc),
                      "--expect", str(size)]
            variants = [(name, "skiff", libdir, common) for name, libdir in self.skiff_variants()]
            if total > conc:
                variants.append((f"skiff, all sent at once, cap {conc:,}", "skiff", None,
                                 ["--url", url, "--total", str(total), "--concurrency", str(total),
                                  "--expect", str(size), "--skiff-cap", str(conc)]))
            variants += [("raw", "raw", None, common),
                         ("raw, Skiff's libcurl options", "raw", None,
                          common + ["--raw-skiff-options"]),
                         ("raw, both", "raw", None,
                          common + ["--raw-skiff-options", "--raw-next-turn"])]
            counts = {}
            for name, client, libdir, args in variants:
                runs = []
                for i in range(self.args.callgrind_runs):
                    out = os.path.join(self.dir, f"callgrind.get.{conc}.{i}")
                    wrapper = [valgrind, "--tool=callgrind", "--instr-atstart=no",
                               "--compress-strings=no", "--compress-pos=no",
                               f"--callgrind-out-file={out}"]
                    self.ours(client, libdir, args, timeout=900, wrapper=wrapper)
                    ir, _ = parse_callgrind(out, [])
                    os.unlink(out)
                    runs.append(ir / total)
                counts[name] = statistics.median(runs)
            for name, per_request in counts.items():
                rows.append([conc, name, per_request, ratio(per_request, counts["raw"]),
                             ratio(per_request, counts["raw, Skiff's libcurl options"])])
            self.log(f"(a) callgrind at {conc} in flight done")
        return rows

    # (f) ------------------------------------------------------------------
    def connections(self):
        """Many small GETs in flight to one origin: Skiff with its defaults
        against raw libcurl with its defaults and tuned by hand (host limit,
        and over HTTP/2 multiplex wait), with the connections opened."""
        size = self.sizes["f10k"]
        ca = ["--ca-file", self.server.ca]
        origins = [("HTTP/1.1", self.server.url("/f10k"), [], ["--raw-host-limit", "6"], False),
                   ("TLS HTTP/1.1", self.server.tls_url("/f10k", False), ca,
                    ["--raw-host-limit", "6"], False),
                   ("TLS HTTP/2", self.server.tls_url("/f10k", True), ca,
                    ["--raw-host-limit", "1", "--raw-pipewait"], True)]
        rows = []
        for origin, url, extra, tuned, http2 in origins:
            loads = [(n, n) for n in self.args.bursts] + [(self.args.get_total, 1000)]
            if http2:
                loads.append((self.args.get_total, 100))
            for total, conc in loads:
                common = extra + ["--url", url, "--total", str(total), "--concurrency", str(conc),
                                  "--expect", str(size)]
                tuned_name = "raw, tuned (" + " ".join(tuned) + ")"
                jobs = {"skiff, defaults": lambda common=common: self.ours("skiff", None, common),
                        "raw, defaults": lambda common=common: self.ours("raw", None, common),
                        tuned_name: lambda common=common, tuned=tuned: self.ours(
                            "raw", None, common + tuned)}
                rounds = interleaved(self.args.runs, jobs)
                wall = lambda r: r["wall"] * 1000
                for name in jobs:
                    walls = rounds.values(name, wall)
                    conns = rounds.values(name, lambda r: int(r["connections"]))
                    rows.append([origin, f"{total:,} at {conc:,}", name, statistics.median(walls),
                                 spread(walls), int(statistics.median(conns)), spread(conns),
                                 ratio_spread(rounds.ratios(name, "skiff, defaults", wall)),
                                 relative_spread(rounds.values("skiff, defaults", wall))])
                self.log(f"(f) {origin}, {total} at {conc} done")
        return rows

    # (b) ------------------------------------------------------------------
    def download(self):
        size = self.sizes["f1g"]
        url = self.server.url("/f1g")
        common = ["--url", url, "--expect", str(size)]
        jobs, bases = {}, {}
        for name, libdir in self.skiff_variants():
            kept, counted = f"{name}, receive buffer", f"{name}, SKIFF_SEND_NO_RECV_BUFFER"
            jobs[kept] = lambda libdir=libdir: self.ours("skiff", libdir, common)
            jobs[counted] = lambda libdir=libdir: self.ours("skiff", libdir, common + ["--discard"])
            bases[kept], bases[counted] = RAW_KEPT, RAW_COUNTED
        jobs[RAW_KEPT] = lambda: self.ours("raw", None, common)
        jobs[RAW_COUNTED] = lambda: self.ours("raw", None, common + ["--discard"])

        def check(text):
            if text.strip() != f"200 {size}":
                raise ScenarioError(f"curl tool: {text.strip()[:200]}")
            return size

        if self.has_curl:
            cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", url]
            jobs["curl tool, to /dev/null"] = lambda: run_curl_tool(cmd, self.dir, 600, check)
        if self.has_soup:
            jobs["libsoup, stream read"] = lambda: self.soup_run(common + ["--discard"])
            jobs["libsoup, send_and_read"] = lambda: self.soup_run(common)
        rounds = interleaved(self.args.single_runs, jobs)
        mbs = lambda r: size / r["wall"] / 1e6
        rows = []
        for name in jobs:
            r = rounds.median(name)
            rates = rounds.values(name, mbs)
            base_name = bases.get(name, RAW_COUNTED)
            cpu = (r["user"] + r["sys"]) / (size / GIB)
            peak = r["maxrss_kb"] / 1024
            growth = "-"
            if "rss_before_kb" in r:
                growth = fmt((r["maxrss_kb"] - r["rss_before_kb"]) * KIB / size, 3)
            vs = "1.00x" if name == base_name else \
                f"{ratio_spread(rounds.ratios(name, base_name, mbs))} of {base_name}"
            rows.append([name, statistics.median(rates), spread(rates), cpu, peak, growth, vs,
                         relative_spread(rounds.values(base_name, mbs))])
        self.log("(b) done")
        return rows

    # (c) ------------------------------------------------------------------
    def upload(self):
        full = self.sizes["put"]
        url = self.server.url("/sink")
        upfile = os.path.join(self.dir, "upload.bin")

        def check_for(size):
            def check(text):
                m = re.fullmatch(r"ok (\d+)\n200 (\d+)\s*", text)
                if not m or int(m.group(2)) != size or not size <= int(m.group(1)) <= size + 65536:
                    raise ScenarioError(f"curl tool: {text.strip()[:200]}")
                return size
            return check

        def job(kind, size):
            args = ["--url", url, "--put", str(size)]
            if kind == "skiff":
                return lambda: self.ours("skiff", None, args)
            if kind == "raw":
                return lambda: self.ours("raw", None, args)
            if kind == "raw, SO_SNDBUF 32800":
                return lambda: self.ours("raw", None, args + ["--sndbuf", "32800"])
            if kind == "libsoup":
                return lambda: self.soup_run(args)
            cmd = ["curl", "-s", "-T", f"{upfile}.{size}", "-w", "\\n%{http_code} %{size_upload}",
                   url]

            def run():
                path = f"{upfile}.{size}"
                if not os.path.exists(path):
                    write_pattern_file(path, size)
                return run_curl_tool(cmd, self.dir, 600, check_for(size))
            return run

        kinds = ["skiff", "raw", "raw, SO_SNDBUF 32800"]
        if self.has_curl:
            kinds.append("curl tool, from a file")
        if self.has_soup:
            kinds.append("libsoup")
        # A probe with a small body first: a client that cannot move the full
        # body within the time bound is measured on a body of ~5 s at its rate.
        probe = 8 * MIB
        sizes = {}
        for kind in kinds:
            r = job(kind, probe)()
            rate = probe / r["wall"]
            sizes[kind] = full if full / rate <= 20 else max(probe, int(rate * 5) // MIB * MIB)
        jobs = {kind: job(kind, sizes[kind]) for kind in kinds}
        rounds = interleaved(self.args.single_runs, jobs)
        raw_spread = relative_spread(rounds.values("raw", lambda r: 1 / r["wall"]))
        rows = []
        for kind in kinds:
            size = sizes[kind]
            r = rounds.median(kind)
            rates = rounds.values(kind, lambda r, size=size: size / r["wall"] / 1e6)
            rate = statistics.median(rates)
            cpu = (r["user"] + r["sys"]) / (size / GIB)
            note = "" if size == full else f" ({full // size}x less: {full / (rate * 1e6):.0f} s " \
                f"for {full // MIB} MiB)"
            ratios = [(size / a["wall"]) / (sizes["raw"] / b["wall"])
                      for a, b in zip(rounds.runs[kind], rounds.runs["raw"])]
            rows.append([kind, f"{size // MIB} MiB{note}", rate, spread(rates), cpu,
                         ratio_spread(ratios), raw_spread])
        self.log("(c) done")
        return rows

    # (d) and (e) ------------------------------------------------------------
    def slow_args(self, n):
        return ["--url", self.server.url("/slow/f200k"), "--total", str(n), "--concurrency",
                str(n), "--expect", str(self.sizes["f200k"]), "--discard", "--sample-inflight"]

    def scaling(self):
        rows, memory, first = [], [], {}
        for n in self.args.slow:
            jobs = {}
            for name, libdir in self.skiff_variants():
                jobs[name] = lambda libdir=libdir: self.ours(
                    "skiff", libdir, self.slow_args(n) + ["--count-events"])
            jobs["raw"] = lambda: self.ours("raw", None, self.slow_args(n))
            rounds = interleaved(self.args.runs, jobs)
            cpu_of = lambda r: r["user"] + r["sys"]
            per_event_of = lambda r: cpu_of(r) / r["events"] * 1e6
            kib_per_request = lambda r: (r["rss_inflight_kb"] - r["rss_before_kb"]) / r["inflight"] \
                if r["inflight"] else 0
            raw_spread = relative_spread(rounds.values("raw", per_event_of))
            raw_memory_spread = relative_spread(rounds.values("raw", kib_per_request))
            for name in jobs:
                r = rounds.median(name)
                per_events = rounds.values(name, per_event_of)
                per_event = statistics.median(per_events)
                per_byte = statistics.median(rounds.values(name, lambda r: cpu_of(r) / r["bytes"] * 1e9))
                base = first.setdefault(name, (per_event, per_byte))
                rows.append([n, name, r["wall"], int(r["events"]), r["events"] / n, r["user"] + r["sys"],
                             per_event, spread(per_events), ratio(per_event, base[0]), per_byte,
                             ratio(per_byte, base[1]),
                             ratio_spread(rounds.ratios(name, "raw", per_event_of)), raw_spread])
                kibs = rounds.values(name, kib_per_request)
                memory.append([n, name, int(r["inflight"]), r["rss_before_kb"] / 1024,
                               r["rss_inflight_kb"] / 1024, statistics.median(kibs), spread(kibs),
                               ratio_spread(rounds.ratios(name, "raw", kib_per_request)),
                               raw_memory_spread])
            self.log(f"(d) {n} transfers done")
        return rows, memory

    def callgrind(self):
        valgrind = shutil.which("valgrind")
        if not valgrind:
            self.notes.append("valgrind is not installed: no instruction counts.")
            return None
        functions = {
            "skiff": [("SkiffDriveMulti", r"^SkiffDriveMulti\("),
                      ("SkiffCurlSocketCallback", r"^SkiffCurlSocketCallback\("),
                      ("SkiffStartRequest", r"^SkiffStartRequest\(")],
            "raw": [("OnPoll", r"::OnPoll\("),
                    ("OnSocketWish", r"::OnSocketWish\("),
                    ("StartOne", r"::StartOne\(")],
        }
        rows = []
        for n in self.args.callgrind:
            variants = [(name, libdir, "skiff") for name, libdir in self.skiff_variants()]
            variants.append(("raw", None, "raw"))
            for name, libdir, client in variants:
                runs = []
                for i in range(self.args.callgrind_runs):
                    out = os.path.join(self.dir, f"callgrind.{name}.{n}.{i}")
                    wrapper = [valgrind, "--tool=callgrind", "--instr-atstart=no",
                               "--compress-strings=no", "--compress-pos=no",
                               f"--callgrind-out-file={out}"]
                    extra = ["--count-events"] if client == "skiff" else []
                    r = self.ours(client, libdir, self.slow_args(n) + extra, timeout=900,
                                  wrapper=wrapper)
                    total, per_fn = parse_callgrind(out, functions[client])
                    r["ir"] = total
                    for label, (calls, inclusive) in per_fn.items():
                        r["calls:" + label] = calls
                        r["incl:" + label] = inclusive
                    os.unlink(out)
                    runs.append(r)
                r = median_fields(runs)
                parts = []
                for label, _ in functions[client]:
                    calls = r["calls:" + label]
                    per_call = r["incl:" + label] / calls if calls else 0
                    parts.append(f"{label} {fmt(per_call)} x {int(calls):,}")
                rows.append([n, name, int(r["events"]), r["ir"] / r["events"], r["ir"] / r["bytes"],
                             "; ".join(parts)])
            self.log(f"(d) callgrind at {n} transfers done")
        return rows


def parse_callgrind(path, functions):
    """Total Ir, and per function (calls, inclusive Ir) over all its call sites.

    functions: (label, regex on the demangled name).  The file must be
    written with --compress-strings=no --compress-pos=no."""
    patterns = [(label, re.compile(rx)) for label, rx in functions]
    per_fn = {label: [0, 0] for label, _ in functions}
    total = 0
    target = None
    cost_follows = False
    with open(path, errors="replace") as f:
        for line in f:
            if cost_follows:
                cost_follows = False
                if target is not None:
                    parts = line.split()
                    if len(parts) >= 2:
                        per_fn[target][1] += int(parts[1])
                continue
            if line.startswith("cfn="):
                name = line[4:].strip()
                target = next((label for label, rx in patterns if rx.search(name)), None)
            elif line.startswith("calls="):
                if target is not None:
                    per_fn[target][0] += int(line[6:].split()[0])
                cost_follows = True
            elif line.startswith(("summary:", "totals:")):
                total = max(total, int(line.split()[1]))
    return total, {k: tuple(v) for k, v in per_fn.items()}


def machine_description():
    def first_line(cmd):
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
        except OSError:
            return "not installed"
        text = (p.stdout.strip() or p.stderr.strip()).splitlines()
        return text[0] if text else "unknown"

    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = "unknown"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                mem = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    try:
        load = "%.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        load = "unknown"
    return [
        ("CPU", f"{cpu}, {os.cpu_count()} cores"),
        ("Memory", mem),
        ("Kernel", f"{platform.system()} {platform.release()}"),
        ("Load average at the end", load),
        ("libcurl", first_line(["curl-config", "--version"])),
        ("curl tool", first_line(["curl", "--version"])),
        ("nginx", first_line(["nginx", "-v"]).replace("nginx version: ", "")),
        ("libuv", first_line(["pkg-config", "--modversion", "libuv"])),
        ("libsoup", first_line(["pkg-config", "--modversion", "libsoup-3.0"])),
        ("GLib", first_line(["pkg-config", "--modversion", "glib-2.0"])),
        ("valgrind", first_line(["valgrind", "--version"])),
        ("compiler", first_line(["c++", "--version"])),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", help="build directory with bench/skiff_bench (required)")
    parser.add_argument("--out", help="Markdown file to write the results to")
    parser.add_argument("--runs", type=int,
                        help=f"interleaved rounds per figure (median; at least {MIN_ROUNDS} "
                             "unless --quick)")
    parser.add_argument("--single-runs", type=int,
                        help="rounds per figure of the one-connection scenarios b and c "
                             "(default: as --runs)")
    parser.add_argument("--callgrind-runs", type=int, default=1,
                        help="runs per instruction count (marked in the table)")
    parser.add_argument("--get-size", type=int, default=10 * KIB,
                        help="body bytes of every GET of scenario a (default 10240)")
    parser.add_argument("--bursts", type=int, nargs="+",
                        help="(f): GET counts sent at once (default 1000 10000)")
    parser.add_argument("--scenarios", default="abcdef",
                        help="letters of the scenarios to run (e goes with d)")
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke test")
    parser.add_argument("--skiff-before", metavar="LIBDIR",
                        help="also run Skiff with the libskiff.so.1 in LIBDIR (an older build)")
    parser.add_argument("--serve", action="store_true", help="only start the server and wait")
    parser.add_argument("--check-args", action="store_true",
                        help="only check the options and exit (scripts/bench.sh does this first)")
    args = parser.parse_args()
    if args.runs is None:
        args.runs = 3 if args.quick else MIN_ROUNDS
    if args.single_runs is None:
        args.single_runs = args.runs
    if args.scenarios.strip("abcdef"):
        parser.error(f"--scenarios takes letters of abcdef, not {args.scenarios!r}")
    if not args.quick and min(args.runs, args.single_runs) < MIN_ROUNDS:
        parser.error(f"figures are medians of at least {MIN_ROUNDS} rounds "
                     "(fewer only with --quick, whose figures are a smoke test)")
    if min(args.runs, args.single_runs, args.callgrind_runs) < 1 or args.get_size < 1:
        parser.error("counts and sizes must be positive")
    if args.check_args:
        return 0
    if not args.build:
        parser.error("--build is required")
    if args.quick:
        args.get_total, big, put, slow_size = 2000, 64 * MIB, 32 * MIB, 40 * KIB
        args.callgrind_gets = 500
        args.concurrency, args.slow, args.callgrind = [1, 10, 100], [10, 100, 300], [10, 30]
    else:
        args.get_total, big, put, slow_size = 20000, GIB, 256 * MIB, 200 * KIB
        args.callgrind_gets = 4000
        args.concurrency, args.slow, args.callgrind = [1, 10, 100, 1000], [100, 1000, 10000], \
            [100, 1000]
    if args.bursts is None:
        args.bursts = [100, 1000] if args.quick else [1000, 10000]
    sizes = {"f10k": args.get_size, "f1g": big, "f200k": slow_size}
    workdir = tempfile.mkdtemp(prefix="skiff-bench-",
                               dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    # A plain kill still stops nginx and removes the files.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    server = None
    started = time.time()
    try:
        server = Nginx(workdir, sizes, "20k")
        if args.serve:
            print(f"serving {server.url('/')} from {workdir}; Ctrl-C stops", flush=True)
            try:
                while True:
                    time.sleep(3600)
            except KeyboardInterrupt:
                return 0
        bench = Bench(args, server, workdir, dict(sizes, put=put))
        sections = []
        if "a" in args.scenarios:
            sections.append((f"## (a) {args.get_total:,} GETs of a {args.get_size:,}-byte file over keep-alive "
                             "connections", table(
                                 ["in flight", "client", "requests/s", "min–max", "CPU s / 1,000 requests",
                                  "rate vs raw (min–max of rounds)", "raw's spread"],
                                 bench.get_many())))
            ir_rows = bench.get_many_instructions()
            if ir_rows:
                sections.append((f"## (a) Instructions per request (callgrind, {args.callgrind_gets:,} "
                                 f"GETs, median of {args.callgrind_runs} run(s) each, not "
                                 "interleaved: instruction counts, not times)", table(
                                     ["in flight", "client", "instructions / request", "vs raw",
                                      "vs raw with Skiff's libcurl options"], ir_rows)))
        if "b" in args.scenarios:
            sections.append((f"## (b) One download of {big // MIB} MiB", table(
                ["client", "MB/s", "min–max", "CPU s / GiB", "peak RSS MiB", "RSS growth / body",
                 "rate vs baseline (min–max of rounds)", "baseline's spread"], bench.download())))
        if "c" in args.scenarios:
            sections.append((f"## (c) One upload (PUT) of {put // MIB} MiB to the sink", table(
                ["client", "body", "MB/s", "min–max", "CPU s / GiB",
                 "rate vs raw (min–max of rounds)", "raw's spread"], bench.upload())))
        if "d" in args.scenarios:
            rows, memory = bench.scaling()
            sections.append((f"## (d) Concurrent slow transfers: {slow_size // KIB} KiB each at "
                             "20 KiB/s, all sent in one loop turn", table(
                                 ["transfers", "client", "wall s", "socket events",
                                  "events / transfer", "CPU s", "CPU us / event", "min–max",
                                  "vs fewest", "CPU ns / byte", "vs fewest",
                                  "us / event vs raw (min–max of rounds)", "raw's spread"],
                                 rows)))
            cg = bench.callgrind()
            if cg:
                sections.append((f"## (d) Instructions (callgrind) of the same transfers: median of "
                                 f"{args.callgrind_runs} run(s) each, not interleaved (instruction "
                                 "counts, not times)", table(
                    ["transfers", "client", "socket events", "Ir / event", "Ir / byte",
                     "inclusive Ir per call x calls"], cg)))
            if "e" in args.scenarios:
                sections.append(("## (e) Resident memory per in-flight request (the (d) runs)",
                                 table(["transfers", "client", "receiving at once",
                                        "RSS before MiB", "RSS then MiB",
                                        "KiB per in-flight request", "min–max",
                                        "vs raw (min–max of rounds)", "raw's spread"],
                                       memory)))
        if "f" in args.scenarios:
            sections.append((f"## (f) Small GETs ({args.get_size:,} bytes) in flight to one origin: "
                             "connections", table(
                                 ["origin", "GETs", "client", "wall ms", "min–max", "connections",
                                  "min–max", "time vs Skiff (min–max of rounds)", "Skiff's spread"],
                                 bench.connections())))
        elapsed = time.time() - started
        when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        command = "scripts/bench.sh " + " ".join(sys.argv[sys.argv.index("--build") + 2:]) \
            if "--build" in sys.argv else " ".join(sys.argv)
        text = [f"Run of {when}: every figure is the median of {args.runs} interleaved rounds "
                f"({args.single_runs} for (b) and (c)) with its min–max; a ratio is the median "
                "of the rounds' own ratios, the baseline's spread beside it; "
                f"{elapsed / 60:.1f} minutes in all.", "", f"Command: `{command.strip()}`", ""]
        if args.quick:
            text += ["**Smoke test (--quick): small sizes and counts; not figures to quote.**", ""]
        text += [table(["", ""], machine_description())]
        if bench.notes:
            text += [""] + [f"- {note}" for note in bench.notes]
        for head, body in sections:
            text += ["", head, "", body]
        report = "\n".join(text) + "\n"
        print(report)
        if args.out:
            with open(args.out, "w") as f:
                f.write(report)
        return 0
    except ScenarioError as e:
        print(f"bench: error: {e}", file=sys.stderr)
        return 1
    finally:
        if server:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
