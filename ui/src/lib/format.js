// Formatting shared by the screens.

export function relativeTime(timestamp) {
  const then = new Date(timestamp).getTime()
  const elapsed = Date.now() - then
  if (!Number.isFinite(then) || elapsed < 60_000) return 'now'
  const m = Math.floor(elapsed / 60_000)
  if (m < 60) return `${m}m`
  const h = Math.floor(m / 60)
  if (h < 24) return `${h}h`
  const d = Math.floor(h / 24)
  if (d === 1) return 'Yesterday'
  if (d < 14) return `${d}d`
  return `${Math.floor(d / 7)}w`
}

export function clockTime(timestamp) {
  const date = new Date(timestamp)
  if (Number.isNaN(date.getTime())) return ''
  return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' })
}

const STATUS = {
  queued: ['Queued', 'clock'],
  running: ['Running', 'loader'],
  applying: ['Applying', 'loader'],
  review: ['Review', 'eye'],
  completed: ['Done', 'check'],
  failed: ['Failed', 'alert'],
  closed: ['Closed', 'archive'],
}

export function statusInfo(status) {
  const known = Object.hasOwn(STATUS, status) ? STATUS[status] : null
  return known ? { label: known[0], icon: known[1] } : { label: status, icon: 'clock' }
}

const OPEN = ['queued', 'running', 'applying', 'review']
const ACTIVE = ['running', 'applying']
export const isOpen = (annotation) => OPEN.includes(annotation?.status)
export const isActive = (annotation) => ACTIVE.includes(annotation?.status)

const AGENTS = { claude: 'Claude Code', codex: 'Codex', gemini: 'Gemini CLI', opencode: 'OpenCode' }

export function agentLabel(id) {
  if (id === null || id === undefined || id === '') return ''
  const key = String(id).toLowerCase()
  return Object.hasOwn(AGENTS, key) ? AGENTS[key] : String(id)
}

export function urlPath(url) {
  try {
    const parsed = new URL(url)
    return parsed.pathname + parsed.search || '/'
  } catch {
    return url ? String(url) : '/'
  }
}

export function tildePath(path) {
  // macOS homes sit under /Users, Linux homes under /home.
  return String(path ?? '').replace(/^\/(?:Users|home)\/[^/]+/, '~')
}

export function shortPath(path, max = 56) {
  const s = tildePath(path)
  if (s.length <= max) return s
  const tail = s.slice(s.lastIndexOf('/'))
  const keep = max - tail.length - 1
  return keep > 0 ? s.slice(0, keep) + '…' + tail : '…' + tail
}

export function scriptTag(port, token) {
  return `<script src="http://localhost:${port}/widget.js" data-token="${token ?? ''}" data-port="${port}"></script>`
}

export function formatMinutes(m) {
  if (m < 60) return `${m}m`
  const h = Math.floor(m / 60)
  const r = m - 60 * h
  return r > 0 ? `${h}h ${r}m` : `${h}h`
}
