#!/usr/bin/python3
"""Start-up of the real Nimbra executable.

Measures, under Xvfb, the time from process start to the first painted window and the resident
memory a few seconds after start, with a workspace at the storage limits (64 MiB) and a signed-in
owner, and prints both against the goals (400 ms, 120 MB).

    bench_startup [--build DIR] [--runs N] [--settle SECONDS]

DIR is a Release build (default: the build this copy lies in, else build-release/ of the source
tree). Everything runs in its own D-Bus session with a throwaway keyring, a scratch home and a
private X display; the account service the app starts on port 8766 is stopped after each run.
"""

import argparse
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

GOAL_FIRST_PAINT_MS = 400
GOAL_RESIDENT_MB = 120
HUB_PORT = 8766
MARKER = "nimbra-first-paint-monotonic-ns"


def default_build():
    here = os.path.dirname(os.path.abspath(__file__))
    candidate = os.path.dirname(os.path.dirname(here))  # <build>/bench/startup
    if os.path.isfile(os.path.join(candidate, "src", "app", "nimbra")):
        return candidate
    return os.path.join(os.path.dirname(os.path.dirname(here)), "build-release")


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def listener_pids(port):
    out = subprocess.run(["ss", "-ltnpH", f"sport = :{port}"], capture_output=True, text=True).stdout
    pids = set()
    for part in out.split("pid=")[1:]:
        digits = "".join(c for c in part.split(",")[0] if c.isdigit())
        if digits:
            pids.add(int(digits))
    return pids


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def wait_for_exit(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def start_keyring(env):
    keyring = subprocess.Popen(
        ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    keyring.stdin.write(b"nimbra-bench")
    keyring.stdin.close()
    for _ in range(100):
        owned = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
            capture_output=True, text=True, env=env).stdout
        if "boolean true" in owned:
            return keyring
        time.sleep(0.05)
    keyring.terminate()
    sys.exit("bench_startup: the keyring did not start")


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1440x900x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], 10)
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            xvfb.terminate()
            sys.exit("bench_startup: Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def one_run(executable, env, scratch, settle):
    """Starts the app, waits for its first paint, reads its memory, quits it with SIGTERM and
    stops the account service it started. Returns the first paint in ms, the resident bytes at
    the first paint and after start, and whether the account service outlived the app."""
    started = time.monotonic_ns()
    app = subprocess.Popen([executable], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    painted = []
    at_paint = []
    seen = threading.Event()

    def drain():
        for line in app.stderr:
            if line.startswith(MARKER) and not painted:
                painted.append(int(line.split()[1]))
                at_paint.append(resident_bytes(app.pid))
                seen.set()

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    if not seen.wait(60):
        app.kill()
        sys.exit("bench_startup: the window was never painted")
    first_paint_ms = (painted[0] - started) / 1e6
    time.sleep(settle)
    resident = resident_bytes(app.pid)

    app.send_signal(signal.SIGTERM)
    try:
        status = app.wait(60)
    except subprocess.TimeoutExpired:
        app.kill()
        sys.exit("bench_startup: the app did not quit on SIGTERM")
    if status != 0:
        sys.exit(f"bench_startup: the app ended with status {status}")
    # Quitting leaves the account service running; only the one of this scratch home is ours.
    hubs = [pid for pid in listener_pids(HUB_PORT) if scratch in command_line(pid)]
    for pid in hubs:
        os.kill(pid, signal.SIGTERM)
        wait_for_exit(pid, 10)
    return first_paint_ms, at_paint[0], resident, bool(hubs)


def measure(args):
    build = os.path.abspath(args.build)
    executable = os.path.join(build, "src", "app", "nimbra")
    prepare = os.path.join(build, "bench", "startup", "bench_startup_prepare")
    for path in (executable, prepare):
        if not os.access(path, os.X_OK):
            sys.exit(f"bench_startup: {path} is missing (build the Release configuration first)")
    if not port_is_free(HUB_PORT):
        sys.exit(f"bench_startup: port {HUB_PORT} is taken; stop the account service first")

    scratch = tempfile.mkdtemp(prefix="nimbra-bench-startup-")
    env = dict(os.environ)
    env.update({
        "HOME": scratch,
        "XDG_DATA_HOME": os.path.join(scratch, ".local", "share"),
        "XDG_CONFIG_HOME": os.path.join(scratch, ".config"),
        "XDG_CACHE_HOME": os.path.join(scratch, ".cache"),
        "XDG_RUNTIME_DIR": os.path.join(scratch, "run"),
    })
    for variable in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "PYTHONUNBUFFERED"):
        env.pop(variable, None)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    keyring = start_keyring(env)
    xvfb, display = start_xvfb()
    try:
        subprocess.run([prepare], env=env, check=True)
        size = os.path.getsize(os.path.join(env["XDG_DATA_HOME"], "Nimbra",
                                            "workspace-state-v1.json"))
        print(f"workspace {size / 2**20:.1f} MiB, owner signed in, display {display}")
        env.update({"DISPLAY": display, "QT_QPA_PLATFORM": "xcb",
                    "NIMBRA_REPORT_FIRST_PAINT": "1"})
        results = []
        for run in range(args.runs + 1):
            paint, at_paint, resident, hub_left = one_run(executable, env, scratch, args.settle)
            label = "warm-up" if run == 0 else f"run {run}"
            print(f"  {label:8} first paint {paint:6.1f} ms   resident {at_paint / 1e6:6.1f} MB at "
                  f"the first paint, {resident / 1e6:6.1f} MB after start   account service "
                  f"running after quit: {'yes' if hub_left else 'no'}")
            if run > 0:
                results.append((paint, resident))
    finally:
        xvfb.terminate()
        keyring.terminate()
        xvfb.wait()
        keyring.wait()
        shutil.rmtree(scratch, ignore_errors=True)

    paint = statistics.median(r[0] for r in results)
    resident = statistics.median(r[1] for r in results) / 1e6
    print(f"first paint      {paint:7.1f} ms  (median of {len(results)}; goal <= "
          f"{GOAL_FIRST_PAINT_MS} ms: {'met' if paint <= GOAL_FIRST_PAINT_MS else 'missed'})")
    print(f"resident memory  {resident:7.1f} MB  (VmRSS {args.settle:g} s after the first "
          f"paint; goal <= {GOAL_RESIDENT_MB} MB: "
          f"{'met' if resident <= GOAL_RESIDENT_MB else 'missed'})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=default_build())
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds after the first paint at which the memory is read")
    args = parser.parse_args()
    if os.environ.get("NIMBRA_BENCH_SESSION") != "1":
        # A private session bus, so the keyring and the portal are ours alone.
        env = dict(os.environ, NIMBRA_BENCH_SESSION="1")
        os.execvpe("dbus-run-session", ["dbus-run-session", "--", sys.executable,
                                        os.path.abspath(__file__), "--build", args.build,
                                        "--runs", str(args.runs), "--settle", str(args.settle)],
                   env)
    measure(args)


if __name__ == "__main__":
    main()
