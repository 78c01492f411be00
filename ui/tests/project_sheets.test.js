import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import NewProjectSheet from '../src/components/NewProjectSheet.vue'
import EditProjectSheet from '../src/components/EditProjectSheet.vue'
import { DIALOG, fakeBridge } from './projects_fakes.js'

let wrapper
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.restoreAllMocks()
})

const press = (key, mods = {}) => document.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, ...mods }))

describe('new project sheet', () => {
  // Each answer of the folder dialog in turn; undefined once they run out (cancelled).
  function dialog(...answers) {
    return fakeBridge({ [DIALOG]: () => answers.shift() ?? null })
  }
  async function open() {
    wrapper = mount(NewProjectSheet, { attachTo: document.body })
    await flushPromises()
    return wrapper
  }
  const createButton = () => wrapper.find('[data-action="create"]')
  const nameField = () => wrapper.find('#new-project-name')
  const portField = () => wrapper.find('#new-project-port')

  it('asks for a folder at once; a cancelled dialog leaves no folder and no create', async () => {
    const bridge = dialog(null)
    await open()
    expect(bridge.named(DIALOG).map((c) => c.args.options)).toEqual([{ directory: true, title: 'Select project folder' }])
    expect(wrapper.find('[data-field="folder"]').text()).toBe('No folder chosen')
    expect(nameField().attributes('placeholder')).toBe('Folder name')
    expect(createButton().attributes('disabled')).toBeDefined()
    expect(wrapper.find('[role="dialog"]').attributes('aria-labelledby')).toBe('new-project-title')
  })

  it('keeps the folder when a later dialog is cancelled or fails', async () => {
    const bridge = dialog('/Users/ada/sites/shop')
    await open()
    await wrapper.find('[data-action="choose"]').trigger('click')
    await flushPromises()
    bridge.handlers[DIALOG] = () => { throw 'dialog failed' }
    await wrapper.find('[data-action="choose"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-field="folder"]').text()).toBe('~/sites/shop')
    expect(wrapper.find('[data-field="folder"]').attributes('title')).toBe('/Users/ada/sites/shop')
    expect(createButton().attributes('disabled')).toBeUndefined()
  })

  it('names the project after its folder until the user types a name', async () => {
    dialog('/Users/ada/sites/shop', '/Users/ada/sites/blog/', '/Users/ada/sites/docs')
    await open()
    expect(nameField().element.value).toBe('shop')
    expect(nameField().attributes('placeholder')).toBe('shop')
    await wrapper.find('[data-action="choose"]').trigger('click')
    await flushPromises()
    expect(nameField().element.value).toBe('blog')
    await nameField().setValue('My blog')
    await wrapper.find('[data-action="choose"]').trigger('click')
    await flushPromises()
    expect(nameField().element.value).toBe('My blog')
    expect(nameField().attributes('placeholder')).toBe('docs')
  })

  it('proposes a port from 3899 to 4898', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.9999)
    dialog(null)
    await open()
    expect(portField().element.value).toBe('4898')
  })

  it.each([
    ['', true],
    ['1024', true],
    ['65535', true],
    ['4000', true],
    ['80', false],
    ['1023', false],
    ['70000', false],
    ['4000.5', false],
  ])('port "%s" is valid: %s', async (value, valid) => {
    dialog('/srv/site')
    await open()
    await portField().setValue(value)
    expect(wrapper.text().includes('Use a port between 1024 and 65535.')).toBe(!valid)
    expect(portField().classes().includes('input-error')).toBe(!valid)
    expect(createButton().attributes('disabled') === undefined).toBe(valid)
  })

  it('creates once with what was typed, port 0 for an empty field', async () => {
    dialog('/srv/site')
    await open()
    await nameField().setValue('  Site ')
    await wrapper.find('#new-project-url').setValue('http://localhost:5173')
    await portField().setValue('')
    expect(wrapper.find('.sheet-note').text()).toBe('Server starts right away')
    await createButton().trigger('click')
    await createButton().trigger('click')
    press('Enter', { ctrlKey: true })
    await flushPromises()
    expect(wrapper.emitted('create')).toEqual([['/srv/site', 0, '  Site ', 'http://localhost:5173']])
    expect(createButton().attributes('disabled')).toBeDefined()
    expect(createButton().find('.spin').exists()).toBe(true)
    expect(wrapper.find('.sheet-note').text()).toBe('Starting the server…')
  })

  it('shows why the server did not start and can create again', async () => {
    dialog('/srv/site')
    await open()
    await createButton().trigger('click')
    expect(wrapper.find('[data-part="start-error"]').exists()).toBe(false)
    await wrapper.setProps({ error: 'Address already in use' })
    expect(wrapper.find('[data-part="start-error"]').text()).toBe('Address already in use')
    expect(wrapper.find('.sheet-note').text()).toBe('Server starts right away')
    expect(createButton().attributes('disabled')).toBeUndefined()
    await createButton().trigger('click')
    expect(wrapper.emitted('create')).toHaveLength(2)
    expect(wrapper.find('[data-part="start-error"]').exists()).toBe(false)
  })

  it.each([
    ['Ctrl+Enter', { ctrlKey: true }],
    ['Cmd+Enter', { metaKey: true }],
  ])('%s creates with the port typed', async (_, mods) => {
    dialog('/srv/site')
    await open()
    await portField().setValue('4100')
    press('Enter', mods)
    press('Enter')
    await flushPromises()
    expect(wrapper.emitted('create')).toEqual([['/srv/site', 4100, 'site', '']])
  })

  it('does not create from the keys without a folder or with a bad port', async () => {
    dialog(null, '/srv/site')
    await open()
    press('Enter', { ctrlKey: true })
    await wrapper.find('[data-action="choose"]').trigger('click')
    await flushPromises()
    await portField().setValue('80')
    press('Enter', { ctrlKey: true })
    await createButton().trigger('click')
    expect(wrapper.emitted('create')).toBeUndefined()
    await portField().setValue('8080')
    press('Enter', { ctrlKey: true })
    expect(wrapper.emitted('create')).toEqual([['/srv/site', 8080, 'site', '']])
  })

  it.each([
    ['Escape', (w) => press('Escape')],
    ['Cancel', (w) => w.find('[data-action="cancel"]').trigger('click')],
    ['the close button', (w) => w.find('[data-action="close"]').trigger('click')],
    ['the backdrop', (w) => w.find('.sheet-overlay').trigger('click')],
  ])('%s closes it', async (_, close) => {
    dialog(null)
    await open()
    await wrapper.find('.sheet-body').trigger('click')
    expect(wrapper.emitted('close')).toBeUndefined()
    await close(wrapper)
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('stops listening for keys once closed', async () => {
    dialog('/srv/site')
    await open()
    wrapper.unmount()
    const gone = wrapper
    wrapper = null
    press('Escape')
    press('Enter', { ctrlKey: true })
    expect(gone.emitted('close')).toBeUndefined()
    expect(gone.emitted('create')).toBeUndefined()
  })
})

