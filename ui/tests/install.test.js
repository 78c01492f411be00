import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import InstallWidget from '../src/components/InstallWidget.vue'
import { CLIPBOARD, deferred, fakeBridge } from './projects_fakes.js'

const running = { id: 'p1', path: '/Users/ada/sites/shop', name: 'shop', token: 'tok9', runningPort: 4312, port: 4312 }
const stopped = { ...running, runningPort: null }

let wrapper
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

function show(project = running, handlers = {}) {
  const bridge = fakeBridge({ [CLIPBOARD]: null, ...handlers })
  wrapper = mount(InstallWidget, { props: { project } })
  return bridge
}
const tab = (label) => wrapper.findAll('[role="tab"]').find((t) => t.text() === label)
const code = () => wrapper.find('.code-body').element.textContent
const result = () => wrapper.find('[data-result]')
const resultLines = () => result().findAll('.result-line').map((l) => l.text())

const TAG = '<script src="http://localhost:4312/widget.js" data-token="tok9" data-port="4312"></script>'

describe('install page', () => {
  it('greets a running project and starts on the HTML snippet', () => {
    show()
    expect(wrapper.find('.title').text()).toBe('shop is running on localhost:4312')
    expect(wrapper.findAll('[role="tab"]').map((t) => [t.text(), t.attributes('aria-selected')])).toEqual([
      ['HTML', 'true'], ['Vue / Nuxt', 'false'], ['React / Next', 'false'], ['WordPress', 'false'],
    ])
    expect(wrapper.find('.file').text()).toBe('index.html')
    expect(code()).toBe(TAG)
    expect(wrapper.find('.token-value').text()).toBe('tok9')
  })

  it.each([
    ['Vue / Nuxt', 'nuxt.config.ts', [
      'app: {',
      '  head: {',
      '    script: [{',
      "      src: 'http://localhost:4312/widget.js',",
      "      'data-port': '4312',",
      "      'data-token': 'tok9',",
      '    }],',
      '  },',
      '},',
    ]],
    ['React / Next', 'app/layout.tsx', [
      "import Script from 'next/script';",
      '',
      "{process.env.NODE_ENV === 'development' && (",
      '  <Script',
      '    src="http://localhost:4312/widget.js"',
      '    data-port="4312"',
      '    data-token="tok9"',
      '  />',
      ')}',
    ]],
    ['WordPress', 'functions.php', [
      "add_action('wp_footer', function () {",
      "  if (wp_get_environment_type() !== 'local') return;",
      `  echo '${TAG}';`,
      '});',
    ]],
    ['HTML', 'index.html', [TAG]],
  ])('the %s tab shows %s and copies it exactly', async (label, file, lines) => {
    const bridge = show()
    await tab(label).trigger('click')
    expect(tab(label).attributes('aria-selected')).toBe('true')
    expect(wrapper.find('.file').text()).toBe(file)
    expect(code()).toBe(lines.join('\n'))
    expect(wrapper.find('.token').exists()).toBe(true)
    expect(wrapper.find('[data-action="setup"]').exists()).toBe(true)
    await wrapper.find('[data-action="copy-snippet"]').trigger('click')
    await flushPromises()
    expect(bridge.named(CLIPBOARD).map((c) => c.args.text)).toEqual([lines.join('\n')])
    expect(wrapper.emitted('toast')).toEqual([['Embed snippet copied']])
  })

  it('carries an empty token and has no token panel when the project has none', async () => {
    show({ ...running, token: null })
    expect(code()).toContain('data-token=""')
    await tab('Vue / Nuxt').trigger('click')
    expect(code()).toContain("'data-token': '',")
    expect(wrapper.find('.token').exists()).toBe(false)
  })

  it('copies the token; a failed copy shows nothing', async () => {
    const bridge = show()
    await wrapper.find('[data-action="copy-token"]').trigger('click')
    await flushPromises()
    expect(bridge.named(CLIPBOARD).map((c) => c.args.text)).toEqual(['tok9'])
    expect(wrapper.emitted('toast')).toEqual([['Token copied to clipboard']])
    bridge.handlers[CLIPBOARD] = () => { throw 'denied' }
    await wrapper.find('[data-action="copy-token"]').trigger('click')
    await wrapper.find('[data-action="copy-snippet"]').trigger('click')
    await flushPromises()
    expect(wrapper.emitted('toast')).toHaveLength(1)
  })

  it('shows a stopped project without snippets, token or setup, and still leads to the tasks', async () => {
    show(stopped)
    expect(wrapper.find('.title').text()).toBe('shop is added')
    expect(wrapper.find('.callout-neutral').text()).toContain("The server isn't running")
    expect(wrapper.find('[role="tablist"]').exists()).toBe(false)
    expect(wrapper.find('.token').exists()).toBe(false)
    expect(wrapper.find('[data-action="setup"]').exists()).toBe(false)
    await wrapper.find('[data-action="done"]').trigger('click')
    expect(wrapper.emitted('done')).toHaveLength(1)
  })

  it('follows the project when its server starts on a new port', async () => {
    show(stopped)
    await wrapper.setProps({ project: { ...running, runningPort: 4999 } })
    expect(wrapper.find('.title').text()).toBe('shop is running on localhost:4999')
    expect(code()).toContain('http://localhost:4999/widget.js')
  })
})

const TAG_STEP = 'Add <script src="http://localhost:4312/widget.js" data-token="tok9"></script> to your HTML before </body>'

