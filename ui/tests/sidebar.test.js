import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import AppSidebar from '../src/components/AppSidebar.vue'
import { i18n, setLocale } from '../src/i18n/index.js'
import { setTransport } from '../src/ipc/ipc.js'
import { tagList, narrowLocationTree, dimensionMatches, clampWidth } from '../src/composables/sidebarPanel.js'
import { filterChips, emptyFilters } from '../src/composables/filterValues.js'
import { useAlbumsStore } from '../src/stores/albums.js'
import { useSmartAlbumsStore } from '../src/stores/smartAlbums.js'
import { useAlbumSharingStore } from '../src/stores/albumSharing.js'
import { useTagsStore } from '../src/stores/tags.js'
import { useFavoritesStore } from '../src/stores/favorites.js'
import { useFilterCandidatesStore } from '../src/stores/filterCandidates.js'
import { useThumbnailStore } from '../src/stores/thumbnails.js'
import { useSearchStore } from '../src/stores/search.js'
import { useSidebarStore } from '../src/stores/sidebar.js'
import { usePhotoHostsStore } from '../src/stores/photoHosts.js'
import { useUiStore } from '../src/stores/ui.js'
import { fakeBackend, flush } from './helpers.js'

const TIMELINE = { 2024: { '02': 3, 11: 4 }, 2023: { '07': 1200 } }
const ALBUMS = [
  { id: 'a1', name: 'Trip', photos: ['/p/1.jpg', '/p/2.jpg'], createdAt: 1 },
  { id: 'a2', name: 'Family', photos: [], createdAt: 2 },
]
const SMART = [
  { id: 7, name: 'Recent', icon: 'clock' },
  { id: 8, name: 'Best', icon: 'star' },
]
const TAGS = { '/p/1.jpg': ['cat', 'sea'], '/p/2.jpg': ['cat'], '/p/3.jpg': ['dog'] }