describe('project details sheet', () => {
  const project = { id: 'p1', path: '/Users/ada/sites/shop', name: 'shop', url: 'http://localhost:3000' }
  const open = (p = project) => {
    fakeBridge({})
    wrapper = mount(EditProjectSheet, { props: { project: p }, attachTo: document.body })
    return wrapper
  }

  it('starts from the project and saves what was typed, unvalidated', async () => {
    open()
    expect(wrapper.find('.sheet-title').text()).toBe('Project details')
    expect(wrapper.find('.sheet-desc').text()).toBe('/Users/ada/sites/shop')
    expect(wrapper.find('#edit-project-name').element.value).toBe('shop')
    expect(wrapper.find('#edit-project-url').element.value).toBe('http://localhost:3000')
    await wrapper.find('#edit-project-name').setValue('')
    await wrapper.find('#edit-project-url').setValue('not a url')
    await wrapper.find('[data-action="save"]').trigger('click')
    expect(wrapper.emitted('save')).toEqual([['', 'not a url']])
  })

  it('shows an empty URL field for a project without one', () => {
    open({ ...project, url: null })
    expect(wrapper.find('#edit-project-url').element.value).toBe('')
  })

  it.each([
    ['Ctrl+Enter', { ctrlKey: true }],
    ['Cmd+Enter', { metaKey: true }],
  ])('%s saves', async (_, mods) => {
    open()
    press('Enter', mods)
    expect(wrapper.emitted('save')).toEqual([['shop', 'http://localhost:3000']])
  })

  it.each([
    ['Escape', () => press('Escape')],
    ['Cancel', (w) => w.find('[data-action="cancel"]').trigger('click')],
    ['the close button', (w) => w.find('[data-action="close"]').trigger('click')],
    ['the backdrop', (w) => w.find('.sheet-overlay').trigger('click')],
  ])('%s closes it', async (_, close) => {
    open()
    await close(wrapper)
    expect(wrapper.emitted('close')).toHaveLength(1)
    expect(wrapper.emitted('save')).toBeUndefined()
  })

  it('closes together with the new project sheet on one Escape', async () => {
    fakeBridge({ [DIALOG]: null })
    const edit = mount(EditProjectSheet, { props: { project }, attachTo: document.body })
    const add = mount(NewProjectSheet, { attachTo: document.body })
    await flushPromises()
    press('Escape')
    expect(edit.emitted('close')).toHaveLength(1)
    expect(add.emitted('close')).toHaveLength(1)
    edit.unmount()
    add.unmount()
  })
})
