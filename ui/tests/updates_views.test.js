// The update pill, the update sheet and the Updates tab, with the command bridge stood in for.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { bridge } from './shell_support.js'

const CHECK = 'plugin:updater|check'
const INSTALL = 'plugin:updater|download_and_install'
const VERSION = 'plugin:app|version'
const RESTART = 'plugin:process|restart'

const NOTES = {
  title: 'Faster reviews',
  summary: 'Diffs open at once.',
  items: [{ kind: 'New', text: 'Open diffs side by side.' }, { kind: 'Fixed', text: 'Long paths wrap.' }],
}
const offer = (extra = {}) => ({ rid: 1, version: '0.9.0', date: null, body: JSON.stringify(NOTES), currentVersion: '0.8.5', rawJson: {}, ...extra })

enableAutoUnmount(afterEach)

// Each test gets a fresh store, shared by the components it mounts (one instance per page).
let store, UpdateBanner, UpdateSheet, SettingsUpdates
beforeEach(async () => {
  vi.resetModules()
  store = await import('../src/stores/updates.js')
  UpdateBanner = (await import('../src/components/UpdateBanner.vue')).default
  UpdateSheet = (await import('../src/components/UpdateSheet.vue')).default
  SettingsUpdates = (await import('../src/components/SettingsUpdates.vue')).default
})

// An install that stops after its progress events until `finish` is called.
function heldInstall(events) {
  let finish
  const done = new Promise((resolve, reject) => { finish = { resolve, reject } })
  return {
    handler: ({ onEvent }) => { events.forEach(onEvent); return done },
    finish: (error) => (error ? finish.reject(error) : finish.resolve(null)),
  }
}

async function offered(handlers = {}) {
  const b = bridge({ [VERSION]: '0.8.5', [CHECK]: offer(), [RESTART]: null, ...handlers })
  await store.checkForUpdate()
  return b
}

describe('UpdateBanner', () => {
  it('reads "Update ready" with the version and asks to open the sheet', async () => {
    await offered()
    const w = mount(UpdateBanner)
    expect(w.text()).toBe('Update ready0.9.0')
    await w.trigger('click')
    expect(w.emitted('open')).toHaveLength(1)
  })

  it('shows the progress while downloading', async () => {
    const install = heldInstall([{ event: 'Started', data: { contentLength: 3000 } }, { event: 'Progress', data: { chunkLength: 1000 } }])
    await offered({ [INSTALL]: install.handler })
    const w = mount(UpdateBanner)
    store.downloadAndInstall()
    await flushPromises()
    expect(w.find('.update-pill-label').text()).toBe('Updating 33%')
    expect(w.find('svg').classes()).toContain('spin')
    install.finish()
  })
})

describe('UpdateSheet', () => {
  it('names both versions and shows the notes', async () => {
    await offered()
    const w = mount(UpdateSheet)
    await flushPromises()
    expect(w.find('#update-sheet-title').text()).toBe('Marlevon 0.9.0 is ready')
    expect(w.find('.sheet-desc').text()).toBe('You are on 0.8.5. It downloads and installs when you restart.')
    const notes = w.find('[data-part="notes"]')
    expect(notes.find('.notes-title').text()).toBe('Faster reviews')
    expect(notes.findAll('.notes-item').map((i) => [i.find('.notes-kind').text(), i.find('.notes-text').text()]))
      .toEqual([['New', 'Open diffs side by side.'], ['Fixed', 'Long paths wrap.']])
  })

  it.each([
    [0, null],
    [1, 'Restarting stops your local server for a few seconds.'],
    [3, 'Restarting stops your 3 local servers for a few seconds.'],
  ])('with %i running servers', async (count, line) => {
    await offered({ [CHECK]: offer({ body: '' }) })
    const w = mount(UpdateSheet, { props: { runningCount: count } })
    const part = w.find('[data-part="servers"]')
    if (line === null) {
      expect(part.exists()).toBe(false)
      // Nothing else to show either: no body at all.
      expect(w.find('.sheet-body').exists()).toBe(false)
    } else {
      expect(part.text()).toBe(line)
    }
  })

  it('"Later" dismisses the offer and closes; Escape and the backdrop only close', async () => {
    await offered()
    const later = mount(UpdateSheet)
    await later.find('[data-action="later"]').trigger('click')
    expect(store.useUpdates().dismissed.value).toBe(true)
    expect(later.emitted('close')).toHaveLength(1)
    later.unmount()

    await store.checkForUpdate() // the same offer again clears "Later"
    expect(store.useUpdates().dismissed.value).toBe(false)
    const w = mount(UpdateSheet)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await w.find('.sheet-overlay').trigger('click')
    await w.find('.sheet').trigger('click') // inside the sheet: not the backdrop
    expect(w.emitted('close')).toHaveLength(2)
    expect(store.useUpdates().dismissed.value).toBe(false)
  })

  it('ignores Escape and the backdrop while downloading, then shows a failure', async () => {
    const install = heldInstall([{ event: 'Started', data: { contentLength: 3000 } }, { event: 'Progress', data: { chunkLength: 2000 } }])
    await offered({ [INSTALL]: install.handler })
    const w = mount(UpdateSheet)
    await w.find('[data-action="install"]').trigger('click')
    await flushPromises()

    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await w.find('.sheet-overlay').trigger('click')
    expect(w.emitted('close')).toBeUndefined()
    const install_ = w.find('[data-action="install"]')
    expect(install_.text()).toBe('Updating…')
    expect(install_.attributes('disabled')).toBeDefined()
    expect(w.find('[data-action="later"]').attributes('disabled')).toBeDefined()
    expect(w.find('.progress-bar').attributes('style')).toContain('width: 67%')
    expect(w.find('.progress-value').text()).toBe('67%')

    install.finish('The update\u2019s signature is not valid: the package does not match it')
    await flushPromises()
    expect(w.find('[data-part="error"]').text()).toBe('The update\u2019s signature is not valid: the package does not match it')
    expect(w.find('[data-action="install"]').attributes('disabled')).toBeUndefined()
    expect(w.find('[data-action="install"]').text()).toBe('Restart to update')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(1)
  })
})