// The sidebar reads its stores: each mount gets fresh ones holding the albums, tags, filter
// choices, thumbnails and filters given (the rest as below).
async function mountSidebar(state = {}, handlers = {}) {
  const be = fakeBackend({ get_timeline: () => TIMELINE, get_auto_tags: () => ({}), sync_get_classification_tags: () => ['sea'], ...handlers })
  setTransport(be)
  const pinia = createPinia()
  setActivePinia(pinia)
  const albums = useAlbumsStore()
  albums.albums = state.albums ?? ALBUMS
  useSmartAlbumsStore().smartAlbums = state.smartAlbums ?? SMART
  const tags = useTagsStore()
  tags.imageTags = TAGS
  await tags.loadAutoTags()
  const candidates = useFilterCandidatesStore()
  candidates.cameras = ['Canon EOS R5', 'iPhone 15']
  candidates.locations = ['杭州市']
  candidates.locationTree = [{ city: '杭州市', count: 5, districts: [{ name: '西湖区', count: 3 }, { name: '余杭区', count: 2 }] }]
  candidates.status = 'ready'
  for (const [path, url] of state.thumbnailUrls || []) useThumbnailStore().thumbnailUrls.set(path, url)
  const search = useSearchStore()
  search.filters = { ...emptyFilters(), ...state.filters }
  const w = mount(AppSidebar, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  return { be, w, tags, search }
}
// A filter change in the search store, as the sidebar sees it.
async function setFilters(search, patch) {
  search.filters = { ...search.filters, ...patch }
  await nextTick()
}
const ids = (w, id) => w.findAll(`[data-testid="${id}"]`)
const texts = (w, id) => ids(w, id).map((e) => e.text())

beforeEach(() => setLocale('en-US'))
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('sidebar sections', () => {
  it('renders quick access, the dimensions, albums, smart albums, tools and the timeline', async () => {
    const { w } = await mountSidebar()
    await flush()
    for (const id of ['sidebar', 'sidebar-all-photos', 'sidebar-favorites', 'sidebar-calendar', 'sidebar-album-create', 'sidebar-album-import', 'sidebar-smart-create', 'sidebar-on-this-day', 'sidebar-tags-group', 'sidebar-cleanup-group'])
      expect(ids(w, id).length, id).toBe(1)
    for (const d of ['date', 'camera', 'location', 'tags', 'rating', 'color', 'similarity']) expect(ids(w, `sidebar-dim-${d}`).length, d).toBe(1)
    expect(ids(w, 'sidebar-album-row').map((r) => r.attributes('data-id'))).toEqual(['a1', 'a2'])
    expect(texts(w, 'sidebar-album-row')[0]).toContain('2 photos')
    expect(ids(w, 'sidebar-smart-row').map((r) => r.attributes('data-id'))).toEqual(['7', '8'])
    // The date body starts open on the timeline, newest year first, with grouped totals.
    expect(w.findAll('[data-test="timeline-year"]').map((r) => [r.find('.fd-text').text(), r.find('.fd-count').text()])).toEqual([
      ['2024', '7'],
      ['2023', '1,200'],
    ])
    expect(ids(w, 'sidebar-reset-filters').length).toBe(0)
    w.unmount()
  })

  it('an album shows its cover photo once its thumbnail is loaded, else an icon', async () => {
    const { w } = await mountSidebar({ thumbnailUrls: new Map([['/p/1.jpg', 'blob:cover']]) })
    const rows = ids(w, 'sidebar-album-row')
    expect(rows[0].find('img').attributes('src')).toBe('blob:cover')
    expect(rows[1].find('img').exists()).toBe(false)
    w.unmount()
  })

  it('a cover that fails to load (its photo was deleted) shows the icon, never a broken image', async () => {
    const albums = [{ id: 'a1', name: 'Trip', cover: '/p/gone.jpg', photos: ['/p/1.jpg', '/p/gone.jpg'], createdAt: 1 }]
    const smartAlbums = [{ id: 7, name: 'Recent', icon: 'clock', cover: '/p/gone2.jpg' }]
    const thumbnailUrls = new Map([['/p/gone.jpg', 'blob:gone'], ['/p/gone2.jpg', 'blob:gone2']])
    const { w } = await mountSidebar({ albums, smartAlbums, thumbnailUrls })
    for (const [row, url] of [['sidebar-album-row', 'blob:gone'], ['sidebar-smart-row', 'blob:gone2']]) {
      const cover = () => ids(w, row)[0].find('.sb-cover')
      expect(cover().find('img').attributes('src'), row).toBe(url)
      await cover().find('img').trigger('error')
      expect(cover().find('img').exists(), row).toBe(false)
      expect(cover().find('svg').exists(), row).toBe(true)
    }
    w.unmount()
  })

  it('shows each smart album\'s photo count as the back end counts its rule, and none for one it could not count', async () => {
    const smartAlbums = [
      { id: 7, name: 'Recent', icon: 'clock', rule_json: '{"r":7}' },
      { id: 8, name: 'Best', icon: 'star', rule_json: '{"r":8}' },
    ]
    const { w } = await mountSidebar({ smartAlbums }, {
      get_smart_albums: () => smartAlbums,
      preview_smart_album: ({ ruleJson }) => {
        if (ruleJson === '{"r":8}') throw new Error('规则解析失败')
        return 1
      },
    })
    await useSmartAlbumsStore().fetchSmartAlbums()
    await flush()
    const subs = () => ids(w, 'sidebar-smart-row').map((r) => r.find('.sb-sub').text())
    expect(subs()).toEqual(['1 photo', 'Smart albums'])
    setLocale('zh-CN')
    await nextTick()
    expect(subs()).toEqual(['1 张照片', '智能相册'])
  })

  it('says so when there are neither albums nor smart albums', async () => {
    const { w } = await mountSidebar({ albums: [], smartAlbums: [] })
    await flush()
    expect(ids(w, 'sidebar-albums')[0].text()).toContain('No albums yet')
    expect(ids(w, 'sidebar-smart-create').length).toBe(0)
    w.unmount()
  })

  it('opens the tag group on a list sorted by count, automatic tags marked', async () => {
    const { w, tags } = await mountSidebar()
    await ids(w, 'sidebar-tags-group')[0].trigger('click')
    expect(ids(w, 'sidebar-tag-row').map((r) => r.attributes('data-name'))).toEqual(['cat', 'dog', 'sea'])
    expect(ids(w, 'sidebar-tags-group')[0].text()).toContain('3')
    expect(ids(w, 'sidebar-tags-generate')[0].text()).toBe('Generate AI tags')
    tags.autoTagLoading = true
    await nextTick()
    expect(ids(w, 'sidebar-tags-generate')[0].attributes('disabled')).toBeDefined()
    expect(ids(w, 'sidebar-tags-generate')[0].text()).toBe('Generating...')
    w.unmount()
  })
})

// Each choice reaches the store or host that owns it, with its arguments.
function spyRoads() {
  const search = useSearchStore()
  const nav = useSidebarStore()
  const hosts = usePhotoHostsStore()
  const roads = {
    showAllPhotos: vi.spyOn(nav, 'showAllPhotos').mockImplementation(() => {}),
    toggleCalendar: vi.spyOn(nav, 'toggleCalendar'),
    showFavoritesResults: vi.spyOn(search, 'showFavoritesResults').mockImplementation(() => {}),
    showOnThisDayResults: vi.spyOn(search, 'showOnThisDayResults').mockImplementation(() => {}),
    showTagResults: vi.spyOn(search, 'showTagResults').mockImplementation(() => {}),
    resetFilters: vi.spyOn(search, 'resetFilters'),
    updateFilters: vi.spyOn(search, 'updateFilters'),
    deleteTag: vi.spyOn(useTagsStore(), 'deleteTag').mockImplementation(() => {}),
    generateAutoTags: vi.spyOn(useTagsStore(), 'autoTagLibrary').mockImplementation(() => {}),
  }
  const owners = [
    [useAlbumsStore(), ['openCreateAlbum', 'openAlbumView', 'deleteAlbum']],
    [useAlbumSharingStore(), ['openImportAlbum', 'shareAlbum']],
    [useSmartAlbumsStore(), ['openSmartAlbumView', 'deleteSmartAlbum', 'saveFiltersAsAlbum']],
  ]
  for (const [store, names] of owners) for (const name of names) roads[name] = vi.spyOn(store, name).mockImplementation(() => {})
  roads.openSmartAlbumEditor = vi.spyOn(useSmartAlbumsStore(), 'openEditor').mockImplementation(() => {})
  return roads
}
const calls = (roads) => Object.fromEntries(Object.entries(roads).filter(([, spy]) => spy.mock.calls.length).map(([name, spy]) => [name, spy.mock.calls]))

describe('sidebar choices', () => {
  it.each([
    ['sidebar-all-photos', 'showAllPhotos', []],
    ['sidebar-favorites', 'showFavoritesResults', [[]]],
    ['sidebar-calendar', 'toggleCalendar', []],
    ['sidebar-on-this-day', 'showOnThisDayResults', []],
    ['sidebar-album-create', 'openCreateAlbum', []],
    ['sidebar-album-import', 'openImportAlbum', []],
    ['sidebar-album-row', 'openAlbumView', ['a1']],
    ['sidebar-album-share', 'shareAlbum', ['a1']],
    ['sidebar-album-delete', 'deleteAlbum', ['a1']],
    ['sidebar-smart-create', 'openSmartAlbumEditor', []],
    ['sidebar-smart-row', 'openSmartAlbumView', [7]],
    ['sidebar-smart-delete', 'deleteSmartAlbum', [7]],
  ])('%s goes to %s', async (id, road, args) => {
    const { w } = await mountSidebar()
    const roads = spyRoads()
    await ids(w, id)[0].trigger('click')
    // Only that road, once: a row's own buttons never open the row too.
    expect(calls(roads)).toEqual({ [road]: [args] })
    w.unmount()
  })

  it('the favourites listed are the tag store\'s', async () => {
    const { w } = await mountSidebar()
    useFavoritesStore().favorites = ['/p/2.jpg']
    const roads = spyRoads()
    await ids(w, 'sidebar-favorites')[0].trigger('click')
    expect(roads.showFavoritesResults).toHaveBeenCalledWith(['/p/2.jpg'])
    w.unmount()
  })

  it('one entry is marked: a panel over the favourites listing takes the mark from it', async () => {
    const { w, search } = await mountSidebar()
    search.hasSearched = true
    search.query = 'My favorites'
    await nextTick()
    const marked = () => w.findAll('.sb-item.active').map((e) => e.attributes('data-testid'))
    expect(marked()).toEqual(['sidebar-favorites'])
    useSidebarStore().tab = 'memories'
    await nextTick()
    expect(marked()).toEqual(['sidebar-memories'])
    w.unmount()
  })

  it.each([
    ['sidebar-on-this-day', 'calendar', 'showOnThisDayResults'],
    ['sidebar-favorites', 'stats', 'showFavoritesResults'],
    ['sidebar-on-this-day', 'memories', 'showOnThisDayResults'],
  ])('%s over the open %s panel lists in its place', async (id, panel, road) => {
    const { w } = await mountSidebar()
    const nav = useSidebarStore()
    nav.tab = panel
    const roads = spyRoads()
    await ids(w, id)[0].trigger('click')
    expect(nav.tab).toBe('timeline')
    expect(roads[road]).toHaveBeenCalledTimes(1)
    w.unmount()
  })

  it('a smart album opened from the calendar brings the timeline tab back', async () => {
    const { w } = await mountSidebar()
    const nav = useSidebarStore()
    nav.tab = 'calendar'
    const roads = spyRoads()
    await ids(w, 'sidebar-smart-row')[0].trigger('click')
    expect(nav.tab).toBe('timeline')
    expect(roads.openSmartAlbumView).toHaveBeenCalledWith(7)
    w.unmount()
  })

  it.each([
    ['sidebar-tag-row', 'showTagResults', ['cat']],
    ['sidebar-tag-delete', 'deleteTag', ['cat']],
    ['sidebar-tags-generate', 'generateAutoTags', []],
  ])('the tag group: %s goes to %s', async (id, road, args) => {
    const { w } = await mountSidebar()
    const roads = spyRoads()
    await ids(w, 'sidebar-tags-group')[0].trigger('click')
    await ids(w, id)[0].trigger('click')
    expect(calls(roads)).toEqual({ [road]: [args] })
    w.unmount()
  })

  it.each([
    ['sidebar-cleanup-blurry', 'quillmere:open-blurry'],
    ['sidebar-cleanup-duplicates', 'quillmere:open-duplicates'],
  ])('the clean-up group: %s dispatches %s', async (id, event) => {
    const { w } = await mountSidebar()
    const seen = []
    const note = (e) => seen.push(e.type)
    window.addEventListener(event, note)
    expect(ids(w, id).length).toBe(0)
    await ids(w, 'sidebar-cleanup-group')[0].trigger('click')
    await ids(w, id)[0].trigger('click')
    window.removeEventListener(event, note)
    expect(seen).toEqual([event])
    w.unmount()
  })

  it('a timeline month sets its real range; the same month again clears it', async () => {
    const { w, search } = await mountSidebar()
    await flush()
    // The newest year starts open on its months, newest first.
    expect(w.findAll('[data-test="timeline-month"]').map((m) => m.attributes('data-month'))).toEqual(['2024-11', '2024-02'])
    const roads = spyRoads()
    const feb = w.find('[data-month="2024-02"]')
    await feb.trigger('click')
    // The range is one choice: one change, so one request.
    expect(roads.updateFilters.mock.calls).toEqual([[{ dateFrom: '2024-02-01', dateTo: '2024-02-29' }]])
    expect([search.filters.dateFrom, search.filters.dateTo]).toEqual(['2024-02-01', '2024-02-29'])
    await nextTick()
    await w.find('[data-month="2024-02"]').trigger('click')
    expect(roads.updateFilters.mock.calls.slice(1)).toEqual([[{ dateFrom: '', dateTo: '' }]])
    expect([search.filters.dateFrom, search.filters.dateTo]).toEqual(['', ''])
    w.unmount()
  })

  it('chips clear their own filter; reset and save reach their roads; only a similarity chip offers no save', async () => {
    const { w, search } = await mountSidebar({ filters: { camera: 'iPhone 15', minRating: 4, color: '#3498db', minSimilarity: 30 } })
    expect(texts(w, 'sidebar-chip')).toEqual(['Camera: iPhone 15', '★≥4', 'Blue', 'Min similarity: 30%'])
    expect(ids(w, 'sidebar-filter-badge')[0].text()).toBe('4')
    const roads = spyRoads()
    roads.resetFilters.mockImplementation(() => {})
    await ids(w, 'sidebar-chip')[1].find('button').trigger('click')
    expect(roads.updateFilters.mock.calls).toEqual([[{ minRating: 0 }]])
    expect(search.filters.minRating).toBe(0)
    await ids(w, 'sidebar-reset-filters')[0].trigger('click')
    await ids(w, 'sidebar-save-filters')[0].trigger('click')
    expect(roads.resetFilters.mock.calls).toEqual([[]])
    expect(roads.saveFiltersAsAlbum.mock.calls).toEqual([[]])
    await setFilters(search, { camera: '', color: '' })
    expect(texts(w, 'sidebar-chip')).toEqual(['Min similarity: 30%'])
    expect(ids(w, 'sidebar-save-filters').length).toBe(0)
    w.unmount()
  })

  it('the handle drags the width between 220 and 420 px', async () => {
    const { w } = await mountSidebar()
    const root = ids(w, 'sidebar')[0]
    expect(root.attributes('style')).toContain('width: 240px')
    await ids(w, 'sidebar-resize')[0].trigger('pointerdown', { button: 0, clientX: 240 })
    window.dispatchEvent(new MouseEvent('pointermove', { clientX: 900 }))
    await flush()
    expect(root.attributes('style')).toContain('width: 420px')
    window.dispatchEvent(new MouseEvent('pointermove', { clientX: 0 }))
    window.dispatchEvent(new MouseEvent('pointerup', {}))
    await flush()
    expect(root.attributes('style')).toContain('width: 220px')
    w.unmount()
  })
})

// Below the sidebar's width the sidebar is a drawer over the results: what is picked there
// shows in the results, so the drawer gives way; tools that open a dialog and expanders keep it.
describe('the drawer at narrow widths', () => {
  // entry, what opens it first (a group or dimension), closes the drawer
  const ENTRIES = [
    ['[data-testid="sidebar-all-photos"]', null, true],
    ['[data-testid="sidebar-favorites"]', null, true],
    ['[data-testid="sidebar-calendar"]', null, true],
    ['[data-testid="sidebar-memories"]', null, true],
    ['[data-testid="sidebar-stats"]', null, true],
    ['[data-testid="sidebar-album-row"]', null, true],
    ['[data-testid="sidebar-smart-row"]', null, true],
    ['[data-testid="sidebar-on-this-day"]', null, true],
    ['[data-testid="sidebar-tag-row"]', 'sidebar-tags-group', true],
    ['[data-test="timeline-year"] .fd-item', null, true],
    ['[data-month="2024-02"]', null, true],
    ['[data-test="color-option"]', 'sidebar-dim-color', true],
    ['[data-test="rating-option"]', 'sidebar-dim-rating', true],
    ['[data-testid="sidebar-dim-camera"]', null, false],
    ['[data-testid="sidebar-cleanup-group"]', null, false],
    ['[data-testid="sidebar-album-create"]', null, false],
    ['[data-testid="sidebar-album-share"]', null, false],
  ]
  async function drawer(width) {
    const { w } = await mountSidebar()
    const ui = useUiStore()
    ui.windowWidth = width
    if (ui.narrow) ui.toggleSidebar()
    spyRoads()
    await flush()
    expect(ui.showSidebar).toBe(true)
    return { w, ui }
  }
  it.each(ENTRIES)('760 px: %s (after %s) closes the drawer: %s', async (entry, opener, closes) => {
    const { w, ui } = await drawer(760)
    if (opener) await ids(w, opener)[0].trigger('click')
    await w.find(entry).trigger('click')
    expect(ui.showSidebar).toBe(!closes)
    w.unmount()
  })
  it.each(ENTRIES.filter(([, , closes]) => closes))('1400 px: %s leaves the sidebar beside the results', async (entry, opener) => {
    const { w, ui } = await drawer(1400)
    if (opener) await ids(w, opener)[0].trigger('click')
    await w.find(entry).trigger('click')
    expect(ui.showSidebar).toBe(true)
    w.unmount()
  })
  it('the drawer put away stays closed when the window widens and narrows again', async () => {
    const { w, ui } = await drawer(760)
    ui.windowWidth = 1400
    await w.find('[data-testid="sidebar-all-photos"]').trigger('click')
    ui.windowWidth = 760
    expect(ui.showSidebar).toBe(false)
    expect(ui.drawerShown).toBe(false)
    w.unmount()
  })
})

describe('sidebar search', () => {
  it.each([
    ['canon', ['camera'], 'a camera model keeps the camera dimension'],
    ['西湖', ['location'], 'a district keeps the location dimension'],
    ['2023', ['date'], 'a timeline year keeps the date dimension'],
    ['sea', ['tags'], 'a tag name keeps the tags dimension'],
    ['colo', ['color'], 'a label matches'],
  ])('"%s" shows the dimensions %j (%s)', async (text, dims) => {
    const { w } = await mountSidebar()
    await flush()
    await ids(w, 'sidebar-search')[0].setValue(text)
    const shown = w.findAll('[data-testid^="sidebar-dim-"]').map((e) => e.attributes('data-testid').slice('sidebar-dim-'.length))
    expect(shown).toEqual(dims)
    w.unmount()
  })

  it('narrows album rows and tools by name, and hides what does not match', async () => {
    const { w } = await mountSidebar()
    await ids(w, 'sidebar-search')[0].setValue('fam')
    expect(ids(w, 'sidebar-album-row').map((r) => r.attributes('data-id'))).toEqual(['a2'])
    expect(ids(w, 'sidebar-all-photos').length).toBe(0)
    expect(ids(w, 'sidebar-tools').length).toBe(0)
    await ids(w, 'sidebar-search')[0].setValue('favor')
    expect(ids(w, 'sidebar-favorites').length).toBe(1)
    expect(ids(w, 'sidebar-all-photos').length).toBe(0)
    w.unmount()
  })
})

describe('timeline loading', () => {
  it('retries after 0.5, 1, 2, 4 and 8 s, then every 8 s, ten times in all', async () => {
    vi.useFakeTimers()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { be, w } = await mountSidebar({}, { get_timeline: () => Promise.reject(new Error('busy')) })
    const asked = () => be.calls.filter((c) => c.name === 'get_timeline').length
    await vi.advanceTimersByTimeAsync(0)
    expect(asked()).toBe(1)
    const pauses = [500, 1000, 2000, 4000, 8000, 8000, 8000, 8000, 8000, 8000]
    for (const [i, pause] of pauses.entries()) {
      await vi.advanceTimersByTimeAsync(pause - 1)
      expect(asked(), `before retry ${i + 1}`).toBe(i + 1)
      await vi.advanceTimersByTimeAsync(1)
      expect(asked(), `retry ${i + 1}`).toBe(i + 2)
    }
    await vi.advanceTimersByTimeAsync(60000)
    expect(asked()).toBe(11)
    expect(warn).toHaveBeenCalledWith('Failed to load timeline:', expect.anything())
    warn.mockRestore()
    w.unmount()
  })

  it('shows the empty note while the first load runs, and reloads on reloadData', async () => {
    let release
    const { be, w } = await mountSidebar({}, { get_timeline: () => new Promise((r) => (release = r)) })
    await flush()
    expect(w.text()).toContain('No photos yet')
    release(TIMELINE)
    await flush()
    expect(w.text()).not.toContain('No photos yet')
    w.vm.reloadData()
    release(TIMELINE)
    await flush()
    expect(be.calls.filter((c) => c.name === 'get_timeline').length).toBe(2)
    w.unmount()
  })

  // Loads overlap (photos arriving, the sidebar opened, a deletion): the back end may answer
  // the older one last, and the timeline must stay the newer answer.
  it('an older load answering last does not take the timeline back', async () => {
    const held = []
    const { w } = await mountSidebar({}, { get_timeline: () => new Promise((r) => held.push(r)) })
    await flush()
    w.vm.reloadData()
    await flush()
    expect(held).toHaveLength(2)
    held[1]({ 2025: { '03': 9 } })
    await flush()
    held[0]({ 2019: { '01': 2 } })
    await flush()
    expect(w.text()).toContain('2025')
    expect(w.text()).not.toContain('2019')
    w.unmount()
  })

  it('expandTool opens the group and the date dimension', async () => {
    const { w } = await mountSidebar()
    await ids(w, 'sidebar-dim-date')[0].trigger('click')
    expect(ids(w, 'sidebar-body-date')[0].isVisible()).toBe(false)
    w.vm.expandTool('cleanup')
    await flush()
    expect(ids(w, 'sidebar-cleanup-blurry').length).toBe(1)
    expect(ids(w, 'sidebar-body-date')[0].isVisible()).toBe(true)
    w.unmount()
  })
})

describe('sidebar data', () => {
  it('counts each tag once a photo, most used first', () => {
    expect(tagList({ a: ['x', 'x', 'y'], b: ['y'], c: 'bad' }, ['y'])).toEqual([
      { name: 'y', count: 2, isAi: true },
      { name: 'x', count: 1, isAi: false },
    ])
  })
  it.each([
    ['', ['杭州市:西湖区,余杭区']],
    ['杭州', ['杭州市:西湖区,余杭区']],
    ['西湖', ['杭州市:西湖区']],
    ['北京', []],
  ])('the location tree for "%s"', (key, want) => {
    const tree = [{ city: '杭州市', count: 5, districts: [{ name: '西湖区', count: 3 }, { name: '余杭区', count: 2 }] }]
    expect(narrowLocationTree(tree, key).map((c) => `${c.city}:${c.districts.map((d) => d.name).join(',')}`)).toEqual(want)
  })
  it('dimension matching falls back to the values', () => {
    expect(dimensionMatches('camera', 'Camera', 'eos', { cameras: ['Canon EOS'] })).toBe(true)
    expect(dimensionMatches('rating', 'Rating', 'eos', { cameras: ['Canon EOS'] })).toBe(false)
  })
  it.each([
    [100, 220],
    [300, 300],
    [999, 420],
    [undefined, 240],
  ])('width %s clamps to %s', (w, want) => expect(clampWidth(w)).toBe(want))
  it.each([
    [{ dateFrom: '2024-03-01', dateTo: '' }, ['2024-03-01 ~ …']],
    [{ dateFrom: '', dateTo: '2024-03-01' }, ['… ~ 2024-03-01']],
    [{ location: ' 杭州 ', tags: ['a', 'b'] }, ['Place: Hangzhou', 'Tags: 2']],
    [{ location: '上海市 / 黄浦区' }, ['Place: Shanghai / 黄浦区']],
    [{ location: 'Paris' }, ['Place: Paris']],
    [{ color: '#123456' }, ['#123456']],
  ])('chips of %j', (f, want) => {
    const t = i18n.global.t
    expect(filterChips({ tags: [], minSimilarity: 0, minRating: 0, ...f }, t).map((c) => c.label)).toEqual(want)
  })
  it.each([
    ['zh-CN', '地点：杭州'],
    ['zh-TW', '地點：杭州'],
  ])('a place chip in %s keeps the place\'s own name', (locale, want) => {
    setLocale(locale)
    expect(filterChips({ ...emptyFilters(), location: '杭州' }, i18n.global.t).map((c) => c.label)).toEqual([want])
  })
})
