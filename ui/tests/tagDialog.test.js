import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount, enableAutoUnmount } from '@vue/test-utils'
import { nextTick } from 'vue'
import TagDialog from '../src/components/TagDialog.vue'
import { splitTags, lastPiece, tagSuggestions, moveSelection } from '../src/composables/tagInput.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { escapeConsumedRecently } from '../src/composables/confirm.js'
import { commitComposition } from './helpers.js'

beforeEach(() => setLocale('zh-CN'))
// A dialog left mounted would go on taking window keys.
enableAutoUnmount(afterEach)

describe('tag input rules', () => {
  it.each([
    ['旅行, 家人  猫', ['旅行', '家人', '猫']],
    ['a，b,,c', ['a', 'b', 'c']],
    ['   ', []],
  ])('%j splits into %j', (text, tags) => expect(splitTags(text)).toEqual(tags))

  it('suggests library tags minus the photo own, filtered, sorted, at most eight', () => {
    const tags = { '/a': ['Cat', 'dog'], '/b': ['cathedral', 'sea', 'b1', 'b2', 'b3', 'b4', 'b5', 'b6', 'b7'] }
    expect(tagSuggestions(tags, { exclude: ['Cat'], filter: 'cat' })).toEqual(['cathedral'])
    expect(tagSuggestions(tags)).toHaveLength(8)
    expect(lastPiece('旅行, CA')).toBe('ca')
    expect([moveSelection(-1, 'ArrowDown', 2), moveSelection(1, 'ArrowDown', 2), moveSelection(0, 'ArrowUp', 2), moveSelection(-1, 'ArrowUp', 2)]).toEqual([0, 1, -1, -1])
  })
})

