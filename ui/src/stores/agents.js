import { computed, reactive, toRefs } from 'vue'
import { invoke } from '../lib/bridge.js'
import { storedDefaultAgent } from '../lib/prefs.js'
import { agentIds } from '../lib/agentCatalog.js'

// One shared agents state for the whole page: the settings as the desktop side last answered
// them, and the latest detection result per agent.
const state = reactive({
  settings: { defaultAgent: null, agents: {} },
  settingsLoaded: false,
  checks: {},
  checking: new Set(),
  lastChecked: null,
})

// Per agent, the number of the newest detection started: an older answer arriving late (a full
// re-check overtaken by the check after a custom path was saved) must not replace a newer one.
const checkSeq = new Map()
const inFlight = new Map()

const anyChecking = computed(() => state.checking.size > 0)
const foundCount = computed(() => agentIds.filter((id) => state.checks[id]?.found).length)
const checkedCount = computed(() => agentIds.filter((id) => state.checks[id] && !state.checking.has(id)).length)
const usable = computed(() => agentIds.filter((id) => state.checks[id]?.found && pref(id).enabled !== false))
const effectiveDefault = computed(() => {
  const list = usable.value
  const stored = state.settings.defaultAgent
  if (stored && list.includes(stored)) return stored
  if (list.includes('claude')) return 'claude'
  return list[0] ?? null
})

export function pref(id) {
  return state.settings.agents?.[id] ?? { enabled: true }
}

// A plain copy of the current settings (the bridge gets no reactive proxies).
function currentSettings() {
  const agents = {}
  for (const [id, p] of Object.entries(state.settings.agents ?? {})) agents[id] = { ...p }
  return { defaultAgent: state.settings.defaultAgent ?? null, agents }
}

// Saves run one at a time, each building its whole record from the settings as they are when it
// starts, so two quick changes never undo each other.
let saves = Promise.resolve()

function saveSettings(change) {
  const job = saves.then(async () => {
    // Saving before the file was read would replace the stored preferences with empty ones.
    if (!state.settingsLoaded) throw new Error('agent settings are not loaded')
    const next = currentSettings()
    change(next)
    state.settings = await invoke('save_agent_settings', { settings: next })
    return state.settings
  })
  saves = job.catch(() => {})
  return job
}

export async function loadSettings() {
  let answer
  try {
    answer = await invoke('get_agent_settings')
  } catch (e) {
    console.warn('[agents] loading settings failed:', e)
    return
  }
  state.settings = answer
  state.settingsLoaded = true
  const stored = storedDefaultAgent()
  if (!answer?.defaultAgent && stored) {
    try {
      await saveSettings((next) => { next.defaultAgent = stored })
    } catch (e) {
      console.warn('[agents] saving settings failed:', e)
    }
  }
}

export function setDefault(id) {
  return saveSettings((next) => { next.defaultAgent = id })
}

export function setEnabled(id, enabled) {
  return saveSettings((next) => { next.agents[id] = { ...(next.agents[id] ?? { enabled: true }), enabled } })
}

export async function setCustomPath(id, path) {
  await saveSettings((next) => {
    const entry = { ...(next.agents[id] ?? { enabled: true }) }
    if (path == null) delete entry.customPath
    else entry.customPath = path
    next.agents[id] = entry
  })
  checkOne(id)
}

export async function checkOne(id) {
  const seq = (checkSeq.get(id) ?? 0) + 1
  checkSeq.set(id, seq)
  inFlight.set(id, (inFlight.get(id) ?? 0) + 1)
  state.checking.add(id)
  try {
    const answer = await invoke('detect_agent', { id })
    if (checkSeq.get(id) === seq) state.checks[id] = answer
  } catch (e) {
    console.warn(`[agents] check failed for ${id}:`, e)
  } finally {
    const left = inFlight.get(id) - 1
    inFlight.set(id, left)
    if (left === 0) state.checking.delete(id)
  }
}

export async function recheck() {
  if (anyChecking.value) return
  await Promise.all(agentIds.map((id) => checkOne(id)))
  state.lastChecked = Date.now()
}

export function validatePath(id, path) {
  return invoke('validate_agent_path', { id, path })
}

// Default-agent saves run one after another, and a choice overtaken by a newer one is not saved:
// the last choice is the one the file keeps.
let wantedDefault = null
let defaultSaves = Promise.resolve()

export function saveDefaultAgent(id) {
  wantedDefault = id
  defaultSaves = defaultSaves.then(async () => {
    if (wantedDefault !== id) return
    if (!state.settingsLoaded) await loadSettings()
    try {
      await saveSettings((next) => { next.defaultAgent = id })
    } catch (e) {
      console.warn('[agents] saving default agent failed:', e)
    }
  })
  return defaultSaves
}

export function useAgents() {
  return {
    ...toRefs(state),
    anyChecking, foundCount, checkedCount, usable, effectiveDefault,
    pref, loadSettings, setDefault, setEnabled, setCustomPath, checkOne, recheck, validatePath, saveDefaultAgent,
  }
}

// The shared state itself, for code outside components (and tests).
export const agentsState = state
