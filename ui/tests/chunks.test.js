// Long texts go on screen in pieces: joined again they are the text, a text that grows at its end
// keeps its earlier pieces, and Markdown is never cut inside a block the converter reads across
// lines.
import { describe, expect, it } from 'vitest'
import { markdownPieces, remembered, textPieces } from '../src/lib/chunks.js'

const lines = (n, from = 0) => Array.from({ length: n }, (_, i) => `line ${from + i}: ${'x'.repeat(90)}`).join('\n')

describe('pieces of long texts', () => {
  it.each([
    ['short', 'a\nb'],
    ['empty', ''],
    ['long', lines(300)],
    ['blank lines kept', `${lines(60)}\n\n\n${lines(60, 60)}\n`],
    ['no line feed', 'y'.repeat(20000)],
  ])('%s: joined with line feeds they are the text', (_, text) => {
    expect(textPieces(text).join('\n')).toBe(text)
    expect(markdownPieces(text).join('\n')).toBe(text)
  })

  it('cuts a long text into pieces of a few kilobytes, the earlier ones kept as it grows', () => {
    const before = textPieces(lines(300))
    expect(before.length).toBeGreaterThan(5)
    const after = textPieces(`${lines(300)}\n${lines(50, 300)}`)
    expect(after.slice(0, before.length - 1)).toEqual(before.slice(0, -1))
    const md = markdownPieces(lines(300))
    expect(markdownPieces(`${lines(300)}\n${lines(50, 300)}`).slice(0, md.length - 1)).toEqual(md.slice(0, -1))
  })

  const fence = '```'
  it.each([
    ['a fence', `${lines(30)}\n${fence}js\n${lines(80)}\n${fence}\n${lines(30)}`, /(?!)/],
    ['a list', `${lines(40)}\n${lines(60).replace(/^/gm, '- ')}\n${lines(40)}`, /^- /],
    ['an ordered list', `${lines(40)}\n${lines(60).replace(/^/gm, '1. ')}\n${lines(40)}`, /^1\. /],
    ['an indented block', `${lines(40)}\n${lines(60).replace(/^/gm, '    ')}\n${lines(40)}`, /^ /],
    ['a heading underline', `${lines(45)}\nTitle\n---\n${lines(45)}`, /^-/],
  ])('never cuts inside %s', (_, text, badStart) => {
    const pieces = markdownPieces(text)
    expect(pieces.join('\n')).toBe(text)
    expect(pieces.length).toBeGreaterThan(1)
    for (const piece of pieces.slice(1)) expect(piece).not.toMatch(badStart)
    for (const piece of pieces) expect((piece.match(/```/g) ?? []).length % 2).toBe(0)
  })

  it('a fence that is not closed yet keeps the rest of the text in one piece', () => {
    const text = `${lines(60)}\n${fence}\n${lines(100)}`
    const pieces = markdownPieces(text)
    expect(pieces.at(-1).startsWith(fence)).toBe(false)
    expect(pieces.at(-1)).toContain(`${fence}\n${lines(100)}`)
  })

  it('remembers the answers to the last arguments only', () => {
    let calls = 0
    const twice = remembered((s) => { calls += 1; return s + s }, 2)
    expect([twice('a'), twice('a'), twice('b'), twice('c'), twice('a')]).toEqual(['aa', 'aa', 'bb', 'cc', 'aa'])
    expect(calls).toBe(4)
  })
})