describe('the Updates tab', () => {
  const status = (w) => w.find('[data-part="status"]').text()

  it('says up to date only after a check that reached the feed, and "Checked just now" after Check now', async () => {
    let answer
    const b = bridge({ [VERSION]: '0.8.5', [CHECK]: () => new Promise((r) => { answer = r }) })
    const w = mount(SettingsUpdates)
    await flushPromises()
    expect(w.find('.upd-row-title').text()).toBe('Marlevon 0.8.5')
    expect(status(w)).toBe('Not checked yet.')

    await w.find('[data-action="check"]').trigger('click')
    expect(status(w)).toBe('Checking for updates…')
    expect(w.find('[data-action="check"]').attributes('disabled')).toBeDefined()
    answer(null)
    await flushPromises()
    expect(status(w)).toBe('Checked just now. You are up to date.')
    expect(b.named(CHECK)).toHaveLength(1)
    expect(w.find('[data-part="whats-new"]').exists()).toBe(false)

    // Leaving the view forgets the manual check, not what the check found.
    w.unmount()
    const again = mount(SettingsUpdates)
    await flushPromises()
    expect(status(again)).toBe('You are up to date.')
  })

  it('a failed check says so with its reason, and Check now stays to try again', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const b = bridge({ [VERSION]: '0.8.5', [CHECK]: () => { throw 'Could not fetch the update feed: Could not resolve host' } })
    const w = mount(SettingsUpdates)
    await w.find('[data-action="check"]').trigger('click')
    await flushPromises()
    expect(status(w)).toBe('The update check failed.')
    expect(w.find('[data-part="check-error"]').text()).toBe('Could not fetch the update feed: Could not resolve host')
    expect(w.find('[data-part="error"]').exists()).toBe(false)
    expect(w.find('[data-action="check"]').attributes('disabled')).toBeUndefined()

    b.handlers[CHECK] = null
    await w.find('[data-action="check"]').trigger('click')
    await flushPromises()
    expect(status(w)).toBe('Checked just now. You are up to date.')
    expect(w.find('[data-part="check-error"]').exists()).toBe(false)
  })

  it('offers the update with its notes and installs it with progress', async () => {
    const install = heldInstall([{ event: 'Started', data: { contentLength: 3000 } }, { event: 'Progress', data: { chunkLength: 1000 } }])
    const b = await offered({ [INSTALL]: install.handler })
    const w = mount(SettingsUpdates)
    await flushPromises()
    expect(status(w)).toBe('0.9.0 is available. Marlevon restarts to install it.')
    expect(w.find('[data-action="check"]').exists()).toBe(false)
    const news = w.find('[data-part="whats-new"]')
    expect(news.find('.upd-label').text()).toBe('What’s new in 0.9.0')
    expect(news.find('.upd-notes-title').text()).toBe('Faster reviews')

    await w.find('[data-action="install"]').trigger('click')
    await flushPromises()
    expect(status(w)).toBe('Downloading 0.9.0… 33%')
    expect(w.find('.upd-bar').attributes('style')).toContain('width: 33%')
    expect(w.find('[data-action="install"]').attributes('disabled')).toBeDefined()
    install.finish()
    await flushPromises()
    expect(b.named(RESTART)).toHaveLength(1)
  })

  it.each([
    ['0.8.5', ['v0.8.5']],
    ['0.8.4', ['v0.8.4']],
    ['0.8.6', []],
  ])('with the running version %s the changelog marks %j installed', async (version, marked) => {
    bridge({ [VERSION]: version })
    const w = mount(SettingsUpdates)
    await flushPromises()
    const entries = w.findAll('.upd-entry')
    expect(entries).toHaveLength(13)
    expect(entries[0].find('.upd-entry-title').text()).toBe('v0.8.5 · Various improvements')
    expect(entries[0].find('.upd-date').text()).toBe('Oct 26, 2026')
    expect(entries.filter((e) => e.find('.upd-installed').exists()).map((e) => e.attributes('data-version'))).toEqual(marked)
  })
})
