// The tasks view against a real project server, started by the desktop program's own commands.
// The bridge stand-in hands every command to that program (list_annotations reads the real store).
// Needs MARLEVON_HEADLESS: the path of the built marlevon-headless program.
import fs from 'node:fs'
import path from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ProjectView from '../src/components/ProjectView.vue'
import { annotationsState } from '../src/stores/annotations.js'
import {
  TestEventSource, annotationsFile, haveHeadless, removeTempDirs, startHeadless, tempDir, until, writeAnnotations,
} from './project_view_support.js'

if (!haveHeadless) console.warn('[tests] MARLEVON_HEADLESS is not set to a built marlevon-headless: live server tests skipped')

vi.setConfig({ testTimeout: 30_000 })

describe.skipIf(!haveHeadless)('tasks view on a live project server', () => {
  let app
  let site
  let project

  beforeAll(async () => {
    app = startHeadless(tempDir('marlevon-home-'))
    site = tempDir('marlevon-site-')
    await app.call('start_server', { dir: site, port: 0, anyOrigin: false, networkAccess: false, provider: null })
    project = (await app.call('list_projects'))[0]
    globalThis.EventSource = TestEventSource
    window.__MARLEVON__ = { invoke: (name, args) => app.call(name, args) }
  })

  afterAll(async () => {
    delete globalThis.EventSource
    if (app) await app.close()
    removeTempDirs()
  })

  const mounted = []
  afterEach(() => {
    while (mounted.length) mounted.pop().unmount()
    annotationsState.annotations = []
    vi.restoreAllMocks()
  })

  let seq = 0
  function stored(over = {}) {
    seq += 1
    const ts = new Date(Date.UTC(2026, 0, 1, 10, 0, seq)).toISOString()
    return {
      id: `live-${seq}`, projectId: project.id, feedback: `Task ${seq}`, selector: 'h1', additionalSelectors: [],
      url: 'http://localhost:5173/', status: 'review', stage: 'Review', priority: 'medium', provider: 'claude',
      messages: [{ ts, role: 'user', text: `Task ${seq}` }], activity: [], createdAt: ts, updatedAt: ts, ...over,
    }
  }

  function writeSite(name, text) {
    fs.writeFileSync(path.join(site, name), text)
  }
  const readSite = (name) => fs.readFileSync(path.join(site, name), 'utf8')
  const readStore = () => JSON.parse(fs.readFileSync(annotationsFile(app.home, project.id), 'utf8'))

  async function open(tasks, proj = project) {
    writeAnnotations(app.home, project.id, tasks)
    const w = mount(ProjectView, { props: { project: proj }, attachTo: document.body })
    mounted.push(w)
    await until(() => !annotationsState.loading && (w.find('.title').exists() || !tasks.length), 'the first listing')
    await flushPromises()
    return w
  }
  const pillText = (w) => w.find('.status-pill').text()
  const entries = (w) => w.findAll('.entry').map((e) => e.find('.feedback').text())

  it('lists the stored tasks newest first and shows the newest', async () => {
    const older = stored({ feedback: 'older' })
    const newer = stored({ feedback: 'newer', status: 'completed', stage: 'Completed' })
    const w = await open([older, newer])
    expect(entries(w)).toEqual(['newer', 'older'])
    expect(w.find('.title').text()).toBe('newer')
    expect(pillText(w)).toBe('Completed')
  })

  it('a task sent from the widget shows up, and its failed run follows', async () => {
    const first = stored({ feedback: 'already here', status: 'completed', stage: 'Completed' })
    const w = await open([first])
    await until(() => TestEventSource.opened.some((s) => s.readyState === TestEventSource.OPEN), 'the event stream')
    const res = await fetch(`http://localhost:${project.runningPort}/annotations`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${project.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ feedback: 'Make the logo bigger', selector: 'img.logo', url: 'http://localhost:5173/team' }),
    })
    expect(res.status).toBe(201)
    await until(() => entries(w)[0] === 'Make the logo bigger', 'the new task in the list')
    // No agent tool can be found here, so the run fails; the list follows it.
    await until(() => w.findAll('.entry')[0].find('.status').classes().includes('status-failed'), 'the failed run')
    expect(w.find('.title').text()).toBe('already here')
    expect(w.find('.entry.selected .feedback').text()).toBe('already here')
  })

  it('sends a reply with Enter and shows it in the conversation', async () => {
    const task = stored({ feedback: 'Tighten the nav', status: 'completed', stage: 'Completed' })
    const w = await open([task])
    const box = w.find('.reply-box')
    await box.setValue('  Keep the outline on hover  ')
    await box.trigger('keydown', { key: 'Enter' })
    expect(box.element.value).toBe('')
    await until(() => w.findAll('.message').length === 2, 'the reply in the conversation')
    const last = w.findAll('.message')[1]
    expect(last.find('.speaker').text()).toBe('You')
    expect(last.find('.message-body').text()).toBe('Keep the outline on hover')
    const saved = readStore().find((a) => a.id === task.id)
    expect(saved.messages.at(-1)).toMatchObject({ role: 'user', text: 'Keep the outline on hover' })
    await until(() => !w.find('.send .spin').exists(), 'the send to finish')
  })

  it('approve applies the proposed edit to the project and shows the change', async () => {
    writeSite('index.html', '<h1>Hello</h1>\n')
    const task = stored({
      proposedChanges: [{ type: 'edit', filePath: path.join(site, 'index.html'), oldString: 'Hello', newString: 'Welcome' }],
    })
    const w = await open([task])
    await until(() => w.find('.review .aside').exists(), 'the proposals of the selected task')
    expect(w.find('.review .aside').text()).toBe('1 change')
    await w.find('.approve').trigger('click')
    await until(() => pillText(w) === 'Completed', 'the approved task')
    expect(readSite('index.html')).toBe('<h1>Welcome</h1>\n')
    expect(w.find('.review').exists()).toBe(false)
    expect(w.find('.applied .aside').text()).toBe('1 file')
    expect(w.find('.applied .diff-tag').text()).toBe('edited')
    expect(w.find('.approve').element.disabled).toBe(true)
    expect(w.findAll('.step-text').map((s) => s.text())).toContain('All proposed changes applied')
  })

  it('approve of an edit that no longer fits shows the failed outcome, leaves the file and keeps the change for review', async () => {
    writeSite('about.html', '<p>About us</p>\n')
    const task = stored({
      proposedChanges: [{ type: 'edit', filePath: path.join(site, 'about.html'), oldString: 'Missing text', newString: 'x' }],
    })
    const w = await open([task])
    await until(() => w.find('.approve').exists(), 'the review footer')
    await w.find('.approve').trigger('click')
    await until(() => pillText(w) === 'Applied (with errors)', 'the failed approval')
    expect(readSite('about.html')).toBe('<p>About us</p>\n')
    // The change that could not be applied waits to be approved again.
    expect(w.find('.review .aside').text()).toBe('1 change')
    expect(w.find('.approve').exists()).toBe(true)
  })

  it('reject drops the proposals and leaves the project alone', async () => {
    writeSite('style.css', 'h1 { color: red }\n')
    const task = stored({
      proposedChanges: [{ type: 'edit', filePath: path.join(site, 'style.css'), oldString: 'red', newString: 'blue' }],
    })
    const w = await open([task])
    await until(() => w.find('.reject').exists(), 'the review footer')
    await w.find('.reject').trigger('click')
    await until(() => pillText(w) === 'Rejected', 'the rejected task')
    expect(w.find('.review').exists()).toBe(false)
    expect(readSite('style.css')).toBe('h1 { color: red }\n')
    expect(w.findAll('.step-text').map((s) => s.text())).toContain('Proposed changes rejected')
  })

  it('a refused approval (nothing to apply) leaves the task and shows the server\'s reason', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const task = stored({ feedback: 'Nothing proposed', proposedChanges: [] })
    const w = await open([task])
    const before = w.find('.task-detail').html()
    await w.find('.approve').trigger('click')
    await until(() => w.find('[data-part="action-error"]').exists(), 'the refused answer')
    expect(w.find('[data-part="action-error"]').text()).toBe('No proposed changes to apply')
    expect(warn.mock.calls[0].join(' ')).toContain('No proposed changes to apply')
    expect(w.find('.task-detail').html()).toBe(before)
    expect(w.find('.approve').element.disabled).toBe(false)
  })

  it('a reply over the limit comes back into the box with the server\'s reason', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const w = await open([stored({ feedback: 'Long reply' })])
    await until(() => w.find('.reply-box').exists(), 'the footer')
    const long = 'x'.repeat(5001)
    await w.find('.reply-box').setValue(long)
    expect(w.find('[data-part="length"]').text()).toBe('1 character over the limit')
    await w.find('.reply-box').trigger('keydown', { key: 'Enter' })
    await until(() => w.find('[data-part="action-error"]').exists(), 'the refused reply')
    expect(w.find('[data-part="action-error"]').text()).toBe('feedback must be 5000 characters or fewer')
    expect(w.find('.reply-box').element.value).toBe(long)
    expect(w.findAll('.message')).toHaveLength(1)
  })

  it('a stopped project is read-only until its server starts, then tasks arrive', async () => {
    const laterSite = tempDir('marlevon-site-')
    await app.call('start_server', { dir: laterSite, port: 0, anyOrigin: false, networkAccess: false, provider: null })
    let later = (await app.call('list_projects')).find((p) => p.path === laterSite)
    await app.call('stop_server', { projectId: later.id })
    later = (await app.call('list_projects')).find((p) => p.id === later.id)
    expect(later.runningPort).toBe(null)
    const w = mount(ProjectView, { props: { project: later }, attachTo: document.body })
    mounted.push(w)
    await until(() => w.find('.empty').exists() && !annotationsState.loading, 'the empty state')
    expect(w.find('.copy').element.disabled).toBe(true)
    const before = TestEventSource.opened.length
    await app.call('start_server', { dir: laterSite, port: 0, anyOrigin: false, networkAccess: false, provider: null })
    later = (await app.call('list_projects')).find((p) => p.id === later.id)
    await w.setProps({ project: later })
    await until(() => TestEventSource.opened.slice(before).some((s) => s.readyState === TestEventSource.OPEN), 'the stream')
    expect(w.find('.copy').element.disabled).toBe(false)
    // The port change lists again; a listing that ends after the task arrives would select it.
    await until(() => !annotationsState.loading, 'the listing of the port change')
    const res = await fetch(`http://localhost:${later.runningPort}/annotations`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${later.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ feedback: 'First task here', selector: 'h2', url: 'http://localhost:5173/' }),
    })
    expect(res.status).toBe(201)
    await until(() => entries(w)[0] === 'First task here', 'the new task')
    expect(w.find('.select-hint').exists()).toBe(true)
    await app.call('stop_server', { projectId: later.id })
  })

  it('with the server gone, approve and reply say so, the reply comes back and the view keeps its state', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const otherSite = tempDir('marlevon-site-')
    await app.call('start_server', { dir: otherSite, port: 0, anyOrigin: false, networkAccess: false, provider: null })
    const gone = (await app.call('list_projects')).find((p) => p.path === otherSite)
    const task = stored({
      projectId: gone.id,
      proposedChanges: [{ type: 'edit', filePath: path.join(otherSite, 'gone.txt'), oldString: 'a', newString: 'b' }],
    })
    writeAnnotations(app.home, gone.id, [task])
    const w = mount(ProjectView, { props: { project: gone }, attachTo: document.body })
    mounted.push(w)
    await until(() => w.find('.title').exists(), 'the task')
    await app.call('stop_server', { projectId: gone.id })
    await w.find('.approve').trigger('click')
    await w.find('.reply-box').setValue('still there?')
    await w.find('.send').trigger('click')
    await until(() => warn.mock.calls.filter((c) => /approve|reply/.test(c[0])).length >= 2, 'both failures')
    await flushPromises()
    expect(pillText(w)).toBe('Review')
    expect(w.findAll('.message')).toHaveLength(1)
    // Nothing typed is lost.
    expect(w.find('.reply-box').element.value).toBe('still there?')
    expect(w.find('[data-part="action-error"]').text()).toMatch(/^Could not reach the project server/)
    expect(w.find('.approve').element.disabled).toBe(false)
  })
})
