import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ProjectList from '../src/components/ProjectList.vue'
import { scriptTag } from '../src/lib/format.js'
import { CLIPBOARD, OPEN, deferred, fakeBridge, resetStores } from './projects_fakes.js'
import { onboardingState } from '../src/stores/onboarding.js'
import { refresh } from '../src/stores/projects.js'

const NOW = Date.parse('2026-06-10T12:00:00Z')
const MIN = 60_000, HOUR = 60 * MIN, DAY = 24 * HOUR
const ago = (ms) => new Date(NOW - ms).toISOString()

const project = (over = {}) => ({
  id: 'p1', path: '/Users/ada/sites/shop', name: 'shop', url: null, token: 'tok1',
  runningPort: null, port: null, updatedAt: ago(5 * MIN), ...over,
})
let seq = 0
const note = (over = {}) => ({
  id: `a${++seq}`, projectId: 'p1', status: 'queued', feedback: 'Make it bigger', url: 'http://localhost:3000/',
  createdAt: ago(HOUR), updatedAt: ago(HOUR), ...over,
})

// A bridge over a small in-memory desktop side: the project list and each project's annotations.
function desktop({ projects = [project()], notes = [], ...more } = {}) {
  const state = { projects, notes }
  const bridge = fakeBridge({
    list_projects: () => structuredClone(state.projects),
    list_annotations: ({ projectId }) => state.notes.filter((n) => n.projectId === projectId),
    start_server: ({ dir, port }) => {
      const p = state.projects.find((x) => x.path === dir)
      Object.assign(p, { runningPort: port, port })
      return p
    },
    stop_server: ({ projectId }) => {
      state.projects.find((x) => x.id === projectId).runningPort = null
      return null
    },
    delete_project: ({ projectId }) => {
      state.projects = state.projects.filter((x) => x.id !== projectId)
      return null
    },
    [CLIPBOARD]: null,
    [OPEN]: null,
    ...more,
  })
  return { state, bridge }
}

