import { describe, it, expect, beforeEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { i18n } from '../src/i18n/index.js'
import { setTransport } from '../src/ipc/ipc.js'
import { fakeBackend, flush } from './helpers.js'
import ImageViewer from '../src/components/viewer/ImageViewer.vue'

beforeEach(() => {
  setActivePinia(createPinia())
  i18n.global.locale.value = 'en-US'
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null)
  setTransport(fakeBackend({ get_preview_image: () => Promise.reject('no preview'), purge_missing_photo: () => ({ status: 'present' }) }))
})

const list = (n) => Array.from({ length: n }, (_, i) => ({ path: `/p${i}.jpg` }))
const key = (k) => window.dispatchEvent(new KeyboardEvent('keyup', { key: k }))

function open(props) {
  return mount(ImageViewer, { props: { visible: true, sortedResults: list(3), modelValue: 0, ...props }, global: { plugins: [i18n] }, attachTo: document.body })
}

describe('image viewer keys', () => {
  it('arrows move, Delete asks to delete, a dialog over the viewer silences them', async () => {
    const w = open({ modelValue: 1 })
    await flush()
    key('ArrowRight')
    key('ArrowLeft')
    expect(w.emitted('update:modelValue')).toEqual([[2], [0]])
    key('Delete')
    expect(w.emitted('deletePhoto')).toEqual([['/p1.jpg']])
    const d = document.createElement('div')
    d.className = 'dialog-backdrop'
    document.body.appendChild(d)
    key('ArrowRight')
    key('Delete')
    expect(w.emitted('update:modelValue')).toHaveLength(2)
    expect(w.emitted('deletePhoto')).toHaveLength(1)
    d.remove()
    w.unmount()
  })

  it('the menu asks for the tag dialog of the photo shown and closes', async () => {
    const w = open({ modelValue: 1 })
    await flush()
    await w.find('[data-test="more"]').trigger('click')
    await w.find('.more-menu [data-test="menu-add-tag"]').trigger('click')
    expect(w.emitted('addTag')).toEqual([['/p1.jpg']])
    expect(w.find('.more-menu').exists()).toBe(false)
    w.unmount()
  })

  it("the bar's stars show the open photo's rating and rate that photo", async () => {
    const w = open({ sortedResults: [{ path: '/p0.jpg', rating: 3 }, { path: '/p1.jpg' }], modelValue: 0 })
    await flush()
    expect(w.findAll('[data-test="viewer-rating"] button.on')).toHaveLength(3)
    await w.find('[data-test="viewer-rating"] [data-star="5"]').trigger('click')
    await w.setProps({ modelValue: 1 })
    expect(w.findAll('[data-test="viewer-rating"] button.on')).toHaveLength(0)
    await w.find('[data-test="viewer-rating"] [data-star="2"]').trigger('click')
    expect(w.emitted('setRating')).toEqual([['/p0.jpg', 5], ['/p1.jpg', 2]])
    w.unmount()
  })

  it('the first Escape closes the help panel, the second the viewer', async () => {
    const w = open()
    await flush()
    key('?')
    await flush()
    expect(w.find('.help-panel').attributes()).toMatchObject({ role: 'dialog', 'aria-modal': 'true' })
    // The help panel's shell takes the press, and its release leaves the viewer open.
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    key('Escape')
    await flush()
    expect(w.find('.help-panel').exists()).toBe(false)
    expect(w.emitted('close')).toBeUndefined()
    await new Promise((r) => setTimeout(r, 260)) // past the window in which a release still belongs to that press
    key('?')
    await flush()
    key('Escape')
    await flush()
    expect(w.find('.help-panel').exists()).toBe(false)
    expect(w.emitted('close')).toBeUndefined()
    key('Escape')
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })

  // Each press takes one step: Space pauses and resumes; Escape stops the slideshow, then closes.
  it.each([
    ['Space while it runs pauses it', true, [' '], 1, 0],
    ['Space while paused resumes it', false, [' '], 1, 0],
    ['the first Escape stops the slideshow and leaves the viewer open', true, ['Escape'], 1, 0],
    ['without a slideshow Escape closes the viewer', false, ['Escape'], 0, 1],
  ])('%s', async (_, running, keys, toggles, closes) => {
    const w = open({ slideshowActive: running })
    await flush()
    for (const k of keys) key(k)
    await flush()
    expect(w.emitted('toggleSlideshow') ?? []).toHaveLength(toggles)
    expect(w.emitted('close') ?? []).toHaveLength(closes)
    w.unmount()
  })

  it('Space on a focused control is that control\'s press, not the slideshow\'s', async () => {
    const w = open({ slideshowActive: true })
    await flush()
    const button = w.find('[data-test="more"]').element
    button.dispatchEvent(new KeyboardEvent('keyup', { key: ' ', bubbles: true }))
    await flush()
    expect(w.emitted('toggleSlideshow')).toBeUndefined()
    w.unmount()
  })

  it('past the loaded end asks for more and moves on when the page arrives; a failed preview shows the error', async () => {
    const w = open({ modelValue: 2, hasMore: true })
    await flush()
    expect(w.find('[data-test="viewer-error"]').exists()).toBe(true)
    key('ArrowRight')
    expect(w.emitted('loadMore')).toHaveLength(1)
    await w.setProps({ sortedResults: list(5) })
    expect(w.emitted('update:modelValue')).toEqual([[3]])
    await w.setProps({ modelValue: 4, hasMore: false, sortedResults: list(5) })
    key('ArrowRight')
    await flush()
    expect(w.find('[data-test="boundary-hint"]').text()).toBe('This is the last photo')
    w.unmount()
  })

  it('zoom stays between 50 % and 500 %', async () => {
    const w = open()
    await flush()
    for (let i = 0; i < 60; i++) key('+')
    await flush()
    expect(w.find('[data-test="zoom-label"]').text()).toBe('500%')
    for (let i = 0; i < 60; i++) key('-')
    await flush()
    expect(w.find('[data-test="zoom-label"]').text()).toBe('50%')
    w.unmount()
  })
})

