// How the task screens read a run's outcome from the stored task: the cause of a failed run, the
// marks of the activity entries, a task that waits for permission, an action that ended with
// errors, and code in activity text.
import { describe, expect, it } from 'vitest'
import { activityMark, codeSpans, failureCause, isWaiting, statusIcon, statusText, withErrors } from '../src/lib/runOutcome.js'

const at = (s) => `2026-01-02T10:00:${String(s).padStart(2, '0')}.000Z`
const event = (s, type, text) => ({ ts: at(s), type, data: { type, text } })
const user = (s, text) => ({ ts: at(s), role: 'user', text })

describe('failureCause', () => {
  const failed = (over) => ({ status: 'failed', stage: 'Failed (exit 1)', messages: [user(0, 'Make it blue')], events: [], ...over })
  it.each([
    ['the start error of a missing agent',
      failed({ stage: 'Failed (exit 127)', events: [event(1, 'stderr', 'claude CLI not found. Install it or set its path in Settings › Agents.')] }),
      'claude CLI not found. Install it or set its path in Settings › Agents.'],
    ['the agent\'s last error lines, blank lines and trailing blanks dropped',
      failed({ events: [event(1, 'text', 'Looking'), event(2, 'stderr', 'warn: slow\n\n'), event(3, 'stderr', 'Error: Invalid API key · Please run /login  ')] }),
      'warn: slow\nError: Invalid API key · Please run /login'],
    ['at most the last eight lines',
      failed({ events: [event(1, 'stderr', Array.from({ length: 12 }, (_, i) => `line ${i}`).join('\n'))] }),
      Array.from({ length: 8 }, (_, i) => `line ${i + 4}`).join('\n')],
    ['output lines that are not JSON when there is no error output',
      failed({ events: [event(1, 'raw', 'Segmentation fault')] }), 'Segmentation fault'],
    ['only the last run: output from before the reply that started it is left out',
      failed({ messages: [user(0, 'first'), user(5, 'again')], events: [event(1, 'stderr', 'old noise'), event(6, 'stderr', 'new cause')] }),
      'new cause'],
    ['nothing when the activity holds the cause the server kept',
      failed({ activity: [{ ts: at(2), text: 'Run failed with exit code 1' }, { ts: at(2), role: 'system', text: 'Error: bad key' }],
        events: [event(1, 'stderr', 'Error: bad key')] }), ''],
    ['the events when the kept cause belongs to an earlier run',
      failed({ messages: [user(0, 'first'), user(5, 'again')], activity: [{ ts: at(2), role: 'system', text: 'old cause' }],
        events: [event(6, 'stderr', 'new cause')] }), 'new cause'],
    ['nothing for a failed run without output', failed({}), ''],
    ['nothing for a cancelled run', failed({ stage: 'Cancelled', events: [event(1, 'stderr', 'Terminated')] }), ''],
    ['nothing for an approve that failed', failed({ stage: 'Applied (with errors)', events: [event(1, 'stderr', 'x')] }), ''],
    ['nothing for a task that did not fail', { status: 'review', events: [event(1, 'stderr', 'warn')] }, ''],
  ])('%s', (_, task, cause) => expect(failureCause(task)).toBe(cause))
})

describe('statusText', () => {
  it.each([
    ['a failed run', 'failed', 'Failed (exit 1)', 'Failed (exit 1)'],
    ['an approve with errors', 'failed', 'Applied (with errors)', 'Applied (with errors)'],
    ['an approve with errors that waits to be approved again', 'review', 'Applied (with errors)', 'Applied (with errors)'],
    ['a revert', 'completed', 'Reverted', 'Reverted'],
    ['a running agent in its own words', 'running', 'Claude Code started', 'Claude Code started'],
    ['a tool at work', 'applying', 'Editing src/App.vue', 'Editing src/App.vue'],
    ['no stage', 'review', undefined, 'Review'],
    // The status set by another hand, the stage left from the status before.
    ['a failed task set to completed', 'completed', 'Failed (exit 1)', 'Done'],
    ['a completed task set to failed', 'failed', 'Completed', 'Failed'],
    ['a task in review closed', 'closed', 'Review', 'Closed'],
    ['a waiting run set to completed', 'completed', 'Awaiting permission', 'Done'],
    ['a finished task set running again', 'running', 'Completed', 'Running'],
    ['a queued task set to review', 'review', 'Queued', 'Review'],
    ['a status the view does not know', 'paused', 'Completed', 'paused'],
  ])('%s', (_, status, stage, text) => expect(statusText({ status, stage })).toBe(text))
})

