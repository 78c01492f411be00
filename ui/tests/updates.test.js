// The update state: the feed's notes, the check and the download with its progress.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { bridge } from './shell_support.js'
import { changelog } from '../src/lib/changelog.js'

const CHECK = 'plugin:updater|check'
const INSTALL = 'plugin:updater|download_and_install'
const RESTART = 'plugin:process|restart'

const NOTES = { title: 'Faster reviews', summary: 'Diffs open at once.', items: [{ kind: 'New', text: 'A thing.' }] }
const handle = (extra = {}) => ({
  rid: 7, version: '0.9.0', date: '2026-11-02T10:00:00Z', body: JSON.stringify(NOTES), currentVersion: '0.8.5',
  rawJson: {}, ...extra,
})

// A fresh store for every test: the state is one shared instance per page.
let store
beforeEach(async () => {
  vi.resetModules()
  store = await import('../src/stores/updates.js')
})
afterEach(() => vi.restoreAllMocks())

describe('parseReleaseNotes', () => {
  it.each([
    [undefined, null],
    [null, null],
    ['', null],
    ['Bug fixes and improvements', null],
    ['{}', null],
    ['[]', null],
    ['null', null],
    ['"text"', null],
    ['{"items": {}}', null],
    ['{"items": []}', { items: [] }],
    ['{"title": "T", "summary": "S", "items": []}', { title: 'T', summary: 'S', items: [] }],
    [JSON.stringify(NOTES), NOTES],
  ])('%j gives %j', (text, notes) => expect(store.parseReleaseNotes(text)).toEqual(notes))
})

describe('checkForUpdate', () => {
  it('takes an offer and clears an earlier "Later"', async () => {
    bridge({ [CHECK]: handle() })
    const u = store.useUpdates()
    u.dismissUpdate()
    const running = u.checkForUpdate()
    expect(u.checking.value).toBe(true)
    await running
    expect(u.checking.value).toBe(false)
    expect(u.updateAvailable.value).toBe(true)
    expect(u.latestVersion.value).toBe('0.9.0')
    expect(u.releaseNotes.value).toEqual(NOTES)
    expect(u.dismissed.value).toBe(false)
  })

  it('keeps the offer standing when its notes do not parse', async () => {
    bridge({ [CHECK]: handle({ body: 'plain words' }) })
    const u = store.useUpdates()
    await u.checkForUpdate()
    expect(u.updateAvailable.value).toBe(true)
    expect(u.releaseNotes.value).toBeNull()
  })

  it('a later check that finds nothing hides the offer but keeps the pending update', async () => {
    const b = bridge({ [CHECK]: handle(), [INSTALL]: null, [RESTART]: null })
    const u = store.useUpdates()
    await u.checkForUpdate()
    b.handlers[CHECK] = null
    await u.checkForUpdate()
    expect(u.updateAvailable.value).toBe(false)
    expect(u.latestVersion.value).toBe('0.9.0')
    await u.downloadAndInstall()
    expect(b.named(INSTALL).map((c) => c.args.rid)).toEqual([7])
  })

  it('a failed check keeps its reason apart from a failed install, and a check that reaches the feed clears it', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const b = bridge({ [CHECK]: handle(), [INSTALL]: () => { throw 'signature mismatch' } })
    const u = store.useUpdates()
    await u.checkForUpdate()
    await u.downloadAndInstall()
    expect(u.error.value).toBe('signature mismatch')
    b.handlers[CHECK] = () => { throw 'no network' }
    await u.checkForUpdate()
    expect(warn).toHaveBeenCalledWith('[updater] check failed:', 'no network')
    expect(u.updateAvailable.value).toBe(false)
    expect(u.checking.value).toBe(false)
    expect(u.error.value).toBe('')
    expect(u.lastCheck.value).toBe('failed')
    expect(u.checkError.value).toBe('no network')
    b.handlers[CHECK] = null
    await u.checkForUpdate()
    expect(u.lastCheck.value).toBe('reached')
    expect(u.checkError.value).toBe('')
  })
})