describe('automatic setup', () => {
  it.each([
    ['nothing left to do', 'setup', { framework: 'vite', modified: [], manual: [], install: null },
      true, 'Marlevon is already set up in this project', []],
    ['a Vite and React project', 'setup',
      { framework: 'vite-react', modified: ['vite.config.ts'], manual: [], install: 'npm install -D @marlevon/vite' },
      true, 'Set up for vite-react', [
        'Modified vite.config.ts (backup: vite.config.ts.marlevon.bak)',
        'Install the plugin: npm install -D @marlevon/vite',
      ]],
    ['changes and manual steps', 'setup',
      { framework: 'next', modified: ['a.html', 'b/c.html'], manual: ['Add the tag to app/layout.tsx'], install: null },
      true, 'Set up for next', [
        'Modified a.html (backup: a.html.marlevon.bak)',
        'Modified b/c.html (backup: b/c.html.marlevon.bak)',
        'Add the tag to app/layout.tsx',
        'The script tag contains your project token. Keep it out of version control.',
      ]],
    ['a project of a kind that was not detected', 'setup',
      { framework: 'unknown', modified: ['index.html'], manual: [], install: null },
      true, 'Set up for this project', [
        'Modified index.html (backup: index.html.marlevon.bak)',
        'The script tag contains your project token. Keep it out of version control.',
      ]],
    ['a tag left to add by hand', 'setup',
      { framework: 'vite-vue', modified: ['vite.config.ts'], manual: [TAG_STEP], install: 'npm install -D @marlevon/vite' },
      true, 'Set up for vite-vue', [
        'Modified vite.config.ts (backup: vite.config.ts.marlevon.bak)',
        TAG_STEP,
        'The script tag contains your project token. Keep it out of version control.',
        'Install the plugin: npm install -D @marlevon/vite',
      ]],
    ['editors', 'mcp', ['.mcp.json', '.cursor/mcp.json'], true, 'Editors connected over MCP', [
      'Wrote .mcp.json',
      'Wrote .cursor/mcp.json',
      'These files contain your project token. Keep them out of version control.',
    ]],
  ])('reports %s', async (_, action, answer, ok, title, lines) => {
    const command = action === 'setup' ? 'setup_project' : 'connect_editors'
    const bridge = show(running, { [command]: answer })
    await wrapper.find(`[data-action="${action}"]`).trigger('click')
    await flushPromises()
    expect(bridge.named(command).map((c) => c.args)).toEqual([{ dir: '/Users/ada/sites/shop', port: 4312 }])
    expect(result().classes()).toContain(ok ? 'callout-ok' : 'callout-fail')
    expect(result().find('.callout-title').text()).toBe(title)
    expect(resultLines()).toEqual(lines)
  })

  it.each([
    ['setup', 'setup_project', 'Setup failed', 'Permission denied'],
    ['mcp', 'connect_editors', 'Could not connect editors', '.cursor/mcp.json is not valid JSON'],
  ])('shows a failed %s with the command\'s text and can run again', async (action, command, title, error) => {
    const bridge = show(running, { [command]: () => { throw error } })
    await wrapper.find(`[data-action="${action}"]`).trigger('click')
    await flushPromises()
    expect(result().classes()).toContain('callout-fail')
    expect(result().find('.callout-title').text()).toBe(title)
    expect(resultLines()).toEqual([error])
    expect(wrapper.find(`[data-action="${action}"]`).attributes('disabled')).toBeUndefined()
    bridge.handlers[command] = action === 'setup' ? { framework: 'vite', modified: [], manual: [], install: null } : []
    await wrapper.find(`[data-action="${action}"]`).trigger('click')
    await flushPromises()
    expect(result().classes()).toContain('callout-ok')
  })

  it.each([['setup', 'mcp'], ['mcp', 'setup']])('while %s runs neither action can be pressed', async (action, other) => {
    const answer = deferred()
    const command = action === 'setup' ? 'setup_project' : 'connect_editors'
    const bridge = show(running, { [command]: () => answer.promise })
    await wrapper.find(`[data-action="${action}"]`).trigger('click')
    expect(wrapper.find(`[data-action="${action}"]`).attributes('disabled')).toBeDefined()
    expect(wrapper.find(`[data-action="${other}"]`).attributes('disabled')).toBeDefined()
    expect(wrapper.find(`[data-action="${action}"] .spin`).exists()).toBe(true)
    expect(wrapper.find(`[data-action="${other}"] .spin`).exists()).toBe(false)
    answer.resolve(action === 'setup' ? { framework: 'vite', modified: [], manual: [], install: null } : [])
    await flushPromises()
    expect(wrapper.find(`[data-action="${other}"]`).attributes('disabled')).toBeUndefined()
    expect(wrapper.find('.spin').exists()).toBe(false)
    expect(bridge.calls.filter((c) => c.name !== command)).toEqual([])
  })

  it('keeps the result when the tab changes, and a new action replaces it', async () => {
    show(running, {
      setup_project: { framework: 'vite', modified: [], manual: [], install: null },
      connect_editors: () => { throw 'nope' },
    })
    await wrapper.find('[data-action="setup"]').trigger('click')
    await flushPromises()
    await tab('WordPress').trigger('click')
    expect(result().find('.callout-title').text()).toBe('Marlevon is already set up in this project')
    await wrapper.find('[data-action="mcp"]').trigger('click')
    await flushPromises()
    expect(wrapper.findAll('[data-result]')).toHaveLength(1)
    expect(result().find('.callout-title').text()).toBe('Could not connect editors')
  })
})
