#!/usr/bin/env python3
"""Stand-in for the line-mode agent tools in tests (linked as claude, codex, gemini, opencode).

FAKE_AGENT_LOG      file to which one JSON record per run is appended: argv, environment, stdin
FAKE_AGENT_SCENARIO JSON file with a list of steps, played in order:
  {"stdin": "read"|"close"|"skip"}  read all of standard input (default), close it, or leave it
  {"out": "text"}          print text and a line feed on standard output
  {"out_bytes": "hex"}     write raw bytes on standard output
  {"err": "text"}          write text on standard error (no line feed)
  {"err_bytes": "hex"}     write raw bytes on standard error
  {"big_line": n}          print a JSON text line of about n bytes
  {"unbroken": n}          print n bytes "x" without a line feed (-1: for ever)
  {"lines": n, "text": t}  print n assistant lines holding t ("flush_each": true flushes every line,
                           as an agent that prints one line per message does; "numbered": true
                           appends " <i>" to the text of line i, from 0)
  {"mark": path}           append the wall-clock time (seconds since the epoch) and a line feed to path
  {"sleep": seconds}
  {"write_file": path, "text": t, "pause": seconds}
                           open path for writing (emptying it), wait `pause`, write t, close: a
                           write under way, as an agent's tool does it
  {"wait_for": path}       wait until path exists (at most 60 s)
  {"pipe_size": n}         make the pipe of standard output hold n bytes (at most what the system allows)
  {"grandchild": path}     start `sleep 300` in the background and write its pid to path (whole
                           once the file is there)
  {"strays": path}         start `sleep 300` twice more, once in a process group of its own and once
                           in a session of its own, and write their pids to path, one a line
  {"version": text}        when called with --version: print text and exit 0 (else nothing)
  {"ignore_term": true}    ignore SIGTERM from here on (a child started later inherits that)
  {"exit": code}           exit with code
  {"signal": number}       kill itself with the signal
"""
import fcntl
import json
import os
import signal
import subprocess
import sys
import time


def main():
    scenario_path = os.environ.get("FAKE_AGENT_SCENARIO")
    steps = []
    if scenario_path:
        with open(scenario_path) as f:
            steps = json.load(f)
    if not any("stdin" in s for s in steps):
        steps.insert(0, {"stdin": "read"})
    log = {"argv": sys.argv, "cwd": os.getcwd(), "env": dict(os.environ), "stdin": None}
    out = sys.stdout.buffer
    for step in steps:
        if "stdin" in step:
            mode = step["stdin"]
            if mode == "read":
                log["stdin"] = sys.stdin.buffer.read().decode("utf-8", "replace")
            elif mode == "close":
                sys.stdin.close()
            write_log(log)
        elif "out" in step:
            out.write(step["out"].encode("utf-8") + b"\n")
            out.flush()
        elif "out_bytes" in step:
            out.write(bytes.fromhex(step["out_bytes"]))
            out.flush()
        elif "err_bytes" in step:
            sys.stderr.buffer.write(bytes.fromhex(step["err_bytes"]))
            sys.stderr.flush()
        elif "err" in step:
            sys.stderr.buffer.write(step["err"].encode("utf-8"))
            sys.stderr.flush()
        elif "unbroken" in step:
            write_unbroken(out, step["unbroken"])
        elif "big_line" in step:
            out.write(json.dumps({"type": "big", "data": "x" * step["big_line"]}).encode() + b"\n")
            out.flush()
        elif "lines" in step and step.get("numbered"):
            for i in range(step["lines"]):
                text = "%s %d" % (step["text"], i)
                out.write(json.dumps({"type": "assistant", "message": {"content": [{"type": "text", "text": text}]}}).encode() + b"\n")
                if step.get("flush_each"):
                    out.flush()
            out.flush()
        elif "lines" in step:
            line = json.dumps({"type": "assistant", "message": {"content": [{"type": "text", "text": step["text"]}]}})
            data = (line + "\n").encode()
            if step.get("flush_each"):
                for _ in range(step["lines"]):
                    out.write(data)
                    out.flush()
            else:
                for _ in range(step["lines"]):
                    out.write(data)
            out.flush()
        elif "mark" in step:
            with open(step["mark"], "a") as f:
                f.write("%.6f\n" % time.time())
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "write_file" in step:
            with open(step["write_file"], "w") as f:
                time.sleep(step.get("pause", 0))
                f.write(step["text"])
        elif "pipe_size" in step:
            fcntl.fcntl(out.fileno(), 1031, step["pipe_size"])  # F_SETPIPE_SZ
        elif "wait_for" in step:
            deadline = time.time() + 60
            while not os.path.exists(step["wait_for"]) and time.time() < deadline:
                time.sleep(0.02)
        elif "version" in step:
            if "--version" in sys.argv:
                out.write(step["version"].encode() + b"\n")
                out.flush()
                os._exit(0)
        elif "ignore_term" in step:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif "grandchild" in step:
            p = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL)
            with open(step["grandchild"] + ".tmp", "w") as f:
                f.write(str(p.pid))
            os.rename(step["grandchild"] + ".tmp", step["grandchild"])
        elif "strays" in step:
            own_group = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, process_group=0)
            own_session = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, start_new_session=True)
            with open(step["strays"] + ".tmp", "w") as f:
                f.write("%d\n%d\n" % (own_group.pid, own_session.pid))
            os.rename(step["strays"] + ".tmp", step["strays"])
        elif "exit" in step:
            out.flush()
            os._exit(step["exit"])
        elif "signal" in step:
            out.flush()
            os.kill(os.getpid(), step["signal"])
            time.sleep(5)
    out.flush()


def write_unbroken(out, n):
    piece = b"x" * (1 << 20)
    while n != 0:
        part = piece if n < 0 or n >= len(piece) else piece[:n]
        out.write(part)
        if n > 0:
            n -= len(part)
    out.flush()


def write_log(log):
    path = os.environ.get("FAKE_AGENT_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(log) + "\n")


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        os._exit(1)
