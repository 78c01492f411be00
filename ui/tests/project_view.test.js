// The tasks view over the command bridge alone (server stopped unless a test says otherwise).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ProjectView from '../src/components/ProjectView.vue'
import { annotationsState } from '../src/stores/annotations.js'
import { noticeRoom } from '../src/lib/noticeRoom.js'

const NOW = Date.now()
const ago = (ms) => new Date(NOW - ms).toISOString()
const MIN = 60_000

let seq = 0
function task(over = {}) {
  seq += 1
  return {
    id: `t${seq}`,
    projectId: 'p1',
    feedback: `Task ${seq}`,
    selector: 'main > h1',
    url: 'http://localhost:5173/about?tab=2',
    status: 'queued',
    stage: 'Queued',
    priority: 'medium',
    provider: 'claude',
    messages: [],
    activity: [],
    createdAt: ago(10 * MIN - seq),
    updatedAt: ago(5 * MIN),
    ...over,
  }
}

// The bridge: list_annotations answers the current `stored` list (or fails while `failing`).
let stored = []
let failing = false
let calls = []
beforeEach(() => {
  stored = []
  failing = false
  calls = []
  annotationsState.annotations = []
  window.__MARLEVON__ = {
    invoke: async (name, args) => {
      calls.push([name, args])
      if (name !== 'list_annotations') throw `unknown command ${name}`
      if (failing) throw 'could not read the store'
      return structuredClone(stored)
    },
  }
})

const mounted = []
afterEach(() => {
  while (mounted.length) mounted.pop().unmount()
  vi.restoreAllMocks()
})

const PROJECT = { id: 'p1', name: 'Acme site', token: 'tok', runningPort: null }

async function open(tasks, project = PROJECT) {
  stored = tasks
  const w = mount(ProjectView, { props: { project }, attachTo: document.body })
  mounted.push(w)
  await flushPromises()
  return w
}

const headings = (w) => w.findAll('h3').map((h) => h.text())
const entries = (w) => w.findAll('.entry').map((e) => e.find('.feedback').text())

