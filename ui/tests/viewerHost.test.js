import { describe, it, expect, beforeEach, vi } from 'vitest'
import { createPinia, setActivePinia, storeToRefs } from 'pinia'
import { useViewerStore } from '../src/stores/viewer.js'
import { usePhotoActionsStore } from '../src/stores/photoActions.js'
import { useUiStore } from '../src/stores/ui.js'
import { useConfirmStore } from '../src/stores/confirm.js'
import { recordBehavior } from '../src/composables/viewer/behavior.js'
import { setLocale } from '../src/i18n/index.js'
import { flush, showResults } from './helpers.js'

const photo = (name) => ({ path: `/p/${name}.jpg`, rating: 0 })
const rows = (...names) => names.map(photo)

// What the viewer records for the behaviour table, as the tests read it.
vi.mock('../src/composables/viewer/behavior.js', async (importOriginal) => ({ ...(await importOriginal()), recordBehavior: vi.fn() }))

beforeEach(() => {
  setLocale('zh-CN')
  setActivePinia(createPinia())
  recordBehavior.mockClear()
})

// The viewer over the results shown, with the window's open flag and the photo it left on; a
// delete is confirmed.
function viewerOver(shown) {
  useConfirmStore().confirm = async () => true
  const { viewerOpen, viewerLeftOn } = storeToRefs(useUiStore())
  return { ...shown, host: useViewerStore(), viewerOpen, viewerLeftOn }
}

function openOn(name, { items = rows('a', 'b', 'c', 'd', 'e') } = {}) {
  const { search, host, viewerOpen } = viewerOver(showResults({
    items,
    hasSearched: false,
    handlers: { delete_images: ({ paths }) => ({ deleted: paths, failed: [] }) },
  }))
  host.open(search.displayResults.findIndex((r) => r.path === `/p/${name}.jpg`))
  const shown = () => search.displayResults[host.index]?.path
  return { search, host, shown, viewerOpen }
}

describe('closing the viewer', () => {
  it('names the photo it showed last, however it closes', async () => {
    const { host, viewerOpen, viewerLeftOn } = viewerOver(showResults({ items: rows('a', 'b', 'c'), hasSearched: false }))
    host.open(0)
    host.index = 2
    host.close()
    expect(viewerLeftOn.value).toEqual({ path: '/p/c.jpg', seq: 1 })
    host.open(1)
    viewerOpen.value = false
    expect(viewerLeftOn.value).toEqual({ path: '/p/b.jpg', seq: 2 })
  })
})

describe('the open viewer while the list changes under it', () => {
  it.each([
    ['new photos arrive above it', (s) => (s.results = [...rows('n1', 'n2'), ...s.results]), '/p/c.jpg'],
    ['photos above it leave the listing', (s) => (s.results = s.results.filter((r) => r.path !== '/p/a.jpg')), '/p/c.jpg'],
    ['a next page is appended', (s) => (s.results = [...s.results, ...rows('f', 'g')]), '/p/c.jpg'],
    ['a rating is shown on it', (s) => (s.results = s.results.map((r) => ({ ...r, rating: 4 }))), '/p/c.jpg'],
  ])('stays on its photo when %s', async (_, change, want) => {
    const { search, shown } = openOn('c')
    change(search)
    await flush()
    expect(shown()).toBe(want)
  })

  // However the photo in view leaves the list (a delete, a re-query of a smart album or a tag
  // that no longer matches it, a removal from the album listed), the viewer goes on to the photo
  // that took its place and draws it: left on the index, its toolbar and stars would be the
  // neighbour's under the old picture. The last one gives way to the one before; none closes it.
  const requery = (s, out) => (s.results = s.results.filter((r) => !out.includes(r.path)).map((r) => ({ ...r })))
  it.each([
    ['is deleted', 'c', () => usePhotoActionsStore().deletePhotos(['/p/c.jpg']), '/p/d.jpg'],
    ['no longer matches the list asked again', 'c', (o) => requery(o.search, ['/p/c.jpg']), '/p/d.jpg'],
    ['is taken out of the list', 'c', (o) => (o.search.results = o.search.results.filter((r) => r.path !== '/p/c.jpg')), '/p/d.jpg'],
    ['leaves as the last of the list', 'e', (o) => requery(o.search, ['/p/e.jpg']), '/p/d.jpg'],
    ['leaves with the photos after it', 'd', (o) => requery(o.search, ['/p/d.jpg', '/p/e.jpg']), '/p/c.jpg'],
  ])('when the photo in view %s it shows the one that took its place', async (_, name, leave, want) => {
    const o = openOn(name)
    const drawn = []
    o.host.viewer = { loadViewerImage: (p) => drawn.push(p) }
    await leave(o)
    await flush()
    expect(o.shown()).toBe(want)
    expect(drawn.at(-1)).toBe(want)
    expect(o.viewerOpen.value).toBe(true)
  })

  it('closes when the list asked again holds none', async () => {
    const o = openOn('a', { items: rows('a') })
    requery(o.search, ['/p/a.jpg'])
    await flush()
    expect(o.viewerOpen.value).toBe(false)
  })
})

// A slideshow left running behind a closed viewer moves the hidden viewer on, and the viewer
// opened next holds back its original upgrade as if a slideshow were on.
describe('closing the viewer during a slideshow', () => {
  it.each([
    ['its close button', (o) => o.host.close()],
    ['another road (a similar search, the last photo gone)', (o) => (o.viewerOpen.value = false)],
  ])('by %s stops the slideshow', async (_, close) => {
    vi.useFakeTimers()
    try {
      const o = openOn('a')
      const moved = []
      o.host.viewer = { nextImage: () => moved.push(o.host.index), loadViewerImage: () => {} }
      o.host.toggleSlideshow()
      vi.advanceTimersByTime(3000)
      expect(moved).toEqual([0])
      close(o)
      await Promise.resolve()
      vi.advanceTimersByTime(30000)
      expect(moved).toEqual([0])
      expect(o.host.slideshowActive).toBe(false)
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('what opening and rating a photo record for the behaviour table', () => {
  function host({ query, hasSearched }) {
    const { host, be } = viewerOver(showResults({ items: rows('a', 'b'), query, hasSearched, handlers: { set_photo_rating: () => null } }))
    return { h: host, events: recordBehavior.mock.calls, be }
  }
  it.each([
    ['a search with a query is shown', { query: 'cat', hasSearched: true }, ['search_click', '/p/b.jpg', { query: 'cat' }]],
    ['a blank query', { query: '  ', hasSearched: true }, ['photo_view', '/p/b.jpg', {}]],
    ['a listing (the query typed but not searched)', { query: 'cat', hasSearched: false }, ['photo_view', '/p/b.jpg', {}]],
  ])('opening records one event when %s', (_, opts, want) => {
    const { h, events } = host(opts)
    h.open(1)
    expect(events).toEqual([want])
  })
  it('a rating records rating_set with the new value', async () => {
    const { h, events } = host({ query: '', hasSearched: false })
    await usePhotoActionsStore().rate('/p/a.jpg', 4)
    expect(events).toEqual([['rating_set', '/p/a.jpg', { rating: 4 }]])
  })
})
