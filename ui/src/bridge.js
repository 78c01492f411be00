// The window's command bridge: invoke(name, args) resolves with the command's value or rejects
// with its error text. The shell injects window.__MARLEVON__ before the page's scripts run.
export function invoke(name, args = {}) {
  const bridge = window.__MARLEVON__
  if (!bridge) return Promise.reject('the command bridge is not available')
  return bridge.invoke(name, args)
}
