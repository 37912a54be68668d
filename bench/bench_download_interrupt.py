"""How long a process takes to end after a Ctrl+C that lands while a chunk
download starts one of its threads.

    .venv/bin/python bench/bench_download_interrupt.py [runs] [limit seconds]

Each row runs a fresh process that downloads from a server of its own which
sends the headers and then nothing ("stall") or says nothing at all
("stall_head"). The KeyboardInterrupt comes from the start of the named
thread, before or after the thread itself began: raised there by a patched
Thread.start ("raise"), or by a SIGINT sent to the main thread right before
or right after the new thread is made ("signal"). The time is from the
interrupt to the end of the process; a process still running at the limit
is killed and shown as "> limit"."""
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import http.server, signal, sys, threading, time
import tarvex_ext_durivud_stratify.utils.model_rejoin as mr

name, when, how, mode, dest = sys.argv[1:6]


class Stall(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if mode == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
        threading.Event().wait()


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stall)
srv.daemon_threads = True
threading.Thread(target=srv.serve_forever, daemon=True).start()
main = threading.get_ident()

if how == "raise":
    real_start = threading.Thread.start

    def start(thread):
        if thread.name == name and when == "after":
            real_start(thread)
        if thread.name == name:
            raise KeyboardInterrupt
        return real_start(thread)

    threading.Thread.start = start
else:
    real_make = threading._start_joinable_thread

    def make(function, *args, **kwargs):
        ours = getattr(function, "__self__", None) is not None and function.__self__.name == name
        if ours and when == "before":
            signal.pthread_kill(main, signal.SIGINT)
        made = real_make(function, *args, **kwargs)
        if ours and when == "after":
            signal.pthread_kill(main, signal.SIGINT)
        return made

    threading._start_joinable_thread = make

try:
    mr._download_file(f"http://127.0.0.1:{srv.server_address[1]}/chunk", dest, description="chunk")
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def run(name, when, how, mode, limit):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "host")]))
    with subprocess.Popen([sys.executable, "-c", CHILD, name, when, how, mode,
                           os.path.join(os.environ.get("TMPDIR", "/tmp"), f"bench-interrupt-{os.getpid()}")],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        try:
            out, err = proc.communicate(timeout=limit)
            ended = time.monotonic()
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            return None, "killed"
    said = [line.split() for line in out.splitlines() if line.startswith("interrupted ")]
    if not said:
        return None, (out + err)[-300:]
    return ended - float(said[0][1]), ""


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else 150.0
    for mode in ("stall", "stall_head"):
        for how in ("raise", "signal"):
            for name in ("model chunk download", "model chunk download watch"):
                for when in ("before", "after"):
                    times, notes = [], []
                    for _ in range(runs):
                        seconds, note = run(name, when, how, mode, limit)
                        times.append(seconds)
                        if note:
                            notes.append(note)
                    shown = [f"{t:.2f}" if t is not None else f"> {limit:g}" for t in times]
                    print(json.dumps({"server": mode, "interrupt": how, "thread": name, "when": when,
                                      "exit_seconds": shown, "notes": sorted(set(notes))}), flush=True)


if __name__ == "__main__":
    main()
