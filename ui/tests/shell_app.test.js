import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import App from '../src/App.vue'
import { deriveView } from '../src/lib/shell.js'
import { projectsState, refresh } from '../src/stores/projects.js'
import { useServers } from '../src/stores/servers.js'
import { useOnboarding } from '../src/stores/onboarding.js'
import { useUpdates } from '../src/stores/updates.js'
import { bridge, loopbackServer, project, statusOk } from './shell_support.js'
import { CLIPBOARD, OPEN } from './fake_bridge.js'

// The screens are someone else's; here they are stubs that keep their names, props and events.
const SCREENS = ['ProjectList', 'NewProjectSheet', 'EditProjectSheet', 'InstallWidget', 'ProjectView', 'SettingsView',
  'UpdateBanner', 'UpdateSheet', 'OnboardingFlow']
const stubs = Object.fromEntries(SCREENS.map((n) => [n, true]))

let wrapper
const onboarding = useOnboarding()
const updates = useUpdates()

async function mountShell({ projects = [], handlers = {}, onboarded = true, wait = true } = {}) {
  const api = bridge({ list_projects: () => structuredClone(projects), ...handlers })
  onboarding.visible.value = !onboarded
  wrapper = mount(App, { attachTo: document.body, global: { stubs } })
  if (wait) await flushPromises()
  return api
}

const view = () => wrapper.find('.app-shell').attributes('data-view')
const screen = (name) => wrapper.findComponent({ name })
const button = (text) => wrapper.findAll('button').find((b) => b.text().trim() === text)
const navItem = (label) => wrapper.findAll('.sb-item').find((b) => b.find('.sb-item-label').text() === label)
const byTitle = (title) => wrapper.find(`button[title="${title}"]`)
const toastText = () => (wrapper.find('.toast').exists() ? wrapper.find('.toast-text').text() : null)
const press = (key, mods = { metaKey: true }) => {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods })
  document.dispatchEvent(event)
  return event
}
async function openFromSidebar(name) {
  await wrapper.findAll('.sb-server').find((r) => r.find('.sb-server-name').text() === name).trigger('click')
}