describe('activityMark', () => {
  const entries = (...texts) => texts.map((text, i) => ({ ts: at(i), text }))
  it.each([
    ['a finished run: every entry done', { status: 'review', activity: entries('Reading a.css', 'Changes ready for review') }, ['done', 'done']],
    ['a running task: the last entry live', { status: 'running', stage: 'Running', activity: entries('Reading', 'Editing') }, ['done', 'live']],
    ['a task waiting for permission', { status: 'running', stage: 'Awaiting permission', activity: entries('Reading', 'Permission requested: Edit') }, ['done', 'waiting']],
    ['a failed run: its last entry failed', { status: 'failed', activity: entries('Started', 'Run failed with exit code 1') }, ['done', 'failed']],
    ['a failed run with the cause the server kept',
      { status: 'failed', activity: [...entries('Started', 'Run failed with exit code 1'), { ts: at(3), role: 'system', text: 'Error: bad key' }] },
      ['done', 'failed', 'cause']],
    ['an element that was not found', { status: 'failed', activity: entries('Element not found in this project. The widget embed may belong to a different project.') }, ['failed']],
    ['a cancelled run', { status: 'failed', activity: entries('Reading', 'Run cancelled by user') }, ['done', 'stopped']],
    ['an interrupted run', { status: 'failed', activity: entries('The application ended before the agent finished') }, ['stopped']],
    ['an earlier failure stays marked after a later success',
      { status: 'review', activity: entries('Run failed with exit code 1', 'Reading', 'Changes ready for review') }, ['failed', 'done', 'done']],
    ['a revert with failures', { status: 'completed', activity: entries('Reverted with 1 failure(s): a.css: no pre-write snapshot, cannot revert') }, ['failed']],
  ])('%s', (_, task, marks) => expect(task.activity.map((__, i) => activityMark(task, i))).toEqual(marks))
})

describe('waiting for permission', () => {
  it.each([
    [{ status: 'running', stage: 'Awaiting permission' }, true, { name: 'clock', spin: false }],
    [{ status: 'running', stage: 'Running' }, false, { name: 'loader', spin: true }],
    [{ status: 'applying', stage: 'Editing a.css' }, false, { name: 'loader', spin: true }],
    [{ status: 'review', stage: 'Awaiting permission' }, false, { name: 'loader', spin: false }],
  ])('%o', (task, waiting, icon) => {
    expect(isWaiting(task)).toBe(waiting)
    expect(statusIcon(task, 'loader')).toEqual(icon)
  })
})

// A warning mark for the stage of an action that left files as they were, whatever the status it
// rests in; not for a stage that another hand's status made stale.
describe('with errors', () => {
  it.each([
    [{ status: 'completed', stage: 'Reverted (with errors)' }, true, 'circle-alert'],
    [{ status: 'review', stage: 'Applied (with errors)' }, true, 'circle-alert'],
    [{ status: 'failed', stage: 'Applied (with errors)' }, true, 'circle-alert'],
    [{ status: 'completed', stage: 'Reverted' }, false, 'check'],
    [{ status: 'failed', stage: 'Reverted (with errors)' }, false, 'check'],
  ])('%o', (task, warned, icon) => {
    expect(withErrors(task)).toBe(warned)
    expect(statusIcon(task, 'check')).toEqual({ name: icon, spin: false })
  })
})

describe('codeSpans', () => {
  it.each([
    ['Searching for `<h1>`', [{ text: 'Searching for ', code: false }, { text: '<h1>', code: true }]],
    ['Running `npm test` then `ls`', [{ text: 'Running ', code: false }, { text: 'npm test', code: true }, { text: ' then ', code: false }, { text: 'ls', code: true }]],
    ['An unpaired ` stays', [{ text: 'An unpaired ` stays', code: false }]],
    ['Empty `` is text', [{ text: 'Empty `` is text', code: false }]],
    ['`a\nb` does not span lines', [{ text: '`a\nb` does not span lines', code: false }]],
    ['', []],
  ])('%j', (text, pieces) => expect(codeSpans(text)).toEqual(pieces))
})
