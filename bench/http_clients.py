# Clients of a real marlevon-headless project server over loopback, at every reading speed.
#
#   python3 bench/http_clients.py <build>/marlevon-headless readers
#       one answer of about 11 MB read at 100 KB/s, by two clients at 1 MB/s each and at 5 MB/s,
#       all at once, while GET /status comes once a second: bytes each reader got of the answer
#   python3 bench/http_clients.py <build>/marlevon-headless pipeliners [--load N]
#       64 clients on a 4 KB receive buffer each pipeline 8 GET /annotations (about 1 MB each) and
#       never read: seconds until the server has closed them all (45 s at most), then all clients
#       read: served whole, ended (end of stream or reset) or neither within 45 s; with
#       --read-after S the clients start to read after S seconds instead
#   python3 bench/http_clients.py <build>/marlevon-headless nonreaders MB PIPELINED [N]
#       N (512) clients ask GET /annotations of about MB megabytes, PIPELINED times each, and never
#       read, for 20 s; GET /status and GET /annotations/{id} of a small record every 250 ms
#       meanwhile: probes within 1 s, the slowest, and the growth of the server's resident memory
#
# --load N runs N busy processes beside it (bounded by the run), as a busy machine would.
import json, os, selectors, shutil, socket, subprocess, sys, tempfile, threading, time

binary, scenario = sys.argv[1], sys.argv[2]
rest = sys.argv[3:]
load = 0
if '--load' in rest:
    i = rest.index('--load'); load = int(rest[i + 1]); del rest[i:i + 2]
read_after = None
if '--read-after' in rest:
    i = rest.index('--read-after'); read_after = float(rest[i + 1]); del rest[i:i + 2]


class Server:
    def __init__(self, records):
        self.root = tempfile.mkdtemp(prefix='http-clients-')
        home, site = self.root + '/home', self.root + '/site'
        os.makedirs(home); os.makedirs(site)
        self.p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=dict(os.environ, HOME=home), text=True)
        self.p.stdin.write(json.dumps({"command": "start_server", "args": {
            "dir": site, "port": 0, "anyOrigin": False, "networkAccess": False}}) + "\n")
        self.p.stdin.flush()
        proj = json.loads(self.p.stdout.readline())["ok"]
        self.token = proj["token"]
        for _ in range(200):
            self.port = json.load(open(home + '/Marlevon/projects.json'))[0].get("runningPort")
            if self.port: break
            time.sleep(0.05)
        for r in records: r["projectId"] = proj["id"]
        folder = home + '/Marlevon/projects/' + proj["id"]
        os.makedirs(folder, exist_ok=True)
        open(folder + '/annotations.json', 'w').write(json.dumps(records, indent=2))

    def rss_kib(self):
        for line in open('/proc/%d/status' % self.p.pid):
            if line.startswith('VmRSS:'): return int(line.split()[1])

    def sockets(self):
        n = 0
        for fd in os.listdir('/proc/%d/fd' % self.p.pid):
            try:
                n += os.readlink('/proc/%d/fd/%s' % (self.p.pid, fd)).startswith('socket:')
            except OSError:
                pass
        return n

    def request(self, path):
        return ("GET %s%stoken=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" %
                (path, '&' if '?' in path else '?', self.token)).encode()

    def get(self, path, timeout=5):
        s = socket.create_connection(('127.0.0.1', self.port)); s.settimeout(timeout)
        s.sendall(self.request(path).replace(b'\r\n\r\n', b'\r\nConnection: close\r\n\r\n'))
        data = b''
        while True:
            b = s.recv(1 << 20)
            if not b: break
            data += b
        s.close()
        return data

    def end(self):
        self.p.stdin.close(); self.p.terminate(); self.p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def record(i, feedback):
    return {"id": i, "url": "http://localhost/", "selector": "#x", "feedback": feedback,
            "status": "completed", "stage": "Completed",
            "createdAt": "2025-01-01T00:00:00.000Z", "updatedAt": "2025-01-01T00:00:00.000Z"}


def timed(f, *args):
    t0 = time.time()
    try:
        ok = f(*args).startswith(b'HTTP/1.1 200')
    except Exception:
        ok = False
    return ok, (time.time() - t0) * 1000


def answer_length(head):
    for line in head.split(b'\r\n'):
        if line.lower().startswith(b'content-length:'): return int(line.split(b':')[1])


def read_at(server, path, rate, out):
    """Reads one answer at `rate` bytes a second; out gets what arrived and the whole length."""
    s = socket.create_connection(('127.0.0.1', server.port)); s.settimeout(60)
    s.sendall(server.request(path))
    got, head, length, start = 0, b'', None, time.time()
    try:
        while length is None or got < length:
            b = s.recv(16384)
            if not b: break
            if length is None:
                head += b
                if b'\r\n\r\n' in head:
                    h, body = head.split(b'\r\n\r\n', 1)
                    length, got = answer_length(h), len(body)
            else:
                got += len(b)
            ahead = got / rate - (time.time() - start)
            if ahead > 0: time.sleep(ahead)
    except OSError:
        pass
    out.update(rate_kb=rate // 1000, got=got, length=length, whole=length is not None and got == length,
               seconds=round(time.time() - start, 1))
    s.close()