describe('list and selection', () => {
  it('lists newest first as the command answers, selects the first task and shows it', async () => {
    const a = task({ feedback: 'Make the hero wrap', status: 'running', stage: 'Editing App.vue' })
    const b = task({ feedback: 'Fix footer', status: 'completed', stage: '', url: 'not a url' })
    const w = await open([a, b])
    expect(calls[0]).toEqual(['list_annotations', { projectId: 'p1', events: false, since: null }])
    expect(entries(w)).toEqual(['Make the hero wrap', 'Fix footer'])
    const [first, second] = w.findAll('.entry')
    expect(first.classes()).toEqual(expect.arrayContaining(['selected', 'live']))
    expect(first.find('.status').classes()).toContain('status-running')
    expect(first.find('.status-text').text()).toBe('Editing App.vue')
    expect(first.find('.path').text()).toBe('/about?tab=2')
    expect(first.find('.time').text()).toBe('5m')
    // An empty stage falls back to the status label; a url that does not parse shows as is.
    expect(second.find('.status-text').text()).toBe('Done')
    expect(second.find('.path').text()).toBe('not a url')
    expect(w.find('.title').text()).toBe('Make the hero wrap')
  })

  it('shows a fresh copy of the selected task, else the list copy', async () => {
    const a = task()
    const b = task({ feedback: 'old copy' })
    const w = await open([a, b])
    stored = [a, { ...b, feedback: 'fresh copy' }]
    await w.findAll('.entry')[1].trigger('click')
    await flushPromises()
    expect(w.find('.title').text()).toBe('fresh copy')
    // The entry is highlighted at once, before the copy arrives.
    stored = [a]
    await w.findAll('.entry')[0].trigger('click')
    expect(w.findAll('.entry')[0].classes()).toContain('selected')
    await flushPromises()
    await w.findAll('.entry')[1].trigger('click')
    await flushPromises()
    expect(w.find('.title').text()).toBe('old copy')
  })

  it('a slow answer for an earlier click does not replace a later selection', async () => {
    const a = task({ feedback: 'A' })
    const b = task({ feedback: 'B' })
    const w = await open([a, b])
    let release
    window.__MARLEVON__.invoke = () => new Promise((r) => (release = r))
    await w.findAll('.entry')[1].trigger('click')
    const slow = release
    window.__MARLEVON__.invoke = async () => structuredClone([a, b])
    await w.findAll('.entry')[0].trigger('click')
    await flushPromises()
    slow(structuredClone([a, b]))
    await flushPromises()
    expect(w.find('.title').text()).toBe('A')
  })

  it('filters count over the whole list and show their members in list order', async () => {
    const w = await open([
      task({ status: 'queued', feedback: 'q' }),
      task({ status: 'review', feedback: 'r' }),
      task({ status: 'completed', feedback: 'c' }),
      task({ status: 'closed', feedback: 'x' }),
      task({ status: 'failed', feedback: 'f' }),
      task({ status: 'applying', feedback: 'a' }),
    ])
    const tabs = w.findAll('.filter')
    expect(tabs.map((t) => t.text())).toEqual(['All6', 'Open3', 'Done2', 'Failed1'])
    expect(tabs[0].classes()).toContain('active')
    await tabs[1].trigger('click')
    expect(entries(w)).toEqual(['q', 'r', 'a'])
    expect(w.findAll('.filter')[1].attributes('aria-selected')).toBe('true')
    await tabs[2].trigger('click')
    expect(entries(w)).toEqual(['c', 'x'])
    // The shown task ("q") is hidden by the filter but stays in the detail.
    expect(w.find('.title').text()).toBe('q')
    await tabs[3].trigger('click')
    expect(entries(w)).toEqual(['f'])
  })

  it('says "Nothing here." when the filter matches none', async () => {
    const w = await open([task({ status: 'queued' })])
    await w.findAll('.filter')[3].trigger('click')
    expect(w.find('.hint').text()).toBe('Nothing here.')
    expect(w.find('.title').exists()).toBe(true)
  })

  it('shows "Loading…" while the first listing runs, then the empty hint', async () => {
    let release
    window.__MARLEVON__.invoke = () => new Promise((r) => (release = r))
    const w = mount(ProjectView, { props: { project: PROJECT }, attachTo: document.body })
    mounted.push(w)
    // Not even the first frame shows the empty card.
    expect(w.text()).not.toContain('Click something on your site')
    await flushPromises()
    expect(w.find('.hint').text()).toBe('Loading…')
    expect(w.text()).not.toContain('Click something on your site')
    release([])
    await flushPromises()
    expect(w.find('.hint').text()).toBe('Tasks you send from the widget show up here.')
  })

  it('a failed listing empties the list but keeps the shown task', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    try {
      const w = await open([task({ feedback: 'kept' })])
      vi.spyOn(console, 'warn').mockImplementation(() => {})
      failing = true
      await vi.advanceTimersByTimeAsync(3000)
      await flushPromises()
      expect(entries(w)).toEqual([])
      expect(annotationsState.error).toBe('could not read the store')
      expect(w.find('.hint').text()).toBe('Tasks you send from the widget show up here.')
      expect(w.find('.title').text()).toBe('kept')
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('polling', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] }))
  afterEach(() => vi.useRealTimers())

  it('lists again every 3 s and refreshes the shown task from the new list', async () => {
    const a = task({ stage: 'Queued' })
    const w = await open([a])
    const b = task({ feedback: 'arrived by poll' })
    stored = [b, { ...a, status: 'running', stage: 'Reading files' }]
    await vi.advanceTimersByTimeAsync(3000)
    await flushPromises()
    expect(entries(w)).toEqual(['arrived by poll', a.feedback])
    expect(w.find('.status-pill').text()).toBe('Reading files')
    // A list that no longer holds the shown task leaves it shown.
    stored = [b]
    await vi.advanceTimersByTimeAsync(3000)
    await flushPromises()
    expect(entries(w)).toEqual(['arrived by poll'])
    expect(w.find('.title').text()).toBe(a.feedback)
  })

  it('stops when the view goes away', async () => {
    const w = await open([task()])
    const before = calls.length
    mounted.pop().unmount()
    await vi.advanceTimersByTimeAsync(9000)
    expect(calls.length).toBe(before)
  })
})

