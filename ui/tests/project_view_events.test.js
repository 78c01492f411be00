// The view's live event stream, against a loopback server that speaks text/event-stream and lets
// each test choose exactly which events arrive and when the stream breaks.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ProjectView from '../src/components/ProjectView.vue'
import { annotationsState } from '../src/stores/annotations.js'
import { TestEventSource, startEventServer, until } from './project_view_support.js'

let seq = 0
function task(over = {}) {
  seq += 1
  const ts = new Date(Date.now() - seq * 1000).toISOString()
  return {
    id: `e${seq}`, projectId: 'p1', feedback: `Task ${seq}`, selector: 'h1', url: 'http://localhost:5173/',
    status: 'queued', stage: 'Queued', priority: 'medium', messages: [], activity: [], createdAt: ts, updatedAt: ts,
    ...over,
  }
}

let server
let stored = []
beforeAll(async () => {
  server = await startEventServer()
  globalThis.EventSource = TestEventSource
})
afterAll(async () => {
  delete globalThis.EventSource
  await server.close()
})

vi.setConfig({ testTimeout: 20_000 })

beforeEach(async () => {
  server.dropAll()
  await until(() => streamCount() === 0, 'earlier streams to close')
  stored = []
  server.requests.length = 0
  TestEventSource.opened.length = 0
  annotationsState.annotations = []
  window.__MARLEVON__ = { invoke: async () => structuredClone(stored) }
})

const mounted = []
afterEach(() => {
  while (mounted.length) mounted.pop().unmount()
  vi.useRealTimers()
})

async function open(tasks, project = {}) {
  stored = tasks
  const props = { project: { id: 'p1', name: 'Site', token: 'tok', runningPort: server.port, ...project } }
  const w = mount(ProjectView, { props, attachTo: document.body })
  mounted.push(w)
  await flushPromises()
  return w
}

const entries = (w) => w.findAll('.entry').map((e) => e.find('.feedback').text())
const connected = (n = 1) => until(() => server.streams.size === n && streamCount() === n, `${n} open stream(s)`)
const streamCount = () => TestEventSource.opened.filter((s) => s.readyState !== TestEventSource.CLOSED).length

// Sends events, then a marker update for the shown task; once the marker is on screen, every
// earlier event has been handled too (one stream keeps its order).
async function deliver(w, marker, events) {
  for (const [name, data] of events) server.send(name, data)
  server.send('annotation:updated', { ...marker, priority: 'marker' })
  await until(async () => {
    // Updates are applied from a timeout once a frame is drawn.
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0)
    return w.find('.priority').text() === 'marker priority'
  }, 'the marker event')
}

