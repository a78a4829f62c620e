import { describe, it, expect, beforeEach, vi } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'
import { setTransport } from '../src/ipc/ipc.js'
import { setLocale } from '../src/i18n/index.js'
import { useAlbumsStore } from '../src/stores/albums.js'
import { useSearchStore } from '../src/stores/search.js'
import { useSelectionStore } from '../src/stores/selection.js'
import { useTagsStore } from '../src/stores/tags.js'
import { useFavoritesStore } from '../src/stores/favorites.js'
import { useLibraryStore } from '../src/stores/library.js'
import { useSmartAlbumsStore } from '../src/stores/smartAlbums.js'
import { usePhotoHostsStore } from '../src/stores/photoHosts.js'
import { useConfirmStore } from '../src/stores/confirm.js'
import { usePhotoActionsStore } from '../src/stores/photoActions.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  setLocale('en-US')
})

const paths = (search) => search.results.map((r) => r.path)

// The back end's side: ratings, favourites, the user's tags and its automatic pairs, and the
// lists it selects by them. A smart album here holds the favourites and the photos of four stars up.
function library() {
  const db = { ratings: { '/p/1.jpg': 5, '/p/2.jpg': 4, '/p/3.jpg': 1 }, favorites: ['/p/3.jpg'], tags: { '/p/1.jpg': ['sea'] }, auto: { '/p/2.jpg': ['sea'] } }
  const all = ['/p/1.jpg', '/p/2.jpg', '/p/3.jpg', '/p/4.jpg']
  const inSmart = (p) => db.favorites.includes(p) || (db.ratings[p] || 0) >= 4
  const tagged = (tag) => all.filter((p) => db.tags[p]?.includes(tag) || db.auto[p]?.includes(tag))
  const be = fakeBackend({
    get_smart_albums: () => [{ id: 's1', name: 'Best', icon: 'star', rule_json: '{}', cover: '' }],
    preview_smart_album: () => all.filter(inSmart).length,
    get_smart_album_photos: ({ offset, limit }) => {
      const rows = all.filter(inSmart)
      return { photos: rows.slice(offset, offset + (limit ?? 120)).map((path) => ({ path, rating: db.ratings[path] || 0 })), total: rows.length, hasMore: false }
    },
    get_photos_by_tag: ({ tag }) => ({ results: tagged(tag).map((path) => ({ path })), total: tagged(tag).length, hasMore: false, searchId: 7 }),
    set_photo_rating: ({ path, rating }) => void (db.ratings[path] = rating),
    batch_set_rating: ({ paths, rating }) => void paths.forEach((p) => (db.ratings[p] = rating)),
    sync_get_favorites: () => ({ favorites: [...db.favorites] }),
    sync_set_favorites: ({ data }) => void (db.favorites = [...data.favorites]),
    sync_set_tags: ({ data }) => void (db.tags = structuredClone(data.tags)),
    sync_set_albums: () => null,
    sync_get_tags: () => ({ tags: structuredClone(db.tags) }),
    get_auto_tags: () => Object.fromEntries(Object.entries(db.auto).map(([p, names]) => [p, names.map((name) => ({ name, score: 0.3 }))])),
    sync_get_classification_tags: () => [],
    forget_auto_tag: ({ name, path }) => {
      for (const p of Object.keys(db.auto)) if (!path || p === path) db.auto[p] = db.auto[p].filter((n) => n !== name)
    },
    get_images_batch: () => ({}),
    ensure_blurhashes: () => ({}),
    prefetch_thumbnails: () => null,
  })
  setTransport(be)
  return { db, be }
}

function hosts() {
  const search = useSearchStore()
  const selection = useSelectionStore()
  const store = useAlbumsStore()
  const albums = store
  const smart = useSmartAlbumsStore()
  usePhotoHostsStore().openViewer = () => {}
  // A tag deleted from the sidebar is asked about first: yes.
  useConfirmStore().confirm = async () => true
  const photos = usePhotoActionsStore()
  return { search, selection, store, albums, smart, photos, tags: useTagsStore(), favorites: useFavoritesStore() }
}

