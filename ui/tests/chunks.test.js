// Long texts go on screen in pieces: joined again they are the text, a text that grows at its end
// keeps its earlier pieces, and HTML is never cut inside an element.
import { describe, expect, it } from 'vitest'
import { htmlPieces, textPieces } from '../src/lib/chunks.js'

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
    expect(htmlPieces(text).join('\n')).toBe(text)
  })

  it('cuts a long text into pieces of a few kilobytes, the earlier ones kept as it grows', () => {
    const before = textPieces(lines(300))
    expect(before.length).toBeGreaterThan(5)
    const after = textPieces(`${lines(300)}\n${lines(50, 300)}`)
    expect(after.slice(0, before.length - 1)).toEqual(before.slice(0, -1))
    expect(htmlPieces(`${lines(300)}\n${lines(50, 300)}`).slice(0, before.length - 1)).toEqual(before.slice(0, -1))
  })

  it('never cuts inside an element', () => {
    const html = `<strong>${lines(60)}</strong>\n<pre><code>${lines(80)}</code></pre>\n${lines(60)}<br />\n<a href="x">${lines(50)}</a>\n${lines(5)}`
    const pieces = htmlPieces(html)
    expect(pieces.join('\n')).toBe(html)
    expect(pieces.length).toBeGreaterThan(2)
    for (const piece of pieces) {
      const open = (piece.match(/<(strong|pre|code|a)\b/g) ?? []).length
      const close = (piece.match(/<\/(strong|pre|code|a)>/g) ?? []).length
      expect(open).toBe(close)
    }
  })
})
