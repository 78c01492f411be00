import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import http from 'node:http'
import { createProject } from '../src/lib/createProject.js'
import { projectsState } from '../src/stores/projects.js'
import { useServers } from '../src/stores/servers.js'
import { fakeBridge, resetStores } from './projects_fakes.js'

// A project server stand-in on loopback that answers the readiness probe.
let server
let port
let statusBody
let probes = 0
beforeAll(async () => {
  server = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*')
    if (req.url === '/status') {
      probes += 1
      res.setHeader('Content-Type', 'application/json')
      res.end(JSON.stringify(statusBody))
    } else {
      res.statusCode = 404
      res.end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  port = server.address().port
})
afterAll(() => new Promise((resolve) => server.close(resolve)))

const FOLDER = '/Users/ada/sites/shop'
const realSetTimeout = globalThis.setTimeout
const realWait = (ms) => new Promise((resolve) => realSetTimeout(resolve, ms))

// The desktop side: start_server creates the project for the folder and records the running port.
function desktop({ answerPort = () => port, ...more } = {}) {
  const projects = [{ id: 'old', path: '/Users/ada/sites/other', name: 'other', runningPort: null, port: null }]
  const bridge = fakeBridge({
    list_projects: () => structuredClone(projects),
    start_server: ({ dir }) => {
      let p = projects.find((x) => x.path === dir)
      if (!p) projects.unshift((p = { id: 'new1', path: dir, name: 'shop', url: null, token: 't', runningPort: null, port: null }))
      p.runningPort = answerPort()
      return p
    },
    update_project: ({ projectId, name, url }) => {
      Object.assign(projects.find((x) => x.id === projectId), { name, url })
      return null
    },
    ...more,
  })
  return { bridge, projects }
}

function shell() {
  const steps = []
  return {
    steps,
    closeSheet: () => steps.push(['closeSheet']),
    startFailed: (message) => steps.push(['startFailed', message]),
    setInstallProjectId: (id) => steps.push(['install', id]),
    openProject: (project) => steps.push(['open', project.id, project.name]),
    showToast: (message) => steps.push(['toast', message]),
  }
}

beforeEach(() => {
  resetStores()
  statusBody = { status: 'ok' }
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('adding a project', () => {
  it('waits for the server, stores the typed details and opens the install page', async () => {
    const { bridge } = desktop()
    const s = shell()
    await createProject({ folder: FOLDER, port: 4100, name: 'My shop', url: 'http://localhost:3000' }, s)
    expect(bridge.named('start_server')[0].args).toMatchObject({ dir: FOLDER, port: 4100 })
    expect(bridge.named('update_project').map((c) => c.args)).toEqual([
      { projectId: 'new1', name: 'My shop', url: 'http://localhost:3000' },
    ])
    expect(s.steps).toEqual([['closeSheet'], ['install', 'new1'], ['open', 'new1', 'shop'], ['toast', 'Project added']])
    // The list was read again after the details were stored.
    expect(bridge.names().lastIndexOf('list_projects')).toBeGreaterThan(bridge.names().indexOf('update_project'))
    expect(projectsState.projects[0].name).toBe('My shop')
    const { running } = useServers()
    expect([...running.keys()]).toEqual(['new1'])
    expect(running.get('new1')).toBe(4100)
  })

  it('sends no URL for an empty field and lets the store pick a port for 0', async () => {
    const { bridge } = desktop()
    await createProject({ folder: FOLDER, port: 0, name: '', url: '' }, shell())
    const asked = bridge.named('start_server')[0].args.port
    expect(asked).toBeGreaterThanOrEqual(3899)
    expect(asked).toBeLessThanOrEqual(4898)
    expect(bridge.named('update_project')[0].args).toEqual({ projectId: 'new1', name: '', url: null })
  })

  it('keeps probing until the server says it is ready', async () => {
    statusBody = { status: 'starting' }
    const { bridge } = desktop()
    const from = probes
    server.on('request', function ready(req) {
      if (req.url === '/status' && probes - from === 2) {
        statusBody = { status: 'ok' }
        server.off('request', ready)
      }
    })
    const s = shell()
    await createProject({ folder: FOLDER, port: 4100, name: 'shop', url: '' }, s)
    expect(probes - from).toBeGreaterThanOrEqual(2)
    expect(bridge.named('list_projects').length).toBeGreaterThanOrEqual(2)
    expect(s.steps.map((x) => x[0])).toEqual(['closeSheet', 'install', 'open', 'toast'])
  })

  it('tells the sheet at once why the command refused the start: no wait, no toast, the list read again', async () => {
    const { bridge, projects } = desktop({
      start_server: ({ dir }) => {
        projects.unshift({ id: 'new1', path: dir, name: 'shop', url: null, token: 't', runningPort: null, port: null })
        throw 'Address already in use'
      },
    })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const from = probes
    const s = shell()
    await createProject({ folder: FOLDER, port: 4100, name: 'My shop', url: '' }, s)
    expect(s.steps).toEqual([['startFailed', 'Address already in use']])
    expect(probes).toBe(from)
    expect(bridge.named('update_project')).toHaveLength(0)
    expect(projectsState.projects.map((p) => [p.id, p.runningPort])).toEqual([['new1', null], ['old', null]])
  })

  it('ends at the update step when storing the details fails', async () => {
    const { bridge } = desktop({ update_project: () => { throw 'list not writable' } })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const s = shell()
    await createProject({ folder: FOLDER, port: 4100, name: 'My shop', url: '' }, s)
    expect(bridge.named('update_project')).toHaveLength(1)
    expect(s.steps).toEqual([['closeSheet']])
  })

  it.each([
    ['the server never gets a port', () => null, { status: 'ok' }, false],
    ['the server never says it is ready', () => port, { status: 'starting' }, true],
  ])('refreshes only and still toasts when %s', async (_, answerPort, body, probed) => {
    statusBody = body
    const from = probes
    const wait = realWait
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] })
    const { bridge } = desktop({ answerPort })
    const s = shell()
    let done = false
    const flow = createProject({ folder: FOLDER, port: 4100, name: 'My shop', url: 'http://x' }, s).then(() => { done = true })
    // The probes are real requests: let each one land before moving the clock on.
    let elapsed = 0
    while (!done && elapsed < 20_000) {
      await wait(2)
      await vi.advanceTimersByTimeAsync(100)
      elapsed += 100
      if (elapsed === 11_000) expect(s.steps).toEqual([])
    }
    await flow
    expect(elapsed).toBeGreaterThanOrEqual(12_000)
    expect(probes > from).toBe(probed)
    expect(s.steps).toEqual([['closeSheet'], ['toast', 'Project added']])
    expect(bridge.named('update_project')).toHaveLength(0)
    expect(bridge.names().at(-1)).toBe('list_projects')
  })

  it('runs two flows at once, each matching its own folder', async () => {
    const { bridge } = desktop()
    const a = shell()
    const b = shell()
    await Promise.all([
      createProject({ folder: FOLDER, port: 4100, name: 'A', url: '' }, a),
      createProject({ folder: '/Users/ada/sites/other', port: 4200, name: 'B', url: '' }, b),
    ])
    expect(a.steps.find((x) => x[0] === 'install')).toEqual(['install', 'new1'])
    expect(b.steps.find((x) => x[0] === 'install')).toEqual(['install', 'old'])
    expect(bridge.named('update_project').map((c) => [c.args.projectId, c.args.name]).sort()).toEqual([['new1', 'A'], ['old', 'B']])
  })
})
