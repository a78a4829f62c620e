import { describe, it, expect, beforeEach } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'
import { useLibraryStore } from '../src/stores/library.js'
import { useSelectionStore } from '../src/stores/selection.js'
import { useAlbumsStore } from '../src/stores/albums.js'
import { useSmartAlbumsStore } from '../src/stores/smartAlbums.js'
import { useSearchStore } from '../src/stores/search.js'
import { useBackendStore } from '../src/stores/backend.js'
import { usePhotoRemovalsStore } from '../src/stores/photoRemovals.js'
import { setTransport } from '../src/ipc/ipc.js'
import { fakeBackend, flush } from './helpers.js'
import { ref } from 'vue'
import { moveRows } from '../src/lib/resultRows.js'

// What the stores do with the photos-removed event ({paths, total}): the counts, the selection
// and the covers follow at once, without a reload.
beforeEach(() => setActivePinia(createPinia()))

describe('photos that left the library by any road', () => {
  it('the counts show what is left, then the refresh brings both counts', async () => {
    setTransport(fakeBackend({ get_photo_total: () => 175, get_db_count: () => 170 }))
    const library = useLibraryStore()
    library.photoTotal = 310
    library.dbCount = 300
    const refreshed = library.photosLeft(170)
    expect([library.photoTotal, library.dbCount, library.listedCount]).toEqual([170, 170, 170])
    await refreshed
    expect([library.photoTotal, library.dbCount]).toEqual([175, 170])
  })

  // A delete's photos-removed event can reach the window before the delete's answer: the counts
  // the event set are not lowered a second time for good.
  it('a delete answered after its event leaves the counts as the back end counts them', async () => {
    setTransport(fakeBackend({ get_photo_total: () => 4, get_db_count: () => 4 }))
    const library = useLibraryStore()
    library.photoTotal = 6
    library.dbCount = 6
    await library.photosLeft(4)
    usePhotoRemovalsStore().dropRemoved(['/a', '/b'])
    await flush()
    expect([library.photoTotal, library.dbCount]).toEqual([4, 4])
  })

  it('the removed photos leave the selection, the others stay selected', () => {
    const selection = useSelectionStore()
    selection.apply(['/a', '/b', '/c'])
    selection.drop(['/b', '/x'])
    expect([...selection.selected]).toEqual(['/a', '/c'])
    expect(selection.mode).toBe(true)
    selection.drop(['/a', '/c'])
    expect([selection.selected.size, selection.mode]).toEqual([0, false])
  })

  const album = (id, photos, cover) => ({ id, name: id, photos, createdAt: 1, ...(cover ? { cover } : {}) })
  it.each([
    ['the cover left: the first photo left', album('1', ['/a', '/b', '/c'], '/b'), ['/b'], album('1', ['/a', '/b', '/c'], '/a')],
    ['the cover and the photos before it left', album('1', ['/a', '/b', '/c'], '/a'), ['/a', '/b'], album('1', ['/a', '/b', '/c'], '/c')],
    ['every photo left: no cover', album('1', ['/a'], '/a'), ['/a'], album('1', ['/a'])],
    ['the cover stays', album('1', ['/a', '/b'], '/a'), ['/b'], album('1', ['/a', '/b'], '/a')],
  ])('%s; the photo list stays as the back end keeps it', (_, before, gone, after) => {
    const saves = []
    setTransport(fakeBackend({ sync_set_albums: (a) => saves.push(a) }))
    const albums = useAlbumsStore()
    albums.albums = [before]
    const smart = useSmartAlbumsStore()
    smart.smartAlbums = [{ id: 's', cover: '/a' }, { id: 't', cover: '/z' }]
    albums.coversLeave(gone)
    smart.coversLeave(gone)
    expect(albums.albums).toEqual([after])
    expect(smart.smartAlbums.map((a) => a.cover)).toEqual([gone.includes('/a') ? '' : '/a', '/z'])
    expect(saves).toEqual([])
  })
})

