import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import OnboardingFlow from '../src/components/OnboardingFlow.vue'
import StepSystem from '../src/components/StepSystem.vue'
import StepAgents from '../src/components/StepAgents.vue'
import ObCommand from '../src/components/ObCommand.vue'
import { onboardingState, useOnboarding } from '../src/stores/onboarding.js'
import { agentsState } from '../src/stores/agents.js'
import { versionText } from '../src/lib/versionText.js'
import { check, deferred, fakeBridge, freshAgentSettings, freshPage, CLIPBOARD, OPEN } from './settings_fakes.js'

const systemAnswer = (over = {}) => ({
  os: 'linux', osLabel: 'Debian GNU/Linux 12', archLabel: 'x86_64',
  git: { found: true, version: 'git version 2.39.5', path: '/usr/bin/git' },
  node: { found: true, version: 'v20.11.1', path: '/usr/bin/node' },
  portStart: 3899, portEnd: 4898, portsFree: 1000, portsTotal: 1000,
  ...over,
})

const agentsAnswer = (found) => ['claude', 'codex', 'gemini'].map((id) => check(id, found.includes(id)))

function bridge({ system = systemAnswer(), found = ['claude', 'codex'], ...extra } = {}) {
  return fakeBridge({
    system_check: () => structuredClone(system),
    detect_agents: () => agentsAnswer(found),
    ...freshAgentSettings(),
    [OPEN]: null,
    ...extra,
  })
}

enableAutoUnmount(afterEach)

beforeEach(freshPage)
afterEach(() => {
  vi.restoreAllMocks()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

const enter = (target = document.body, init = {}) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init }))

async function mountFlow() {
  const w = mount(OnboardingFlow, { attachTo: document.body })
  await flushPromises()
  return w
}

const title = (w) => w.find('.ob-title').text()
const primary = (w) => w.find('[data-action="primary"]')

describe('onboarding state', () => {
  it.each([
    ['Claude Code and Codex found, nothing stored', ['claude', 'codex'], null, 'claude'],
    ['only Codex found while Claude Code is stored', ['codex'], 'claude', 'codex'],
    ['a found stored default stays', ['claude', 'gemini'], 'gemini', 'gemini'],
    ['nothing found keeps the stored one', [], 'codex', 'codex'],
  ])('detection chooses the default: %s', async (_, found, stored, expected) => {
    onboardingState.defaultAgent = stored
    const b = bridge({ found })
    await useOnboarding().detectAgents()
    await flushPromises()
    expect(onboardingState.defaultAgent).toBe(expected)
    const saves = b.named('save_agent_settings')
    if (expected === stored) {
      expect(saves).toHaveLength(0)
    } else {
      expect(localStorage.getItem('marlevon_default_agent')).toBe(expected)
      expect(saves.at(-1).args.settings.defaultAgent).toBe(expected)
      expect(agentsState.settings.defaultAgent).toBe(expected)
    }
  })

  it('a stored default that is found stays even when the agent settings name another', async () => {
    onboardingState.defaultAgent = 'codex'
    const b = bridge({ found: ['claude', 'codex'], get_agent_settings: { defaultAgent: 'claude', agents: {} } })
    await useOnboarding().detectAgents()
    await flushPromises()
    expect(onboardingState.defaultAgent).toBe('codex')
    expect(b.named('save_agent_settings')).toHaveLength(0)
  })

  it('keeps the previous answers when a check or a detection fails, and runs one of each at a time', async () => {
    onboardingState.system = systemAnswer()
    onboardingState.agents = agentsAnswer(['codex'])
    const pending = deferred()
    const b = bridge({ system_check: () => pending.promise, detect_agents: () => { throw 'shell missing' } })
    const ob = useOnboarding()
    const run = ob.runSystemCheck()
    await ob.runSystemCheck()
    expect(b.named('system_check')).toHaveLength(1)
    pending.reject('timed out')
    await run
    expect(onboardingState.system.osLabel).toBe('Debian GNU/Linux 12')
    expect(onboardingState.systemLoading).toBe(false)
    expect(console.warn).toHaveBeenCalledWith('[onboarding] system check failed:', 'timed out')
    await ob.detectAgents()
    expect(onboardingState.agents.map((a) => a.found)).toEqual([false, true, false])
    expect(onboardingState.agentsLoading).toBe(false)
    expect(console.warn).toHaveBeenCalledWith('[onboarding] agent detection failed:', 'shell missing')
  })

  it('saving the chosen default loads the agent settings first and keeps what they hold', async () => {
    const b = bridge({ get_agent_settings: { defaultAgent: null, agents: { codex: { enabled: false } } } })
    useOnboarding().setDefaultAgent('gemini')
    await flushPromises()
    expect(localStorage.getItem('marlevon_default_agent')).toBe('gemini')
    expect(b.named('save_agent_settings').at(-1).args.settings).toEqual({ defaultAgent: 'gemini', agents: { codex: { enabled: false } } })
  })

  it('two quick choices leave the later one in the agent settings', async () => {
    const load = deferred()
    const b = bridge({ get_agent_settings: () => load.promise })
    const ob = useOnboarding()
    ob.setDefaultAgent('claude')
    ob.setDefaultAgent('codex')
    load.resolve({ defaultAgent: null, agents: {} })
    await flushPromises()
    expect(b.named('get_agent_settings')).toHaveLength(1)
    expect(b.named('save_agent_settings').at(-1).args.settings.defaultAgent).toBe('codex')
    expect(agentsState.settings.defaultAgent).toBe('codex')
  })

  it('the chosen default is stored even when saving it into the agent settings fails', async () => {
    bridge({ save_agent_settings: () => { throw 'read-only' } })
    useOnboarding().setDefaultAgent('codex')
    await flushPromises()
    expect(localStorage.getItem('marlevon_default_agent')).toBe('codex')
    expect(console.warn).toHaveBeenCalledWith('[agents] saving default agent failed:', 'read-only')
  })
})

