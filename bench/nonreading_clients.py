# Clients that never read, from another process: a real marlevon-headless serves a project whose
# GET /annotations answers about 1 MB; N clients on loopback (default 512) each pipeline 8 of them
# and read nothing, while /status is asked on a new connection every 250 ms for 20 s. Prints the
# probes within 1 s and the growth of the server's resident memory.
#
#   python3 bench/nonreading_clients.py <build>/marlevon-headless [N]
import json, os, socket, subprocess, sys, tempfile, time, shutil
binary = sys.argv[1]
clients = int(sys.argv[2]) if len(sys.argv) > 2 else 512
root = tempfile.mkdtemp(prefix='nonreading-')
home, site = root + '/home', root + '/site'
os.makedirs(home); os.makedirs(site)
env = dict(os.environ, HOME=home)
p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
p.stdin.write(json.dumps({"command": "start_server", "args": {"dir": site, "port": 0, "anyOrigin": False, "networkAccess": False}}) + "\n")
p.stdin.flush()
proj = json.loads(p.stdout.readline())["ok"]
pid, token = proj["id"], proj["token"]
port = None
for _ in range(100):
    ps = json.load(open(home + '/Marlevon/projects.json'))
    port = ps[0].get("runningPort")
    if port: break
    time.sleep(0.05)
recs = []
for i in range(200):
    recs.append({"id": "big-%d" % i, "projectId": pid, "url": "http://localhost/", "selector": "#x",
                 "feedback": "f" * 5000, "status": "completed", "stage": "Completed",
                 "createdAt": "2025-01-01T00:00:00.000Z", "updatedAt": "2025-01-01T00:00:00.000Z"})
os.makedirs(home + '/Marlevon/projects/' + pid, exist_ok=True)
open(home + '/Marlevon/projects/%s/annotations.json' % pid, 'w').write(json.dumps(recs, indent=2))
def rss():
    for line in open('/proc/%d/status' % p.pid):
        if line.startswith('VmRSS:'): return int(line.split()[1])
def get(path, timeout=5):
    s = socket.create_connection(('127.0.0.1', port)); s.settimeout(timeout)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
    data = b''
    while True:
        b = s.recv(1 << 20)
        if not b: break
        data += b
    s.close(); return data
body = get('/annotations?token=%s&limit=200' % token)
answer_mb = len(body) / (1 << 20)
get('/status')
time.sleep(0.5)
before = rss(); most = before
req = ("GET /annotations?token=%s&limit=200 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % token).encode() * 8
stuck = []
for i in range(clients):
    s = socket.socket()
    s.connect(('127.0.0.1', port)); s.sendall(req); stuck.append(s)
probes = in_time = 0; slowest = 0
end = time.time() + 20
while time.time() < end:
    t0 = time.time()
    try:
        ok = get('/status').startswith(b'HTTP/1.1 200')
    except Exception:
        ok = False
    ms = (time.time() - t0) * 1000
    probes += 1; in_time += ok and ms <= 1000; slowest = max(slowest, ms if ok else 5000)
    most = max(most, rss())
    time.sleep(0.25)
print(json.dumps({"answer_MB": round(answer_mb, 2), "clients": len(stuck), "probes": probes, "within_1s": in_time,
                  "slowest_ms": round(slowest), "rss_growth_MB": round((most - before) / 1024, 1)}))
for s in stuck: s.close()
p.stdin.close(); p.terminate(); p.wait()
shutil.rmtree(root, ignore_errors=True)
