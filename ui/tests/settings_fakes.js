// Stand-ins for the settings and setup tests: only the command bridge is faked.
import { vi } from 'vitest'
import { agentsState } from '../src/stores/agents.js'
import { onboardingState } from '../src/stores/onboarding.js'

export { CLIPBOARD, DIALOG, OPEN, deferred, fakeBridge } from './fake_bridge.js'

// Lets pending promise chains (several awaits deep) run to their end.
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}

export function resetAgents() {
  agentsState.settings = { defaultAgent: null, agents: {} }
  agentsState.settingsLoaded = false
  agentsState.checks = {}
  agentsState.checking.clear()
  agentsState.lastChecked = null
}

export function resetOnboarding() {
  Object.assign(onboardingState, {
    visible: true, system: null, systemLoading: false, agents: [], agentsLoading: false,
    agentsLoaded: false, defaultAgent: null,
  })
}

export const check = (id, found, extra = {}) => ({
  id, bin: id, found, version: found ? '1.0.0' : null, path: found ? `/usr/local/bin/${id}` : null, ...extra,
})

// save_agent_settings answers what it was given, as the desktop side stores it.
export const echoSave = ({ settings }) => structuredClone(settings)

// The agent settings of a fresh install: none stored yet; a save answers what it was given.
export const freshAgentSettings = () => ({
  get_agent_settings: { defaultAgent: null, agents: {} },
  save_agent_settings: echoSave,
})

// Each test starts on a fresh page: empty storage and stores, warnings held back (a test that
// expects one reads the spy).
export function freshPage() {
  localStorage.clear()
  resetAgents()
  resetOnboarding()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
}