describe('OnboardingFlow', () => {
  it('starts both checks at once and walks the steps with Enter and Back', async () => {
    const b = bridge()
    const w = await mountFlow()
    expect(b.named('system_check')).toHaveLength(1)
    expect(b.named('detect_agents')).toHaveLength(1)
    expect(title(w)).toBe('Welcome to Marlevon')
    expect(w.find('[data-action="back"]').exists()).toBe(false)
    expect(document.activeElement).toBe(w.find('.ob-title').element)

    enter()
    await flushPromises()
    expect(title(w)).toBe('Checking your computer')
    expect(w.find('.ob-step-count').text()).toBe('Step 2 of 4')
    expect(w.find('[aria-current="step"]').text()).toContain('System check')

    await w.find('[data-action="back"]').trigger('click')
    expect(title(w)).toBe('Welcome to Marlevon')

    enter(document.body, { metaKey: true })
    enter(document.body, { shiftKey: true })
    await flushPromises()
    expect(title(w)).toBe('Welcome to Marlevon')

    // Enter from a focused button or link belongs to that control.
    enter(w.find('[data-action="skip"]').element)
    await flushPromises()
    expect(title(w)).toBe('Welcome to Marlevon')
    expect(w.emitted('finish')).toBeUndefined()

    const event = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })
    document.body.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    await flushPromises()
    expect(title(w)).toBe('Checking your computer')
    enter()
    await flushPromises()
    expect(title(w)).toBe('Pick your coding agent')
    expect(w.find('.ob-note').text()).toBe('2 agents ready. You can switch per project.')

    // Enter on a radio button or a tab does not move on.
    enter(w.find('[role="radio"]').element)
    await flushPromises()
    expect(title(w)).toBe('Pick your coding agent')
  })

  it('with Git missing stays on the system step until a new check finds it', async () => {
    let system = systemAnswer({ git: { found: false, version: null, path: null },
      node: { found: false, version: null, path: null }, portsFree: 0 })
    const b = bridge({ system_check: () => structuredClone(system) })
    const w = await mountFlow()
    enter()
    await flushPromises()
    expect(w.find('[data-test="banner"]').text()).toContain('1 required item is missing')
    expect(w.find('.ob-note').text()).toBe('Install Git, then run the check again.')
    expect(primary(w).element.disabled).toBe(true)
    expect(w.find('[data-row="git"]').text()).toContain('Not found. Needed to show diffs and make commits.')
    expect(w.find('[data-row="git"]').text()).toContain('Required')
    expect(w.find('[data-row="git"] .ob-cmd-text').text()).toBe('sudo apt install git')
    expect(w.find('[data-row="node"]').text()).toContain('Optional')
    expect(w.find('[data-row="ports"]').text()).toContain('3899 to 4898 · 0 of 1000 free')
    expect(w.find('[data-row="ports"]').text()).toContain('All in use')
    enter()
    await flushPromises()
    expect(title(w)).toBe('Checking your computer')

    system = systemAnswer({ node: { found: false, version: null, path: null }, portsFree: 0 })
    await w.find('[data-action="check-again"]').trigger('click')
    await flushPromises()
    expect(b.named('system_check')).toHaveLength(2)
    expect(w.find('[data-test="banner"]').text()).toContain('All required checks passed')
    expect(w.find('.ob-note').text()).toBe('Optional items won’t block setup.')
    expect(primary(w).element.disabled).toBe(false)
  })

  it('without any check answer keeps the system step checking and closed', async () => {
    bridge({ system_check: () => { throw 'no shell' } })
    const w = await mountFlow()
    enter()
    await flushPromises()
    expect(w.find('[data-test="banner"]').text()).toBe('Checking your computer…')
    expect(w.findAll('.pill').map((p) => p.text())).toEqual(['Checking', 'Checking', 'Checking', 'Checking'])
    expect(primary(w).element.disabled).toBe(true)
  })

  it('with no agent found leads with the Claude Code install steps and stays closed', async () => {
    const b = bridge({ found: [] })
    const w = await mountFlow()
    enter(); await flushPromises()
    enter(); await flushPromises()
    expect(title(w)).toBe('Install a coding agent')
    expect(w.find('.ob-note').text()).toBe('Install at least one agent to continue.')
    expect(primary(w).element.disabled).toBe(true)
    const details = w.findAll('[data-agent] .ob-row-detail').map((d) => d.text())
    expect(details).toEqual(['Needs a Claude Pro or Max plan, or an API key', 'npm install -g @openai/codex', 'npm install -g @google/gemini-cli'])
    const installs = w.findAll('[data-test="install"]')
    expect(installs).toHaveLength(1)
    expect(w.find('[data-agent="claude"] [data-test="install"]').exists()).toBe(true)
    expect(w.find('[data-agent="claude"] .ob-cmd-text').text()).toContain('| bash')
    expect(w.find('[data-agent="claude"]').text()).toContain('Run claude once and sign in')

    await w.find('[data-agent="claude"] [role="tab"]:nth-child(2)').trigger('click')
    expect(w.find('[data-agent="claude"] .ob-cmd-text').text()).toBe('npm install -g @anthropic-ai/claude-code')

    await w.find('[data-agent="claude"] [data-action="guide"]').trigger('click')
    await flushPromises()
    expect(b.named(OPEN).at(-1).args.path).toMatch(/^https:\/\//)

    b.handlers.detect_agents = () => agentsAnswer(['gemini'])
    await w.find('[data-agent="claude"] [data-action="check-again"]').trigger('click')
    await flushPromises()
    expect(title(w)).toBe('Pick your coding agent')
    expect(w.findAll('[data-agent]').map((r) => r.attributes('data-agent'))).toEqual(['gemini', 'claude', 'codex'])
    expect(onboardingState.defaultAgent).toBe('gemini')
    expect(primary(w).element.disabled).toBe(false)
  })

  it('choosing an agent makes it the default, stored and saved', async () => {
    const b = bridge({ found: ['claude', 'codex'] })
    const w = await mountFlow()
    enter(); await flushPromises()
    enter(); await flushPromises()
    expect(w.find('[data-agent="claude"] .pill').text()).toBe('Default')
    await w.find('[data-agent="codex"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-agent="codex"] [role="radio"]').attributes('aria-checked')).toBe('true')
    expect(w.find('[data-agent="claude"] [role="radio"]').attributes('aria-checked')).toBe('false')
    expect(localStorage.getItem('marlevon_default_agent')).toBe('codex')
    expect(b.named('save_agent_settings').at(-1).args.settings.defaultAgent).toBe('codex')
  })

  it('ends on the ready step with a summary and finishes only once', async () => {
    bridge({ found: ['claude', 'codex'] })
    const w = await mountFlow()
    for (let i = 0; i < 3; i++) { enter(); await flushPromises() }
    expect(title(w)).toBe('You’re all set')
    expect(w.findAll('.ob-step.is-done')).toHaveLength(4)
    expect(w.find('[data-row="system"] .ob-row-detail').text()).toBe('Debian GNU/Linux 12, Git 2.39.5, Node.js 20.11.1, ports 3899 to 4898')
    expect(w.find('[data-row="agents"] .ob-row-detail').text()).toBe('Claude Code (default), Codex')
    expect(w.find('[data-row="agents"]').text()).toContain('2 ready')
    expect(primary(w).text()).toBe('Add your first project')

    enter(); enter()
    await flushPromises()
    expect(w.emitted('finish')).toEqual([[true]])
    expect(localStorage.getItem('marlevon_onboarded')).toBe('1')
    expect(onboardingState.visible).toBe(false)
  })

  it('"Skip setup" finishes at once without asking for a project', async () => {
    bridge()
    const w = await mountFlow()
    await w.find('[data-action="skip"]').trigger('click')
    expect(w.emitted('finish')).toEqual([[false]])
    expect(localStorage.getItem('marlevon_onboarded')).toBe('1')
    expect(onboardingState.visible).toBe(false)
  })

  it('stops listening to keys when it goes away', async () => {
    bridge()
    const w = await mountFlow()
    w.unmount()
    const event = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })
    document.body.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(false)
  })
})