describe('downloadAndInstall', () => {
  // Runs an install whose updater sends `events`, recording the percentage after each.
  async function progressOf(events) {
    const seen = []
    let u
    const b = bridge({
      [CHECK]: handle(),
      [INSTALL]: ({ onEvent }) => {
        for (const e of events) {
          onEvent(e)
          seen.push(u.downloadProgress.value)
        }
        return null
      },
      [RESTART]: null,
    })
    u = store.useUpdates()
    await u.checkForUpdate()
    await u.downloadAndInstall()
    return { seen, u, b }
  }
  const started = (contentLength) => ({ event: 'Started', data: { contentLength } })
  const chunk = (chunkLength) => ({ event: 'Progress', data: { chunkLength } })
  const finished = { event: 'Finished' }

  it.each([
    ['3 × 1000 of 3000', [started(3000), chunk(1000), chunk(1000), chunk(1000), finished], [0, 33, 67, 100, 100]],
    ['no content length', [{ event: 'Started', data: {} }, chunk(500), chunk(500), finished], [0, 0, 0, 100]],
    ['uneven pieces', [started(8), chunk(1), chunk(2), chunk(5), finished], [0, 13, 38, 100, 100]],
  ])('%s', async (_, events, percents) => {
    const { seen } = await progressOf(events)
    expect(seen).toEqual(percents)
  })

  it('restarts after the install and stays downloading until the app ends', async () => {
    const { u, b } = await progressOf([started(10), chunk(10), finished])
    expect(b.calls.map((c) => c.name)).toEqual([CHECK, INSTALL, RESTART])
    expect(u.downloading.value).toBe(true)
    expect(u.error.value).toBe('')
  })

  it('does nothing without a pending update', async () => {
    const b = bridge({ [INSTALL]: null })
    const u = store.useUpdates()
    await u.downloadAndInstall()
    expect(b.calls).toEqual([])
    expect(u.downloading.value).toBe(false)
  })

  it.each([
    ['the install', { [INSTALL]: () => { throw 'The update\u2019s signature is not valid' }, [RESTART]: null }, 'The update\u2019s signature is not valid'],
    ['the restart', { [INSTALL]: null, [RESTART]: () => { throw new Error('exec failed') } }, 'exec failed'],
  ])('a failure of %s keeps the offer and shows its text', async (_, handlers, text) => {
    const b = bridge({ [CHECK]: handle(), ...handlers })
    const u = store.useUpdates()
    await u.checkForUpdate()
    await u.downloadAndInstall()
    expect(u.error.value).toBe(text)
    expect(u.downloading.value).toBe(false)
    expect(u.updateAvailable.value).toBe(true)
    if (handlers[RESTART] === null) expect(b.named(RESTART)).toEqual([])
  })

  it('clears the last error when the install is tried again', async () => {
    let fail = true
    bridge({
      [CHECK]: handle(),
      [INSTALL]: () => { if (fail) throw 'offline'; return null },
      [RESTART]: null,
    })
    const u = store.useUpdates()
    await u.checkForUpdate()
    await u.downloadAndInstall()
    expect(u.error.value).toBe('offline')
    fail = false
    await u.downloadAndInstall()
    expect(u.error.value).toBe('')
  })
})

describe('changelog', () => {
  it('lists every release newest first, the running one first', () => {
    expect(changelog.map((e) => [e.version, e.date, e.title, e.items.length])).toEqual([
      ['v0.8.5', 'Oct 26, 2026', 'Various improvements', 1],
      ['v0.8.4', 'Oct 26, 2026', 'Everything in one app', 12],
      ['v0.8.3', 'Oct 25, 2026', 'Cleaner pages, clearer threads', 3],
      ['v0.8.0', 'Oct 13, 2026', 'A guided first run', 5],
      ['v0.7.0', 'Sep 15, 2026', 'A new desktop app', 5],
      ['v0.6.0', 'Aug 18, 2026', 'At home on any site', 4],
      ['v0.1.28', 'May 11, 2026', 'Minutes saved, per task', 3],
      ['v0.1.27', 'May 11, 2026', 'The agent sees what you see', 3],
      ['v0.1.22', 'Apr 30, 2026', 'Gemini CLI joins the list', 3],
      ['v0.1.20', 'Apr 28, 2026', 'Widget moves into Shadow DOM', 4],
      ['v0.1.18', 'Apr 24, 2026', 'Terminal drawer and a health check', 4],
      ['v0.1.10', 'Apr 14, 2026', 'Kanban board, more than one agent', 3],
      ['v0.1.0', 'Apr 13, 2026', 'First release', 6],
    ])
    for (const e of changelog) {
      expect(e.summary, e.version).toBeTruthy()
      for (const item of e.items) expect(['New', 'Improved', 'Changed', 'Fixed']).toContain(item.kind)
    }
  })
})
