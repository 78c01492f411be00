// Long texts are put on screen in pieces of a few kilobytes, each its own block. A task's copy is
// replaced whole with every update of a run, while its growing message or activity entry only
// gains lines at the end: the pieces before stay the same strings, so the page keeps their
// elements, and the browser lays out again only the last piece (one block of wrapped, white-space
// preserving text costs it time in proportion to its whole length).

const PIECE = 4096

// Splits at line feeds once a piece has PIECE characters; the line feed at a cut is dropped (the
// next block starts on a new line anyway). Cuts depend only on the text before them, so a text
// that grows at its end keeps its earlier pieces.
export function textPieces(text) {
  const s = String(text ?? '')
  if (s.length <= PIECE) return [s]
  const out = []
  let from = 0
  while (from < s.length) {
    const cut = s.indexOf('\n', from + PIECE)
    if (cut < 0 || cut === s.length - 1) break
    out.push(s.slice(from, cut))
    from = cut + 1
  }
  out.push(s.slice(from))
  return out
}

const VOID = new Set(['br', 'hr', 'img', 'wbr', 'input'])

// The same for HTML, cut only at line feeds outside every element, so each piece is whole HTML.
export function htmlPieces(html) {
  const s = String(html ?? '')
  if (s.length <= PIECE) return [s]
  const out = []
  let from = 0
  let depth = 0
  for (let i = 0; i < s.length; ++i) {
    const c = s.charCodeAt(i)
    if (c === 60 /* < */) {
      const end = s.indexOf('>', i)
      if (end < 0) break
      const tag = s.slice(i + 1, end)
      if (tag.startsWith('/')) depth = Math.max(0, depth - 1)
      else if (!tag.endsWith('/') && !VOID.has(tag.split(/[\s/]/, 1)[0].toLowerCase())) depth += 1
      i = end
    } else if (c === 10 /* \n */ && depth === 0 && i - from >= PIECE && i < s.length - 1) {
      out.push(s.slice(from, i))
      from = i + 1
    }
  }
  out.push(s.slice(from))
  return out
}