describe('event stream', () => {
  it('opens on /events with the token URL-encoded', async () => {
    await open([], { token: 'a b/c+d' })
    await connected()
    expect(server.requests).toEqual(['/events?token=a%20b%2Fc%2Bd&light=1'])
  })

  it.each([
    ['no running port', { runningPort: null }],
    ['no token', { token: null }],
  ])('is not opened with %s', async (_, project) => {
    await open([task()], project)
    expect(TestEventSource.opened).toHaveLength(0)
  })

  it('created: a new task goes to the front, unselected; a known one is ignored', async () => {
    const a = task({ feedback: 'first' })
    const b = task({ feedback: 'second' })
    const w = await open([a, b])
    await connected()
    const fresh = task({ feedback: 'from the widget' })
    await deliver(w, a, [
      ['annotation:created', fresh],
      ['annotation:created', { ...b, feedback: 'second, changed' }],
    ])
    expect(entries(w)).toEqual(['from the widget', 'first', 'second'])
    expect(w.find('.entry.selected .feedback').text()).toBe('first')
    expect(w.find('.title').text()).toBe('first')
  })

  it('updated: replaces a listed task whole and the shown one; an unknown task is not added', async () => {
    const a = task({ feedback: 'shown', activity: [{ ts: 'x', text: 'old' }] })
    const b = task({ feedback: 'other' })
    const w = await open([a, b])
    await connected()
    const stranger = task({ feedback: 'not listed' })
    await deliver(w, { ...a, status: 'running', activity: [] }, [
      ['annotation:updated', stranger],
      ['annotation:updated', { ...b, feedback: 'other, updated', status: 'failed', stage: 'Failed (exit 1)' }],
    ])
    expect(entries(w)).toEqual(['shown', 'other, updated'])
    expect(w.findAll('.entry')[1].find('.status-text').text()).toBe('Failed (exit 1)')
    // Replaced whole: the new copy has no activity, so the section is gone.
    expect(w.text()).not.toContain('Agent activity')
    expect(w.find('.status-pill').classes()).toContain('pill-zorvi')
    expect(w.findAll('.entry')[0].classes()).toContain('live')
  })

  it('ignores other event names and data that is not an annotation', async () => {
    const a = task({ feedback: 'only' })
    const w = await open([a])
    await connected()
    await deliver(w, a, [
      ['connected', { message: 'hi' }],
      ['annotation:deleted', { id: a.id }],
      ['annotation:created', 'not json {'],
      ['annotation:created', { feedback: 'no id' }],
      ['annotation:updated', '[1,2]'],
    ])
    expect(entries(w)).toEqual(['only'])
  })

  it('a created event into an empty list leaves nothing selected', async () => {
    const w = await open([])
    await connected()
    expect(w.text()).toContain('Click something on your site')
    server.send('annotation:created', task({ feedback: 'first task' }))
    await until(() => entries(w).length === 1, 'the created task')
    expect(w.find('.entry.selected').exists()).toBe(false)
    expect(w.find('.select-hint').text()).toBe('Select a task to see what the agent did.')
  })

  it('scrolls the detail to its bottom when the shown task gets a message', async () => {
    const scrolls = []
    HTMLElement.prototype.scrollTo = function (options) {
      scrolls.push([this.className, options])
    }
    try {
      const a = task({ messages: [{ ts: 'x', role: 'user', text: 'hi' }] })
      const w = await open([a])
      await connected()
      scrolls.length = 0
      server.send('annotation:updated', { ...a, messages: [...a.messages, { ts: 'y', role: 'assistant', text: 'on it' }] })
      await until(() => w.findAll('.message').length === 2, 'the new message')
      await until(() => scrolls.some(([cls, o]) => cls === 'detail-scroll' && o.behavior === 'smooth'), 'a smooth scroll')
    } finally {
      delete HTMLElement.prototype.scrollTo
    }
  })
})

describe('stream errors and port changes', () => {
  const fakeTimeouts = () => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })

  it('reopens 2 s after an error with the token of that moment', async () => {
    fakeTimeouts()
    const a = task({ feedback: 'a' })
    const w = await open([a])
    await connected()
    await w.setProps({ project: { id: 'p1', name: 'Site', token: 'new token', runningPort: server.port } })
    server.dropAll()
    await until(() => streamCount() === 0, 'the stream to close')
    await vi.advanceTimersByTimeAsync(1999)
    expect(TestEventSource.opened).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(TestEventSource.opened).toHaveLength(2)
    await connected()
    expect(server.requests[1]).toBe('/events?token=new%20token&light=1')
    // The new stream delivers.
    await deliver(w, a, [['annotation:created', task({ feedback: 'after reconnect' })]])
    expect(entries(w)).toEqual(['after reconnect', 'a'])
  })

  it('stays closed after an error while the port is gone, and reopens when a port comes back', async () => {
    fakeTimeouts()
    const w = await open([task()])
    await connected()
    await w.setProps({ project: { id: 'p1', name: 'Site', token: 'tok', runningPort: null } })
    // The port going away closes nothing by itself.
    expect(streamCount()).toBe(1)
    server.dropAll()
    await until(() => streamCount() === 0, 'the stream to close')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(TestEventSource.opened).toHaveLength(1)
    await w.setProps({ project: { id: 'p1', name: 'Site', token: 'tok', runningPort: server.port } })
    await connected()
    expect(server.requests).toHaveLength(2)
  })

  it('a port change reloads the list and replaces the stream', async () => {
    const a = task({ feedback: 'a' })
    const w = await open([a], { runningPort: null })
    expect(TestEventSource.opened).toHaveLength(0)
    stored = [task({ feedback: 'new while stopped' }), a]
    await w.setProps({ project: { id: 'p1', name: 'Site', token: 'tok', runningPort: server.port } })
    await connected()
    await flushPromises()
    expect(entries(w)).toEqual(['new while stopped', 'a'])
    // Still the task chosen at first: a reload selects only when nothing is selected.
    expect(w.find('.title').text()).toBe('a')
  })

  it('closes the stream and cancels a pending reopening when the view goes away', async () => {
    fakeTimeouts()
    await open([task()])
    await connected()
    server.dropAll()
    await until(() => streamCount() === 0, 'the stream to close')
    mounted.pop().unmount()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(TestEventSource.opened).toHaveLength(1)
  })

  it('closes an open stream when the view goes away', async () => {
    await open([task()])
    await connected()
    mounted.pop().unmount()
    await until(() => server.streams.size === 0, 'the server to see the stream close')
    expect(streamCount()).toBe(0)
  })
})