// A smart album in view is asked again once the back end holds a rating or favourite that
// takes a photo into it or out of it; the view keeps its place and the selection what stayed.
describe('a smart album in view follows the edits that change what matches', () => {
  it.each([
    ['a rating lowered takes a photo out', ({ photos }) => photos.rate('/p/2.jpg', 2), ['/p/1.jpg', '/p/3.jpg']],
    ['a rating raised brings one in', ({ photos }) => photos.rate('/p/4.jpg', 5), ['/p/1.jpg', '/p/2.jpg', '/p/3.jpg', '/p/4.jpg']],
    ['a favourite taken out', ({ favorites }) => favorites.toggleFavorite('/p/3.jpg'), ['/p/1.jpg', '/p/2.jpg']],
    ['a favourite put in', ({ favorites }) => favorites.setFavorites(['/p/4.jpg'], true), ['/p/1.jpg', '/p/2.jpg', '/p/3.jpg', '/p/4.jpg']],
  ])('%s', async (_, edit, after) => {
    library()
    const h = hosts()
    await h.favorites.loadFavorites()
    await h.smart.loadSmartAlbums()
    await h.smart.openSmartAlbumView('s1')
    expect(paths(h.search)).toEqual(['/p/1.jpg', '/p/2.jpg', '/p/3.jpg'])
    h.selection.apply(['/p/1.jpg', '/p/2.jpg', '/p/3.jpg'])
    const seq = h.search.freshList.seq
    edit(h)
    await vi.waitFor(() => expect(paths(h.search)).toEqual(after))
    expect(h.search.totalResults).toBe(after.length)
    expect(h.search.freshList.seq).toBe(seq)
    expect([...h.selection.selected].sort()).toEqual(['/p/1.jpg', '/p/2.jpg', '/p/3.jpg'].filter((p) => after.includes(p)))
    expect(h.smart.currentSmartAlbumId).toBe('s1')
  })

  it('a list that replaced the smart album is left alone', async () => {
    const { be } = library()
    const h = hosts()
    await h.smart.loadSmartAlbums()
    await h.smart.openSmartAlbumView('s1')
    await h.search.showTagResults('sea')
    const asked = be.calls.filter((c) => c.name === 'get_smart_album_photos').length
    await h.photos.rate('/p/2.jpg', 2)
    await flush(10)
    expect(be.calls.filter((c) => c.name === 'get_smart_album_photos')).toHaveLength(asked)
    expect(paths(h.search)).toEqual(['/p/1.jpg', '/p/2.jpg'])
  })
})

// An album opened into the grid: a photo taken out of the album, in its own view or by a
// delete, leaves the grid, its count and the selection.
describe('an album listed in the grid follows its photos', () => {
  it.each([
    ['taken out in the album view', ({ albums }) => albums.removeFromAlbum('a1', '/p/2.jpg')],
    ['deleted from the library', ({ store }) => store.forgetPhotos(['/p/2.jpg'])],
  ])('%s', async (_, remove) => {
    library()
    const h = hosts()
    h.store.albums = [{ id: 'a1', name: 'Trip', photos: ['/p/1.jpg', '/p/2.jpg', '/p/3.jpg'], createdAt: 1 }]
    h.albums.openAlbumView('a1')
    usePhotoHostsStore().openAlbumPhoto('/p/1.jpg')
    h.selection.apply(['/p/2.jpg', '/p/3.jpg'])
    remove(h)
    await flush()
    expect(paths(h.search)).toEqual(['/p/1.jpg', '/p/3.jpg'])
    expect(h.search.totalResults).toBe(2)
    expect([...h.selection.selected]).toEqual(['/p/3.jpg'])
  })

  it('stops following once another list replaced it', async () => {
    library()
    const h = hosts()
    h.store.albums = [{ id: 'a1', name: 'Trip', photos: ['/p/1.jpg', '/p/2.jpg'], createdAt: 1 }]
    h.albums.openAlbumView('a1')
    usePhotoHostsStore().openAlbumPhoto('/p/1.jpg')
    h.search.setListing([{ path: '/p/1.jpg' }, { path: '/p/2.jpg' }])
    h.albums.removeFromAlbum('a1', '/p/2.jpg')
    await flush()
    expect(paths(h.search)).toEqual(['/p/1.jpg', '/p/2.jpg'])
  })
})

// A tag's photos are the back end's answer (with its automatic pairs, which the window may not
// hold): once it holds a tag change the list is asked again, keeping the view's place.
describe('a tag list in view follows the tags', () => {
  it.each([
    ['the user\'s tag taken off', ({ tags }) => tags.removeTag('/p/1.jpg', 'sea'), ['/p/2.jpg']],
    ['an automatic pair taken off', ({ tags }) => tags.removeTag('/p/2.jpg', 'sea'), ['/p/1.jpg']],
    ['the tag put on another photo', ({ tags }) => tags.addTagToPhotos(['/p/4.jpg'], 'sea'), ['/p/1.jpg', '/p/2.jpg', '/p/4.jpg']],
    ['the tag deleted', ({ tags }) => tags.deleteTag('sea'), []],
  ])('%s', async (_, edit, after) => {
    library()
    const h = hosts()
    await h.tags.loadTags()
    await h.tags.loadAutoTags()
    await h.search.showTagResults('sea')
    expect(paths(h.search)).toEqual(['/p/1.jpg', '/p/2.jpg'])
    h.selection.apply(['/p/1.jpg', '/p/2.jpg'])
    const seq = h.search.freshList.seq
    edit(h)
    await vi.waitFor(() => expect(paths(h.search)).toEqual(after))
    expect(h.search.totalResults).toBe(after.length)
    expect(h.search.freshList.seq).toBe(seq)
    expect(h.search.listKind).toBe('tag')
    expect([...h.selection.selected].sort()).toEqual(['/p/1.jpg', '/p/2.jpg'].filter((p) => after.includes(p)))
  })
})