describe('steps on their own', () => {
  it.each([
    ['macos', 'xcode-select --install', 'brew install git'],
    ['windows', 'winget install --id Git.Git -e', 'git-scm.com'],
    ['linux', 'sudo apt install git', null],
  ])('on %s the Git instructions show %s', async (os, command, hint) => {
    onboardingState.system = systemAnswer({ os, git: { found: false, version: null, path: null } })
    bridge()
    const w = mount(StepSystem)
    expect(w.find('.ob-cmd-text').text()).toBe(command)
    if (hint) expect(w.find('.ob-fix-hint').text()).toContain(hint)
    else expect(w.find('.ob-fix-hint').exists()).toBe(false)
  })

  it('the system and agents steps run their check only when there is no result yet', async () => {
    onboardingState.system = systemAnswer()
    onboardingState.agents = agentsAnswer(['codex'])
    onboardingState.agentsLoaded = true
    const b = bridge()
    mount(StepSystem)
    mount(StepAgents)
    await flushPromises()
    expect(b.calls).toHaveLength(0)
  })

  it.each([
    ['git version 2.39.5', '2.39.5'],
    ['v20.11.1', '20.11.1'],
    ['build 7', 'build 7'],
    [null, ''],
  ])('version text of %s is "%s"', (line, text) => expect(versionText(line)).toBe(text))
})