describe('tag dialog', () => {
  it('adds typed tags, removes a chip and chooses a suggestion with the keyboard', async () => {
    const w = mount(TagDialog, {
      props: { open: false, path: '/a.jpg', imageTags: { '/a.jpg': ['猫'], '/b.jpg': ['大海', '旅行'] } },
      global: { plugins: [i18n] },
    })
    await w.setProps({ open: true })
    expect(w.findAll('[data-testid=tag-chip]')).toHaveLength(1)
    await w.get('[data-testid=tag-chip] button').trigger('click')
    expect(w.emitted('remove')).toEqual([['/a.jpg', '猫']])

    const input = w.get('[data-testid=tag-input]')
    await input.setValue('旅')
    await input.trigger('input')
    expect(w.findAll('.suggestions li').map((l) => l.text())).toEqual(['旅行'])
    await input.trigger('keydown', { key: 'ArrowDown' })
    await input.trigger('keydown', { key: 'Enter' })
    expect(w.emitted('add')).toEqual([['/a.jpg', '旅行']])

    await input.setValue('家人, 生日')
    await w.get('[data-testid=tag-submit]').trigger('click')
    expect(w.emitted('add').slice(1)).toEqual([['/a.jpg', '家人'], ['/a.jpg', '生日']])
    expect(w.emitted('addBatch')).toBeUndefined()
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('the Enter that commits an input-method composition neither adds nor closes', async () => {
    const w = mount(TagDialog, { props: { open: false, path: '/a.jpg', imageTags: {} }, global: { plugins: [i18n] }, attachTo: document.body })
    await w.setProps({ open: true })
    const input = w.get('[data-testid=tag-input]')
    commitComposition(input.element, 'haibian')
    await nextTick()
    expect([w.emitted('add'), w.emitted('close')]).toEqual([undefined, undefined])
    await input.trigger('keydown', { key: 'Enter', keyCode: 13 })
    await input.trigger('keyup', { key: 'Enter', keyCode: 13 })
    expect(w.emitted('add')).toEqual([['/a.jpg', 'haibian']])
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })

  // A press on Add or Cancel while suggestions show: the field's blur would close them and move
  // the buttons up under the pointer, so the click would land on nothing.
  it.each(['tag-submit', 'tag-cancel'])('a press on %s keeps the field focused and the suggestions in place', async (button) => {
    const w = mount(TagDialog, { props: { open: false, path: '/a.jpg', imageTags: { '/b.jpg': ['山'] } }, global: { plugins: [i18n] }, attachTo: document.body })
    await w.setProps({ open: true })
    const input = w.get('[data-testid=tag-input]')
    await input.setValue('山')
    expect(w.find('[data-testid=tag-suggestions]').exists()).toBe(true)
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true })
    w.get(`[data-testid=${button}]`).element.dispatchEvent(press)
    expect(press.defaultPrevented).toBe(true)
    w.unmount()
  })

  // Opened with Enter on a button (the viewer's, a menu's): the key's release lands in the input
  // the dialog just focused. It is not a submit; the dialog stays for the user's tags.
  it('the release of the Enter that opened it does not close it', async () => {
    const w = mount(TagDialog, { props: { open: true, path: '/a.jpg', imageTags: {} }, global: { plugins: [i18n] }, attachTo: document.body })
    await nextTick()
    const input = w.get('[data-testid=tag-input]')
    await input.trigger('keyup', { key: 'Enter', keyCode: 13 })
    expect(w.emitted('close')).toBeUndefined()
    w.unmount()
  })

  it('in batch mode sends each tag once with the whole selection, never photo by photo', async () => {
    const w = mount(TagDialog, { props: { open: false, batchPaths: ['/1', '/2'], imageTags: { '/a.jpg': ['猫'] } }, global: { plugins: [i18n] } })
    await w.setProps({ open: true })
    await nextTick()
    expect(w.text()).toContain('为选中的 2 张照片添加标签')
    await w.get('.suggestions li').trigger('mousedown')
    await w.get('[data-testid=tag-input]').setValue('x y')
    await w.get('[data-testid=tag-submit]').trigger('click')
    expect(w.emitted('addBatch')).toEqual([[['/1', '/2'], '猫'], [['/1', '/2'], 'x'], [['/1', '/2'], 'y']])
    expect(w.emitted('add')).toBeUndefined()
  })

  it('mounted open (as the shell mounts it) focuses the input and, in batch mode, offers every tag', async () => {
    const w = mount(TagDialog, {
      props: { open: true, batchPaths: ['/1'], imageTags: { '/a.jpg': ['猫'], '/b.jpg': ['大海'] } },
      global: { plugins: [i18n] },
      attachTo: document.body,
    })
    await nextTick()
    await nextTick()
    expect(document.activeElement).toBe(w.get('[data-testid=tag-input]').element)
    expect(w.findAll('.suggestions li').map((l) => l.text())).toEqual(['大海', '猫'])
    w.unmount()
  })

  let clock = Date.UTC(2030, 0, 1)
  it.each([
    ['suggestions shown: only they close', true, true, false],
    ['no suggestions: the dialog closes, the press stamped for the views underneath', true, false, true],
    ['a closed dialog takes no key', false, false, false],
  ])('Escape, %s', async (_, open, withSuggestions, closes) => {
    // A clock of its own, so that an earlier case's stamp has long expired.
    clock += 10_000
    const now = vi.spyOn(Date, 'now').mockReturnValue(clock)
    const w = mount(TagDialog, {
      props: { open: false, path: '/a.jpg', imageTags: { '/a.jpg': [], '/b.jpg': ['大海'] } },
      global: { plugins: [i18n] },
    })
    if (open) await w.setProps({ open: true })
    if (withSuggestions) {
      await w.get('[data-testid=tag-input]').trigger('focus')
      expect(w.find('[data-testid=tag-suggestions]').exists()).toBe(true)
    }
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(!!w.emitted('close')).toBe(closes)
    expect(escapeConsumedRecently()).toBe(closes)
    expect(w.find('[data-testid=tag-suggestions]').exists()).toBe(false)
    now.mockRestore()
  })
})
