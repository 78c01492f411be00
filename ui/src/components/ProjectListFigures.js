// Figures the projects overview derives from the loaded annotations. Pure functions of their inputs
// and of `now`, so the screen recomputes them whenever a load replaces the list.
import { agentLabel, formatMinutes, isActive } from '../lib/format.js'

export const DAY = 86_400_000
export const WEEK = 7 * DAY

const time = (stamp) => {
  const t = new Date(stamp).getTime()
  return Number.isFinite(t) ? t : 0
}

const lineCount = (text) => text.split('\n').length

export function minutesSaved(annotation) {
  const estimate = annotation.estimatedMinutesSaved
  if (estimate) return estimate
  const changes = Array.isArray(annotation.changes) ? annotation.changes : []
  if (changes.length === 0) return 5
  const files = new Set(changes.map((c) => c.filePath)).size
  let lines = 0
  for (const c of changes) {
    if (c.type === 'write' && c.content) lines += lineCount(c.content)
    else if (c.type === 'edit' && c.newString) lines += lineCount(c.newString)
  }
  return Math.max(5, Math.floor(files * 10 + lines / 5))
}

// A task whose every applied change was reverted shipped nothing, though it ends "completed".
export function allReverted(annotation) {
  const changes = Array.isArray(annotation.changes) ? annotation.changes : []
  return changes.length > 0 && changes.every((c) => c?.reverted === true)
}

export function weekFigures(annotations, now) {
  const since = now - WEEK
  const shipped = annotations.filter(
    (a) => (a.status === 'completed' || a.status === 'closed') && time(a.updatedAt) >= since && !allReverted(a),
  )
  return {
    changes: shipped.length,
    projects: new Set(shipped.map((a) => a.projectId)).size,
    minutes: shipped.reduce((sum, a) => sum + minutesSaved(a), 0),
  }
}

// Newest update first; equal times keep their loaded order.
export function groupByProject(annotations) {
  const map = new Map()
  for (const a of annotations) {
    if (!map.has(a.projectId)) map.set(a.projectId, [])
    map.get(a.projectId).push(a)
  }
  for (const list of map.values()) list.sort((x, y) => time(y.updatedAt) - time(x.updatedAt))
  return map
}

export function liveTask(annotations) {
  let best = null
  for (const a of annotations) {
    if (isActive(a) && (!best || time(a.updatedAt) > time(best.updatedAt))) best = a
  }
  return best
}

// `list` is one project's annotations, newest update first.
export function projectAgent(list) {
  const named = list.find((a) => a.provider)
  return named ? agentLabel(named.provider) : ''
}

export function taskCounts(list) {
  return {
    total: list.length,
    running: list.filter(isActive).length,
    review: list.filter((a) => a.status === 'review').length,
    queued: list.filter((a) => a.status === 'queued').length,
  }
}

export function sparkline(list, now) {
  if (list.length === 0) return null
  const counters = [0, 0, 0, 0, 0, 0, 0]
  for (const a of list) {
    const age = Math.floor((now - time(a.createdAt)) / DAY)
    if (age >= 0 && age <= 6) counters[6 - age] += 1
  }
  const peak = Math.max(1, ...counters)
  return counters
    .map((c, i) => `${((i * 84) / 6).toFixed(1)},${(20 - (c / peak) * 16).toFixed(1)}`)
    .join(' ')
}

export function matchProjects(projects, query) {
  const q = String(query ?? '').trim().toLowerCase()
  if (!q) return projects
  return projects.filter(
    (p) => String(p.name ?? '').toLowerCase().includes(q) || String(p.path ?? '').toLowerCase().includes(q),
  )
}

const plural = (n, one, many) => (n === 1 ? one : many)

export function headline({ live, liveProject, projects, annotations }) {
  let lead
  const runningServers = projects.filter((p) => p.runningPort).length
  if (live && liveProject) {
    lead = `${agentLabel(live.provider) || 'Your agent'} is editing ${liveProject.name}.`
  } else if (runningServers > 0) {
    lead = `${runningServers} of ${projects.length} ${plural(projects.length, 'server', 'servers')} running.`
  } else {
    lead = 'All servers are stopped.'
  }
  const reviews = annotations.filter((a) => a.status === 'review').length
  const queued = annotations.filter((a) => a.status === 'queued').length
  let second = ''
  if (reviews > 0) second = reviews === 1 ? '1 change waits for your review.' : `${reviews} changes wait for your review.`
  else if (queued > 0) second = queued === 1 ? '1 task queued.' : `${queued} tasks queued.`
  return { lead, second }
}

export function weekLine({ changes, projects, minutes }) {
  if (changes === 0) return 'No changes shipped this week yet.'
  return (
    `${changes} ${plural(changes, 'change', 'changes')} shipped across ` +
    `${projects} ${plural(projects, 'project', 'projects')} this week, ` +
    `about ${formatMinutes(minutes)} of hand edits saved.`
  )
}
