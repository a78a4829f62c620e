// The main window with the sidebar: what App does with the sidebar's events (listings, the
// calendar tab and its drill-down chip, the clean-up window events, the filter re-query), and
// the page-wide paste.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import App from '../src/App.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { useTagsStore } from '../src/stores/tags.js'
import { fakeBackend, flush } from './helpers.js'

const photo = (p, datetime = '2024-03-12 10:00:00') => ({ path: p, similarity: 1, datetime })
const page = (items, id = 1) => ({ results: items, hasMore: false, searchId: id, total: items.length, totalMatches: items.length, capped: false })

async function boot(handlers = {}) {
  const be = fakeBackend({
    notify_ui_ready: () => null,
    report_user_activity: () => null,
    get_model_state: () => ({ exists: true, clip_ready: true, loading: false }),
    get_db_count: () => 3,
    get_photo_total: () => 3,
    get_recent_photos: () => page([photo('/a.jpg'), photo('/b.jpg'), photo('/c.jpg')]),
    get_timeline: () => ({ 2024: { '03': 3 } }),
    get_photo_dates: () => ({ '2024-03-12': 3 }),
    get_filter_candidates: () => ({ cameras: ['X100'], locations: [], locationTree: [] }),
    sync_get_albums: () => ({ albums: [{ id: 'a1', name: 'Trip', photos: ['/a.jpg'] }] }),
    get_smart_albums: () => [],
    sync_get_tags: () => ({ tags: { '/a.jpg': ['cat'] } }),
    sync_get_favorites: () => ({ favorites: ['/b.jpg'] }),
    get_images_batch: () => ({}),
    ensure_blurhashes: () => ({}),
    prefetch_thumbnails: () => null,
    ...handlers,
  })
  setTransport(be)
  const pinia = createPinia()
  setActivePinia(pinia)
  const w = mount(App, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  await vi.waitFor(() => expect(w.findAll('.result-card:not(.slot-empty)')).toHaveLength(3), SLOW)
  return { w, be }
}
// A loaded machine renders the whole window slowly.
const SLOW = { timeout: 10000 }
const cards = (w) => w.findAll('.result-card:not(.slot-empty)').map((c) => c.attributes('title'))
const byId = (w, id) => w.find(`[data-testid="${id}"]`)

beforeEach(() => {
  setLocale('zh-CN')
  localStorage.clear()
  localStorage.setItem('onboarding_completed', 'true')
  localStorage.setItem('analytics_notice_shown', '1')
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
})
afterEach(() => {
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('the sidebar in the main window', () => {
  it('renders from the stores loaded at start, and the clean-up entries raise the window events', async () => {
    const { w, be } = await boot()
    await vi.waitFor(() => expect(w.findAll('[data-testid="sidebar-album-row"]')).toHaveLength(1), SLOW)
    for (const name of ['sync_get_albums', 'get_smart_albums', 'sync_get_tags', 'sync_get_favorites', 'get_filter_candidates']) expect(be.calls.some((c) => c.name === name), name).toBe(true)
    const raised = []
    const onBlurry = () => raised.push('blurry')
    const onDup = () => raised.push('duplicates')
    window.addEventListener('quillmere:open-blurry', onBlurry)
    window.addEventListener('quillmere:open-duplicates', onDup)
    // App opens the views on the same events: answer their first commands with nothing.
    await byId(w, 'sidebar-cleanup-group').trigger('click')
    await byId(w, 'sidebar-cleanup-blurry').trigger('click')
    await byId(w, 'sidebar-cleanup-duplicates').trigger('click')
    expect(raised).toEqual(['blurry', 'duplicates'])
    window.removeEventListener('quillmere:open-blurry', onBlurry)
    window.removeEventListener('quillmere:open-duplicates', onDup)
    w.unmount()
  })

  it('favourites list the favourite set and light their entry; all photos goes back', async () => {
    const { w, be } = await boot({ get_photos_by_paths: ({ paths }) => paths.map((p) => photo(p)) })
    await flush()
    await byId(w, 'sidebar-favorites').trigger('click')
    await vi.waitFor(() => expect(cards(w)).toEqual(['b.jpg']), SLOW)
    expect(be.calls.find((c) => c.name === 'get_photos_by_paths').args).toEqual({ paths: ['/b.jpg'] })
    expect(byId(w, 'sidebar-favorites').classes()).toContain('active')
    await byId(w, 'sidebar-all-photos').trigger('click')
    await vi.waitFor(() => expect(cards(w)).toHaveLength(3), SLOW)
    expect(byId(w, 'sidebar-favorites').classes()).not.toContain('active')
    w.unmount()
  })

  it('the calendar takes the results’ place; a day lists its photos under the back chip, which returns', async () => {
    const { w } = await boot({ search_by_date: () => page([photo('/a.jpg')], 5) })
    await byId(w, 'sidebar-calendar').trigger('click')
    await vi.waitFor(() => expect(w.find('[data-test="calendar"] .cal-day.photo').exists()).toBe(true), SLOW)
    expect(byId(w, 'sidebar-calendar').classes()).toContain('active')
    const day = w.find('[data-test="calendar"] .cal-day[data-date="2024-03-12"]')
    await day.trigger('mouseenter')
    expect(document.querySelector('[data-test="calendar-tooltip"]').textContent).toBe('2024-03-12 · 3 张')
    await day.trigger('click')
    await vi.waitFor(() => expect(cards(w)).toEqual(['a.jpg']), SLOW)
    expect(w.find('[data-test="calendar"]').exists()).toBe(false)
    expect(w.find('[data-test="drill-chip"]').text()).toBe('2024年3月12日')
    await w.find('[data-test="drill-back"]').trigger('click')
    await flush()
    expect(w.find('[data-test="calendar"]').exists()).toBe(true)
    expect(w.find('[data-test="drill-chip"]').exists()).toBe(false)
    // The calendar entry again returns to the timeline tab.
    await byId(w, 'sidebar-calendar').trigger('click')
    await flush()
    expect(w.find('[data-test="calendar"]').exists()).toBe(false)
    w.unmount()
  })

  it('a rating chosen in the sidebar shows as a chip and asks at once, each click its own request', async () => {
    const { w, be } = await boot({ composite_search: ({ query }) => page([photo(`/${query.filters[0].value}.jpg`)], 8) })
    await byId(w, 'sidebar-dim-rating').trigger('click')
    vi.useFakeTimers()
    await w.find('[data-test="rating-option"][data-rating="4"]').trigger('click')
    await w.find('[data-test="rating-option"][data-rating="5"]').trigger('click')
    expect(w.findAll('[data-testid="sidebar-chip"]').map((c) => c.text())).toEqual(['★≥5'])
    // No pause: both requests left with their clicks.
    expect(be.calls.filter((c) => c.name === 'composite_search').map((c) => c.args.query.filters)).toEqual([[{ type: 'rating_min', value: 4 }], [{ type: 'rating_min', value: 5 }]])
    vi.useRealTimers()
    await vi.waitFor(() => expect(cards(w)).toEqual(['5.jpg']), SLOW)
    w.unmount()
  })

  it('an image pasted anywhere searches by example; pasted text starts nothing', async () => {
    const { w, be } = await boot({ search_similar_from_base64: () => page([photo('/c.jpg')], 9) })
    const paste = (items) => {
      const e = new Event('paste', { bubbles: true, cancelable: true })
      e.clipboardData = { items, files: [] }
      document.body.dispatchEvent(e)
      return e
    }
    expect(paste([{ kind: 'string', type: 'text/plain' }]).defaultPrevented).toBe(false)
    const file = new File([new Uint8Array([137, 80, 78, 71])], 'x.png', { type: 'image/png' })
    expect(paste([{ kind: 'file', type: 'image/png', getAsFile: () => file }]).defaultPrevented).toBe(true)
    await vi.waitFor(() => expect(cards(w)).toEqual(['c.jpg']), SLOW)
    expect(be.calls.find((c) => c.name === 'search_similar_from_base64').args).toEqual({ data: 'iVBORw==', topK: 10000, pageSize: expect.any(Number) })
    w.unmount()
  })
})

describe('an image pasted into a dialog', () => {
  // The feedback form, the album import and the tag dialog have fields of their own; an image
  // pasted or dropped there is the dialog's business, not a search that replaces the results
  // behind it.
  it.each(['paste', 'drop'])('a %s into a dialog field starts no search by example', async (kind) => {
    const { w, be } = await boot({ search_similar_from_base64: () => page([photo('/c.jpg')], 9) })
    const dialog = document.createElement('div')
    dialog.setAttribute('role', 'dialog')
    const field = document.createElement('textarea')
    dialog.appendChild(field)
    document.body.appendChild(dialog)
    const file = new File([new Uint8Array([137, 80, 78, 71])], 'x.png', { type: 'image/png' })
    const e = new Event(kind, { bubbles: true, cancelable: true })
    if (kind === 'paste') e.clipboardData = { items: [{ kind: 'file', type: 'image/png', getAsFile: () => file }], files: [] }
    else e.dataTransfer = { files: [file], types: ['Files'] }
    field.dispatchEvent(e)
    await flush(10)
    expect(be.calls.some((c) => c.name === 'search_similar_from_base64')).toBe(false)
    // A dropped file is never left to the browser, which would open it in place of the page.
    if (kind === 'drop') expect(e.defaultPrevented).toBe(true)
    dialog.remove()
    w.unmount()
  })

  it('a file that is no image dropped on the window is not opened in place of the page', async () => {
    const { w, be } = await boot({})
    const e = new Event('drop', { bubbles: true, cancelable: true })
    e.dataTransfer = { files: [new File(['%PDF'], 'invoice.pdf', { type: 'application/pdf' })], types: ['Files'] }
    document.body.dispatchEvent(e)
    await flush()
    expect(e.defaultPrevented).toBe(true)
    expect(be.calls.some((c) => c.name.startsWith('search_similar'))).toBe(false)
    w.unmount()
  })
})

describe('photos deleted in the main window', () => {
  // The grid's delete and the clean-up views' delete both reach the stores: a deleted photo
  // leaves its albums (and a cover it was) with one save of the whole list.
  const doors = {
    async 'the selection toolbar'(w) {
      await w.find('.result-card[data-index="0"]').trigger('click', { ctrlKey: true })
      await flush()
      await w.find('[data-test="sel-delete"]').trigger('click')
    },
    async 'the blurry-photo clean-up view'(w) {
      window.dispatchEvent(new CustomEvent('quillmere:open-blurry'))
      await vi.waitFor(() => expect(w.find('[data-testid="blur-photo"][data-path="/a.jpg"]').exists()).toBe(true), SLOW)
      await w.find('[data-testid="blur-photo"][data-path="/a.jpg"] [data-testid="blur-mark"]').trigger('click')
      await w.find('[data-testid="blur-delete"]').trigger('click')
    },
  }
  it.each(Object.keys(doors))('from %s they leave every album with one save', async (door) => {
    const { w, be } = await boot({
      sync_get_albums: () => ({ albums: [{ id: 'a1', name: 'Trip', cover: '/a.jpg', photos: ['/a.jpg', '/b.jpg'], createdAt: 1 }, { id: 'a2', name: 'Cats', photos: ['/c.jpg'], createdAt: 2 }] }),
      sync_set_albums: () => null,
      delete_images: ({ paths }) => ({ deleted: paths, failed: [], db_removed: paths.length, freed_bytes: 0 }),
      get_blur_scan_status: () => ({ remaining: 0 }),
      get_blurry_photos: () => ({ photos: [{ path: '/a.jpg', score: 3, fileSize: 60000 }], total: 1, totalSaveableBytes: 60000 }),
    })
    await vi.waitFor(() => expect(w.findAll('[data-testid="sidebar-album-row"]')).toHaveLength(2), SLOW)
    await doors[door](w)
    await vi.waitFor(() => expect(document.querySelector('[data-test="confirm-ok"]')).not.toBe(null), SLOW)
    document.querySelector('[data-test="confirm-ok"]').click()
    await vi.waitFor(() => expect(be.calls.some((c) => c.name === 'delete_images')).toBe(true), SLOW)
    await flush()
    expect(be.calls.find((c) => c.name === 'delete_images').args).toEqual({ paths: ['/a.jpg'] })
    expect(be.calls.filter((c) => c.name === 'sync_set_albums').map((c) => c.args.data.albums)).toEqual([
      [{ id: 'a1', name: 'Trip', cover: '/b.jpg', photos: ['/b.jpg'], createdAt: 1 }, { id: 'a2', name: 'Cats', photos: ['/c.jpg'], createdAt: 2 }],
    ])
    w.unmount()
  })
})

describe('the viewer in the main window', () => {
  it('its menu opens the tag dialog for the photo shown; typing in it and closing it leave the viewer as it was', async () => {
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null)
    const { w } = await boot({ sync_get_tags: () => ({ tags: { '/a.jpg': ['cat'], '/b.jpg': ['sea'] } }), sync_set_tags: () => null })
    const counter = () => w.find('[data-test="viewer-counter"]').text()
    await w.findAll('.result-card:not(.slot-empty)')[1].trigger('click')
    await vi.waitFor(() => expect(counter()).toBe('2 / 3'), SLOW)
    await w.find('[data-test="more"]').trigger('click')
    await w.find('.more-menu [data-test="menu-add-tag"]').trigger('click')
    await vi.waitFor(() => expect(byId(w, 'tag-dialog').exists()).toBe(true), SLOW)
    expect(w.find('.more-menu').exists()).toBe(false)
    expect(w.findAll('[data-testid="tag-chip"]').map((c) => c.text())).toEqual(['sea×'])
    // Keys typed in the dialog stay there.
    for (const key of ['ArrowRight', 'Delete', 'Escape']) window.dispatchEvent(new KeyboardEvent('keyup', { key }))
    await flush()
    expect(document.querySelector('.confirm-backdrop')).toBeNull()
    await byId(w, 'tag-input').setValue('dog')
    await byId(w, 'tag-submit').trigger('click')
    await flush()
    expect(byId(w, 'tag-dialog').exists()).toBe(false)
    expect(useTagsStore().imageTags['/b.jpg']).toEqual(['sea', 'dog'])
    expect(w.find('[data-test="image-viewer"]').exists()).toBe(true)
    expect(counter()).toBe('2 / 3')
    // Escape closes the dialog, and its release does not close the viewer too.
    await w.find('[data-test="more"]').trigger('click')
    await w.find('.more-menu [data-test="menu-add-tag"]').trigger('click')
    await vi.waitFor(() => expect(byId(w, 'tag-dialog').exists()).toBe(true), SLOW)
    document.activeElement?.blur?.()  // the focused input shows suggestions, which a first Escape closes
    // The release comes once the dialog is gone, as in a browser, and within the same instant
    // (a loaded test machine must not make it a second press).
    const now = vi.spyOn(Date, 'now').mockReturnValue(Date.now())
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flush()
    expect(byId(w, 'tag-dialog').exists()).toBe(false)
    window.dispatchEvent(new KeyboardEvent('keyup', { key: 'Escape' }))
    await flush()
    now.mockRestore()
    expect(w.find('[data-test="image-viewer"]').exists()).toBe(true)
    w.unmount()
  })
})
