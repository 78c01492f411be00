import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import InstallWidget from '../src/components/InstallWidget.vue'
import { platformWords } from '../src/lib/platformWords.js'
import { onboardingState } from '../src/stores/onboarding.js'
import { fakeBridge } from './projects_fakes.js'

describe('platformWords', () => {
  it.each([
    ['macos', null, { machine: 'Mac', system: 'macOS', openFolder: 'Open in Finder', openingFolder: 'Revealing in Finder', searchKey: '⌘K', addKey: '⌘N' }],
    ['macos', { osLabel: 'macOS 15.1' }, { system: 'macOS' }],
    ['linux', null, { machine: 'computer', system: 'Linux', openFolder: 'Open folder', openingFolder: 'Opening the folder', searchKey: 'Ctrl K', addKey: 'Ctrl N' }],
    ['linux', { osLabel: 'Debian GNU/Linux 12 (bookworm)' }, { system: 'Debian GNU/Linux 12 (bookworm)' }],
    ['windows', null, { machine: 'PC', system: 'Windows', searchKey: 'Ctrl K' }],
    ['haiku', null, { machine: 'computer', system: 'Linux', openFolder: 'Open folder' }],
  ])('%s (check %j)', (os, check, expected) => {
    expect(platformWords(os, check)).toMatchObject(expected)
  })

  it('leaves the Mac words out of every text outside macOS', () => {
    for (const os of ['linux', 'windows']) {
      expect(Object.values(platformWords(os)).join(' ')).not.toMatch(/Finder|⌘|\bMac\b|macOS/)
    }
  })
})

describe('the widget page note', () => {
  let wrapper
  afterEach(() => {
    wrapper?.unmount()
    onboardingState.system = null
  })

  it.each([
    ['linux', 'Only load it in development. The widget talks to this computer and nothing else.'],
    ['macos', 'Only load it in development. The widget talks to this Mac and nothing else.'],
  ])('names the machine on %s', (os, text) => {
    fakeBridge({})
    onboardingState.system = { os }
    wrapper = mount(InstallWidget, {
      props: { project: { id: 'p1', name: 'shop', path: '/home/ada/shop', token: 't', runningPort: 4312 } },
    })
    expect(wrapper.find('.note').text()).toBe(text)
  })
})
