import { ref } from 'vue'
import { setWindowTheme } from '../lib/bridge.js'
import { storedTheme, storeTheme } from '../lib/prefs.js'

const theme = ref(storedTheme())

export async function applyTheme(value) {
  const root = document.documentElement
  if (value === 'system') root.removeAttribute('data-theme')
  else root.setAttribute('data-theme', value)
  try {
    await setWindowTheme(value === 'system' ? null : value)
  } catch (e) {
    console.warn('[theme] Could not set window theme:', e)
  }
}

export function setTheme(value) {
  theme.value = value
  storeTheme(value)
  return applyTheme(value)
}

export function useTheme() {
  return { theme, setTheme }
}
