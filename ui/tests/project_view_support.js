// What the tasks view tests share: the browser's event source (happy-dom has none), the real
// desktop program driven over its line protocol, and a small loopback event server.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import readline from 'node:readline'

// ---- EventSource ---------------------------------------------------------------------------

// A small EventSource: one GET with the text/event-stream framing, named events, onerror on a
// refused connection, a non-200 answer or the end of the stream. It never reconnects by itself
// (the view closes it on error and opens a new one).
export class TestEventSource {
  static opened = []
  static CONNECTING = 0
  static OPEN = 1
  static CLOSED = 2

  constructor(url) {
    this.url = url
    this.readyState = TestEventSource.CONNECTING
    this.onerror = null
    this.listeners = new Map()
    TestEventSource.opened.push(this)
    this.request = http.get(url, { headers: { Accept: 'text/event-stream', Origin: 'http://localhost:3000' } }, (res) => {
      if (res.statusCode !== 200) {
        res.resume()
        this.fail()
        return
      }
      this.readyState = TestEventSource.OPEN
      res.setEncoding('utf8')
      let buffer = ''
      res.on('data', (chunk) => {
        buffer += chunk
        let end
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          this.dispatch(buffer.slice(0, end))
          buffer = buffer.slice(end + 2)
        }
      })
      res.on('end', () => this.fail())
      res.on('error', () => this.fail())
    })
    this.request.on('error', () => this.fail())
  }

  dispatch(block) {
    let name = 'message'
    const data = []
    for (const line of block.split('\n')) {
      if (line.startsWith(':')) continue
      const colon = line.indexOf(':')
      const field = colon < 0 ? line : line.slice(0, colon)
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '')
      if (field === 'event') name = value
      else if (field === 'data') data.push(value)
    }
    if (!data.length || this.readyState === TestEventSource.CLOSED) return
    const event = { type: name, data: data.join('\n') }
    for (const fn of this.listeners.get(name) ?? []) fn(event)
  }

  fail() {
    if (this.readyState === TestEventSource.CLOSED) return
    this.readyState = TestEventSource.CLOSED
    this.request.destroy()
    if (this.onerror) this.onerror({ type: 'error' })
  }

  addEventListener(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, [])
    this.listeners.get(name).push(fn)
  }

  close() {
    this.readyState = TestEventSource.CLOSED
    this.request.destroy()
  }
}

// ---- waiting -------------------------------------------------------------------------------

// Kept from before any test fakes the timers, so waiting still works under fake timers.
const realSetTimeout = globalThis.setTimeout

// Polls a condition until it holds; fails with the label after a generous limit.
export async function until(check, label = 'condition', limitMs = 25_000) {
  const start = Date.now()
  for (;;) {
    let value
    try {
      value = await check()
    } catch {
      value = false
    }
    if (value) return value
    if (Date.now() - start > limitMs) throw new Error(`timed out waiting for ${label}`)
    await new Promise((r) => realSetTimeout(r, 20))
  }
}

// ---- the desktop program -------------------------------------------------------------------

// The program the window runs its commands with, in line mode, with a home folder of its own.
export const headlessPath = process.env.MARLEVON_HEADLESS || ''
export const haveHeadless = !!headlessPath && fs.existsSync(headlessPath)

const made = []
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix))
  made.push(dir)
  return dir
}
export function removeTempDirs() {
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true })
}

export function startHeadless(home) {
  // No agent tool on the search path: a run that starts fails at once, which is all these tests need.
  const child = spawn(headlessPath, [], {
    env: { HOME: home, PATH: '/usr/bin:/bin', LANG: 'C.UTF-8' },
    stdio: ['pipe', 'pipe', 'pipe'],
  })
  const waiting = []
  let stderr = ''
  child.stderr.on('data', (d) => (stderr += d))
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const next = waiting.shift()
    if (next) next(JSON.parse(line))
  })
  // One command at a time: answers carry no id, so each call waits for its own.
  let chain = Promise.resolve()
  function call(command, args = {}) {
    const result = chain.then(
      () =>
        new Promise((resolve, reject) => {
          waiting.push((answer) => ('ok' in answer ? resolve(answer.ok) : reject(answer.error)))
          child.stdin.write(JSON.stringify({ command, args }) + '\n')
        }),
    )
    chain = result.catch(() => {})
    return result
  }
  function close() {
    child.stdin.end()
    return new Promise((resolve) => {
      if (child.exitCode !== null) return resolve()
      child.on('exit', resolve)
    })
  }
  return { call, close, home, stderr: () => stderr }
}

export function annotationsFile(home, projectId) {
  return path.join(home, 'Marlevon', 'projects', projectId, 'annotations.json')
}

export function writeAnnotations(home, projectId, list) {
  const file = annotationsFile(home, projectId)
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, JSON.stringify(list, null, 2))
}

// ---- a loopback event server ---------------------------------------------------------------

// Serves /events as a real text/event-stream and lets a test push named events or drop
// every open stream. Each request's URL is kept. Other requests go to `handle`, when a test
// sets one, with the body read; cross-origin preflights are answered.
export function startEventServer() {
  const streams = new Set()
  const requests = []
  const hooks = { handle: null }
  const server = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*')
    res.setHeader('Access-Control-Allow-Headers', 'content-type,authorization')
    if (req.method === 'OPTIONS') {
      res.writeHead(200).end()
      return
    }
    requests.push(req.url)
    if (!req.url.startsWith('/events')) {
      let body = ''
      req.on('data', (c) => (body += c))
      req.on('end', () => (hooks.handle ? hooks.handle(req, res, body) : res.writeHead(404).end()))
      return
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
    res.write('event: connected\ndata: {"message":"Connected to Marlevon"}\n\n')
    streams.add(res)
    req.on('close', () => streams.delete(res))
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        requests,
        hooks,
        streams,
        send(name, data) {
          const text = typeof data === 'string' ? data : JSON.stringify(data)
          for (const res of streams) res.write(`event: ${name}\ndata: ${text}\n\n`)
        },
        dropAll() {
          for (const res of streams) res.destroy()
          streams.clear()
        },
        close() {
          for (const res of streams) res.destroy()
          return new Promise((r) => server.close(r))
        },
      })
    })
  })
}