def readers():
    server = Server([record("big", "x" * 11_000_000), record("small", "f")])
    readers_done = threading.Event()
    status = []

    def ask_status():
        while not readers_done.is_set():
            status.append(timed(server.get, '/status'))
            time.sleep(1)
    t = threading.Thread(target=ask_status); t.start()
    results = [{} for _ in range(4)]
    threads = [threading.Thread(target=read_at, args=(server, '/annotations/big', rate, out))
               for rate, out in zip([100_000, 1_000_000, 1_000_000, 5_000_000], results)]
    for th in threads: th.start()
    for th in threads: th.join()
    readers_done.set(); t.join()
    print(json.dumps({"readers": results, "status_probes": len(status),
                      "status_within_1s": sum(ok and ms <= 1000 for ok, ms in status)}))
    server.end()


def pipeliners():
    server = Server([record("big-%d" % i, "f" * 5000) for i in range(200)])
    answer = len(server.get('/annotations?limit=200'))
    base = server.sockets()
    clients = []
    for _ in range(64):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(('127.0.0.1', server.port)); s.sendall(server.request('/annotations?limit=200') * 8)
        clients.append(s)
    start, ended_in = time.time(), None
    while time.time() - start < (45 if read_after is None else read_after):
        if server.sockets() <= base:
            ended_in = round(time.time() - start, 1); break
        time.sleep(0.1)
    left = server.sockets() - base
    # Every client reads now, all at once, for at most 45 s.
    sel = selectors.DefaultSelector()
    got = {}
    for s in clients:
        s.setblocking(False); sel.register(s, selectors.EVENT_READ); got[s] = 0
    whole = ended = 0
    until = time.time() + 45
    while got and time.time() < until:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                b = s.recv(1 << 20)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                b = None
            if b:
                got[s] += len(b)
                if got[s] < 8 * answer - 8 * 200: continue
                whole += 1
            else:
                ended += 1
            sel.unregister(s); del got[s]; s.close()
    neither = len(got)
    stuck_bytes = sorted(got.values())
    for s in got: s.close()
    print(json.dumps({"answer_MB": round(answer / (1 << 20), 2), "clients": 64, "all_closed_in_s": ended_in,
                      "open_after_45s": left, "served_whole": whole, "ended": ended, "neither": neither,
                      "neither_got_bytes": stuck_bytes}))
    server.end()


def nonreaders(mb, pipelined, clients):
    per = int(mb * (1 << 20) / 200)
    server = Server([record("big-%d" % i, "f" * per) for i in range(200)] + [record("small", "a normal one")])
    answer = len(server.get('/annotations?limit=200'))
    server.get('/annotations/small'); server.get('/status')
    time.sleep(0.5)
    before = server.rss_kib()
    most = [before]
    done = threading.Event()

    def watch_memory():
        while not done.is_set():
            most[0] = max(most[0], server.rss_kib()); time.sleep(0.05)
    w = threading.Thread(target=watch_memory); w.start()
    stuck = []
    for _ in range(clients):
        s = socket.socket(); s.connect(('127.0.0.1', server.port))
        s.sendall(server.request('/annotations?limit=200') * pipelined); stuck.append(s)
    probes = {'/status': [], '/annotations/small': []}
    end = time.time() + 20
    while time.time() < end:
        for path, seen in probes.items():
            seen.append(timed(server.get, path))
        time.sleep(0.25)
    done.set(); w.join()
    out = {"answer_MB": round(answer / (1 << 20), 2), "clients": clients, "pipelined": pipelined,
           "rss_growth_MB": round((most[0] - before) / 1024, 1)}
    for path, seen in probes.items():
        out[path] = {"probes": len(seen), "within_1s": sum(ok and ms <= 1000 for ok, ms in seen),
                     "slowest_ms": round(max(ms if ok else 5000 for ok, ms in seen))}
    print(json.dumps(out))
    for s in stuck: s.close()
    server.end()


busy = [subprocess.Popen([sys.executable, '-c', 'import time\nend = time.time() + 300\nwhile time.time() < end: pass'])
        for _ in range(load)]
try:
    if scenario == 'readers': readers()
    elif scenario == 'pipeliners': pipeliners()
    elif scenario == 'nonreaders':
        nonreaders(float(rest[0]), int(rest[1]), int(rest[2]) if len(rest) > 2 else 512)
    else: sys.exit('unknown scenario ' + scenario)
finally:
    for b in busy: b.kill()
