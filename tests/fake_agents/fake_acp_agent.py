#!/usr/bin/env python3
"""Stand-in for the protocol-mode agent tools in tests (linked as gemini, opencode, codex-acp).

Speaks newline-delimited JSON-RPC 2.0 as the agent side.

FAKE_ACP_LOG       file to which every message received is appended, one JSON object a line
FAKE_ACP_SCENARIO  JSON file with an object:
  "initialize_error": {...}      answer initialize with this error
  "new_error": {...}             answer session/new with this error
  "session_id": "s"              the id session/new answers (default "sess-new")
  "load_error": {...}            answer session/load with this error
  "load_updates": [update, ...]  replayed as session/update before answering session/load
  "before_prompt": [step, ...]   played right after session/new or session/load is answered
  "prompt": [step, ...]          played when session/prompt arrives, then the prompt is answered
  "stop_reason": "end_turn"      the stopReason of the prompt answer
Steps:
  {"update": {...}}                       a session/update notification
  {"chunks": n, "text": "t"}              n agent_message_chunk notifications of text t, written at once
  {"permission": {...}, "wait": bool}     a session/request_permission request (params given);
                                          with wait (default true) its answer is awaited
  {"request": "method", "params": {...}}  a request of its own; its answer is awaited
  {"error": {...}}                        answer the prompt with this error and stop the steps
  {"raw": "text"}                         write a line as is (non-JSON, stray responses)
  {"unbroken": n}                         write n bytes "x" without a line feed (-1: for ever)
  {"stderr": "text"}                      write on standard error
  {"hang": true}                          sleep until killed
  {"pids": "file"}                        start a child (sleep) and write both pids to the file
  {"close": true}                         close standard output and sleep until killed
  {"exit": code}                          exit at once
"""
import json
import os
import sys
import time

from fake_agent import write_unbroken

LOG = os.environ.get("FAKE_ACP_LOG")
out = sys.stdout
next_id = [1000]


def log(msg):
    if LOG:
        with open(LOG, "a") as f:
            f.write(json.dumps(msg) + "\n")


def send(obj):
    out.write(json.dumps(obj) + "\n")
    out.flush()


def read():
    while True:
        line = sys.stdin.readline()
        if not line:
            sys.exit(0)
        line = line.strip()
        if not line:
            continue
        try:
            msg = json.loads(line)
        except ValueError:
            log({"unparsed": line})
            continue
        log(msg)
        return msg


def request(method, params):
    next_id[0] += 1
    rid = next_id[0]
    send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
    while True:
        msg = read()
        if msg.get("id") == rid and "method" not in msg:
            return msg


def sleep_forever():
    while True:
        time.sleep(60)


def play(steps, prompt_id=None):
    """Plays steps; True when a step already answered the prompt."""
    for step in steps:
        if "update" in step:
            send({"jsonrpc": "2.0", "method": "session/update",
                  "params": {"sessionId": "sess", "update": step["update"]}})
        elif "chunks" in step:
            line = json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {
                "sessionId": "sess", "update": {"sessionUpdate": "agent_message_chunk",
                                                "content": {"type": "text", "text": step.get("text", "")}}}}) + "\n"
            for _ in range(step["chunks"]):
                out.write(line)
            out.flush()
        elif "permission" in step:
            if step.get("wait", True):
                request("session/request_permission", step["permission"])
            else:
                next_id[0] += 1
                send({"jsonrpc": "2.0", "id": next_id[0], "method": "session/request_permission",
                      "params": step["permission"]})
        elif "request" in step:
            request(step["request"], step.get("params", {}))
        elif "error" in step:
            send({"jsonrpc": "2.0", "id": prompt_id, "error": step["error"]})
            return True
        elif "raw" in step:
            out.write(step["raw"] + "\n")
            out.flush()
        elif "unbroken" in step:
            out.flush()
            write_unbroken(out.buffer, step["unbroken"])
        elif "stderr" in step:
            sys.stderr.write(step["stderr"])
            sys.stderr.flush()
        elif "pids" in step:
            import subprocess
            child = subprocess.Popen(["sleep", "600"])
            with open(step["pids"], "w") as f:
                f.write("%d %d\n" % (os.getpid(), child.pid))
        elif "hang" in step:
            sleep_forever()
        elif "close" in step:
            out.close()
            os.close(1)
            sleep_forever()
        elif "exit" in step:
            os._exit(step["exit"])
    return False


def main():
    scenario = {}
    path = os.environ.get("FAKE_ACP_SCENARIO")
    if path:
        with open(path) as f:
            scenario = json.load(f)
    while True:
        msg = read()
        method = msg.get("method")
        rid = msg.get("id")
        if method is None or rid is None:
            continue
        if method == "initialize":
            if "initialize_error" in scenario:
                send({"jsonrpc": "2.0", "id": rid, "error": scenario["initialize_error"]})
                continue
            send({"jsonrpc": "2.0", "id": rid, "result": {
                "protocolVersion": 1, "agentCapabilities": {"loadSession": True}, "authMethods": []}})
        elif method == "session/new":
            if "new_error" in scenario:
                send({"jsonrpc": "2.0", "id": rid, "error": scenario["new_error"]})
                continue
            send({"jsonrpc": "2.0", "id": rid, "result": {"sessionId": scenario.get("session_id", "sess-new")}})
            play(scenario.get("before_prompt", []))
        elif method == "session/load":
            if "load_error" in scenario:
                send({"jsonrpc": "2.0", "id": rid, "error": scenario["load_error"]})
                continue
            play([{"update": u} for u in scenario.get("load_updates", [])])
            send({"jsonrpc": "2.0", "id": rid, "result": {}})
            play(scenario.get("before_prompt", []))
        elif method == "session/prompt":
            if not play(scenario.get("prompt", []), rid):
                send({"jsonrpc": "2.0", "id": rid, "result": {"stopReason": scenario.get("stop_reason", "end_turn")}})
        else:
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}})


if __name__ == "__main__":
    main()