async function show(props = {}) {
  const wrapper = mount(ProjectList, { props, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const row = (w, id = 'p1') => w.find(`[data-project="${id}"]`)
const button = (w, label, id = 'p1') => row(w, id).find(`button[aria-label="${label}"]`)
const menuLabels = (w) => w.findAll('.menu [role="menuitem"]').map((b) => b.text())
async function openMenu(w, id = 'p1') {
  await button(w, 'More actions', id).trigger('click')
}
async function chooseItem(w, label) {
  const item = w.findAll('.menu [role="menuitem"]').find((b) => b.text() === label)
  await item.trigger('click')
  await flushPromises()
}

let wrapper
beforeEach(() => {
  resetStores()
  vi.useFakeTimers({ now: NOW, toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('what the overview shows', () => {
  it('shows the loading line, then the first-run card without a summary or table', async () => {
    const answer = deferred()
    fakeBridge({ list_projects: () => answer.promise, list_annotations: [] })
    wrapper = await show()
    expect(wrapper.text()).toContain('Loading projects…')
    answer.resolve([])
    await flushPromises()
    expect(wrapper.text()).not.toContain('Loading projects…')
    expect(wrapper.find('.welcome').text()).toContain('Point at your site. Your agent makes the change.')
    expect(wrapper.find('.summary').exists()).toBe(false)
    expect(wrapper.find('[role="table"]').exists()).toBe(false)
    await wrapper.find('[data-action="add-first"]').trigger('click')
    expect(wrapper.emitted('add')).toHaveLength(1)
  })

  const three = [project(), project({ id: 'p2', path: '/p2', name: 'p2' }), project({ id: 'p3', path: '/p3', name: 'p3' })]
  it.each([
    ['one running out of one', [project({ runningPort: 4001 })], [], '1 of 1 server running.', ''],
    ['two running out of three', three.map((p, i) => ({ ...p, runningPort: i < 2 ? 4000 + i : null })), [], '2 of 3 servers running.', ''],
    ['nothing running', three, [], 'All servers are stopped.', ''],
    ['a live task with its agent', [project({ runningPort: 4001 })], [note({ status: 'running', provider: 'claude' })], 'Claude Code is editing shop.', ''],
    ['a live task without an agent', [project()], [note({ status: 'applying' })], 'Your agent is editing shop.', ''],
    ['a live task of a project not in the list', [project()], [note({ status: 'running', projectId: 'gone' })], 'All servers are stopped.', ''],
    ['one review and two queued', [project()], [note({ status: 'review' }), note(), note()], 'All servers are stopped.', '1 change waits for your review.'],
    ['two reviews', [project()], [note({ status: 'review' }), note({ status: 'review' })], 'All servers are stopped.', '2 changes wait for your review.'],
    ['one queued', [project()], [note()], 'All servers are stopped.', '1 task queued.'],
    ['three queued', [project()], [note(), note(), note()], 'All servers are stopped.', '3 tasks queued.'],
  ])('headline with %s', async (_, projects, notes, lead, second) => {
    // list_annotations answers per project: keep a note under p1 even when it names another project.
    const { bridge } = desktop({ projects, notes })
    bridge.handlers.list_annotations = ({ projectId }) => (projectId === 'p1' ? notes : [])
    wrapper = await show()
    expect(wrapper.find('.lead').text()).toBe(lead)
    expect(wrapper.find('.second').exists() ? wrapper.find('.second').text() : '').toBe(second)
    expect(wrapper.find('.headline').element.textContent).toBe(second ? `${lead} ${second}` : lead)
  })

  it.each([
    ['nothing shipped', [note({ status: 'completed', updatedAt: ago(8 * DAY) })], 'No changes shipped this week yet.'],
    ['one change of 65 minutes', [note({ status: 'closed', updatedAt: ago(6 * DAY), estimatedMinutesSaved: 65 })],
      '1 change shipped across 1 project this week, about 1h 5m of hand edits saved.'],
    ['changes in two projects', [note({ status: 'completed' }), note({ status: 'completed', projectId: 'p2' }), note({ status: 'closed', projectId: 'p2' })],
      '3 changes shipped across 2 projects this week, about 15m of hand edits saved.'],
  ])('week line with %s', async (_, notes, line) => {
    desktop({ projects: [project(), project({ id: 'p2', path: '/p2', name: 'p2' })], notes })
    wrapper = await show()
    expect(wrapper.find('.week').text()).toBe(line)
  })

  it('fills a row from the project and its annotations', async () => {
    desktop({
      projects: [project({ runningPort: 4312, updatedAt: ago(3 * HOUR) })],
      notes: [note({ provider: 'codex', updatedAt: ago(2 * HOUR) }), note({ provider: 'claude', updatedAt: ago(3 * HOUR) })],
    })
    wrapper = await show()
    const r = row(wrapper)
    expect(r.find('.avatar').text()).toBe('S')
    expect(r.find('.avatar').classes()).toContain('on')
    expect(r.find('.name').text()).toBe('shop')
    expect(r.find('.path').text()).toBe('~/sites/shop')
    expect(r.find('.c-server').text()).toBe('Running:4312')
    expect(r.find('.c-agent').text()).toBe('Codex')
    expect(r.find('.spark').classes()).toContain('on')
    expect(r.find('.c-updated').text()).toBe('3h')
    expect(button(wrapper, 'Stop server').exists()).toBe(true)
  })

  it('shows a stopped project without annotations', async () => {
    desktop()
    wrapper = await show()
    const r = row(wrapper)
    expect(r.find('.c-server').text()).toBe('Stopped')
    expect(r.find('.c-agent').text()).toBe('None yet')
    expect(r.find('.spark').exists()).toBe(false)
    expect(r.find('.avatar').classes()).not.toContain('on')
    expect(button(wrapper, 'Start server').exists()).toBe(true)
  })

  it.each([
    ['running and review', ['running', 'review', 'review', 'queued'], ['1 running', '2 review']],
    ['review only', ['review', 'queued'], ['1 review']],
    ['queued only', ['queued', 'queued', 'completed'], '2 queued'],
    ['only finished work', ['completed', 'failed'], 'Queue clear'],
    ['no annotation', [], 'No open tasks'],
  ])('tasks cell with %s', async (_, statuses, shown) => {
    desktop({ notes: statuses.map((status) => note({ status })) })
    wrapper = await show()
    const cell = row(wrapper).find('.c-tasks')
    if (Array.isArray(shown)) expect(cell.findAll('.pill').map((p) => p.text())).toEqual(shown)
    else expect(cell.text()).toBe(shown)
  })

  it('filters by the trimmed search and names a search without match as typed', async () => {
    desktop({
      projects: [
        project({ id: 'a', name: 'shop-front', path: '/srv/front' }),
        project({ id: 'b', name: 'site', path: '/Users/ada/Shop/site' }),
        project({ id: 'c', name: 'blog', path: '/srv/blog' }),
      ],
    })
    wrapper = await show({ search: ' Shop ' })
    expect(wrapper.findAll('[data-project]').map((r) => r.attributes('data-project'))).toEqual(['a', 'b'])
    await wrapper.setProps({ search: '  zzz ' })
    expect(wrapper.findAll('[data-project]')).toHaveLength(0)
    expect(wrapper.find('.no-match').element.textContent).toBe('No projects match “  zzz ”.')
  })

  it('leaves out the annotations of a project whose load fails', async () => {
    const { bridge } = desktop({
      projects: [project(), project({ id: 'p2', path: '/p2', name: 'p2' })],
      notes: [note({ status: 'queued' }), note({ projectId: 'p2', status: 'review' })],
    })
    const answer = bridge.handlers.list_annotations
    bridge.handlers.list_annotations = (args) => {
      if (args.projectId === 'p1') throw 'unreadable'
      return answer(args)
    }
    wrapper = await show()
    expect(wrapper.find('.second').text()).toBe('1 change waits for your review.')
    expect(row(wrapper).find('.c-tasks').text()).toBe('No open tasks')
    expect(row(wrapper, 'p2').find('.c-tasks').text()).toBe('1 review')
  })
})

describe('live panel', () => {
  it('follows the latest active task with its last five log lines', async () => {
    const activity = Array.from({ length: 7 }, (_, i) => ({ ts: ago((7 - i) * MIN), text: `step ${i + 1}` }))
    desktop({
      notes: [
        note({ status: 'running', provider: 'claude', updatedAt: ago(2 * MIN), feedback: 'old one' }),
        note({
          status: 'applying', provider: 'codex', updatedAt: ago(MIN), feedback: 'Make the title larger',
          url: 'http://localhost:3000/about?tab=2', selector: '.hero h1', activity,
        }),
      ],
    })
    wrapper = await show()
    const live = wrapper.find('.live')
    expect(live.find('.live-who').text()).toBe('shop · Codex')
    expect(live.find('.feedback').text()).toBe('“Make the title larger”')
    expect(live.find('.where').element.textContent).toBe('/about?tab=2\u00a0\u00a0\u00a0.hero h1')
    const lines = live.findAll('.log-line')
    expect(lines.map((l) => l.find('.log-text').text())).toEqual(['step 3', 'step 4', 'step 5', 'step 6', 'step 7'])
    expect(lines.map((l) => l.classes().includes('current'))).toEqual([false, false, false, false, true])
    expect(wrapper.find('.bottom').classes()).toContain('with-live')
    await live.find('.live-open').trigger('click')
    expect(wrapper.emitted('open')[0][0].id).toBe('p1')
  })

  it.each([
    ['its stage', { stage: 'Reading files' }, 'Reading files…'],
    ['no stage', {}, 'Starting…'],
  ])('shows a task without activity by %s', async (_, extra, text) => {
    desktop({ notes: [note({ status: 'running', ...extra })] })
    wrapper = await show()
    expect(wrapper.find('.live-log').text()).toBe(text)
    expect(wrapper.find('.live-who').text()).toBe('shop')
  })

  it('is absent without an active task, and the add card emits add', async () => {
    desktop({ notes: [note({ status: 'review' })] })
    wrapper = await show()
    expect(wrapper.find('.live').exists()).toBe(false)
    await wrapper.find('[data-action="add"]').trigger('click')
    expect(wrapper.emitted('add')).toHaveLength(1)
  })
})

describe('rows and menus', () => {
  it('opens a project from its row but not from its actions', async () => {
    desktop()
    wrapper = await show()
    await row(wrapper).find('.name').trigger('click')
    await row(wrapper).trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('open')).toHaveLength(2)
    await openMenu(wrapper)
    await button(wrapper, 'More actions').trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('open')).toHaveLength(2)
  })

  it.each([
    ['running', { runningPort: 4001 }, ['View project', 'Copy token', 'Copy embed', 'Open folder', 'Restart', 'Remove']],
    ['running without a token', { runningPort: 4001, token: null }, ['View project', 'Copy embed', 'Open folder', 'Restart', 'Remove']],
    ['stopped', {}, ['View project', 'Open folder', 'Remove']],
  ])('menu of a %s project', async (_, over, labels) => {
    desktop({ projects: [project(over)] })
    wrapper = await show()
    await openMenu(wrapper)
    expect(menuLabels(wrapper)).toEqual(labels)
    expect(wrapper.findAll('.menu [role="separator"]')).toHaveLength(1)
  })

  it('keeps one menu open at a time and closes it on an outside click', async () => {
    desktop({ projects: [project(), project({ id: 'p2', path: '/p2', name: 'p2' })] })
    wrapper = await show()
    await openMenu(wrapper, 'p1')
    await openMenu(wrapper, 'p2')
    expect(wrapper.findAll('.menu')).toHaveLength(1)
    expect(row(wrapper, 'p2').find('.menu').exists()).toBe(true)
    await openMenu(wrapper, 'p2')
    expect(wrapper.findAll('.menu')).toHaveLength(0)
    await openMenu(wrapper, 'p1')
    await wrapper.find('.th').trigger('click')
    expect(wrapper.findAll('.menu')).toHaveLength(0)
    await openMenu(wrapper, 'p1')
    document.body.click()
    await flushPromises()
    expect(wrapper.findAll('.menu')).toHaveLength(0)
    expect(wrapper.emitted('open')).toBeUndefined()
  })

  it('stops listening for outside clicks once unmounted', async () => {
    const removed = vi.spyOn(document, 'removeEventListener')
    desktop()
    wrapper = await show()
    wrapper.unmount()
    wrapper = null
    expect(removed).toHaveBeenCalledWith('click', expect.any(Function), true)
  })

  it.each([
    ['Copy token', 'tok1', 'Token copied to clipboard'],
    ['Copy embed', scriptTag(4001, 'tok1'), 'Embed snippet copied'],
  ])('%s copies and toasts; a failed copy does not toast', async (label, text, message) => {
    const { bridge } = desktop({ projects: [project({ runningPort: 4001 })] })
    wrapper = await show()
    await openMenu(wrapper)
    await chooseItem(wrapper, label)
    expect(wrapper.findAll('.menu')).toHaveLength(0)
    expect(bridge.named(CLIPBOARD).map((c) => c.args.text)).toEqual([text])
    expect(wrapper.emitted('toast')).toEqual([[message]])
    bridge.handlers[CLIPBOARD] = () => { throw 'no clipboard' }
    await openMenu(wrapper)
    await chooseItem(wrapper, label)
    expect(wrapper.emitted('toast')).toHaveLength(1)
  })

  it.each([
    ['linux', 'Open folder', 'Opening the folder', 'Press Ctrl N or click'],
    ['macos', 'Open in Finder', 'Revealing in Finder', 'Press ⌘N or click'],
  ])('on %s reveals the folder in its own words and toasts even when opening fails', async (os, label, toast, add) => {
    onboardingState.system = { os }
    const { bridge } = desktop()
    bridge.handlers[OPEN] = () => { throw 'no handler' }
    wrapper = await show()
    expect(wrapper.find('.add-line').text()).toContain(add)
    await openMenu(wrapper)
    await chooseItem(wrapper, label)
    expect(bridge.named(OPEN)[0].args.path).toBe('/Users/ada/sites/shop')
    expect(wrapper.emitted('toast')).toEqual([[toast]])
    onboardingState.system = null
  })

  it('View project emits open', async () => {
    desktop()
    wrapper = await show()
    await openMenu(wrapper)
    await chooseItem(wrapper, 'View project')
    expect(wrapper.emitted('open')[0][0].id).toBe('p1')
  })
})

describe('server actions', () => {
  const field = () => document.querySelector('#start-server-port')

  it('asks for the port, starts on the confirmed one and marks the row until the refresh', async () => {
    const { bridge } = desktop({ projects: [project({ port: 4321 })] })
    wrapper = await show()
    await button(wrapper, 'Start server').trigger('click')
    expect(wrapper.find('[role="dialog"]').attributes('aria-labelledby')).toBe('start-server-title')
    expect(wrapper.find('.folder-field').attributes('title')).toBe('/Users/ada/sites/shop')
    expect(wrapper.find('.folder-field').text()).toBe('~/sites/shop')
    expect(field().value).toBe('4321')
    await wrapper.find('#start-server-port').setValue('5000')
    await wrapper.find('[data-action="start"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false)
    expect(bridge.named('start_server').map((c) => [c.args.dir, c.args.port])).toEqual([['/Users/ada/sites/shop', 5000]])
    expect(row(wrapper).find('.c-server').text()).toBe('Starting')
    expect(button(wrapper, 'Start server').attributes('disabled')).toBeDefined()
    // Another reading of the list shows it running already; it is still being started.
    await refresh()
    await flushPromises()
    expect(row(wrapper).find('.c-server').text()).toBe('Starting')
    const before = bridge.named('list_projects').length
    await vi.advanceTimersByTimeAsync(1499)
    expect(bridge.named('list_projects')).toHaveLength(before)
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect(row(wrapper).find('.c-server').text()).toBe('Running:5000')
  })

  it('passes a refused port on; the sheet stays open with the reason, and another port starts', async () => {
    const { bridge } = desktop()
    const start = bridge.handlers.start_server
    bridge.handlers.start_server = () => { throw 'port out of range' }
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    wrapper = await show()
    await button(wrapper, 'Start server').trigger('click')
    await wrapper.find('#start-server-port').setValue('80')
    await wrapper.find('#start-server-port').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(bridge.named('start_server')[0].args.port).toBe(80)
    expect(wrapper.find('[data-part="start-error"]').text()).toBe('port out of range')
    expect(field().value).toBe('80')
    expect(row(wrapper).find('.c-server').text()).toBe('Stopped')
    expect(wrapper.emitted('toast')).toBeUndefined()

    bridge.handlers.start_server = start
    await wrapper.find('#start-server-port').setValue('5000')
    await wrapper.find('[data-action="start"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false)
    expect(bridge.named('start_server').map((c) => c.args.port)).toEqual([80, 5000])
  })

  it('tells a refusal by a toast when the sheet was closed while the command ran', async () => {
    const { bridge } = desktop()
    let refuse
    bridge.handlers.start_server = () => new Promise((_, reject) => { refuse = reject })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    wrapper = await show()
    await button(wrapper, 'Start server').trigger('click')
    await wrapper.find('[data-action="start"]').trigger('click')
    expect(wrapper.find('.start-sheet .sheet-note').text()).toBe('Starting the server…')
    expect(wrapper.find('[data-action="start"]').attributes('disabled')).toBeDefined()
    await wrapper.find('[data-action="cancel"]').trigger('click')
    refuse('Address already in use')
    await flushPromises()
    expect(wrapper.emitted('toast')).toEqual([['Address already in use', 'error']])
    expect(row(wrapper).find('.c-server').text()).toBe('Stopped')
  })

  it.each([[0, '3899'], [0.9999, '4898']])('proposes a random port for a project that never ran (random %d)', async (r, port) => {
    desktop()
    wrapper = await show()
    vi.spyOn(Math, 'random').mockReturnValue(r)
    await button(wrapper, 'Start server').trigger('click')
    expect(field().value).toBe(port)
  })

  it.each([
    ['Cancel', (w) => w.find('[data-action="cancel"]').trigger('click')],
    ['the close button', (w) => w.find('[data-action="close"]').trigger('click')],
    ['the backdrop', (w) => w.find('.sheet-overlay').trigger('click')],
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
  ])('%s closes the sheet without starting', async (_, close) => {
    const { bridge } = desktop()
    wrapper = await show()
    await button(wrapper, 'Start server').trigger('click')
    await wrapper.find('.sheet-body').trigger('click')
    expect(wrapper.find('[role="dialog"]').exists()).toBe(true)
    await close(wrapper)
    await flushPromises()
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false)
    expect(bridge.named('start_server')).toHaveLength(0)
    expect(row(wrapper).find('.c-server').text()).toBe('Stopped')
  })

  it('stops a server and refreshes 500 ms later', async () => {
    const { bridge } = desktop({ projects: [project({ runningPort: 4001, port: 4001 })] })
    wrapper = await show()
    await button(wrapper, 'Stop server').trigger('click')
    await flushPromises()
    expect(bridge.named('stop_server')[0].args).toEqual({ projectId: 'p1' })
    expect(row(wrapper).find('.c-server').text()).toBe('Stopping')
    expect(button(wrapper, 'Stop server').attributes('disabled')).toBeDefined()
    await refresh()
    await flushPromises()
    expect(row(wrapper).find('.c-server').text()).toBe('Stopping')
    await vi.advanceTimersByTimeAsync(500)
    await flushPromises()
    expect(row(wrapper).find('.c-server').text()).toBe('Stopped')
  })

  it('ends a refused stop without a refresh and frees the row', async () => {
    const { bridge } = desktop({ projects: [project({ runningPort: 4001 })] })
    bridge.handlers.stop_server = () => { throw 'not running' }
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    wrapper = await show()
    const before = bridge.named('list_projects').length
    await button(wrapper, 'Stop server').trigger('click')
    await vi.advanceTimersByTimeAsync(2000)
    await flushPromises()
    expect(bridge.named('list_projects')).toHaveLength(before)
    expect(row(wrapper).find('.c-server').text()).toBe('Running:4001')
    expect(button(wrapper, 'Stop server').attributes('disabled')).toBeUndefined()
  })

  it('restarts on the stored port without asking', async () => {
    const { bridge } = desktop({ projects: [project({ runningPort: 4321, port: 4321 })] })
    wrapper = await show()
    await openMenu(wrapper)
    await chooseItem(wrapper, 'Restart')
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false)
    expect(bridge.named('stop_server')).toHaveLength(1)
    expect(bridge.named('start_server')).toHaveLength(0)
    expect(row(wrapper).find('.c-server').text()).toBe('Stopping')
    await vi.advanceTimersByTimeAsync(500)
    await flushPromises()
    expect(bridge.named('start_server').map((c) => c.args.port)).toEqual([4321])
    expect(row(wrapper).find('.c-server').text()).toBe('Starting')
    await vi.advanceTimersByTimeAsync(1500)
    await flushPromises()
    expect(row(wrapper).find('.c-server').text()).toBe('Running:4321')
  })

  it('removes a running project by stopping it first, without asking', async () => {
    const { bridge } = desktop({ projects: [project({ runningPort: 4001 }), project({ id: 'p2', path: '/p2', name: 'p2' })] })
    wrapper = await show()
    const from = bridge.calls.length
    await openMenu(wrapper)
    await chooseItem(wrapper, 'Remove')
    expect(bridge.names().slice(from, from + 3)).toEqual(['stop_server', 'delete_project', 'list_projects'])
    expect(bridge.named('delete_project')[0].args).toEqual({ projectId: 'p1' })
    expect(wrapper.emitted('toast')).toEqual([['Project removed']])
    expect(row(wrapper).exists()).toBe(false)
  })

  // A refused stop says why, as a failure; a refused deletion leaves the project listed.
  it.each([
    ['the stop', 'stop_server', false, [['failed', 'error']]],
    ['the deletion', 'delete_project', true, undefined],
  ])('keeps the project when %s fails', async (_, failing, deleted, toasts) => {
    const { bridge } = desktop()
    bridge.handlers[failing] = () => { throw 'failed' }
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    wrapper = await show()
    await openMenu(wrapper)
    await chooseItem(wrapper, 'Remove')
    expect(bridge.named('delete_project').length > 0).toBe(deleted)
    expect(wrapper.emitted('toast')).toEqual(toasts)
    expect(row(wrapper).exists()).toBe(true)
  })
})

describe('polling', () => {
  it('reloads projects and annotations every 5 seconds while shown, and only then', async () => {
    const { bridge, state } = desktop()
    wrapper = await show()
    const annotationsLoads = () => bridge.named('list_annotations').length
    const first = annotationsLoads()
    state.notes = [note({ status: 'review' })]
    await vi.advanceTimersByTimeAsync(5000)
    await flushPromises()
    expect(annotationsLoads()).toBe(first + 1)
    expect(wrapper.find('.second').text()).toBe('1 change waits for your review.')
    state.projects.push(project({ id: 'p2', path: '/p2', name: 'p2' }))
    state.notes.push(note({ projectId: 'p2', status: 'review' }))
    const seen = bridge.calls.length
    await vi.advanceTimersByTimeAsync(5000)
    await flushPromises()
    // The longer list starts a load of its own beside the poll's.
    expect(new Set(bridge.calls.slice(seen).filter((c) => c.name === 'list_annotations').map((c) => c.args.projectId)))
      .toEqual(new Set(['p1', 'p2']))
    expect(wrapper.find('.second').text()).toBe('2 changes wait for your review.')
    wrapper.unmount()
    wrapper = null
    const calls = bridge.calls.length
    await vi.advanceTimersByTimeAsync(20_000)
    expect(bridge.calls.length).toBe(calls)
  })
})
