import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import AgentsPanel from '../src/components/AgentsPanel.vue'
import { agentsState, useAgents } from '../src/stores/agents.js'
import { check, deferred, echoSave, fakeBridge, freshAgentSettings, resetAgents, settle, DIALOG } from './settings_fakes.js'

const allChecks = (found) => Object.fromEntries(['claude', 'codex', 'gemini'].map((id) => [id, check(id, found.includes(id))]))

enableAutoUnmount(afterEach)

beforeEach(() => {
  resetAgents()
  localStorage.clear()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  vi.restoreAllMocks()
  vi.useRealTimers()
})

describe('agents store', () => {
  it('loads the settings and adopts the stored default agent when they name none', async () => {
    localStorage.setItem('marlevon_default_agent', 'codex')
    const bridge = fakeBridge({
      get_agent_settings: { defaultAgent: null, agents: { gemini: { enabled: false, customPath: '/opt/gemini' } } },
      save_agent_settings: echoSave,
    })
    await useAgents().loadSettings()
    expect(agentsState.settingsLoaded).toBe(true)
    expect(bridge.named('save_agent_settings').map((c) => c.args)).toEqual([
      { settings: { defaultAgent: 'codex', agents: { gemini: { enabled: false, customPath: '/opt/gemini' } } } },
    ])
    expect(agentsState.settings.defaultAgent).toBe('codex')
  })

  it.each([
    ['the settings already name a default', 'gemini', 'claude'],
    ['the stored agent is not in the catalogue', null, 'opencode'],
    ['nothing is stored', null, null],
  ])('does not save while loading when %s', async (_, fileDefault, stored) => {
    if (stored) localStorage.setItem('marlevon_default_agent', stored)
    const bridge = fakeBridge({ get_agent_settings: { defaultAgent: fileDefault, agents: {} }, save_agent_settings: echoSave })
    await useAgents().loadSettings()
    expect(bridge.named('save_agent_settings')).toHaveLength(0)
    expect(agentsState.settings.defaultAgent).toBe(fileDefault)
  })

  it('keeps the previous settings when loading fails, and then refuses to save over the file', async () => {
    agentsState.settings = { defaultAgent: 'codex', agents: {} }
    const bridge = fakeBridge({ get_agent_settings: () => { throw 'disk gone' }, save_agent_settings: echoSave })
    const agents = useAgents()
    await agents.loadSettings()
    expect(agentsState.settingsLoaded).toBe(false)
    expect(agentsState.settings.defaultAgent).toBe('codex')
    expect(console.warn).toHaveBeenCalledWith('[agents] loading settings failed:', 'disk gone')
    await expect(agents.setDefault('claude')).rejects.toThrow()
    await agents.saveDefaultAgent('claude')
    expect(bridge.named('save_agent_settings')).toHaveLength(0)
  })

  it('sends the whole record on every save and shows what the desktop side answered', async () => {
    const stored = { defaultAgent: 'claude', agents: { codex: { enabled: true, customPath: '/opt/codex' } } }
    const bridge = fakeBridge({
      get_agent_settings: stored,
      // The desktop side normalises what it stores: the answer, not the request, is shown.
      save_agent_settings: ({ settings }) => ({ ...structuredClone(settings), defaultAgent: 'gemini' }),
      detect_agent: ({ id }) => check(id, true),
    })
    const agents = useAgents()
    await agents.loadSettings()
    await agents.setEnabled('claude', false)
    expect(bridge.named('save_agent_settings').at(-1).args.settings).toEqual({
      defaultAgent: 'claude',
      agents: { codex: { enabled: true, customPath: '/opt/codex' }, claude: { enabled: false } },
    })
    expect(agentsState.settings.defaultAgent).toBe('gemini')

    await agents.setCustomPath('codex', null)
    expect(bridge.named('save_agent_settings').at(-1).args.settings.agents.codex).toEqual({ enabled: true })
    await settle()
    expect(bridge.named('detect_agent').map((c) => c.args)).toEqual([{ id: 'codex' }])
  })

  it('two quick changes are saved one after the other and both are kept', async () => {
    const answers = []
    const bridge = fakeBridge({
      get_agent_settings: { defaultAgent: null, agents: {} },
      save_agent_settings: (args) => { const d = deferred(); answers.push(() => d.resolve(echoSave(args))); return d.promise },
    })
    const agents = useAgents()
    await agents.loadSettings()
    const first = agents.setEnabled('claude', false)
    const second = agents.setDefault('codex')
    await settle()
    expect(bridge.named('save_agent_settings')).toHaveLength(1)
    answers[0]()
    await first
    await settle()
    answers[1]()
    await second
    expect(bridge.named('save_agent_settings')[1].args.settings).toEqual({ defaultAgent: 'codex', agents: { claude: { enabled: false } } })
    expect(agentsState.settings).toEqual({ defaultAgent: 'codex', agents: { claude: { enabled: false } } })
  })

  it('refuses a re-check while any detection runs and stamps the time when all have ended', async () => {
    const pending = {}
    const bridge = fakeBridge({ detect_agent: ({ id }) => (pending[id] = deferred()).promise })
    const agents = useAgents()
    const first = agents.recheck()
    await settle()
    expect(agents.anyChecking.value).toBe(true)
    await agents.recheck()
    expect(bridge.named('detect_agent')).toHaveLength(3)

    pending.claude.resolve(check('claude', true))
    pending.codex.resolve(check('codex', false))
    await settle()
    expect(agents.checkedCount.value).toBe(2)
    expect(agentsState.lastChecked).toBeNull()
    pending.gemini.reject('probe crashed')
    await first
    expect(agentsState.lastChecked).not.toBeNull()
    expect(agents.anyChecking.value).toBe(false)
    expect(agentsState.checks.gemini).toBeUndefined()
    expect(console.warn).toHaveBeenCalledWith('[agents] check failed for gemini:', 'probe crashed')
  })

  it('keeps the old check when one fails, and a late older answer never replaces a newer one', async () => {
    agentsState.checks = { codex: check('codex', true) }
    const answers = []
    fakeBridge({ detect_agent: () => (answers[answers.length] = deferred()).promise })
    const agents = useAgents()
    const older = agents.checkOne('codex')
    const newer = agents.checkOne('codex')
    answers[1].resolve(check('codex', false, { bin: '/opt/codex' }))
    await newer
    expect(agentsState.checking.has('codex')).toBe(true)
    answers[0].resolve(check('codex', true))
    await older
    expect(agentsState.checks.codex.bin).toBe('/opt/codex')
    expect(agentsState.checking.has('codex')).toBe(false)

    const failing = agents.checkOne('codex')
    answers[2].reject('boom')
    await failing
    expect(agentsState.checks.codex.bin).toBe('/opt/codex')
  })

  it.each([
    ['the stored default when usable', 'gemini', ['claude', 'gemini'], {}, 'gemini'],
    ['claude when the stored one is switched off', 'gemini', ['claude', 'gemini'], { gemini: { enabled: false } }, 'claude'],
    ['the first usable otherwise', 'claude', ['codex', 'gemini'], {}, 'codex'],
    ['claude over an agent outside the catalogue', 'opencode', ['claude', 'codex'], {}, 'claude'],
    ['none when nothing is usable', 'claude', ['claude'], { claude: { enabled: false } }, null],
  ])('effective default: %s', (_, stored, found, prefs, expected) => {
    agentsState.settings = { defaultAgent: stored, agents: prefs }
    agentsState.checks = allChecks(found)
    expect(useAgents().effectiveDefault.value).toBe(expected)
  })
})