describe('answers to reply, approve and reject', () => {
  // Holds each POST until the test answers it.
  let posts
  beforeEach(() => {
    posts = []
    server.hooks.handle = (req, res, body) => {
      posts.push({ url: req.url, body, answer: (status, data) => res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(data)) })
    }
  })
  afterEach(() => (server.hooks.handle = null))

  it('while a reply is under way: box emptied, spinner, no second send; the answer replaces the task', async () => {
    const a = task({ messages: [{ ts: 'x', role: 'user', text: 'first' }] })
    const w = await open([a])
    const box = w.find('.reply-box')
    await box.setValue('make it blue')
    await box.trigger('keydown', { key: 'Enter' })
    expect(box.element.value).toBe('')
    expect(w.find('.send .spin').exists()).toBe(true)
    await box.setValue('again')
    await box.trigger('keydown', { key: 'Enter' })
    expect(w.find('.send').element.disabled).toBe(true)
    await until(() => posts.length === 1, 'the reply request')
    expect(posts[0]).toMatchObject({ url: `/annotations/${a.id}/reply`, body: '{"feedback":"make it blue"}' })
    posts[0].answer(200, { ...a, status: 'queued', stage: 'Queued', messages: [...a.messages, { ts: 'y', role: 'user', text: 'make it blue' }] })
    await until(() => w.findAll('.message').length === 2, 'the answered task')
    expect(w.find('.send .spin').exists()).toBe(false)
    // The text typed during the send stays and can go now.
    expect(box.element.value).toBe('again')
    expect(w.find('.send').element.disabled).toBe(false)
    expect(posts).toHaveLength(1)
  })

  it.each([
    ['reply', async (w) => { await w.find('.reply-box').setValue('hi'); await w.find('.send').trigger('click') }],
    ['approve', (w) => w.find('.approve').trigger('click')],
    ['reject', (w) => w.find('.reject').trigger('click')],
  ])('a %s answer for a task no longer shown does not take over the detail', async (action, press) => {
    const a = task({ feedback: 'first', status: 'review' })
    const b = task({ feedback: 'second' })
    const w = await open([a, b])
    await press(w)
    await until(() => posts.length === 1, `the ${action} request`)
    expect(posts[0].url).toBe(`/annotations/${a.id}/${action}`)
    await w.findAll('.entry')[1].trigger('click')
    await until(() => w.find('.title').text() === 'second', 'the other task')
    posts[0].answer(200, { ...a, feedback: 'first, answered', status: 'completed' })
    await until(() => !w.find('.send .spin').exists(), 'the request to end')
    await flushPromises()
    expect(w.find('.title').text()).toBe('second')
  })
})