// A tag's list asked again while a further page of the list as it was is still on its way: that
// page belongs to the old answer, and landing after the fresh one it would bring back a photo
// that left and page the fresh list from the wrong place.
describe('a tag list asked again drops the old list\'s late page', () => {
  it('keeps the fresh answer and pages it from its own start', async () => {
    const { db, be } = library()
    db.tags['/p/3.jpg'] = ['sea']
    // One row a page; each ask of the tag is a search of its own over the rows of that moment.
    const searches = new Map()
    const all = ['/p/1.jpg', '/p/2.jpg', '/p/3.jpg', '/p/4.jpg']
    const page = (id, n) => {
      const rows = searches.get(id)
      return { results: rows.slice(n, n + 1).map((path) => ({ path })), total: rows.length, hasMore: n + 1 < rows.length, searchId: id }
    }
    be.handlers.get_photos_by_tag = ({ tag }) => {
      const id = searches.size + 1
      searches.set(id, all.filter((p) => db.tags[p]?.includes(tag) || db.auto[p]?.includes(tag)))
      return page(id, 0)
    }
    let release = null
    be.handlers.search_next_page = ({ searchId, page: n }) =>
      searchId === 1 ? new Promise((r) => (release = () => r(page(searchId, n)))) : page(searchId, n)
    const h = hosts()
    await h.tags.loadTags()
    await h.tags.loadAutoTags()
    await h.search.showTagResults('sea')
    expect(paths(h.search)).toEqual(['/p/1.jpg'])
    h.search.loadNextPage()
    await vi.waitFor(() => expect(release).toBeTypeOf('function'))
    h.tags.removeTag('/p/2.jpg', 'sea')
    // The save and the automatic pair forgotten may each ask again.
    await vi.waitFor(() => expect(searches.size).toBeGreaterThanOrEqual(2))
    await flush(10)
    expect(h.search.totalResults).toBe(2)
    h.search.loadNextPage()
    await vi.waitFor(() => expect(paths(h.search)).toEqual(['/p/1.jpg', '/p/3.jpg']))
    release()
    await flush()
    expect(paths(h.search)).toEqual(['/p/1.jpg', '/p/3.jpg'])
    expect(h.search.totalResults).toBe(2)
    expect(h.search.hasMore).toBe(false)
  })
})

describe('a smart album asked again drops the old answer\'s late page', () => {
  it('shows each photo once', async () => {
    const { db, be } = library()
    const inSmart = (p) => db.favorites.includes(p) || (db.ratings[p] || 0) >= 4
    // One row a page unless more are asked for; a further page of the first answer is held.
    let release = null
    be.handlers.get_smart_album_photos = ({ offset, limit }) => {
      const rows = ['/p/1.jpg', '/p/2.jpg', '/p/3.jpg', '/p/4.jpg'].filter(inSmart)
      const n = limit ?? 1
      const answer = { photos: rows.slice(offset, offset + n).map((path) => ({ path, rating: db.ratings[path] || 0 })), total: rows.length, hasMore: offset + n < rows.length }
      return offset > 0 && !release ? new Promise((r) => (release = () => r(answer))) : answer
    }
    const h = hosts()
    await h.favorites.loadFavorites()
    await h.smart.loadSmartAlbums()
    await h.smart.openSmartAlbumView('s1')
    expect(paths(h.search)).toEqual(['/p/1.jpg'])
    h.search.loadNextPage()
    await vi.waitFor(() => expect(release).toBeTypeOf('function'))
    await h.photos.rate('/p/4.jpg', 5)
    await vi.waitFor(() => expect(paths(h.search)).toEqual(['/p/1.jpg', '/p/2.jpg', '/p/3.jpg', '/p/4.jpg']))
    release()
    await flush()
    expect(paths(h.search)).toEqual(['/p/1.jpg', '/p/2.jpg', '/p/3.jpg', '/p/4.jpg'])
    expect(h.search.hasMore).toBe(false)
  })
})

// The sidebar's count of a smart album follows what its rule matches, whether or not it is in view.
describe('a smart album\'s count follows the edits', () => {
  it.each([
    ['a rating lowered', ({ photos }) => photos.rate('/p/2.jpg', 2), 2],
    ['a favourite put in', ({ favorites }) => favorites.setFavorites(['/p/4.jpg'], true), 4],
    ['photos that left the library', ({ db }) => {
      db.favorites = []
      useLibraryStore().dbCount = 3
    }, 2],
  ])('%s', async (_, edit, n) => {
    const { db } = library()
    const h = hosts()
    useLibraryStore().dbCount = 4
    await h.favorites.loadFavorites()
    await h.smart.loadSmartAlbums()
    await vi.waitFor(() => expect(h.smart.smartCounts).toEqual({ s1: 3 }))
    edit({ ...h, db })
    await vi.waitFor(() => expect(h.smart.smartCounts).toEqual({ s1: n }))
  })
})
