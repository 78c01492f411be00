// The command bridge stand-in for component and store tests, set up the way the real window
// injects its bridge.

// handlers: command name -> value, or function(args) giving a value or a promise; a function that
// throws (or rejects) makes the command fail with that error. A command without a handler fails
// with "no such command", or, where `unknown` is given, answers that value.
// Each call is kept with a copy of its arguments' data as they were sent, so a screen that later
// changes the object it passed does not change what the test reads.
export function fakeBridge(handlers = {}, options = {}) {
  const calls = []
  window.__MARLEVON__ = {
    invoke: async (name, args) => {
      calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) })
      if (!Object.hasOwn(handlers, name) || handlers[name] === undefined) {
        if (Object.hasOwn(options, 'unknown')) return options.unknown
        throw `no such command: ${name}`
      }
      const h = handlers[name]
      return typeof h === 'function' ? h(args) : structuredClone(h)
    },
  }
  const named = (name) => calls.filter((c) => c.name === name)
  return { calls, named, names: () => calls.map((c) => c.name), handlers }
}

export function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => { resolve = res; reject = rej })
  return { promise, resolve, reject }
}

export const CLIPBOARD = 'plugin:clipboard-manager|write_text'
export const OPEN = 'plugin:shell|open'
export const DIALOG = 'plugin:dialog|open'