function panelBridge(extra = {}) {
  return fakeBridge({
    ...freshAgentSettings(),
    detect_agent: ({ id }) => check(id, id !== 'gemini'),
    validate_agent_path: () => '2.1.0',
    ...extra,
  })
}

const row = (w, id) => w.find(`[data-agent="${id}"]`)

// The panel, loaded, with the custom path editor of agent `id` open.
async function openEditor(id, extra) {
  const bridge = panelBridge(extra)
  const w = mount(AgentsPanel)
  await flushPromises()
  await row(w, id).find('[data-action="custom-path"]').trigger('click')
  return { bridge, w }
}

describe('AgentsPanel', () => {
  it('loads and detects on the first visit, then shows rows, the default and install commands', async () => {
    const bridge = panelBridge()
    const w = mount(AgentsPanel)
    expect(row(w, 'claude').find('[data-test="state"]').text()).toBe('Checking')
    expect(w.find('select').element.disabled).toBe(true)
    await flushPromises()
    expect(bridge.named('get_agent_settings')).toHaveLength(1)
    expect(bridge.named('detect_agent')).toHaveLength(3)
    expect(w.find('[data-test="count"]').text()).toBe('2 of 3 found')
    expect(w.find('[data-test="last-checked"]').text()).toBe('Last checked just now')
    expect(row(w, 'claude').find('[data-test="state"]').text()).toBe('Detected')
    expect(row(w, 'claude').find('[data-test="default"]').exists()).toBe(true)
    expect(row(w, 'claude').find('[data-test="detail"]').text()).toBe('/usr/local/bin/claude · 1.0.0')
    expect(row(w, 'gemini').find('[data-test="state"]').text()).toBe('Not found')
    expect(row(w, 'gemini').find('[data-test="detail"]').text()).toBe('Looked for gemini on your PATH')
    expect(row(w, 'gemini').find('.ob-cmd-text').text()).toBe('npm install -g @google/gemini-cli')
    expect(row(w, 'claude').find('.ob-cmd').exists()).toBe(false)
    expect(w.findAll('option').map((o) => o.text())).toEqual(['Claude Code', 'Codex'])
    expect(w.find('select').element.value).toBe('claude')
    expect(w.find('select').element.disabled).toBe(false)
    expect(row(w, 'gemini').find('[role="switch"]').element.disabled).toBe(true)

    w.unmount()
    mount(AgentsPanel)
    await flushPromises()
    expect(bridge.named('detect_agent')).toHaveLength(3)
  })

  it('with no agent found disables the selection and marks no default', async () => {
    agentsState.settings = { defaultAgent: 'claude', agents: { codex: { enabled: true, customPath: '/opt/codex' } } }
    panelBridge({
      get_agent_settings: { defaultAgent: 'claude', agents: { codex: { enabled: true, customPath: '/opt/codex' } } },
      detect_agent: ({ id }) => check(id, false),
    })
    const w = mount(AgentsPanel)
    await flushPromises()
    const select = w.find('select')
    expect(select.element.disabled).toBe(true)
    expect(w.findAll('option').map((o) => [o.text(), o.element.value])).toEqual([['No agents found', '']])
    expect(w.findAll('[data-test="default"]')).toHaveLength(0)
    expect(row(w, 'codex').find('[data-test="detail"]').text()).toBe('Nothing runnable at /opt/codex')
    expect(w.findAll('.ob-cmd')).toHaveLength(3)
  })

  it('saves a new default and an enabled flag, and toasts when a save fails', async () => {
    let failSave = false
    const bridge = panelBridge({
      save_agent_settings: (args) => { if (failSave) throw 'read-only'; return echoSave(args) },
    })
    const w = mount(AgentsPanel)
    await flushPromises()
    await w.find('select').setValue('codex')
    await flushPromises()
    expect(agentsState.settings.defaultAgent).toBe('codex')
    expect(row(w, 'codex').find('[data-test="default"]').exists()).toBe(true)

    failSave = true
    await row(w, 'codex').find('[role="switch"]').trigger('click')
    await flushPromises()
    expect(w.emitted('toast')).toEqual([['Could not save agent settings', 'error']])
    expect(console.warn).toHaveBeenCalledWith('[agents] saving settings failed:', 'read-only')
    expect(row(w, 'codex').find('[role="switch"]').attributes('aria-checked')).toBe('true')
    expect(bridge.named('save_agent_settings')).toHaveLength(2)
  })

  it('shows only the newest path validation of the open editor', async () => {
    const answers = []
    const { w } = await openEditor('claude', { validate_agent_path: () => (answers[answers.length] = deferred()).promise })
    const input = row(w, 'claude').find('input')
    await input.setValue('/opt/old/claude')
    await input.trigger('blur')
    await input.setValue('/opt/new/claude')
    await input.trigger('keydown', { key: 'Enter' })
    expect(row(w, 'claude').find('[data-test="validation"]').text()).toBe('Checking…')
    answers[1].resolve('2.0.0')
    await flushPromises()
    answers[0].reject('Nothing at this path')
    await flushPromises()
    const line = row(w, 'claude').find('[data-test="validation"]')
    expect(line.text()).toBe('Found claude 2.0.0')
    expect(row(w, 'claude').find('[data-action="save-path"]').element.disabled).toBe(false)

    // Leaving the field after Enter does not validate the same text again.
    await input.trigger('blur')
    expect(answers).toHaveLength(2)

    // Another agent's editor never shows an earlier agent's late answer.
    await input.setValue('/opt/third/claude')
    await input.trigger('blur')
    await row(w, 'codex').find('[data-action="custom-path"]').trigger('click')
    expect(row(w, 'claude').find('input').exists()).toBe(false)
    answers[2].resolve('9.9.9')
    await flushPromises()
    expect(row(w, 'codex').find('[data-test="validation"]').text()).toBe('')
  })

  it('shows a validation failure in red and keeps Save path disabled; clearing the field goes idle', async () => {
    const { w } = await openEditor('codex', { validate_agent_path: () => { throw "This runs, but it isn't Codex" } })
    const input = row(w, 'codex').find('input')
    await input.setValue('/usr/bin/true')
    await input.trigger('blur')
    await flushPromises()
    expect(row(w, 'codex').find('[data-test="validation"]').text()).toBe("This runs, but it isn't Codex")
    expect(input.classes()).toContain('input-error')
    expect(row(w, 'codex').find('[data-action="save-path"]').element.disabled).toBe(true)
    await input.setValue('  ')
    await input.trigger('blur')
    expect(row(w, 'codex').find('[data-test="validation"]').text()).toBe('')
    expect(row(w, 'codex').find('[data-action="save-path"]').element.disabled).toBe(true)
  })

  it('validates a stored custom path on opening, saves a new one and re-checks the agent', async () => {
    const { bridge, w } = await openEditor('claude', {
      get_agent_settings: { defaultAgent: null, agents: { claude: { enabled: true, customPath: '/opt/claude' } } },
    })
    await flushPromises()
    expect(bridge.named('validate_agent_path').map((c) => c.args)).toEqual([{ id: 'claude', path: '/opt/claude' }])
    expect(row(w, 'claude').find('[data-action="use-default"]').exists()).toBe(true)

    const input = row(w, 'claude').find('input')
    await input.setValue('  /home/ada/bin/claude ')
    await input.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    // Enter validates but never saves.
    expect(bridge.named('save_agent_settings')).toHaveLength(0)
    await row(w, 'claude').find('[data-action="save-path"]').trigger('click')
    await flushPromises()
    expect(bridge.named('save_agent_settings').at(-1).args.settings.agents.claude)
      .toEqual({ enabled: true, customPath: '/home/ada/bin/claude' })
    expect(w.emitted('toast')).toEqual([['Custom path saved']])
    expect(row(w, 'claude').find('input').exists()).toBe(false)
    expect(bridge.named('detect_agent').map((c) => c.args.id)).toEqual(['claude', 'codex', 'gemini', 'claude'])
  })

  it('keeps the editor open when saving the path fails; Use default clears it; Escape closes without saving', async () => {
    let fail = true
    const { bridge, w } = await openEditor('claude', {
      get_agent_settings: { defaultAgent: null, agents: { claude: { enabled: true, customPath: '/opt/claude' } } },
      save_agent_settings: (args) => { if (fail) throw 'denied'; return echoSave(args) },
    })
    await flushPromises()
    await row(w, 'claude').find('[data-action="save-path"]').trigger('click')
    await flushPromises()
    expect(w.emitted('toast')).toEqual([['Could not save agent settings', 'error']])
    expect(row(w, 'claude').find('input').exists()).toBe(true)

    fail = false
    await row(w, 'claude').find('[data-action="use-default"]').trigger('click')
    await flushPromises()
    expect(bridge.named('save_agent_settings').at(-1).args.settings.agents.claude).toEqual({ enabled: true })
    expect(row(w, 'claude').find('input').exists()).toBe(false)
    expect(w.emitted('toast')).toHaveLength(1)

    const saves = bridge.named('save_agent_settings').length
    await row(w, 'codex').find('[data-action="custom-path"]').trigger('click')
    await row(w, 'codex').find('input').setValue('/opt/codex')
    await row(w, 'codex').find('input').trigger('keydown', { key: 'Escape' })
    expect(row(w, 'codex').find('input').exists()).toBe(false)
    expect(bridge.named('save_agent_settings')).toHaveLength(saves)
  })

  it('takes a path from the file dialog and validates it', async () => {
    const { bridge, w } = await openEditor('gemini', { [DIALOG]: '/Applications/gemini' })
    await row(w, 'gemini').find('[data-action="browse"]').trigger('click')
    await flushPromises()
    expect(bridge.named(DIALOG)[0].args.options).toMatchObject({ multiple: false, directory: false, title: 'Select the Gemini CLI binary' })
    expect(row(w, 'gemini').find('input').element.value).toBe('/Applications/gemini')
    expect(row(w, 'gemini').find('[data-test="validation"]').text()).toBe('Found gemini 2.1.0')
  })

  it.each([
    [59, 'Last checked 59 min ago'],
    [60, 'Last checked 1 h ago'],
    [185, 'Last checked 3 h ago'],
  ])('%d minutes after the last re-check reads "%s"', async (minutes, text) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
    panelBridge()
    // One minute before the mark; the panel's 30-second clock carries it over.
    agentsState.lastChecked = Date.now() - (minutes - 1) * 60000
    const w = mount(AgentsPanel)
    await flushPromises()
    vi.advanceTimersByTime(60000)
    await flushPromises()
    expect(w.find('[data-test="last-checked"]').text()).toBe(text)
  })
})
