import { agentIds } from './agentCatalog.js'
import { readKey, removeKey, writeKey } from './storage.js'

export const KEYS = {
  anyOrigin: 'marlevon_any_origin',
  networkAccess: 'marlevon_network_access',
  theme: 'marlevon_theme',
  onboarded: 'marlevon_onboarded',
  defaultAgent: 'marlevon_default_agent',
}

const readSwitch = (key) => readKey(key) === '1'
const writeSwitch = (key, on) => writeKey(key, on ? '1' : '0')

export const readAnyOrigin = () => readSwitch(KEYS.anyOrigin)
export const writeAnyOrigin = (on) => writeSwitch(KEYS.anyOrigin, on)
export const readNetworkAccess = () => readSwitch(KEYS.networkAccess)
export const writeNetworkAccess = (on) => writeSwitch(KEYS.networkAccess, on)

export function storedTheme() {
  const value = readKey(KEYS.theme)
  return value === 'light' || value === 'dark' ? value : 'system'
}

export function storeTheme(theme) {
  if (theme === 'system') removeKey(KEYS.theme)
  else writeKey(KEYS.theme, theme)
}

// The preferred agent, or null when none (or something unknown) is stored.
export function storedDefaultAgent() {
  const value = readKey(KEYS.defaultAgent)
  return agentIds.includes(value) ? value : null
}

export function storeDefaultAgent(id) {
  if (agentIds.includes(id)) writeKey(KEYS.defaultAgent, id)
}

// Any stored value counts as onboarded; absent or empty shows the setup flow.
export const readOnboarded = () => !!readKey(KEYS.onboarded)
export const writeOnboarded = () => writeKey(KEYS.onboarded, '1')
