// The window's command bridge: invoke(name, args) resolves with the command's value or rejects
// with its error text. The shell injects window.__MARLEVON__ before the page's scripts run.
export function invoke(name, args = {}) {
  const bridge = typeof window !== 'undefined' ? window.__MARLEVON__ : undefined
  if (!bridge) return Promise.reject('the command bridge is not available')
  return bridge.invoke(name, args)
}

// The text to show for a failure: commands reject with their error text, thrown errors carry a message.
export function errorText(e) {
  if (typeof e === 'string') return e
  if (e && typeof e.message === 'string') return e.message
  return String(e)
}

// The shell's plug-in operations, under the names the screens use.
export const copyText = (text) => invoke('plugin:clipboard-manager|write_text', { text })
export const openWithSystem = (target) => invoke('plugin:shell|open', { path: target })
export const openDialog = (options = {}) => invoke('plugin:dialog|open', { options })
export const appVersion = () => invoke('plugin:app|version')
// 21: the home folder, in the shell's table of base directories.
export const homeDir = () => invoke('plugin:path|resolve_directory', { directory: 21 })
export const joinPath = (...parts) => invoke('plugin:path|join', { paths: parts })
export const setWindowTheme = (theme) => invoke('plugin:window|set_theme', { value: theme ?? null })
export const startDragging = () => invoke('plugin:window|start_dragging')
export const toggleMaximize = () => invoke('plugin:window|internal_toggle_maximize')
export const restartApp = () => invoke('plugin:process|restart')

// Copies text for a screen that confirms the copy: true once copied, false where the clipboard
// refused (warned about under `tag`, where the screen gives one).
export async function tryCopy(text, tag) {
  try {
    await copyText(text)
    return true
  } catch (e) {
    if (tag) console.warn(`[${tag}] copy failed:`, e)
    return false
  }
}
