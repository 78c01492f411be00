import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { agentLabel, formatMinutes, relativeTime, scriptTag, shortPath, statusInfo, urlPath } from '../src/lib/format.js'

describe('relativeTime', () => {
  const now = new Date('2026-06-01T12:00:00Z').getTime()
  beforeEach(() => vi.useFakeTimers({ now }))
  afterEach(() => vi.useRealTimers())
  const ago = (ms) => new Date(now - ms).toISOString()
  const MIN = 60_000, HOUR = 60 * MIN, DAY = 24 * HOUR
  it.each([
    [30_000, 'now'],
    [-5 * MIN, 'now'],
    [59 * MIN + 59_000, '59m'],
    [60 * MIN, '1h'],
    [23 * HOUR + 59 * MIN, '23h'],
    [24 * HOUR, 'Yesterday'],
    [47 * HOUR + 59 * MIN, 'Yesterday'],
    [48 * HOUR, '2d'],
    [14 * DAY - MIN, '13d'],
    [14 * DAY, '2w'],
    [20 * DAY, '2w'],
    [21 * DAY, '3w'],
  ])('%d ms ago is %s', (ms, text) => expect(relativeTime(ago(ms))).toBe(text))
})

describe('shortPath', () => {
  it('keeps a short path and replaces the home folder', () => {
    expect(shortPath('/Users/ada/site')).toBe('~/site')
    expect(shortPath('/home/ada/site')).toBe('~/site')
  })
  it('cuts a long path to exactly the limit, keeping the last component', () => {
    const path = '/Users/ada/' + 'a'.repeat(40) + '/' + 'b'.repeat(30) + '/project'
    const out = shortPath(path)
    expect(out).toHaveLength(56)
    expect(out.startsWith('~/')).toBe(true)
    expect(out.endsWith('…/project')).toBe(true)
  })
  it('gives only the tail when the last component leaves no room', () => {
    const last = 'c'.repeat(54)
    expect(shortPath(`/Users/ada/x/${last}`)).toBe(`…/${last}`)
  })
})

describe('small formatters', () => {
  it.each([[5, '5m'], [60, '1h'], [65, '1h 5m'], [120, '2h'], [2.5, '2.5m']])('formatMinutes(%s)', (m, text) =>
    expect(formatMinutes(m)).toBe(text))
  it.each([['CLAUDE', 'Claude Code'], ['codex', 'Codex'], ['Mystery', 'Mystery'], ['', ''], [null, '']])(
    'agentLabel(%s)', (id, text) => expect(agentLabel(id)).toBe(text))
  it.each([['http://x.test/about?tab=2', '/about?tab=2'], ['http://x.test', '/'], ['not a url', 'not a url'], ['', '/']])(
    'urlPath(%s)', (url, text) => expect(urlPath(url)).toBe(text))
  it('labels known and unknown statuses', () => {
    expect(statusInfo('completed')).toEqual({ label: 'Done', icon: 'check' })
    expect(statusInfo('weird')).toEqual({ label: 'weird', icon: 'clock' })
  })
  it('writes the embed snippet with an empty token when there is none', () => {
    expect(scriptTag(4100, null)).toBe('<script src="http://localhost:4100/widget.js" data-token="" data-port="4100"></script>')
  })
})
