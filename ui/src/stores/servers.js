import { reactive } from 'vue'
import { errorText, invoke } from '../lib/bridge.js'
import { readAnyOrigin, readNetworkAccess, storedDefaultAgent } from '../lib/prefs.js'
import { projectsState, refresh } from './projects.js'

// Servers this page started since the window opened: key (project id, or the temporary key of a
// project being added) to the port asked for. Only holds off a second start for the same key.
const running = reactive(new Map())

// A port from the range the servers use, 3899 to 4898.
export const randomPort = () => 3899 + Math.floor(Math.random() * 1000)

// The error text of a start the command refused, or '' once it started (or this page already
// started it): the caller shows the refusal at once instead of waiting for a server that never comes.
export async function start(key, dir, port = 0) {
  if (running.has(key)) return ''
  // Only 0 means "pick one"; anything else (an emptied field too) goes to the command as given.
  const chosen = port === 0 ? randomPort() : port
  try {
    await invoke('start_server', {
      dir,
      port: chosen,
      anyOrigin: readAnyOrigin(),
      networkAccess: readNetworkAccess(),
      provider: storedDefaultAgent(),
    })
    running.set(key, chosen)
    return ''
  } catch (e) {
    console.warn(`[server] failed to start for ${key}:`, e)
    return errorText(e) || 'The server did not start'
  }
}

export async function stop(projectId) {
  running.delete(projectId)
  await invoke('stop_server', { projectId })
}

export function rekey(oldKey, newKey) {
  if (!running.has(oldKey)) return
  running.set(newKey, running.get(oldKey))
  running.delete(oldKey)
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// True only for a success status with {"status": "ok"}. The request is aborted after 800 ms, and
// the answer is false by then even where an abort does not end a request that is still waiting.
export async function probeStatus(port) {
  const controller = new AbortController()
  let timer
  const expired = new Promise((resolve) => {
    timer = setTimeout(() => {
      controller.abort()
      resolve(false)
    }, 800)
  })
  const asked = (async () => {
    try {
      const response = await fetch(`http://localhost:${port}/status`, { signal: controller.signal })
      if (!response.ok) return false
      const body = await response.json()
      return body?.status === 'ok'
    } catch {
      return false
    }
  })()
  try {
    return await Promise.race([asked, expired])
  } finally {
    clearTimeout(timer)
  }
}

// Refreshes the list until a project that `match` accepts runs and answers its status probe.
export async function waitUntilReady(match, limit = 12_000) {
  const began = Date.now()
  while (Date.now() - began < limit) {
    await refresh()
    const project = projectsState.projects.find(match)
    if (project?.runningPort && (await probeStatus(project.runningPort))) return project
    await sleep(300)
  }
  return null
}

export function useServers() {
  return { running, start, stop, rekey, waitUntilReady, probeStatus }
}
