// Helpers for the shell's tests. The command bridge is the only stand-in.
import http from 'node:http'
import { fakeBridge } from './fake_bridge.js'

// The shell's tests answer only what they look at: a command without a handler answers null.
export const bridge = (handlers = {}) => fakeBridge(handlers, { unknown: null })

// A real HTTP server on loopback; `answer(req, res)` writes the response. Resolves with
// { port, close(), hits } once it listens.
export function loopbackServer(answer) {
  const hits = []
  const sockets = new Set()
  const server = http.createServer((req, res) => {
    hits.push(req.url)
    res.setHeader('Access-Control-Allow-Origin', '*')
    answer(req, res)
  })
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)) })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        hits,
        close: () => new Promise((done) => { for (const s of sockets) s.destroy(); server.close(() => done()) }),
      })
    })
  })
}

export const statusOk = (req, res) => {
  res.setHeader('Content-Type', 'application/json')
  res.end(JSON.stringify({ status: 'ok' }))
}

// A port that nothing listens on: bound once, then released.
export async function closedPort() {
  const s = await loopbackServer(() => {})
  await s.close()
  return s.port
}

export function project(id, extra = {}) {
  return {
    id, path: `/home/ada/${id}`, name: id, url: null, token: `tok-${id}`, runningPort: null, port: null,
    createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-01T00:00:00.000Z', ...extra,
  }
}

// Storage that fails on every use, like a locked-down web view.
export function breakStorage() {
  const own = Object.getOwnPropertyDescriptor(window, 'localStorage')
  Object.defineProperty(window, 'localStorage', { configurable: true, get() { throw new Error('denied') } })
  return () => {
    if (own) Object.defineProperty(window, 'localStorage', own)
    else delete window.localStorage
  }
}