beforeEach(() => {
  projectsState.projects = []
  projectsState.loading = true
  useServers().running.clear()
  updates.updateAvailable.value = false
  updates.dismissed.value = false
  localStorage.clear()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('view rule', () => {
  const a = project('a')
  it.each([
    [{ starting: true, section: 'settings', selected: a, installProjectId: 'a' }, 'loading'],
    [{ starting: false, section: 'settings', selected: a, installProjectId: 'a' }, 'settings'],
    [{ starting: false, section: 'projects', selected: a, installProjectId: 'a' }, 'install'],
    [{ starting: false, section: 'projects', selected: a, installProjectId: 'b' }, 'project'],
    [{ starting: false, section: 'projects', selected: null, installProjectId: 'a' }, 'list'],
  ])('%o is %s', (state, expected) => expect(deriveView(state)).toBe(expected))
})

describe('start-up and navigation', () => {
  it('shows Loading… until the first load ends, then the overview', async () => {
    let answer
    await mountShell({ handlers: { list_projects: () => new Promise((r) => { answer = r }) }, wait: false })
    await flushPromises()
    expect(view()).toBe('loading')
    expect(wrapper.find('.app-loading').text()).toBe('Loading…')
    expect(button('Add project').attributes('disabled')).toBeDefined()
    answer([])
    await flushPromises()
    answer([]) // the second load, started by the shell after the store's own
    await flushPromises()
    expect(view()).toBe('list')
    expect(screen('ProjectList').exists()).toBe(true)
    expect(button('Add project').attributes('disabled')).toBeUndefined()
  })

  it('a failed first load ends Loading… on the empty overview', async () => {
    await mountShell({ handlers: { list_projects: () => { throw 'unreadable' } } })
    expect(view()).toBe('list')
    expect(wrapper.find('.sb-empty').text()).toBe('None yet. Each project gets its own port.')
    expect(wrapper.find('.sb-servers-head').text()).toContain('0 up')
  })

  it('lists every project in the sidebar with its port or off', async () => {
    await mountShell({ projects: [project('a', { runningPort: 4100 }), project('b')] })
    const rows = wrapper.findAll('.sb-server').map((r) => [r.find('.sb-server-name').text(), r.find('.sb-server-port').text(),
      r.classes('off')])
    expect(rows).toEqual([['a', ':4100', false], ['b', 'off', true]])
    expect(wrapper.find('.sb-servers-head').text()).toContain('1 up')
    expect(wrapper.find('.sb-nav .sb-count').text()).toBe('2')
  })

  it('opens a project, keeps it through settings, and goes back to the list', async () => {
    const api = await mountShell({ projects: [project('a'), project('b')] })
    await openFromSidebar('b')
    expect(view()).toBe('project')
    expect(screen('ProjectView').props('project').id).toBe('b')
    expect(wrapper.find('.tb-title').text()).toBe('b')
    expect(wrapper.find('.sb-server.active .sb-server-name').text()).toBe('b')

    await navItem('Settings').trigger('click')
    expect(view()).toBe('settings')
    expect(wrapper.find('.tb-title').text()).toBe('Settings')
    expect(wrapper.find('.sb-server.active').exists()).toBe(false)
    await screen('SettingsView').vm.$emit('update:tab', 'agents')
    await navItem('Projects').trigger('click')
    expect(view()).toBe('list')
    await navItem('Settings').trigger('click')
    expect(screen('SettingsView').props('tab')).toBe('agents')

    await openFromSidebar('a')
    const before = api.named('list_projects').length
    await byTitle('Back to projects').trigger('click')
    await flushPromises()
    expect(view()).toBe('list')
    expect(api.named('list_projects').length).toBe(before + 1)
  })

  it('falls back to the list while the selected project is missing, and returns with it', async () => {
    const api = await mountShell({ projects: [project('a')] })
    await openFromSidebar('a')
    await byTitle('Project details').trigger('click')
    expect(screen('EditProjectSheet').exists()).toBe(true)

    api.handlers.list_projects = () => { throw 'gone' }
    await refresh()
    await flushPromises()
    expect(view()).toBe('list')
    expect(screen('EditProjectSheet').exists()).toBe(false)
    // No project is selected while it is missing, so the sidebar marks the overview.
    expect(navItem('Projects').classes()).toContain('active')

    api.handlers.list_projects = () => [project('a')]
    await refresh()
    await flushPromises()
    expect(view()).toBe('project')
    expect(screen('EditProjectSheet').exists()).toBe(true)
    expect(navItem('Projects').classes()).not.toContain('active')
  })

  it('the setup flow finishing shows the list and opens the new-project sheet when asked', async () => {
    await mountShell({ projects: [project('a')], onboarded: false })
    expect(screen('OnboardingFlow').exists()).toBe(true)
    await openFromSidebar('a')
    await screen('OnboardingFlow').vm.$emit('finish', false)
    expect(view()).toBe('list')
    expect(screen('NewProjectSheet').exists()).toBe(false)
    await screen('OnboardingFlow').vm.$emit('finish', true)
    expect(screen('NewProjectSheet').exists()).toBe(true)
  })

  it('shows the update pill only while an update is offered and not dismissed', async () => {
    await mountShell({ projects: [project('a', { runningPort: 4100 }), project('b')] })
    expect(screen('UpdateBanner').exists()).toBe(false)
    updates.updateAvailable.value = true
    await flushPromises()
    await screen('UpdateBanner').vm.$emit('open')
    expect(screen('UpdateSheet').props('runningCount')).toBe(1)
    await screen('UpdateSheet').vm.$emit('close')
    expect(screen('UpdateSheet').exists()).toBe(false)
    updates.dismissed.value = true
    await flushPromises()
    expect(screen('UpdateBanner').exists()).toBe(false)
  })
})

describe('keyboard shortcuts', () => {
  it.each([
    ['Cmd+N', 'n', { metaKey: true }],
    ['Ctrl+N', 'N', { ctrlKey: true }],
  ])('%s opens the new-project sheet', async (_, key, mods) => {
    await mountShell()
    const event = press(key, mods)
    await flushPromises()
    expect(event.defaultPrevented).toBe(true)
    expect(screen('NewProjectSheet').exists()).toBe(true)
  })

  it('Cmd+N stacks the new-project sheet over the project details', async () => {
    await mountShell({ projects: [project('a')] })
    await openFromSidebar('a')
    await byTitle('Project details').trigger('click')
    press('n')
    await flushPromises()
    expect(screen('EditProjectSheet').exists()).toBe(true)
    expect(screen('NewProjectSheet').exists()).toBe(true)
  })

  it('Cmd+, opens Settings on General from anywhere', async () => {
    await mountShell({ projects: [project('a')] })
    await navItem('Settings').trigger('click')
    await screen('SettingsView').vm.$emit('update:tab', 'agents')
    await openFromSidebar('a')
    press(',', { ctrlKey: true })
    await flushPromises()
    expect(view()).toBe('settings')
    expect(screen('SettingsView').props('tab')).toBe('general')
  })

  it('Cmd+K focuses the search field only in the list', async () => {
    await mountShell({ projects: [project('a')] })
    const input = wrapper.find('.search input').element
    press('k')
    await flushPromises()
    expect(document.activeElement).toBe(input)
    input.blur()

    await openFromSidebar('a')
    press('k')
    await flushPromises()
    expect(wrapper.find('.search').exists()).toBe(false)
    expect(view()).toBe('project')
  })

  it('Escape in the search field empties it', async () => {
    await mountShell({ projects: [project('a')] })
    const input = wrapper.find('.search input')
    await input.setValue('shop')
    expect(screen('ProjectList').props('search')).toBe('shop')
    await input.trigger('keydown', { key: 'Escape' })
    expect(screen('ProjectList').props('search')).toBe('')
  })

  it('ignores every shortcut while starting', async () => {
    await mountShell({ handlers: { list_projects: () => new Promise(() => {}) }, wait: false })
    await flushPromises()
    for (const key of ['n', ',', 'k']) expect(press(key).defaultPrevented).toBe(false)
    await flushPromises()
    expect(view()).toBe('loading')
    expect(screen('NewProjectSheet').exists()).toBe(false)
  })

  it('ignores every shortcut while the setup flow is shown', async () => {
    await mountShell({ onboarded: false })
    for (const key of ['n', ',']) expect(press(key).defaultPrevented).toBe(false)
    await flushPromises()
    expect(view()).toBe('list')
    expect(screen('NewProjectSheet').exists()).toBe(false)
  })

  it('does nothing without Cmd or Ctrl', async () => {
    await mountShell()
    expect(press('n', { altKey: true }).defaultPrevented).toBe(false)
    await flushPromises()
    expect(screen('NewProjectSheet').exists()).toBe(false)
  })

  it('stops listening once the shell is gone', async () => {
    await mountShell()
    wrapper.unmount()
    wrapper = null
    expect(press('n').defaultPrevented).toBe(false)
  })
})

describe('toast', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] }))

  it('a newer message replaces the shown one and restarts the 4 seconds', async () => {
    await mountShell()
    await screen('ProjectList').vm.$emit('toast', 'First')
    expect(toastText()).toBe('First')
    expect(wrapper.find('.toast').attributes('role')).toBe('status')
    await vi.advanceTimersByTimeAsync(3000)
    await screen('ProjectList').vm.$emit('toast', 'Second')
    expect(toastText()).toBe('Second')
    await vi.advanceTimersByTimeAsync(3999)
    expect(toastText()).toBe('Second')
    await vi.advanceTimersByTimeAsync(1)
    expect(toastText()).toBeNull()
  })

  it('a failure is an alert with its own mark and stays until dismissed or replaced', async () => {
    await mountShell()
    await screen('ProjectList').vm.$emit('toast', 'Token copied to clipboard')
    const okIcon = wrapper.find('.toast-icon').html()
    await screen('ProjectList').vm.$emit('toast', '/home/ada/site does not exist', 'error')
    const toast = wrapper.find('.toast')
    expect(toast.attributes('role')).toBe('alert')
    expect(toast.classes()).toContain('toast-error')
    expect(wrapper.find('.toast-icon').html()).not.toBe(okIcon)
    await vi.advanceTimersByTimeAsync(60_000)
    expect(toastText()).toBe('/home/ada/site does not exist')
    // The same failure again is a new alert, read out again.
    await screen('ProjectList').vm.$emit('toast', '/home/ada/site does not exist', 'error')
    expect(wrapper.find('.toast').element).not.toBe(toast.element)
    await wrapper.find('button[aria-label="Dismiss"]').trigger('click')
    expect(toastText()).toBeNull()
    // A finished action after a failure goes away in its own time.
    await screen('ProjectList').vm.$emit('toast', 'Boom', 'error')
    await screen('ProjectList').vm.$emit('toast', 'Project removed')
    expect(wrapper.find('.toast').attributes('role')).toBe('status')
    await vi.advanceTimersByTimeAsync(4000)
    expect(toastText()).toBeNull()
  })

  it('Dismiss hides it at once and a later message still gets its full time', async () => {
    await mountShell()
    await screen('ProjectList').vm.$emit('toast', 'First')
    await wrapper.find('button[aria-label="Dismiss"]').trigger('click')
    expect(toastText()).toBeNull()
    await navItem('Settings').trigger('click')
    await screen('SettingsView').vm.$emit('toast', 'Saved')
    await vi.advanceTimersByTimeAsync(3999)
    expect(toastText()).toBe('Saved')
  })
})

