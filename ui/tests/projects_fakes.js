// The command bridge is the only stand-in: each test answers the commands it cares about.
import { projectsState } from '../src/stores/projects.js'
import { useServers } from '../src/stores/servers.js'

// handlers: command name -> value, or function(args) returning a value or a promise; a function
// that throws (or rejects) makes the command fail with that error.
export function fakeBridge(handlers = {}) {
  const calls = []
  window.__MARLEVON__ = {
    invoke: async (name, args) => {
      calls.push({ name, args })
      if (!Object.hasOwn(handlers, name)) throw `no such command: ${name}`
      const h = handlers[name]
      return typeof h === 'function' ? h(args) : structuredClone(h)
    },
  }
  const named = (name) => calls.filter((c) => c.name === name)
  return { calls, named, names: () => calls.map((c) => c.name), handlers }
}

export function resetStores() {
  projectsState.projects = []
  projectsState.loading = true
  useServers().running.clear()
}

export function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => { resolve = res; reject = rej })
  return { promise, resolve, reject }
}

export const CLIPBOARD = 'plugin:clipboard-manager|write_text'
export const OPEN = 'plugin:shell|open'
export const DIALOG = 'plugin:dialog|open'