describe('detail', () => {
  const edit = (filePath, oldString, newString, extra = {}) => ({ type: 'edit', filePath, oldString, newString, ...extra })

  it.each([
    ['created now', 30_000, 'Opened just now'],
    ['created 5 minutes ago', 5 * MIN, 'Opened 5m ago'],
    ['created a day ago', 25 * 60 * MIN, 'Opened yesterday'],
    ['created 3 weeks ago', 21 * 24 * 60 * MIN, 'Opened 3w ago'],
  ])('header when %s', async (_, age, text) => {
    const w = await open([task({ createdAt: ago(age) })])
    expect(w.find('.opened').text()).toBe(text)
  })

  it.each([
    ['running', 'pill-zorvi', true],
    ['applying', 'pill-zorvi', true],
    ['review', 'pill-review', false],
    ['completed', 'pill-ok', false],
    ['failed', 'pill-fail', false],
    ['queued', 'pill-off', false],
    ['closed', 'pill-off', false],
  ])('status pill for %s', async (status, cls, spins) => {
    const w = await open([task({ status, stage: '' })])
    const pill = w.find('.status-pill')
    expect(pill.classes()).toContain(cls)
    expect(pill.find('svg').classes().includes('spin')).toBe(spins)
  })

  it('shows priority, url and selector chips, each only when present', async () => {
    const w = await open([task({ priority: 'high' })])
    expect(w.find('.priority').text()).toBe('high priority')
    expect(w.find('.chip-url').text()).toBe('http://localhost:5173/about?tab=2')
    // It may break only after the scheme and between path segments.
    const pieces = ['']
    for (const n of w.find('.chip-url .chip-text').element.childNodes) {
      if (n.nodeName === 'WBR') pieces.push('')
      else if (n.nodeType === Node.TEXT_NODE) pieces[pieces.length - 1] += n.textContent
    }
    expect(pieces).toEqual(['http://', 'localhost:5173/', 'about?tab=2'])
    expect(w.find('.chip-selector').text()).toBe('main > h1')
    const bare = await open([task({ url: '', selector: '' })])
    expect(bare.find('.chips').exists()).toBe(false)
  })

  it.each([
    ['a quiet task', {}, [], true],
    ['a task in review without proposals', { status: 'review' }, [], false],
    ['a running task with activity', { status: 'running', activity: [{ ts: ago(0), text: 'Reading' }] }, ['Agent activity'], false],
    ['review with a proposal', { status: 'review', proposedChanges: [edit('a.js', 'x', 'y')] }, ['Changes to review'], false],
    ['proposals outside review', { status: 'completed', proposedChanges: [edit('a.js', 'x', 'y')] }, [], true],
    ['applied changes', { status: 'completed', changes: [edit('a.js', 'x', 'y')] }, ['Changes'], false],
    ['messages', { messages: [{ ts: ago(0), role: 'user', text: 'hi' }] }, ['Conversation'], false],
  ])('sections of %s', async (_, over, sections, quiet) => {
    const w = await open([task(over)])
    expect(headings(w)).toEqual(sections)
    expect(w.text().includes('No activity yet.')).toBe(quiet)
  })

  it('counts proposed changes and distinct changed files', async () => {
    const w = await open([
      task({
        status: 'review',
        proposedChanges: [edit('src/a.js', 'x', 'y')],
        changes: [edit('src/a.js', 'a', 'b'), edit('src/a.js', 'c', 'd', { reverted: true })],
      }),
    ])
    const asides = w.findAll('.section-head .aside').map((a) => a.text())
    expect(asides).toEqual(['1 change', '1 file'])
    const two = await open([
      task({ status: 'review', proposedChanges: [edit('a', 'x', 'y'), edit('b', 'x', 'y')], changes: [edit('a', 'x', 'y'), edit('b', 'x', 'y')] }),
    ])
    expect(two.findAll('.section-head .aside').map((a) => a.text())).toEqual(['2 changes', '2 files'])
  })

  it.each([
    ['proposed edit with both texts', true, edit('a.css', 'color: red', 'color: blue'), 'edit', ['-color: red', '+color: blue']],
    ['proposed edit without old text', true, edit('a.css', '', 'color: blue'), 'edit', []],
    ['proposed write', true, { type: 'write', filePath: 'new.txt', content: 'hi' }, 'new file', []],
    ['applied edit', false, edit('a.css', 'x', 'y'), 'edited', ['-x', '+y']],
    ['applied edit without new text', false, edit('a.css', 'x', ''), 'edited', []],
    ['applied write', false, { type: 'write', filePath: 'new.txt', preWriteSnapshot: '' }, 'written', []],
    ['reverted edit', false, edit('a.css', 'x', 'y', { reverted: true }), 'reverted', ['-x', '+y']],
  ])('change box: %s', async (_, proposed, change, tag, lines) => {
    const over = proposed ? { status: 'review', proposedChanges: [change] } : { status: 'completed', changes: [change] }
    const w = await open([task(over)])
    const box = w.find('.diff')
    expect(box.find('.diff-path').text()).toBe(change.filePath)
    expect(box.find('.diff-tag').text()).toBe(tag)
    expect(box.findAll('.diff-line').map((l) => l.text())).toEqual(lines)
    expect(box.classes().includes('wrap')).toBe(proposed)
  })

  it('marks only the last activity entry of a running task as current', async () => {
    const activity = [
      { ts: '2026-01-01T10:00:00Z', text: 'Started' },
      { ts: '2026-01-01T10:00:05Z', text: 'Editing' },
      { ts: 'not a time', text: 'Writing' },
    ]
    const w = await open([task({ status: 'running', activity })])
    const steps = w.findAll('.step')
    expect(steps.map((s) => s.classes().includes('live'))).toEqual([false, false, true])
    expect(steps[2].find('.step-time').text()).toBe('')
    expect(steps[0].find('.step-time').text()).toMatch(/^\d\d:\d\d:\d\d$/)
    expect(w.find('.activity .aside').text()).toBe('Claude Code')
    const done = await open([task({ status: 'review', activity })])
    expect(done.findAll('.step.live')).toHaveLength(0)
  })

  it('names the speakers and renders message bodies', async () => {
    const messages = [
      { ts: ago(0), role: 'user', text: 'Make it <b>blue</b>' },
      { ts: ago(0), role: 'assistant', text: 'Done **now**\n```marlevon-changes\n[]\n```' },
      { ts: ago(0), role: 'system', text: '' },
    ]
    const w = await open([task({ provider: 'codex', messages })])
    const msgs = w.findAll('.message')
    expect(msgs.map((m) => m.find('.speaker').text())).toEqual(['You', 'Codex', 'System'])
    expect(msgs[0].classes()).toContain('role-user')
    expect(msgs[0].find('.message-body').text()).toBe('Make it <b>blue</b>')
    expect(msgs[0].find('.message-body b').exists()).toBe(false)
    expect(msgs[1].find('.message-body').html()).toContain('<strong>now</strong>')
    expect(msgs[2].find('.message-body').text()).toBe('')
  })

  it.each([
    ['the shown task', [{ provider: 'gemini' }, { provider: 'codex' }], 'Gemini CLI'],
    ['the first task that has one', [{ provider: undefined }, { provider: 'CODEX' }], 'Codex'],
    ['an unknown agent id as it is', [{ provider: 'aider' }], 'aider'],
    ['none at all', [{ provider: undefined }], ''],
  ])('agent label from %s', async (_, overs, label) => {
    const w = await open(overs.map((o) => task({ ...o, messages: [{ ts: ago(0), role: 'assistant', text: 'ok' }] })))
    expect(w.find('.speaker').text()).toBe(label || 'Agent')
    expect(w.find('.reply-box').attributes('aria-label')).toBe(`Reply to ${label || 'the agent'}`)
  })
})

