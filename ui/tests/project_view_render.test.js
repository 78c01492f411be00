import { describe, expect, it } from 'vitest'
import { renderMessage, renderMessagePieces } from '../src/components/ThreadRender.js'

const fence = '```'

describe('renderMessage', () => {
  it.each([
    ['a message that is only a changes block is empty', `${fence}marlevon-changes\n[{"type":"edit"}]\n${fence}`, ''],
    ['text around a changes block stays', `Done.\n${fence}marlevon-changes\n[]\n${fence}\nBye`, 'Done.<br />Bye'],
    ['an unclosed changes block hides the rest', `Working on it\n${fence}marlevon-changes\n[{"type":`, 'Working on it'],
    ['several changes blocks all go (shortest match)', `a${fence}marlevon-changes x${fence}b${fence}marlevon-changes y${fence}c`, 'abc'],
    ['HTML tags are shown as text', 'Use <b>bold</b> & <script>x()</script>', 'Use &lt;b&gt;bold&lt;/b&gt; &amp; &lt;script&gt;x()&lt;/script&gt;'],
    ['a line starting with > is text, not a quote', '> not a quote', '&gt; not a quote'],
    ['runs of blank lines shrink to one paragraph break', 'one\n\n\n\n\ntwo', 'one<br />two'],
    ['blank text gives an empty body', '  \n\n \t ', ''],
    ['a fenced block becomes pre/code without its word and trailing blanks', `Try:\n${fence}js\nconst a = 1;   \n\n${fence}`, 'Try:\n<pre><code>const a = 1;</code></pre>'],
    ['emphasis applies inside a code block too', `${fence}\nkeep *this* and __that__\n${fence}`, '<pre><code>keep <em>this</em> and <strong>that</strong></code></pre>'],
    ['Markdown inline code and strong', 'Set `gap` to **8px**', 'Set <code>gap</code> to <strong>8px</strong>'],
  ])('%s', (_, text, html) => expect(renderMessage(text)).toBe(html))

  it.each([
    ['http', '[docs](https://example.com/a?b=1&c=2)', '<a href="https://example.com/a?b=1&amp;c=2">docs</a>'],
    ['mailto', '[mail](mailto:a@b.c)', '<a href="mailto:a@b.c">mail</a>'],
    ['relative', '[Hero.vue](src/components/Hero.vue)', '<a>Hero.vue</a>'],
    ['fragment', '[top](#top)', '<a>top</a>'],
    ['reference without a definition', '[a] and [b]', '<a>a</a>'],
    ['javascript', '[click](javascript:alert(1))', '<a>click</a>'],
    ['javascript in capitals with a tab', '[click](JavaScript\t:alert(1))', '<a>click</a>'],
    ['data', '[x](data:text/html,hi)', '<a>x</a>'],
  ])('a %s link', (_, text, html) => expect(renderMessage(text)).toContain(html))

  it.each([
    ['an http image', '![pixel](http://127.0.0.1:9/p.png?d=secret)', 'x <a href="http://127.0.0.1:9/p.png?d=secret">pixel</a> y'],
    ['an https image without alt text', '![](https://example.com/a.png)', 'x <a href="https://example.com/a.png">https://example.com/a.png</a> y'],
    ['a relative image', '![logo](img/logo.png)', 'x logo y'],
    ['a data image', '![dot](data:image/png;base64,AAAA)', 'x dot y'],
  ])('%s is never loaded', (_, image, html) => {
    const out = renderMessage(`x ${image} y`)
    expect(out).not.toMatch(/<img/i)
    expect(out).toBe(html)
  })
})

describe('renderMessagePieces', () => {
  const para = (n, from = 0) => Array.from({ length: n }, (_, i) => `Step ${from + i}: set \`gap\` to **8px** in [card](https://example.com/${i}) & <b>`).join('\n')
  const block = `${fence}css\n${para(40)}\n${fence}`
  const changes = `${fence}marlevon-changes\n${para(40)}\n${fence}`
  it.each([
    ['lines of text', para(300)],
    ['blank lines, a list and a fence', `${para(60)}\n\n\n- a\n- b\n${block}\n${para(80)}\n\n${para(60, 80)}`],
    ['a changes block in the middle', `${para(70)}\n${changes}\n${para(70)}`],
    ['a changes block still open', `${para(120)}\n${changes.slice(0, 3000)}`],
    ['short', 'Done: `x`'],
  ])('%s: the pieces are the whole message converted at once', (_, text) => {
    const pieces = renderMessagePieces(text)
    expect(pieces.join('\n')).toBe(renderMessage(text))
  })

  it('a message that grows keeps the HTML of its earlier pieces', () => {
    const before = renderMessagePieces(para(300))
    const after = renderMessagePieces(`${para(300)}\n${para(20, 300)}`)
    expect(before.length).toBeGreaterThan(3)
    expect(after.slice(0, before.length - 1)).toEqual(before.slice(0, -1))
  })
})
