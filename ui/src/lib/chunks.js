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

// A line may start a new piece of a message's Markdown only when nothing before it is left open
// that the converter reads across lines: no code fence, and the line is not part of a list, a
// quote, an indented block or a heading's underline (those start with one of these, or a space).
const NOT_A_START = new Set([...' \t\n>*+-#=`|[_~0123456789'].map((c) => c.charCodeAt(0)))

// Markdown source cut into pieces that convert alone as they would together, at line feeds between
// blocks, once a piece has PIECE characters; the line feed at a cut is dropped. As with
// textPieces, a text that grows at its end keeps its earlier pieces, so only the last is converted
// again. A fence is opened by ``` and a word up to the line's end and closed by the next ```, as
// the converter reads it.
export function markdownPieces(text) {
  const s = String(text ?? '')
  if (s.length <= PIECE) return [s]
  const out = []
  let from = 0
  let fence = -1 // where the next ``` is, from the scan position on (Infinity: none)
  let open = false
  let at = 0
  for (let nl = s.indexOf('\n'); nl >= 0 && nl < s.length - 1; nl = s.indexOf('\n', nl + 1)) {
    // The fences of the line that ends at `nl` (a fence's opening line ends right after it).
    for (;;) {
      if (fence < at) {
        fence = s.indexOf('```', at)
        if (fence < 0) fence = Infinity
      }
      if (fence >= nl) break
      at = fence + 3
      if (open) {
        open = false
      } else {
        let end = at
        while (end < nl && /\w/.test(s[end])) end += 1
        if (end === nl) open = true
      }
    }
    at = Math.max(at, nl + 1)
    if (!open && nl - from >= PIECE && !NOT_A_START.has(s.charCodeAt(nl + 1))) {
      out.push(s.slice(from, nl))
      from = nl + 1
    }
  }
  out.push(s.slice(from))
  return out
}

// `fn` with its last answers kept by argument (a string), up to `limit` of them.
export function remembered(fn, limit = 500) {
  const kept = new Map()
  return (key) => {
    let out = kept.get(key)
    if (out === undefined) {
      out = fn(key)
      if (kept.size >= limit) kept.delete(kept.keys().next().value)
      kept.set(key, out)
    }
    return out
  }
}
