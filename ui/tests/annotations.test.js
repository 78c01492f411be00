// The shared annotations store: listings through the command bridge, and the review and reply
// requests against a real project server.
import http from 'node:http'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  adoptListing, annotationsState, approve, fetchAnnotation, fetchAnnotations, reject, reply,
} from '../src/stores/annotations.js'
import { haveHeadless, removeTempDirs, startHeadless, tempDir, writeAnnotations } from './project_view_support.js'

vi.setConfig({ testTimeout: 30_000 })

function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

describe('listing through the bridge', () => {
  let answers
  beforeEach(() => {
    answers = []
    annotationsState.annotations = []
    annotationsState.error = null
    window.__MARLEVON__ = {
      invoke: (name, args) => {
        const d = deferred()
        answers.push({ name, args, ...d })
        return d.promise
      },
    }
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })

  it('sets loading while a listing runs and takes the answer whole', async () => {
    annotationsState.error = 'earlier failure'
    const done = fetchAnnotations('p1')
    expect(annotationsState.loading).toBe(true)
    expect(annotationsState.error).toBe(null)
    expect(answers[0]).toMatchObject({ name: 'list_annotations', args: { projectId: 'p1' } })
    answers[0].resolve([{ id: 'a' }, { id: 'b' }])
    await done
    expect(annotationsState.loading).toBe(false)
    expect(annotationsState.annotations).toEqual([{ id: 'a' }, { id: 'b' }])
  })

  it('a failed listing empties the list and keeps the message', async () => {
    const first = fetchAnnotations('p1')
    answers[0].resolve([{ id: 'a' }])
    await first
    const second = fetchAnnotations('p1')
    answers[1].reject('Permission denied')
    await second
    expect(annotationsState.annotations).toEqual([])
    expect(annotationsState.error).toBe('Permission denied')
    expect(annotationsState.loading).toBe(false)
  })

  it('overlapping listings: the last to answer wins and loading lasts until both end', async () => {
    const a = fetchAnnotations('p1')
    const b = fetchAnnotations('p1')
    answers[1].resolve([{ id: 'second asked' }])
    await b
    expect(annotationsState.loading).toBe(true)
    answers[0].resolve([{ id: 'first asked' }])
    await a
    expect(annotationsState.annotations).toEqual([{ id: 'first asked' }])
    expect(annotationsState.loading).toBe(false)
  })

  it("a late answer for the project shown before does not replace the new project's list", async () => {
    const old = fetchAnnotations('old')
    const now = fetchAnnotations('new')
    answers[1].resolve([{ id: 'new task' }])
    await now
    answers[0].resolve([{ id: 'old task' }])
    await old
    expect(annotationsState.annotations).toEqual([{ id: 'new task' }])
  })

  it('fetchAnnotation finds one record and leaves the list alone', async () => {
    const first = fetchAnnotations('p1')
    answers[0].resolve([{ id: 'a', v: 1 }])
    await first
    const cases = [
      [(d) => d.resolve([{ id: 'a', v: 2 }, { id: 'b' }]), { id: 'a', v: 2 }],
      [(d) => d.resolve([{ id: 'b' }]), null],
      [(d) => d.reject('unreadable store'), null],
    ]
    for (const [answer, expected] of cases) {
      const got = fetchAnnotation('p1', 'a')
      answer(answers.at(-1))
      expect(await got).toEqual(expected)
    }
    expect(annotationsState.annotations).toEqual([{ id: 'a', v: 1 }])
  })

  it("an adopted listing is shown at once and asked for with its identity, then kept or replaced", async () => {
    const cases = [
      ['unchanged', { identity: 'i1', unchanged: true }, [{ id: 'held' }]],
      ['saved since', { identity: 'i2', annotations: [{ id: 'fresh' }] }, [{ id: 'fresh' }]],
    ]
    for (const [what, answer, expected] of cases) {
      const other = fetchAnnotations('p0')
      answers.at(-1).resolve({ identity: 'i0', annotations: [{ id: 'other' }] })
      await other
      adoptListing('p1', [{ id: 'held' }], 'i1')
      expect(annotationsState.annotations, what).toEqual([{ id: 'held' }])
      const done = fetchAnnotations('p1')
      expect(answers.at(-1).args, what).toMatchObject({ projectId: 'p1', since: 'i1' })
      answers.at(-1).resolve(answer)
      await done
      expect(annotationsState.annotations, what).toEqual(expected)
    }
  })
})