// A listing the back end read before a delete, answered after it (a run's follow, a sort
// change, the next page): the deleted photos stay out of the grid and its count.
describe('a listing on its way while photos leave', () => {
  const rows = (paths) => paths.map((path) => ({ path, similarity: 1 }))
  it.each([
    ['the first page', async (search) => search.loadDefaultPhotos({ keepPlace: true }), 'get_recent_photos'],
    ['the next page', async (search) => search.loadNextPage(), 'search_next_page'],
  ])('%s', async (_, ask, command) => {
    let answer
    const held = () => new Promise((r) => (answer = r))
    const page = { get_recent_photos: () => ({ results: rows(['/a', '/b']), totalMatches: 6, hasMore: true, searchId: 7 }) }
    const be = fakeBackend({ ...page, get_photo_total: () => 4, get_db_count: () => 4, [command]: held, get_images_batch: () => ({}), ensure_blurhashes: () => ({}), sync_get_sources: () => ({ sources: {} }), thumbnail_gen_status: () => ({}) })
    setTransport(be)
    await useBackendStore().listenEvents()
    const library = useLibraryStore()
    library.photoTotal = 6
    const search = useSearchStore()
    if (command !== 'get_recent_photos') await search.loadDefaultPhotos()
    const asked = ask(search)
    await flush()
    be.emit('photos-removed', { paths: ['/b', '/c'], total: 4 })
    answer(command === 'get_recent_photos' ? { results: rows(['/a', '/b', '/c']), totalMatches: 6, hasMore: false } : { results: rows(['/c', '/d']), hasMore: false })
    await asked
    await flush()
    // Four photos are left of the six: the count says so whichever answer was on its way.
    const want = command === 'get_recent_photos' ? [['/a'], 4] : [['/a', '/d'], 4]
    expect([search.results.map((r) => r.path), search.totalResults]).toEqual(want)
  })
})

// A folder removed while the default listing shows a page of its photos and the folder's
// others are among the rows not loaded yet: the count follows the library, so the grid keeps no
// places for the photos that left.
describe('a folder removed under the default listing', () => {
  it('drops the loaded rows at once and counts no photo that left', async () => {
    const rows = (dir, n) => Array.from({ length: n }, (_, i) => ({ path: `${dir}/${i}.jpg`, similarity: 1 }))
    const be = fakeBackend({ get_recent_photos: () => ({ results: [...rows('/a', 60), ...rows('/b', 40)], totalMatches: 124, hasMore: true, searchId: 7 }), get_photo_total: () => 44, get_db_count: () => 44, get_images_batch: () => ({}), ensure_blurhashes: () => ({}), sync_get_sources: () => ({ sources: {} }), thumbnail_gen_status: () => ({}) })
    setTransport(be)
    await useBackendStore().listenEvents()
    const library = useLibraryStore()
    library.photoTotal = 124
    const search = useSearchStore()
    await search.loadDefaultPhotos()
    expect([search.results.length, search.totalResults]).toEqual([100, 124])
    search.folderLeft('/a')
    expect([search.results.length, search.totalResults]).toEqual([40, 64])
    be.emit('photos-removed', { paths: rows('/a', 80).map((r) => r.path), total: 44 })
    await flush()
    expect([search.results.length, search.totalResults]).toEqual([40, 44])
  })
})

describe('photos that moved on disk', () => {
  it('keep their rows, in their places, under the new paths', () => {
    const list = { results: ref([{ path: '/a/1.jpg', rating: 3 }, { path: '/a/2.jpg' }, { path: '/b/3.jpg' }]) }
    expect(moveRows(list, ['/a/1.jpg', '/a/2.jpg', '/gone.jpg'], ['/c/1.jpg', '/c/2.jpg', '/c/9.jpg'])).toBe(2)
    expect(list.results.value).toEqual([{ path: '/c/1.jpg', rating: 3 }, { path: '/c/2.jpg' }, { path: '/b/3.jpg' }])
    const before = list.results.value
    expect(moveRows(list, ['/x.jpg'], ['/y.jpg'])).toBe(0)
    expect(list.results.value).toBe(before)
  })
})
