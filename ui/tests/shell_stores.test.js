import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { bridge, breakStorage, closedPort, loopbackServer, project, statusOk } from './shell_support.js'
import { projectsState, refresh, silentRefresh } from '../src/stores/projects.js'
import { probeStatus, rekey, start, stop, useServers, waitUntilReady } from '../src/stores/servers.js'
import { applyTheme, setTheme, useTheme } from '../src/stores/theme.js'
import * as prefs from '../src/lib/prefs.js'

const { running } = useServers()

beforeEach(() => {
  localStorage.clear()
  projectsState.projects = []
  projectsState.loading = true
  running.clear()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('projects store', () => {
  it('refresh replaces the list and clears loading', async () => {
    bridge({ list_projects: [project('a'), project('b')] })
    await refresh()
    expect(projectsState.projects.map((p) => p.id)).toEqual(['a', 'b'])
    expect(projectsState.loading).toBe(false)
  })

  it('a failed refresh empties the list, logs, and still clears loading', async () => {
    projectsState.projects = [project('a')]
    bridge({ list_projects: () => { throw 'store unreadable' } })
    await refresh()
    expect(projectsState.projects).toEqual([])
    expect(projectsState.loading).toBe(false)
    expect(console.warn).toHaveBeenCalledWith('Failed to load projects:', 'store unreadable')
  })

  it('refresh shows loading while the command runs', async () => {
    let release
    bridge({ list_projects: () => new Promise((r) => { release = r }) })
    projectsState.loading = false
    const pending = refresh()
    expect(projectsState.loading).toBe(true)
    release([])
    await pending
    expect(projectsState.loading).toBe(false)
  })

  it('silentRefresh keeps the same list object when nothing changed', async () => {
    bridge({ list_projects: [project('a')] })
    await refresh()
    const shown = projectsState.projects
    projectsState.loading = false
    await silentRefresh()
    expect(projectsState.projects).toBe(shown)
    expect(projectsState.loading).toBe(false)
  })

  it.each([
    ['a changed field', [project('a', { runningPort: 4100 })]],
    ['a new order', [project('b'), project('a')]],
    ['a project less', [project('b')]],
  ])('silentRefresh replaces the list on %s', async (_, answer) => {
    const api = bridge({ list_projects: [project('a'), project('b')] })
    await refresh()
    api.handlers.list_projects = answer
    await silentRefresh()
    expect(projectsState.projects).toEqual(answer)
  })

  it('a failed silentRefresh keeps the list and does not touch loading', async () => {
    const api = bridge({ list_projects: [project('a')] })
    await refresh()
    api.handlers.list_projects = () => { throw 'busy' }
    await silentRefresh()
    expect(projectsState.projects.map((p) => p.id)).toEqual(['a'])
    expect(projectsState.loading).toBe(false)
    expect(console.warn).toHaveBeenCalledWith('Failed to poll projects:', 'busy')
  })
})

describe('servers store', () => {
  it('passes the stored preferences, read anew at each start', async () => {
    const api = bridge({ start_server: {} })
    await start('p1', '/site', 4100)
    localStorage.setItem('marlevon_any_origin', '1')
    localStorage.setItem('marlevon_network_access', '1')
    localStorage.setItem('marlevon_default_agent', 'codex')
    await start('p2', '/other', 4200)
    expect(api.named('start_server').map((c) => c.args)).toEqual([
      { dir: '/site', port: 4100, anyOrigin: false, networkAccess: false, provider: null },
      { dir: '/other', port: 4200, anyOrigin: true, networkAccess: true, provider: 'codex' },
    ])
    expect([...running.entries()]).toEqual([['p1', 4100], ['p2', 4200]])
  })

  it.each([['a switch that is not exactly "1"', 'marlevon_any_origin', 'true', 'anyOrigin', false],
    ['an agent it does not offer', 'marlevon_default_agent', 'opencode', 'provider', null]])(
    'treats %s as off', async (_, key, value, arg, expected) => {
      const api = bridge({ start_server: {} })
      localStorage.setItem(key, value)
      await start('p', '/site', 4100)
      expect(api.named('start_server')[0].args[arg]).toBe(expected)
    })

  it('a second start for a key it holds does nothing', async () => {
    const api = bridge({ start_server: {} })
    await start('p', '/site', 4100)
    await start('p', '/site', 4300)
    expect(api.named('start_server')).toHaveLength(1)
    expect(running.get('p')).toBe(4100)
  })

  it('picks ports from 3899 to 4898 for a port of 0', async () => {
    const api = bridge({ start_server: {} })
    const random = vi.spyOn(Math, 'random')
    random.mockReturnValueOnce(0).mockReturnValueOnce(0.9999999)
    await start('low', '/a')
    await start('high', '/b', 0)
    expect(api.named('start_server').map((c) => c.args.port)).toEqual([3899, 4898])
  })

  it('passes an emptied port field on, for the command to refuse', async () => {
    const api = bridge({ start_server: ({ port }) => { if (typeof port !== 'number') throw 'invalid port' } })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await start('p', '/site', '')
    expect(api.named('start_server')[0].args.port).toBe('')
    expect(running.has('p')).toBe(false)
  })

  it('a failed start is logged, not recorded and not thrown: its reason is the answer', async () => {
    bridge({ start_server: () => { throw 'Address already in use' } })
    await expect(start('p', '/site', 4100)).resolves.toBe('Address already in use')
    expect(running.has('p')).toBe(false)
    expect(console.warn).toHaveBeenCalledWith('[server] failed to start for p:', 'Address already in use')
  })

  it('stop forgets the key first and passes a failure on', async () => {
    const api = bridge({ start_server: {}, stop_server: () => { throw 'no such server' } })
    await start('p', '/site', 4100)
    await expect(stop('p')).rejects.toBe('no such server')
    expect(running.has('p')).toBe(false)
    expect(api.named('stop_server')[0].args).toEqual({ projectId: 'p' })
  })

  it('rekey moves an entry and ignores a key it does not hold', async () => {
    bridge({ start_server: {} })
    await start('__add_1', '/site', 4100)
    rekey('__add_1', 'real')
    rekey('missing', 'other')
    expect([...running.entries()]).toEqual([['real', 4100]])
  })
})

describe('probeStatus', () => {
  const servers = []
  afterEach(async () => { await Promise.all(servers.splice(0).map((s) => s.close())) })
  const serve = async (answer) => { const s = await loopbackServer(answer); servers.push(s); return s.port }
  const json = (status, body) => (req, res) => { res.statusCode = status; res.setHeader('Content-Type', 'application/json'); res.end(body) }

  it.each([
    ['status ok', json(200, '{"status":"ok","version":"0.8.5"}'), true],
    ['another status value', json(200, '{"status":"starting"}'), false],
    ['an error status', json(500, '{"status":"ok"}'), false],
    ['a body that is not JSON', json(200, 'ok'), false],
    ['no answer at all', () => {}, false],
  ])('%s', async (_, answer, expected) => {
    const port = await serve(answer)
    expect(await probeStatus(port)).toBe(expected)
  })

  it('a port nothing listens on gives false', async () => {
    expect(await probeStatus(await closedPort())).toBe(false)
  })
})

describe('waitUntilReady', { timeout: 20_000 }, () => {
  let server
  afterEach(async () => { await server?.close(); server = null })

  it('returns the project once it runs and answers, refreshing the list meanwhile', async () => {
    server = await loopbackServer(statusOk)
    let polls = 0
    // The project shows its port only from the third listing on, as a server coming up does.
    bridge({ list_projects: () => [project('other', { runningPort: 1 }),
      project('p', { runningPort: ++polls >= 3 ? server.port : null })] })
    const found = await waitUntilReady((p) => p.id === 'p', 10_000)
    expect(found).toMatchObject({ id: 'p', runningPort: server.port })
    expect(polls).toBeGreaterThanOrEqual(3)
    expect(projectsState.projects.find((p) => p.id === 'p').runningPort).toBe(server.port)
  })

  it('gives none when the project never answers ok within the limit', async () => {
    server = await loopbackServer((req, res) => res.end('{"status":"starting"}'))
    bridge({ list_projects: [project('p', { runningPort: server.port })] })
    expect(await waitUntilReady((p) => p.id === 'p', 700)).toBeNull()
    expect(server.hits.length).toBeGreaterThan(0)
    expect(server.hits.every((u) => u === '/status')).toBe(true)
  })

  it('gives none when no project matches', async () => {
    bridge({ list_projects: [project('a')] })
    expect(await waitUntilReady((p) => p.path === '/nowhere', 400)).toBeNull()
  })
})

describe('theme', () => {
  it.each([['light', 'light'], ['dark', 'dark'], ['Dark', 'system'], ['', 'system'], [null, 'system']])(
    'stored %s reads as %s', (value, expected) => {
      if (value !== null) localStorage.setItem('marlevon_theme', value)
      expect(prefs.storedTheme()).toBe(expected)
    })

  it('applyTheme sets or removes data-theme and asks the window to follow', async () => {
    const api = bridge()
    await applyTheme('dark')
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    await applyTheme('system')
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false)
    expect(api.named('plugin:window|set_theme').map((c) => c.args)).toEqual([{ value: 'dark' }, { value: null }])
  })

  it('a failed window call is logged and the page still changes', async () => {
    bridge({ 'plugin:window|set_theme': () => { throw 'no window' } })
    await applyTheme('light')
    expect(document.documentElement.getAttribute('data-theme')).toBe('light')
    expect(console.warn).toHaveBeenCalledWith('[theme] Could not set window theme:', 'no window')
  })

  it('setTheme stores a choice and removes it for the system setting', async () => {
    bridge()
    const { theme } = useTheme()
    await setTheme('dark')
    expect([theme.value, localStorage.getItem('marlevon_theme')]).toEqual(['dark', 'dark'])
    await setTheme('system')
    expect([theme.value, localStorage.getItem('marlevon_theme')]).toEqual(['system', null])
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false)
  })
})

describe('preferences without usable storage', () => {
  let restore
  beforeEach(() => { restore = breakStorage() })
  afterEach(() => restore())

  it('reads the defaults and ignores writes', () => {
    expect(prefs.readAnyOrigin()).toBe(false)
    expect(prefs.readNetworkAccess()).toBe(false)
    expect(prefs.storedTheme()).toBe('system')
    expect(prefs.storedDefaultAgent()).toBeNull()
    expect(prefs.readOnboarded()).toBe(false)
    expect(() => {
      prefs.writeAnyOrigin(true)
      prefs.writeNetworkAccess(false)
      prefs.storeTheme('dark')
      prefs.storeTheme('system')
      prefs.storeDefaultAgent('claude')
      prefs.writeOnboarded()
    }).not.toThrow()
  })

  it('a server start still goes out with everything off', async () => {
    const api = bridge({ start_server: {} })
    await start('p', '/site', 4100)
    expect(api.named('start_server')[0].args).toMatchObject({ anyOrigin: false, networkAccess: false, provider: null })
  })
})
