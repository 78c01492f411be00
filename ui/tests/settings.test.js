import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import SettingsView from '../src/components/SettingsView.vue'
import AgentsPanel from '../src/components/AgentsPanel.vue'
import SettingsUpdates from '../src/components/SettingsUpdates.vue'
import { onboardingState } from '../src/stores/onboarding.js'
import { useTheme } from '../src/stores/theme.js'
import { fakeBridge, freshAgentSettings, freshPage, OPEN } from './settings_fakes.js'

const HOME = 'plugin:path|resolve_directory'
const JOIN = 'plugin:path|join'
const THEME = 'plugin:window|set_theme'

function bridge(extra = {}) {
  return fakeBridge({
    [THEME]: null,
    [HOME]: '/home/ada',
    [JOIN]: ({ paths }) => paths.join('/'),
    [OPEN]: null,
    ...freshAgentSettings(),
    detect_agent: ({ id }) => ({ id, bin: id, found: false, version: null, path: null }),
    ...extra,
  })
}

enableAutoUnmount(afterEach)

beforeEach(() => {
  freshPage()
  onboardingState.visible = false
})
afterEach(async () => {
  await useTheme().setTheme('system')
  vi.restoreAllMocks()
})

describe('SettingsView', () => {
  it('lists the three tabs, marks the current one and asks for another on click', async () => {
    bridge()
    const w = mount(SettingsView, { props: { tab: 'general' } })
    const items = w.findAll('nav[aria-label="Settings sections"] button')
    expect(items.map((b) => b.text())).toEqual(['General', 'Agents', 'Updates'])
    expect(items[0].classes()).toContain('active')
    await items[1].trigger('click')
    expect(w.emitted('update:tab')).toEqual([['agents']])
    // The tab is held by the parent: nothing changes until it answers.
    expect(w.find('h1').text()).toBe('General')

    await w.setProps({ tab: 'updates' })
    expect(w.findComponent(SettingsUpdates).exists()).toBe(true)
    expect(w.find('nav button.active').text()).toBe('Updates')
  })

  it.each([
    ['Allow any origin', 'marlevon_any_origin'],
    ['Allow network access', 'marlevon_network_access'],
  ])('the switch "%s" starts from storage and stores every flip', async (label, key) => {
    bridge()
    localStorage.setItem(key, '1')
    const w = mount(SettingsView, { props: { tab: 'general' } })
    const sw = w.find(`[role="switch"][aria-label="${label}"]`)
    expect(sw.attributes('aria-checked')).toBe('true')
    await sw.trigger('click')
    expect(sw.attributes('aria-checked')).toBe('false')
    expect(localStorage.getItem(key)).toBe('0')
    await sw.trigger('click')
    expect(localStorage.getItem(key)).toBe('1')
  })

  it.each([
    ['yes', 'false'],
    [null, 'false'],
    ['1', 'true'],
  ])('a stored network value of %s shows the switch as %s', (value, shown) => {
    bridge()
    if (value !== null) localStorage.setItem('marlevon_network_access', value)
    const w = mount(SettingsView, { props: { tab: 'general' } })
    expect(w.find('[aria-label="Allow network access"]').attributes('aria-checked')).toBe(shown)
  })

  it('switches the theme, stores it and tells the window', async () => {
    const b = bridge()
    const w = mount(SettingsView, { props: { tab: 'general' } })
    const choice = (id) => w.find(`[role="radiogroup"][aria-label="Theme"] [data-theme-choice="${id}"]`)
    expect(choice('system').attributes('aria-checked')).toBe('true')

    await choice('dark').trigger('click')
    await flushPromises()
    expect(choice('dark').attributes('aria-checked')).toBe('true')
    expect(choice('system').attributes('aria-checked')).toBe('false')
    expect(localStorage.getItem('marlevon_theme')).toBe('dark')
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(b.named(THEME).at(-1).args).toEqual({ value: 'dark' })

    await choice('system').trigger('click')
    await flushPromises()
    expect(localStorage.getItem('marlevon_theme')).toBeNull()
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false)
    expect(b.named(THEME).at(-1).args).toEqual({ value: null })
  })

  it('opens the data folder in the home folder, and ignores a failure', async () => {
    const b = bridge()
    const w = mount(SettingsView, { props: { tab: 'general' } })
    expect(w.text()).toContain('~/Marlevon')
    await w.find('[data-action="show-data"]').trigger('click')
    await flushPromises()
    expect(b.named(JOIN)[0].args).toEqual({ paths: ['/home/ada', 'Marlevon'] })
    expect(b.named(OPEN)[0].args).toEqual({ path: '/home/ada/Marlevon' })

    b.handlers[HOME] = () => { throw 'no home' }
    await w.find('[data-action="show-data"]').trigger('click')
    await flushPromises()
    expect(b.named(OPEN)).toHaveLength(1)
  })

  it('"Run setup again" shows the setup flow', async () => {
    bridge()
    const w = mount(SettingsView, { props: { tab: 'general' } })
    await w.find('[data-action="run-setup"]').trigger('click')
    expect(onboardingState.visible).toBe(true)
  })

  it('shows the agents panel and passes its toasts on', async () => {
    bridge({ save_agent_settings: () => { throw 'read-only' }, detect_agent: ({ id }) => ({ id, bin: id, found: true, version: null, path: `/bin/${id}` }) })
    const w = mount(SettingsView, { props: { tab: 'agents' } })
    await flushPromises()
    expect(w.findComponent(AgentsPanel).exists()).toBe(true)
    await w.find('[data-agent="codex"] [role="switch"]').trigger('click')
    await flushPromises()
    expect(w.emitted('toast')).toEqual([['Could not save agent settings', 'error']])
    // A found agent without a version shows only its path.
    expect(w.find('[data-agent="codex"] [data-test="detail"]').text()).toBe('/bin/codex')
  })
})