describe('request shape', () => {
  let server
  let seen
  beforeAll(async () => {
    seen = []
    server = http.createServer((req, res) => {
      let body = ''
      req.on('data', (c) => (body += c))
      req.on('end', () => {
        res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*')
        res.setHeader('Access-Control-Allow-Headers', 'content-type,authorization')
        if (req.method === 'OPTIONS') return res.writeHead(200).end()
        seen.push({ method: req.method, url: req.url, type: req.headers['content-type'], auth: req.headers.authorization, body })
        res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"id":"x"}')
      })
    })
    await new Promise((r) => server.listen(0, '127.0.0.1', r))
  })
  afterAll(() => new Promise((r) => server.close(r)))

  it.each([
    ['reply', () => reply(port(), 'tok en', 'a/b', 'hi'), 'reply', 'application/json', '{"feedback":"hi"}'],
    ['approve', () => approve(port(), 'tok en', 'a/b'), 'approve', undefined, ''],
    ['reject', () => reject(port(), 'tok en', 'a/b'), 'reject', undefined, ''],
  ])('%s', async (_, call, action, type, body) => {
    seen.length = 0
    expect(await call()).toEqual({ id: 'x' })
    expect(seen).toEqual([{ method: 'POST', url: `/annotations/a%2Fb/${action}`, type, auth: 'Bearer tok en', body }])
  })
  const port = () => server.address().port
})

describe.skipIf(!haveHeadless)('requests against a live project server', () => {
  let app
  let project
  const ts = '2026-01-01T10:00:00.000Z'
  const record = (id, status) => ({
    id, projectId: project.id, feedback: id, selector: 'h1', url: 'http://localhost:5173/', status, stage: status,
    priority: 'medium', messages: [], activity: [], proposedChanges: [], createdAt: ts, updatedAt: ts,
  })

  beforeAll(async () => {
    app = startHeadless(tempDir('marlevon-home-'))
    await app.call('start_server', { dir: tempDir('marlevon-site-'), port: 0, anyOrigin: false, networkAccess: false, provider: null })
    project = (await app.call('list_projects'))[0]
  })
  afterAll(async () => {
    await app?.close()
    removeTempDirs()
  })
  beforeEach(() => {
    writeAnnotations(app.home, project.id, [record('open', 'completed'), record('inreview', 'review')])
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })

  it('reply answers the whole updated annotation', async () => {
    const a = await reply(project.runningPort, project.token, 'open', '  Also on mobile ')
    expect(a).toMatchObject({ id: 'open', status: 'queued', stage: 'Queued' })
    expect(a.messages.at(-1)).toMatchObject({ role: 'user', text: 'Also on mobile' })
  })

  it('reject answers the annotation out of review', async () => {
    expect(await reject(project.runningPort, project.token, 'inreview')).toMatchObject({ status: 'completed', stage: 'Rejected' })
  })

  it.each([
    ['a blank reply', () => reply(project.runningPort, project.token, 'open', '   '), 'feedback is required'],
    ['a reply of 5001 characters', () => reply(project.runningPort, project.token, 'open', 'x'.repeat(5001)), 'feedback must be 5000 characters or fewer'],
    ['a reply to an unknown task', () => reply(project.runningPort, project.token, 'nope', 'hi'), 'Annotation not found'],
    ['a wrong token', () => reply(project.runningPort, 'wrong', 'open', 'hi'), 'Unauthorized'],
    ['approve outside review', () => approve(project.runningPort, project.token, 'open'), 'Annotation is not in review status'],
    ['approve with nothing proposed', () => approve(project.runningPort, project.token, 'inreview'), 'No proposed changes to apply'],
    ['reject outside review', () => reject(project.runningPort, project.token, 'open'), 'Annotation is not in review status'],
  ])('%s fails with the server\'s error', async (_, call, message) => {
    await expect(call()).rejects.toThrow(message)
    expect(console.warn.mock.calls.at(-1).join(' ')).toContain(message)
  })

  it('a port where nothing listens fails with the reason', async () => {
    const closed = http.createServer()
    await new Promise((r) => closed.listen(0, '127.0.0.1', r))
    const port = closed.address().port
    await new Promise((r) => closed.close(r))
    await expect(approve(port, project.token, 'inreview')).rejects.toThrow(/^Could not reach the project server/)
  })
})
