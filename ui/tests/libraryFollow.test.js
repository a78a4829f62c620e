import { describe, it, expect, beforeEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import PhotoCalendar from '../src/components/PhotoCalendar.vue'
import LibraryStatsView from '../src/components/browse/LibraryStatsView.vue'
import MemoriesView from '../src/components/browse/MemoriesView.vue'
import { useLibraryStore } from '../src/stores/library.js'
import { useSearchStore } from '../src/stores/search.js'
import { useFavoritesStore } from '../src/stores/favorites.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { setTransport } from '../src/ipc/ipc.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => {
  setLocale('en-US')
  setActivePinia(createPinia())
})

// The library as the back end counts it: `paths` shrinks when the test deletes a photo.
const library = { paths: [] }
const day = (p) => `2024-05-0${p.slice(-5, -4)}`
const answers = {
  get_photo_dates: () => Object.fromEntries(library.paths.map((p) => [day(p), 1])),
  get_photo_stats: () => ({ totalPhotos: library.paths.length, embeddedPhotos: library.paths.length }),
  get_memories: () => [{ id: 'on_this_day_2023', title: '', memoryType: 'on_this_day', coverPath: library.paths[0], paths: [...library.paths] }],
  get_moments: () => [],
  get_photos_by_paths: () => [],
  get_images_batch: () => ({}),
  ensure_blurhashes: () => ({}),
  prefetch_thumbnails: () => null,
}

// The panels that show what the library holds, opened while photos are deleted elsewhere (a
// clean-up dialog over them, a run that removes missing files): they follow without reopening.
describe('the panels that count the library follow a deletion made elsewhere', () => {
  it.each([
    ['the calendar', PhotoCalendar, (w) => w.find('[data-test="calendar-stats"]').text(), '2024 · 3 days · 3 photos', '2024 · 2 days · 2 photos'],
    ['the statistics', LibraryStatsView, (w) => w.find('[data-testid="stats-total"] strong').text(), '3', '2'],
    ['the memories', MemoriesView, (w) => w.find('[data-testid="memory-card"]').text(), '3 photos', '2 photos'],
  ])('%s', async (_, Panel, shown, before, after) => {
    library.paths = ['/p/1.jpg', '/p/2.jpg', '/p/3.jpg']
    setTransport(fakeBackend(answers))
    const counts = useLibraryStore()
    counts.photoTotal = 3
    const w = mount(Panel, { global: { plugins: [i18n] } })
    await flush()
    expect(shown(w)).toContain(before)
    library.paths = ['/p/1.jpg', '/p/3.jpg']
    counts.photosLeft(2)
    await vi.waitFor(() => expect(shown(w)).toContain(after), { timeout: 3000 })
    w.unmount()
  })
})

// A photo taken out of the favourites while their list is in view leaves the list and its count,
// whichever road took it out (the toolbar's batch, the viewer's or a card's toggle).
describe('the favourites list follows the favourites', () => {
  it.each([
    ['one photo toggled', (tags) => tags.toggleFavorite('/p/2.jpg'), ['/p/1.jpg', '/p/3.jpg']],
    ['a batch taken out', (tags) => tags.setFavorites(['/p/1.jpg', '/p/3.jpg'], false), ['/p/2.jpg']],
  ])('%s', async (_, change, left) => {
    const favourites = ['/p/1.jpg', '/p/2.jpg', '/p/3.jpg']
    setTransport(fakeBackend({ ...answers, get_photos_by_paths: ({ paths }) => paths.map((path) => ({ path })), sync_set_favorites: () => null }))
    const tags = useFavoritesStore()
    tags.favorites = [...favourites]
    const search = useSearchStore()
    await search.showFavoritesResults(favourites)
    expect(search.totalResults).toBe(3)
    change(tags)
    await flush()
    expect([search.results.map((r) => r.path), search.totalResults]).toEqual([left, left.length])
  })

  it('another list keeps its rows when a favourite is taken out', async () => {
    setTransport(fakeBackend({ ...answers, sync_set_favorites: () => null }))
    const tags = useFavoritesStore()
    tags.favorites = ['/p/1.jpg']
    const search = useSearchStore()
    search.setListing([{ path: '/p/1.jpg' }, { path: '/p/2.jpg' }])
    tags.toggleFavorite('/p/1.jpg')
    await flush()
    expect(search.totalResults).toBe(2)
  })
})