describe('ObCommand', () => {
  it('copies the command and says so for 1500 ms after the last copy', async () => {
    vi.useFakeTimers()
    const b = bridge({ [CLIPBOARD]: null })
    const w = mount(ObCommand, { props: { command: 'brew install codex' } })
    const button = w.find('button')
    expect(button.attributes('aria-label')).toBe('Copy command')
    await button.trigger('click')
    await flushPromises()
    expect(b.named(CLIPBOARD)[0].args).toEqual({ text: 'brew install codex' })
    expect(button.attributes('aria-label')).toBe('Copied')
    vi.advanceTimersByTime(1000)
    await button.trigger('click')
    await flushPromises()
    vi.advanceTimersByTime(1000)
    await flushPromises()
    expect(button.attributes('title')).toBe('Copied')
    vi.advanceTimersByTime(600)
    await flushPromises()
    expect(button.attributes('aria-label')).toBe('Copy command')
    expect(button.attributes('title')).toBe('Copy')
  })

  it('leaves the button as it was when the clipboard refuses', async () => {
    bridge({ [CLIPBOARD]: () => { throw 'denied' } })
    const w = mount(ObCommand, { props: { command: 'npm i' } })
    await w.find('button').trigger('click')
    await flushPromises()
    expect(w.find('button').attributes('aria-label')).toBe('Copy command')
    expect(console.warn).toHaveBeenCalledWith('[onboarding] copy failed:', 'denied')
  })
})