describe('the viewer zoom as shown', () => {
  function sized(w, h) {
    vi.spyOn(HTMLCanvasElement.prototype, 'clientWidth', 'get').mockReturnValue(w)
    vi.spyOn(HTMLCanvasElement.prototype, 'clientHeight', 'get').mockReturnValue(h)
  }
  const label = (w) => w.find('[data-test="zoom-label"]').text()

  it('the label says the scale against the photo, at fit and after a step', async () => {
    sized(1400, 800)
    const w = open({ sortedResults: [{ path: '/big.jpg', width: 2560, height: 1600 }] })
    await flush()
    expect(label(w)).toBe('50%')
    key('+')
    await flush()
    expect(label(w)).toBe('55%')
    key('0')
    await flush()
    expect(label(w)).toBe('50%')
    w.unmount()
  })

  it('two fingers spread zoom in, and never past 500 %', async () => {
    const w = open()
    await flush()
    const c = w.find('[data-test="viewer-canvas"]').element
    const touch = (type, d) => {
      const e = new Event(type, { bubbles: true, cancelable: true })
      e.touches = [{ clientX: 0, clientY: 0 }, { clientX: d, clientY: 0 }]
      c.dispatchEvent(e)
    }
    touch('touchstart', 100)
    touch('touchmove', 150)
    await flush()
    expect(label(w)).toBe('150%')
    touch('touchmove', 2000)
    await flush()
    expect(label(w)).toBe('500%')
    w.unmount()
  })

  it('a double-click zooms only when both its presses landed on the photo', async () => {
    const w = open({ modelValue: 1 })
    await flush()
    const c = w.find('[data-test="viewer-canvas"]')
    // The second press of the double-click on the card that opened the viewer.
    await c.trigger('pointerdown')
    await c.trigger('dblclick')
    await flush()
    expect(label(w)).toBe('100%')
    await c.trigger('pointerdown')
    await c.trigger('pointerdown')
    await c.trigger('dblclick')
    await flush()
    expect(label(w)).toBe('200%')
    // A viewer opened again counts afresh.
    await w.setProps({ visible: false })
    await c.trigger('pointerdown')
    await w.setProps({ visible: true })
    await flush()
    key('0')
    const again = w.find('[data-test="viewer-canvas"]')
    await again.trigger('pointerdown')
    await again.trigger('dblclick')
    await flush()
    expect(label(w)).toBe('100%')
    w.unmount()
  })
})

describe("the viewer's counter and ends", () => {
  const counter = (w) => w.find('[data-test="viewer-counter"]').text()
  it.each([
    ['the loaded list without more pages', { sortedResults: list(3), modelValue: 1 }, '2 / 3'],
    ['the whole list while pages are still to come', { sortedResults: list(3), modelValue: 0, hasMore: true, total: 193 }, '1 / 193'],
    ['a count below the loaded list never shrinks it', { sortedResults: list(3), modelValue: 2, hasMore: true, total: 1 }, '3 / 3'],
    ['a stale count after the last page', { sortedResults: list(3), modelValue: 2, hasMore: false, total: 193 }, '3 / 3'],
    ['digits grouped', { sortedResults: list(3), modelValue: 0, hasMore: true, total: 1000000 }, `1 / ${(1000000).toLocaleString()}`],
  ])('%s', async (_, props, want) => {
    const w = open(props)
    await flush()
    expect(counter(w)).toBe(want)
    w.unmount()
  })

  it('Home and End go to the first and the last photo, End through the pages still to come', async () => {
    const w = open({ modelValue: 1, sortedResults: list(4) })
    await flush()
    key('End')
    key('Home')
    expect(w.emitted('update:modelValue')).toEqual([[3], [0]])
    await w.setProps({ modelValue: 0, hasMore: true })
    key('End')
    expect(w.emitted('loadMore')).toHaveLength(1)
    await w.setProps({ modelValue: 3, sortedResults: list(7), hasMore: false })
    expect(w.emitted('update:modelValue').slice(2)).toEqual([[3], [6]])
    w.unmount()
  })
})

describe("the viewer's info panel", () => {
  it('I shows and hides the facts of the photo shown, as the help says', async () => {
    setTransport(fakeBackend({ get_preview_image: () => Promise.reject('no preview'), purge_missing_photo: () => ({ status: 'present' }), get_photo_file_size: () => 2048, get_photo_file_times: () => null, get_photo_display_size: () => null }))
    const w = open({ modelValue: 1 })
    await flush()
    key('?')
    await flush()
    expect(w.find('.help-panel').text()).toContain('Show or hide the info panel')
    key('Escape')
    key('i')
    await flush()
    expect(w.find('[data-test="viewer-info"]').text()).toContain('p1.jpg')
    key('I')
    await flush()
    expect(w.find('[data-test="viewer-info"]').exists()).toBe(false)
    await w.find('[data-test="toggle-info"]').trigger('click')
    expect(w.find('[data-test="viewer-info"]').exists()).toBe(true)
    w.unmount()
  })
})
