// What the task screens say about how a run went: a run that waits for the user, why a failed
// run failed, and which activity entries report a failure. Read from the stored task alone.
import { isActive, statusInfo } from './format.js'

// A run that asked for permission does nothing until someone answers it.
export const isWaiting = (task) => isActive(task) && task?.stage === 'Awaiting permission'

// The stages the server writes as a task comes to rest in each of these statuses. A stage tells of
// the status it was written with: a status set by another hand (an editor's agent over MCP, an
// edit of the record) leaves the stage of the status before, which must not be shown as this one's.
// An approve with errors rests in review, what it could not apply waiting to be approved again
// (older records have it failed).
const STAGES_OF = {
  queued: [/^Queued$/],
  review: [/^Review$/, /^Applied \(with errors\)$/],
  completed: [/^Completed$/, /^Rejected$/, /^Reverted( \(with errors\))?$/],
  failed: [/^Failed \(exit .+\)$/, /^Element not found$/, /^Interrupted$/, /^Cancelled$/, /^Applied \(with errors\)$/],
  closed: [],
}
const stageOfRest = (stage) => Object.values(STAGES_OF).some((list) => list.some((re) => re.test(stage)))

// The task's stage when it belongs to its status, else ''. A run's own stages (the agent at work,
// the tool it uses) are free words, shown while it runs unless they name where another status rests.
export function ownStage(task) {
  const stage = typeof task?.stage === 'string' ? task.stage : ''
  if (!stage) return ''
  const own = Object.hasOwn(STAGES_OF, task.status) ? STAGES_OF[task.status] : null
  if (own) return own.some((re) => re.test(stage)) ? stage : ''
  return stageOfRest(stage) ? '' : stage
}

// What a task's status line reads: its own stage, or its status's label.
export const statusText = (task) => ownStage(task) || statusInfo(task?.status).label

// An approve or a revert that left some files as they were: whatever its status, not a plain success.
export const withErrors = (task) => ownStage(task).endsWith('(with errors)')

// The status icon of a task: a spinner only while the agent is really at work.
export function statusIcon(task, icon) {
  if (isWaiting(task)) return { name: 'clock', spin: false }
  if (withErrors(task)) return { name: 'circle-alert', spin: false }
  return { name: icon, spin: isActive(task) }
}

// Entries the server writes when a run or an action fails, and when a run was stopped.
const FAILED = [/^Run failed with exit code/, /^Element not found in this project/, /^Applied with \d+ failure/,
  /^Reverted with \d+ failure/]
const STOPPED = [/^Run cancelled by user$/, /^The application ended before the agent finished/]

// 'live', 'waiting', 'cause', 'failed', 'stopped' or 'done' for the activity entry at `index`.
// A "system" entry is the cause the server stored with a failed run: the agent's last error output.
export function activityMark(task, index) {
  const activity = Array.isArray(task?.activity) ? task.activity : []
  const last = index === activity.length - 1
  if (last && isActive(task)) return isWaiting(task) ? 'waiting' : 'live'
  if (activity[index]?.role === 'system') return 'cause'
  const text = String(activity[index]?.text ?? '')
  if (STOPPED.some((re) => re.test(text))) return 'stopped'
  if (FAILED.some((re) => re.test(text))) return 'failed'
  if (last && task?.status === 'failed') return 'failed'
  return 'done'
}

const time = (stamp) => {
  const t = new Date(stamp).getTime()
  return Number.isFinite(t) ? t : null
}

const CAUSE_LINES = 8
// Failures that say everything in their own entry, or that the user chose.
const SELF_EXPLAINED = new Set(['Cancelled', 'Element not found', 'Applied (with errors)'])

// Why the last run of a failed task failed, for a task whose activity does not say it already
// (one stored before the server kept the cause as an entry of its own): the start error or the
// agent's last error output, read from its stored events. The last run's events are those after
// the last message from the user (the feedback or the reply that started it). '' when there is
// nothing to tell.
export function failureCause(task) {
  if (task?.status !== 'failed' || SELF_EXPLAINED.has(task.stage)) return ''
  const asked = (Array.isArray(task.messages) ? task.messages : []).filter((m) => m?.role === 'user').at(-1)
  const since = asked ? time(asked.ts) : null
  const ofRun = (list) => list.filter((e) => since === null || (time(e?.ts) ?? since) >= since)
  const activity = Array.isArray(task.activity) ? task.activity : []
  if (ofRun(activity).some((e) => e?.role === 'system')) return ''
  const events = ofRun(Array.isArray(task.events) ? task.events : [])
  const textOf = (type) => events
    .filter((e) => e?.type === type && typeof e?.data?.text === 'string')
    .map((e) => e.data.text)
  let texts = textOf('stderr')
  if (!texts.some((t) => t.trim())) texts = textOf('raw')
  const lines = texts.join('\n').split('\n').map((l) => l.replace(/\s+$/, '')).filter((l) => l.trim())
  return lines.slice(-CAUSE_LINES).join('\n')
}

// Activity text with its `inline code` marked, as the conversation shows it: a list of pieces
// { text, code }, for the template to render as text (never as HTML).
export function codeSpans(text) {
  const s = String(text ?? '')
  const pieces = []
  const re = /`([^`\n]+)`/g
  let at = 0
  for (let m; (m = re.exec(s)); ) {
    if (m.index > at) pieces.push({ text: s.slice(at, m.index), code: false })
    pieces.push({ text: m[1], code: true })
    at = m.index + m[0].length
  }
  if (at < s.length) pieces.push({ text: s.slice(at), code: false })
  return pieces
}
