import { describe, expect, it } from 'vitest'
import {
  DAY, groupByProject, liveTask, matchProjects, minutesSaved, projectAgent, sparkline, taskCounts, weekFigures,
} from '../src/components/ProjectListFigures.js'

const NOW = Date.parse('2026-06-10T12:00:00Z')
const ago = (ms) => new Date(NOW - ms).toISOString()

describe('minutesSaved', () => {
  const edit = (filePath, newString) => ({ type: 'edit', filePath, newString })
  it.each([
    ['no changes', {}, 5],
    ['an empty change list', { changes: [] }, 5],
    ['two edits in one file, 3 lines in all', { changes: [edit('a.css', 'x\ny'), edit('a.css', 'z')] }, 10],
    ['a 24-line write and a 1-line edit in another file',
      { changes: [{ type: 'write', filePath: 'new.vue', content: Array(24).fill('l').join('\n') }, edit('b.js', 'q')] }, 25],
    ['an estimate wins over the changes', { estimatedMinutesSaved: 12, changes: [edit('a', 'b')] }, 12],
    ['an estimate of 0 falls back to the computation', { estimatedMinutesSaved: 0, changes: [edit('a', 'b'), edit('c', 'd')] }, 20],
    ['changes of other types add no lines', { changes: [{ type: 'delete', filePath: 'a', content: 'x\n'.repeat(50) }] }, 10],
    ['empty texts add no lines', { changes: [{ type: 'write', filePath: 'a', content: '' }, edit('a', '')] }, 10],
    ['many lines are divided by 5, rounded down', { changes: [edit('a', 'x\n'.repeat(13))] }, 12],
  ])('%s', (_, annotation, minutes) => expect(minutesSaved(annotation)).toBe(minutes))
})

describe('weekFigures', () => {
  it('counts completed and closed work of the last seven days only', () => {
    const notes = [
      { projectId: 'a', status: 'completed', updatedAt: ago(8 * DAY) },
      { projectId: 'a', status: 'closed', updatedAt: ago(6 * DAY), estimatedMinutesSaved: 30 },
      { projectId: 'b', status: 'completed', updatedAt: ago(7 * DAY) },
      { projectId: 'b', status: 'review', updatedAt: ago(DAY) },
      { projectId: 'c', status: 'failed', updatedAt: ago(DAY) },
    ]
    expect(weekFigures(notes, NOW)).toEqual({ changes: 2, projects: 2, minutes: 35 })
  })

  it('leaves out a task whose every applied change was reverted, not one with a change still in place', () => {
    const edit = (reverted) => ({ type: 'edit', filePath: 'a.css', newString: 'x', ...(reverted ? { reverted: true } : {}) })
    const notes = [
      { projectId: 'a', status: 'completed', stage: 'Reverted', updatedAt: ago(DAY), changes: [edit(true), edit(true)] },
      { projectId: 'b', status: 'completed', updatedAt: ago(DAY), changes: [edit(true), edit(false)], estimatedMinutesSaved: 12 },
    ]
    expect(weekFigures(notes, NOW)).toEqual({ changes: 1, projects: 1, minutes: 12 })
  })
})

describe('sparkline', () => {
  it('draws nothing without annotations', () => expect(sparkline([], NOW)).toBeNull())
  it('draws a flat line at the bottom when nothing is recent', () => {
    expect(sparkline([{ createdAt: ago(9 * DAY) }], NOW)).toBe('0.0,20.0 14.0,20.0 28.0,20.0 42.0,20.0 56.0,20.0 70.0,20.0 84.0,20.0')
  })
  it('scales the days to the busiest one, today last', () => {
    const list = [{ createdAt: ago(1000) }, { createdAt: ago(2000) }, { createdAt: ago(3 * DAY + 5) }, { createdAt: ago(-DAY) }]
    expect(sparkline(list, NOW)).toBe('0.0,20.0 14.0,20.0 28.0,20.0 42.0,12.0 56.0,20.0 70.0,20.0 84.0,4.0')
  })
})

describe('per-project figures', () => {
  it('sorts each project newest update first and names the newest agent', () => {
    const map = groupByProject([
      { projectId: 'a', updatedAt: ago(3000), provider: 'claude' },
      { projectId: 'b', updatedAt: ago(1000) },
      { projectId: 'a', updatedAt: ago(2000), provider: 'CODEX' },
      { projectId: 'a', updatedAt: ago(1000) },
    ])
    expect(map.get('a').map((n) => n.provider)).toEqual([undefined, 'CODEX', 'claude'])
    expect(projectAgent(map.get('a'))).toBe('Codex')
    expect(projectAgent(map.get('b'))).toBe('')
  })

  it('counts active, review and queued tasks', () => {
    const list = ['running', 'applying', 'review', 'queued', 'queued', 'completed'].map((status) => ({ status }))
    expect(taskCounts(list)).toEqual({ total: 6, running: 2, review: 1, queued: 2 })
  })

  it('takes the latest active task, the earliest of equal times', () => {
    const list = [
      { id: 1, status: 'running', updatedAt: ago(5000) },
      { id: 2, status: 'applying', updatedAt: ago(1000) },
      { id: 3, status: 'running', updatedAt: ago(1000) },
      { id: 4, status: 'review', updatedAt: ago(0) },
    ]
    expect(liveTask(list).id).toBe(2)
    expect(liveTask([{ status: 'queued' }])).toBeNull()
  })

  it('matches the trimmed query against name and folder, ignoring case', () => {
    const projects = [
      { name: 'shop-front', path: '/srv/a' },
      { name: 'site', path: '/Users/ada/Shop/site' },
      { name: 'blog', path: '/srv/blog' },
    ]
    expect(matchProjects(projects, '  Shop ').map((p) => p.name)).toEqual(['shop-front', 'site'])
    expect(matchProjects(projects, '   ')).toHaveLength(3)
  })
})
