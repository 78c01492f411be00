import { computed, reactive, toRefs } from 'vue'
import { invoke } from '../lib/bridge.js'
import { platformWords } from '../lib/platformWords.js'
import { readOnboarded, storeDefaultAgent, storedDefaultAgent, writeOnboarded } from '../lib/prefs.js'
import { saveDefaultAgent } from './agents.js'

// The setup flow's shared state. Its check results stay for the life of the page, so the steps
// show them again when the flow is opened a second time.
const state = reactive({
  visible: !readOnboarded(),
  system: null,
  systemLoading: false,
  agents: [],
  agentsLoading: false,
  agentsLoaded: false,
  defaultAgent: storedDefaultAgent(),
})

function browserPlatform() {
  const ua = typeof navigator !== 'undefined' ? navigator.userAgent || '' : ''
  if (ua.includes('Windows')) return 'windows'
  if (ua.includes('Mac')) return 'macos'
  return 'linux'
}

const platform = computed(() => state.system?.os ?? browserPlatform())
// Every screen's words for the platform, from the check once it has answered.
export const words = computed(() => platformWords(platform.value, state.system))
const machine = computed(() => words.value.machine)
const requiredMissing = computed(() => (state.system && !state.system.git?.found ? 1 : 0))
const systemPassed = computed(() => !!state.system && requiredMissing.value === 0)
const foundAgents = computed(() => state.agents.filter((a) => a.found))
const nothingFound = computed(() => state.agentsLoaded && foundAgents.value.length === 0)

export async function runSystemCheck() {
  if (state.systemLoading) return
  state.systemLoading = true
  try {
    state.system = await invoke('system_check')
  } catch (e) {
    console.warn('[onboarding] system check failed:', e)
  } finally {
    state.systemLoading = false
  }
}

export async function detectAgents() {
  if (state.agentsLoading) return
  state.agentsLoading = true
  try {
    state.agents = await invoke('detect_agents')
    state.agentsLoaded = true
    const found = foundAgents.value
    if (found.length && !found.some((a) => a.id === state.defaultAgent)) {
      setDefaultAgent(found.some((a) => a.id === 'claude') ? 'claude' : found[0].id)
    }
  } catch (e) {
    console.warn('[onboarding] agent detection failed:', e)
  } finally {
    state.agentsLoading = false
  }
}

export function setDefaultAgent(id) {
  state.defaultAgent = id
  storeDefaultAgent(id)
  saveDefaultAgent(id)
}

export function open() {
  state.visible = true
}

export function finish() {
  writeOnboarded()
  state.visible = false
}

export function useOnboarding() {
  return {
    ...toRefs(state),
    platform, machine, words, requiredMissing, systemPassed, foundAgents, nothingFound,
    runSystemCheck, detectAgents, setDefaultAgent, open, finish,
  }
}

// The shared state itself, for code outside components (and tests).
export const onboardingState = state
