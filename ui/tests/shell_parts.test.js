import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import Icon from '../src/components/Icon.vue'
import BrandMark from '../src/components/BrandMark.vue'
import { bridge } from './shell_support.js'

// Every name a screen asks for.
const NAMES = ['layers', 'settings', 'sliders', 'plus', 'search', 'folder-open', 'folder-plus', 'folder', 'key', 'code',
  'square', 'play', 'ellipsis', 'chevron-left', 'chevron-down', 'chevron-up', 'chevrons-up-down', 'x', 'check', 'eye',
  'clock', 'loader', 'alert', 'archive', 'pointer', 'copy', 'refresh', 'arrow-up-right', 'arrow-right', 'circle-check',
  'circle-x', 'circle-alert', 'info', 'file', 'globe', 'book', 'download', 'trash', 'bot', 'enter', 'monitor-check',
  'laptop', 'git-branch', 'plug', 'lock', 'asterisk', 'sparkle', 'hexagon']

describe('Icon', () => {
  it.each(NAMES)('draws %s', (name) => {
    const svg = mount(Icon, { props: { name } }).find('svg')
    expect(svg.element.children.length).toBeGreaterThan(0)
    expect(svg.element.querySelectorAll('[d=""], [d="undefined"]').length).toBe(0)
  })

  it('keeps the size, stroke and look of an inline line drawing', () => {
    const svg = mount(Icon, { props: { name: 'plus', size: 20, stroke: 2 } }).find('svg')
    expect(svg.attributes()).toMatchObject({ width: '20', height: '20', viewBox: '0 0 24 24', fill: 'none',
      stroke: 'currentColor', 'stroke-width': '2', 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
      'aria-hidden': 'true' })
    expect(mount(Icon, { props: { name: 'plus' } }).find('svg').attributes()).toMatchObject({ width: '15', 'stroke-width': '1.75' })
  })

  it.each(['no-such-icon', 'constructor', 'toString'])('leaves an empty area for %s', (name) => {
    const svg = mount(Icon, { props: { name, size: 18 } }).find('svg')
    expect(svg.element.children.length).toBe(0)
    expect(svg.attributes('width')).toBe('18')
  })
})

describe('BrandMark', () => {
  it.each([
    [16, '11.27', false],
    [24, '16.9', false],
    [28, '20', true],
    [134.4, '96', true],
  ])('at size %s is %s wide (detailed: %s)', (size, width, detailed) => {
    const svg = mount(BrandMark, { props: { size } }).find('svg')
    expect(svg.attributes('width')).toBe(width)
    expect(svg.attributes('height')).toBe(String(size))
    expect(svg.attributes('viewBox')).toBe(detailed ? '0 0 96 134.4' : '0 0 19.84 28.17')
  })

  it('gives each mark its own mask, so two on a page do not share one', () => {
    const ids = [mount(BrandMark), mount(BrandMark)].map((w) => w.find('mask').attributes('id'))
    expect(new Set(ids).size).toBe(2)
  })
})

describe('page start', () => {
  afterEach(() => { document.body.innerHTML = ''; vi.restoreAllMocks() })

  it('applies the stored theme before the interface is mounted', async () => {
    localStorage.setItem('marlevon_theme', 'dark')
    localStorage.setItem('marlevon_onboarded', '1')
    document.body.innerHTML = '<div id="app"></div>'
    let themeAtFirstCommand
    const api = bridge({ list_projects: () => { themeAtFirstCommand ??= document.documentElement.getAttribute('data-theme'); return [] } })
    vi.resetModules()
    await import('../src/main.js')
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(api.named('plugin:window|set_theme')[0].args).toEqual({ value: 'dark' })
    await vi.waitFor(() => expect(document.querySelector('#app .app-shell')).not.toBeNull())
    expect(themeAtFirstCommand).toBe('dark')
  })
})

describe('drag regions', () => {
  // A region with a title and a control in it, as the toolbar has.
  function region() {
    document.body.innerHTML = '<header id="r"><h1 id="t">Title</h1><button id="b"><svg id="i"></svg></button><label class="search"><input id="s"></label></header>'
    return (id) => document.getElementById(id)
  }

  it.each([
    ['a press on the title moves the window', 't', { button: 0, detail: 1 }, ['plugin:window|start_dragging']],
    ['a double press maximizes or restores it', 't', { button: 0, detail: 2 }, ['plugin:window|internal_toggle_maximize']],
    ['a press on the region itself moves the window', 'r', { button: 0, detail: 1 }, ['plugin:window|start_dragging']],
    ['a press on a button stays a click', 'i', { button: 0, detail: 1 }, []],
    ['a press in the search field stays in it', 's', { button: 0, detail: 1 }, []],
    ['another mouse button does nothing', 't', { button: 2, detail: 1 }, []],
  ])('%s', async (_, target, init, calls) => {
    const { onDragRegionPress } = await import('../src/lib/drag.js')
    const api = bridge({ 'plugin:window|start_dragging': () => { throw 'no pointer' } })
    const el = region()
    el('r').addEventListener('mousedown', onDragRegionPress)
    el(target).dispatchEvent(new MouseEvent('mousedown', { bubbles: true, ...init }))
    await Promise.resolve()
    expect(api.calls.map((c) => c.name)).toEqual(calls)
  })
})