describe('toolbar', { timeout: 20_000 }, () => {
  let server
  afterEach(async () => { await server?.close(); server = null })

  // A stand-in desktop side whose start_server marks the project running on the port asked for.
  function desktop(list) {
    return {
      list_projects: () => structuredClone(list),
      start_server: ({ dir, port }) => {
        const p = list.find((x) => x.path === dir)
        Object.assign(p, { runningPort: port, port })
        return structuredClone(p)
      },
      stop_server: ({ projectId }) => { list.find((x) => x.id === projectId).runningPort = null; return null },
    }
  }
  const pill = () => wrapper.find('.tb-left .pill')

  it('Start reaches a server that answers and shows it running', async () => {
    server = await loopbackServer(statusOk)
    const list = [project('a', { port: server.port })]
    const api = await mountShell({ projects: list, handlers: desktop(list) })
    await openFromSidebar('a')
    expect(pill().text()).toBe('Stopped')
    expect(byTitle('Copy token').attributes('disabled')).toBeDefined()
    await button('Start').trigger('click')
    expect(pill().text()).toBe('Starting')
    expect(button('Start').attributes('disabled')).toBeDefined()
    await vi.waitFor(() => expect(pill().text()).toBe(`Running :${server.port}`), { timeout: 10_000 })
    expect(api.named('start_server')[0].args).toMatchObject({ dir: '/home/ada/a', port: server.port })
    expect(server.hits).toContain('/status')
    expect(button('Stop').attributes('disabled')).toBeUndefined()
  })

  it('a server that cannot start says why at once, without waiting for it', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
    const list = [project('a')]
    const api = await mountShell({ projects: list, handlers: { ...desktop(list),
      start_server: () => { throw 'Address already in use' } } })
    await openFromSidebar('a')
    await button('Start').trigger('click')
    await vi.advanceTimersByTimeAsync(100)
    expect(pill().text()).toBe('Stopped')
    expect(button('Start').attributes('disabled')).toBeUndefined()
    expect(toastText()).toBe('Address already in use')
    expect(wrapper.find('.toast').attributes('role')).toBe('alert')
    // Without a stored port the start asked for one from 3899 to 4898.
    const port = api.named('start_server')[0].args.port
    expect(port).toBeGreaterThanOrEqual(3899)
    expect(port).toBeLessThanOrEqual(4898)
  })

  it('Stop shows Stopping, then Stopped after the list is read again', async () => {
    const list = [project('a', { runningPort: 4100, port: 4100 })]
    const api = await mountShell({ projects: list, handlers: desktop(list) })
    await openFromSidebar('a')
    await button('Stop').trigger('click')
    expect(pill().text()).toBe('Stopping')
    await vi.waitFor(() => expect(pill().text()).toBe('Stopped'), { timeout: 10_000 })
    expect(api.named('stop_server')[0].args).toEqual({ projectId: 'a' })
    expect(button('Start').attributes('disabled')).toBeUndefined()
  })

  it('a failed stop does not leave the toolbar busy', async () => {
    const list = [project('a', { runningPort: 4100 })]
    await mountShell({ projects: list, handlers: { ...desktop(list), stop_server: () => { throw 'no such server' } } })
    await openFromSidebar('a')
    await button('Stop').trigger('click')
    await vi.waitFor(() => expect(button('Stop').attributes('disabled')).toBeUndefined(), { timeout: 10_000 })
    expect(pill().text()).toBe('Running :4100')
    expect(toastText()).toBe('no such server')
    expect(wrapper.find('.toast').attributes('role')).toBe('alert')
  })

  // And it says what the toolbar is doing: a start under way reads "Starting" over a project that runs.
  it('the busy mark belongs to the toolbar, not to the project', async () => {
    server = await loopbackServer(statusOk)
    let release
    const list = [project('a', { port: server.port }), project('b', { runningPort: 4200 })]
    const start = desktop(list).start_server
    await mountShell({ projects: list, handlers: { ...desktop(list),
      start_server: (args) => new Promise((r) => { release = () => r(start(args)) }) } })
    await openFromSidebar('a')
    await button('Start').trigger('click')
    await openFromSidebar('b')
    expect(pill().text()).toBe('Starting')
    expect(button('Stop').attributes('disabled')).toBeDefined()
    release()
    await vi.waitFor(() => expect(pill().text()).toBe('Running :4200'), { timeout: 10_000 })
    expect(button('Stop').attributes('disabled')).toBeUndefined()
  })

  it.each([
    ['Copy token', 'tok-a', 'Token copied to clipboard'],
    ['Copy embed', '<script src="http://localhost:4100/widget.js" data-token="tok-a" data-port="4100"></script>',
      'Embed snippet copied'],
  ])('%s copies and tells', async (title, text, message) => {
    const api = await mountShell({ projects: [project('a', { runningPort: 4100 })] })
    await openFromSidebar('a')
    await byTitle(title).trigger('click')
    await flushPromises()
    expect(api.named(CLIPBOARD).map((c) => c.args.text)).toEqual([text])
    expect(toastText()).toBe(message)
  })

  it('the narrow window\'s menu holds the same actions, each closing it', async () => {
    const api = await mountShell({ projects: [project('a', { runningPort: 4100, url: 'http://localhost:5173/' })] })
    await openFromSidebar('a')
    const more = () => wrapper.find('.tb-more button[aria-label="More actions"]')
    const items = () => wrapper.findAll('.toolbar .menu-item')
    expect(wrapper.findAll('.tb-actions button').map((b) => b.attributes('title')))
      .toEqual(['Copy token', 'Copy embed', 'Open site', 'Project details', 'Open folder'])
    await more().trigger('click')
    expect(more().attributes('aria-expanded')).toBe('true')
    expect(items().map((i) => i.text())).toEqual(['Copy token', 'Copy embed', 'Open site', 'Project details', 'Open folder'])
    await items()[0].trigger('click')
    await flushPromises()
    expect(items()).toHaveLength(0)
    expect(api.named(CLIPBOARD).map((c) => c.args.text)).toEqual(['tok-a'])
    expect(toastText()).toBe('Token copied to clipboard')
    // A click elsewhere closes it, as does Escape.
    await more().trigger('click')
    document.body.click()
    await flushPromises()
    expect(items()).toHaveLength(0)
    await more().trigger('click')
    press('Escape', {})
    await flushPromises()
    expect(items()).toHaveLength(0)
  })

  it('the tasks view asks for the embed the same way', async () => {
    const api = await mountShell({ projects: [project('a', { runningPort: 4100 })] })
    await openFromSidebar('a')
    await screen('ProjectView').vm.$emit('copy-embed')
    await flushPromises()
    expect(api.named(CLIPBOARD)[0].args.text).toContain('data-port="4100"')
    expect(toastText()).toBe('Embed snippet copied')
  })

  it('a failed copy shows nothing', async () => {
    await mountShell({ projects: [project('a', { runningPort: 4100 })], handlers: { [CLIPBOARD]: () => { throw 'denied' } } })
    await openFromSidebar('a')
    await byTitle('Copy token').trigger('click')
    await flushPromises()
    expect(toastText()).toBeNull()
  })

  it('Open folder tells even when the system handler fails; Open site fails quietly', async () => {
    const api = await mountShell({ projects: [project('a', { url: 'http://localhost:5173' }), project('b')],
      handlers: { [OPEN]: () => { throw 'no handler' } } })
    await openFromSidebar('a')
    await byTitle('Open site').trigger('click')
    await flushPromises()
    expect(toastText()).toBeNull()
    await byTitle('Open folder').trigger('click')
    await flushPromises()
    expect(api.named(OPEN).map((c) => c.args.path)).toEqual(['http://localhost:5173', '/home/ada/a'])
    expect(toastText()).toBe('Opening the folder')
    await openFromSidebar('b')
    expect(byTitle('Open site').exists()).toBe(false)
  })

  it('project details save updates, closes, reloads and tells', async () => {
    const list = [project('a', { url: 'http://old.test' })]
    const api = await mountShell({ projects: list, handlers: {
      update_project: ({ projectId, name, url }) => Object.assign(list.find((p) => p.id === projectId), { name, url }) } })
    await openFromSidebar('a')
    await byTitle('Project details').trigger('click')
    await screen('EditProjectSheet').vm.$emit('save', 'Shop', '')
    await flushPromises()
    expect(api.named('update_project')[0].args).toEqual({ projectId: 'a', name: 'Shop', url: null })
    expect(screen('EditProjectSheet').exists()).toBe(false)
    expect(wrapper.find('.tb-title').text()).toBe('Shop')
    expect(toastText()).toBe('Project updated')
  })

  it('a failed details save keeps the sheet open without a toast', async () => {
    await mountShell({ projects: [project('a')], handlers: { update_project: () => { throw 'Project not found' } } })
    await openFromSidebar('a')
    await byTitle('Project details').trigger('click')
    await screen('EditProjectSheet').vm.$emit('save', 'Shop', 'http://x.test')
    await flushPromises()
    expect(screen('EditProjectSheet').exists()).toBe(true)
    expect(toastText()).toBeNull()
  })
})
