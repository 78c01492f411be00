// Stand-ins for the settings and setup tests: only the command bridge is faked.
import { agentsState } from '../src/stores/agents.js'
import { onboardingState } from '../src/stores/onboarding.js'

// handlers: command name -> value, or function(args) giving a value or a promise; a function that
// throws (or rejects) makes the command fail with that error.
export function fakeBridge(handlers = {}) {
  const calls = []
  window.__MARLEVON__ = {
    invoke: async (name, args) => {
      calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) })
      if (!Object.hasOwn(handlers, name)) throw `no such command: ${name}`
      const h = handlers[name]
      return typeof h === 'function' ? h(args) : structuredClone(h)
    },
  }
  const named = (name) => calls.filter((c) => c.name === name)
  return { calls, named, handlers }
}

export function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => { resolve = res; reject = rej })
  return { promise, resolve, reject }
}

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

export const CLIPBOARD = 'plugin:clipboard-manager|write_text'
export const OPEN = 'plugin:shell|open'
export const DIALOG = 'plugin:dialog|open'