describe('footer', () => {
  const RUNNING = { ...PROJECT, runningPort: 1 }

  it("gives the shell's notice the room above it while it shows, and takes it back with the view", async () => {
    vi.stubGlobal('EventSource', undefined)
    const empty = await open([])
    expect(empty.find('.footer').exists()).toBe(false)
    expect(noticeRoom.value).toBeNull()
    mounted.pop().unmount()
    await open([task()])
    expect(noticeRoom.value).toEqual({ left: expect.any(Number), right: expect.any(Number), bottom: expect.any(Number) })
    mounted.pop().unmount()
    expect(noticeRoom.value).toBeNull()
    vi.unstubAllGlobals()
  })

  it.each([
    ['queued', RUNNING, false, 'Reply to Claude Code, e.g. “keep the outline on hover”', false],
    ['applying', RUNNING, false, 'Reply to Claude Code, e.g. “keep the outline on hover”', false],
    ['review', RUNNING, false, 'Reply to Claude Code, e.g. “keep the outline on hover”', true],
    ['running', RUNNING, true, 'Waiting for the current run to finish…', false],
    ['review', PROJECT, true, 'Start the server to reply', true],
  ])('%s task, port %s', async (status, project, disabled, placeholder, decidable) => {
    vi.stubGlobal('EventSource', undefined)
    const w = await open([task({ status })], project)
    const box = w.find('.reply-box')
    expect(box.attributes('placeholder')).toBe(placeholder)
    expect(box.element.disabled).toBe(disabled)
    expect(w.find('.approve').element.disabled).toBe(!decidable)
    expect(w.find('.reject').element.disabled).toBe(!decidable)
    vi.unstubAllGlobals()
  })

  it.each([
    ['far from the limit', 'x'.repeat(4499), null],
    ['500 left', 'x'.repeat(4500), '500 characters left'],
    ['blanks around it do not count', `  ${'x'.repeat(4999)}  `, '1 character left'],
    ['at the limit', 'x'.repeat(5000), '0 characters left'],
    ['over it', 'x'.repeat(5002), '2 characters over the limit'],
    ['characters, not UTF-16 units', '😀'.repeat(4999), '1 character left'],
  ])('the reply box counts what is left near the limit: %s', async (_, text, note) => {
    vi.stubGlobal('EventSource', undefined)
    const w = await open([task()], RUNNING)
    await w.find('.reply-box').setValue(text)
    const shown = w.find('[data-part="length"]')
    expect(shown.exists() ? shown.text() : null).toBe(note)
    expect(w.find('.send').element.disabled).toBe(false)
    vi.unstubAllGlobals()
  })

  it('send is enabled only with text, and Enter with blanks does nothing and keeps them', async () => {
    vi.stubGlobal('EventSource', undefined)
    const fetchSpy = vi.fn()
    vi.stubGlobal('fetch', fetchSpy)
    const w = await open([task()], RUNNING)
    const box = w.find('.reply-box')
    const send = w.find('.send')
    expect(send.attributes('aria-label')).toBe('Send reply')
    expect(send.element.disabled).toBe(true)
    await box.setValue('   ')
    expect(send.element.disabled).toBe(true)
    const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })
    box.element.dispatchEvent(enter)
    await flushPromises()
    expect(enter.defaultPrevented).toBe(true)
    expect(box.element.value).toBe('   ')
    // Shift+Enter is left to the text area (a line feed), and sends nothing.
    await box.setValue('two lines')
    const shifted = new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true, cancelable: true })
    box.element.dispatchEvent(shifted)
    await flushPromises()
    expect(shifted.defaultPrevented).toBe(false)
    expect(send.element.disabled).toBe(false)
    expect(fetchSpy).not.toHaveBeenCalled()
    vi.unstubAllGlobals()
  })
})

