import snarkdown from 'snarkdown'
import { markdownPieces, remembered } from '../lib/chunks.js'

// The agent's message text as HTML for the conversation. Everything is escaped before the
// Markdown converter runs, so agent text can never bring its own tags.

const CHANGES_BLOCK = /```marlevon-changes[\s\S]*?```/g
// A block the agent has not closed yet (still being written).
const OPEN_CHANGES_BLOCK = /```marlevon-changes[\s\S]*$/
const FENCED = /```\w*\n([\s\S]*?)```/g

// Links the converter makes from agent text may only lead to ordinary web and mail addresses:
// a javascript: link inside the window would run with the command bridge at hand, and a link
// without a scheme would load the app's own page again and lose what is open.
const LINK_SCHEMES = new Set(['http', 'https', 'mailto'])
const WEB_SCHEMES = new Set(['http', 'https'])

function decodeAttribute(text) {
  return text.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&')
}

function schemeOf(value) {
  // Browsers ignore ASCII tabs, line breaks and leading controls when they read a scheme.
  const plain = decodeAttribute(value).replace(/[\u0000-\u0020]/g, '')
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(plain)
  return scheme ? scheme[1].toLowerCase() : ''
}

// Agent text can be steered by the pages the agent reads, so an image in it would be a way to
// send data out of the machine: it is never loaded. Its alt text stands in for it, as a link to
// a web address (the address itself when there is no alt text).
function imageStandIn(src, alt) {
  if (!WEB_SCHEMES.has(schemeOf(src))) return alt
  return `<a href="${src}">${alt || src}</a>`
}

// What of the text is shown: without the changes blocks (the task shows those as changes), with
// blank lines of at most one line.
function shownText(text) {
  let s = String(text ?? '')
  s = s.replace(CHANGES_BLOCK, '')
  s = s.replace(OPEN_CHANGES_BLOCK, '')
  s = s.replace(/\n{3,}/g, '\n\n')
  return s.trim()
}

function convert(text) {
  let s = text
  if (!s) return ''
  s = s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  s = s.replace(FENCED, (_, body) => `<pre><code>${body.replace(/\s+$/, '')}</code></pre>`)
  const html = snarkdown(s)
  return html
    .replace(/<img src="([^"]*)" alt="([^"]*)">/g, (_, src, alt) => imageStandIn(src, alt))
    .replace(/<a href="([^"]*)">/g, (tag, href) => (LINK_SCHEMES.has(schemeOf(href)) ? tag : '<a>'))
}

export function renderMessage(text) {
  return convert(shownText(text))
}

// A pieces' HTML is kept by its source: while a message grows, only its last piece is converted.
const convertPiece = remembered(convert, 1000)

// The message as HTML in pieces of a few kilobytes, each converted alone (see markdownPieces).
export function renderMessagePieces(text) {
  return markdownPieces(shownText(text)).map(convertPiece)
}