describe('reply drafts', () => {
  const RUNNING = { ...PROJECT, runningPort: 1 }

  it('each task keeps its own; a sent reply clears only its own task\'s', async () => {
    vi.stubGlobal('EventSource', undefined)
    const sent = []
    let answer
    vi.stubGlobal('fetch', vi.fn((url, init) => {
      sent.push([url, JSON.parse(init.body).feedback])
      return new Promise((resolve) => { answer = resolve })
    }))
    const a = task({ status: 'review', feedback: 'A' })
    const b = task({ status: 'review', feedback: 'B' })
    const w = await open([a, b], RUNNING)
    const box = () => w.find('.reply-box')
    const select = async (name) => {
      await w.findAll('.entry').find((e) => e.find('.feedback').text() === name).trigger('click')
      await flushPromises()
    }
    await box().setValue('x'.repeat(5001))
    expect(w.find('[data-part="length"]').text()).toBe('1 character over the limit')
    await select('B')
    expect(box().element.value).toBe('')
    expect(w.find('[data-part="length"]').exists()).toBe(false)
    await box().setValue('make the footer sticky')
    await select('A')
    expect(box().element.value).toHaveLength(5001)
    await select('B')
    await box().trigger('keydown', { key: 'Enter' })
    expect(sent).toEqual([[`http://localhost:1/annotations/${b.id}/reply`, 'make the footer sticky']])
    expect(box().element.value).toBe('')
    expect(w.find('.send .spin').exists()).toBe(true)
    // While B's reply is under way, A's box is A's own, and not busy.
    await select('A')
    expect(box().element.value).toHaveLength(5001)
    expect(w.find('.send .spin').exists()).toBe(false)
    answer({ ok: true, json: async () => ({ ...b, status: 'queued' }) })
    await flushPromises()
    expect(box().element.value).toHaveLength(5001)
    await select('B')
    expect(box().element.value).toBe('')
    vi.unstubAllGlobals()
  })
})

describe('empty state', () => {
  it('with the server stopped: the card, the stopped pill and a disabled Copy embed', async () => {
    const w = await open([])
    expect(w.find('h2').text()).toBe('Click something on your site')
    expect(w.find('.lead').text()).toBe(
      'Open Acme site in your browser, click the Marlevon button in the corner, then pick any element and say what should change. Your agent picks it up here.',
    )
    expect(w.find('.stopped').text()).toBe('Server stopped, start it to receive tasks')
    expect(w.find('.copy').element.disabled).toBe(true)
    expect(w.findAll('.examples li').map((l) => l.text())).toEqual([
      '“Make this heading wrap after the second word on mobile.”',
      '“Use the same button style as the hero CTA.”',
      '“Add a copy button to every install command.”',
    ])
    expect(w.find('.examples-label').text()).toBe('Things people ask for')
  })

  it('with the server running: Copy embed raises copy-embed', async () => {
    vi.stubGlobal('EventSource', undefined)
    const w = await open([], { ...PROJECT, runningPort: 4100 })
    expect(w.find('.stopped').exists()).toBe(false)
    await w.find('.copy').trigger('click')
    expect(w.emitted('copy-embed')).toHaveLength(1)
    vi.unstubAllGlobals()
  })
})
