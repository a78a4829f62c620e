import { describe, it, expect, beforeEach, vi } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { useAlbumsStore } from '../src/stores/albums.js'
import { useSmartAlbumsStore } from '../src/stores/smartAlbums.js'
import { useAlbumSharingStore } from '../src/stores/albumSharing.js'
import { useSearchStore } from '../src/stores/search.js'
import { useSelectionStore } from '../src/stores/selection.js'
import { useUiStore } from '../src/stores/ui.js'
import { useConfirmStore } from '../src/stores/confirm.js'
import { usePhotoHostsStore } from '../src/stores/photoHosts.js'
import { newAlbumId, albumShareText } from '../src/lib/albums.js'
import { prefillFromFilters } from '../src/composables/smartAlbumRows.js'
import { fakeBackend, flush, toastWords } from './helpers.js'
import { useResultListStore } from '../src/stores/resultList.js'
import { dateSource } from '../src/lib/listSource.js'

// The albums stores over a scripted back end; toasts are collected as the page says them,
// with the catalogue keys and their values in place of the words.
function setup(handlers = {}, opts = {}) {
  const be = fakeBackend({ sync_set_albums: () => null, get_images_batch: () => ({}), ensure_blurhashes: () => ({}), ...handlers })
  setTransport(be)
  const store = useAlbumsStore()
  const smart = useSmartAlbumsStore()
  const sharing = useAlbumSharingStore()
  const search = useSearchStore()
  const selection = useSelectionStore()
  const toasts = []
  const t = (key, params) => (params && Object.keys(params).length ? `${key} ${JSON.stringify(params)}` : key)
  useUiStore().$onAction(({ name, args: [message, type, action] }) => {
    if (name === 'showToast') toasts.push(action ? [toastWords(message, t), type, { ...action, label: toastWords(action.label, t) }] : [toastWords(message, t), type])
  })
  const copied = []
  const clipboard = opts.clipboard ?? { writeText: async (text) => void copied.push(text) }
  vi.stubGlobal('navigator', { ...globalThis.navigator, clipboard })
  const confirmStore = useConfirmStore()
  if (opts.confirm) confirmStore.confirm = opts.confirm
  const opened = []
  usePhotoHostsStore().openViewer = (i) => opened.push(i)
  const saved = () => be.calls.filter((c) => c.name === 'sync_set_albums').map((c) => c.args.data.albums)
  return { be, store, smart, sharing, search, selection, toasts, copied, opened, saved }
}
// The words the page shows for a key, as the stores put them in the album itself or a question.
const words = (key, values) => i18n.global.t(key, values)
// The tables below are read before each test sets the language.
setLocale('zh-CN')

const album = (id, photos, extra = {}) => ({ id, name: `A${id}`, photos, createdAt: 1, ...extra })

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  setLocale('zh-CN')
})

describe('album changes', () => {
  it('creates an album with a fresh id and the trimmed name, saving the whole list', async () => {
    const { store, saved, toasts } = setup()
    store.albums = [album('1', [])]
    store.createOpen = true
    const a = store.createAlbum('  旅行 ')
    expect(a.name).toBe('旅行')
    expect(a.id).toMatch(/^[0-9a-z]{12,}$/)
    expect(store.createOpen).toBe(false)
    await flush()
    expect(saved()).toEqual([[album('1', []), a]])
    expect(toasts).toEqual([['app.albumCreated {"name":"旅行"}', 'success']])
  })

  it('new ids are the time in base 36 and four random characters', () => {
    expect(newAlbumId(36 ** 3, () => 0.999)).toBe('1000zzzz')
  })

  it('adding the same photo twice keeps one entry, shows one toast and makes the first the cover', async () => {
    const { store, toasts } = setup()
    store.albums = [album('1', [])]
    expect(store.addToAlbum('1', '/p/a.jpg')).toBe(true)
    expect(store.addToAlbum('1', '/p/a.jpg')).toBe(false)
    expect(store.addToAlbum('missing', '/p/a.jpg')).toBe(false)
    expect(store.albums[0]).toMatchObject({ photos: ['/p/a.jpg'], cover: '/p/a.jpg' })
    await flush()
    expect(toasts).toHaveLength(1)
  })

  it.each([
    ['the cover: the next photo becomes the cover', ['/a', '/b', '/c'], '/a', '/a', { photos: ['/b', '/c'], cover: '/b' }],
    ['another photo: the cover stays', ['/a', '/b'], '/a', '/b', { photos: ['/a'], cover: '/a' }],
    ['the last photo: no cover is left', ['/a'], '/a', '/a', { photos: [] }],
  ])('removing %s', (_, photos, cover, path, want) => {
    const { store } = setup()
    store.albums = [album('1', photos, { cover })]
    store.removeFromAlbum('1', path)
    expect(store.albums[0].photos).toEqual(want.photos)
    expect(store.albums[0].cover).toBe(want.cover)
  })

  it('a batch add of 10 selected photos to an album holding 3 of them adds 7 and leaves selection mode', async () => {
    const { store, selection, toasts } = setup()
    const ten = Array.from({ length: 10 }, (_, i) => `/p/${i}.jpg`)
    store.albums = [album('1', [ten[2], ten[5], ten[9]])]
    selection.toggleMode()
    selection.apply(ten)
    store.batchAddToAlbum('1')
    expect(store.albums[0].photos).toHaveLength(10)
    expect(store.albums[0].cover).toBe(ten[2])
    expect(selection.selected.size).toBe(0)
    expect(selection.mode).toBe(false)
    await flush()
    expect(toasts[0][0]).toBe('app.batchAddedToAlbum {"n":7,"name":"A1"}')
  })

  it('deleting the album on view closes the view', async () => {
    const { store, toasts } = setup()
    store.albums = [album('1', []), album('2', [])]
    store.openAlbumView('1')
    store.deleteAlbum('1')
    expect(store.albums.map((a) => a.id)).toEqual(['2'])
    expect(store.viewOpen).toBe(false)
    await flush()
    expect(toasts).toEqual([['app.albumDeleted {"name":"A1"}', 'info']])
  })

  it('a photo of the album view becomes the list with the viewer open on it', () => {
    const { store, search, opened } = setup()
    store.albums = [album('1', ['/a', '/b'])]
    search.query = 'cat'
    search.hasSearched = true
    store.openAlbumView('1')
    usePhotoHostsStore().openAlbumPhoto('/b')
    expect(store.viewOpen).toBe(false)
    expect([search.query, search.hasSearched]).toEqual(['', false])
    expect(search.results.map((r) => r.path)).toEqual(['/a', '/b'])
    expect(opened).toEqual([1])
    // Not the default listing: a run's or a delete's refresh of that listing leaves it in view.
    expect(search.showingDefaultListing()).toBe(false)
  })

  it('a photo the album no longer holds lists the album but opens no viewer', () => {
    const { store, search, opened } = setup()
    store.albums = [album('1', ['/a', '/b'])]
    store.openAlbumView('1')
    usePhotoHostsStore().openAlbumPhoto('/gone')
    expect(search.results.map((r) => r.path)).toEqual(['/a', '/b'])
    expect(opened).toEqual([])
    expect(usePhotoHostsStore().viewerMounted).toBe(false)
  })
})

describe('photos that left the library', () => {
  // The back end drops a deleted photo's album rows but keeps a cover pointing at it; the list
  // held here is saved whole, so each album must lose the photos before any later save.
  it.each([
    ['a photo that is not the cover', [album('1', ['/a', '/b'], { cover: '/a' })], ['/b'], [album('1', ['/a'], { cover: '/a' })]],
    ['the cover: the next photo left becomes it', [album('1', ['/a', '/b', '/c'], { cover: '/a' })], ['/a'], [album('1', ['/b', '/c'], { cover: '/b' })]],
    ['the cover and the photos after it', [album('1', ['/a', '/b', '/c'], { cover: '/b' })], ['/b', '/c'], [album('1', ['/a'], { cover: '/a' })]],
    ['every photo: no cover is left', [album('1', ['/a', '/b'], { cover: '/a' })], ['/a', '/b'], [album('1', [])]],
    ['a cover from an import that is not among the photos', [album('1', ['/a'], { cover: '/x' })], ['/x'], [album('1', ['/a'], { cover: '/a' })]],
    [
      'photos in several albums, one album untouched',
      [album('1', ['/a', '/b'], { cover: '/b' }), album('2', ['/c']), album('3', ['/b', '/d'], { cover: '/d' })],
      ['/b', '/gone'],
      [album('1', ['/a'], { cover: '/a' }), album('2', ['/c']), album('3', ['/d'], { cover: '/d' })],
    ],
  ])('%s leaves every album with one save', async (_, albums, gone, want) => {
    const { store, saved } = setup()
    store.albums = albums
    store.forgetPhotos(gone)
    expect(store.albums).toEqual(want)
    await flush()
    expect(saved()).toEqual([want])
  })

  it.each([
    ['none of the photos is in an album', ['/x', '/y']],
    ['no photo', []],
  ])('%s: nothing changes and nothing is saved', async (_, gone) => {
    const { store, saved } = setup()
    store.albums = [album('1', ['/a'], { cover: '/a' })]
    const before = store.albums
    store.forgetPhotos(gone)
    expect(store.albums).toBe(before)
    await flush()
    expect(saved()).toEqual([])
  })

  it('a later album change does not write them back', async () => {
    const { store, saved } = setup()
    store.albums = [album('1', ['/a', '/b'], { cover: '/a' }), album('2', [])]
    store.forgetPhotos(['/a'])
    await flush()
    store.addToAlbum('2', '/c')
    await flush()
    expect(saved().at(-1)).toEqual([album('1', ['/b'], { cover: '/b' }), album('2', ['/c'], { cover: '/c' })])
  })
})

describe('saving albums', () => {
  // A whole-list save answered late must never overwrite a newer list saved after it.
  it('saves go one at a time and the newest list lands last', async () => {
    const sent = []
    let stored = null
    let release = null
    const { store } = setup({
      sync_set_albums: async ({ data }) => {
        const names = data.albums.map((a) => a.name)
        sent.push(names)
        if (sent.length === 1) await new Promise((r) => (release = r))
        stored = names
      },
    })
    store.createAlbum('一')
    store.createAlbum('二')
    store.createAlbum('三')
    await flush()
    expect(sent).toEqual([['一']])
    release()
    await flush()
    expect(sent).toEqual([['一'], ['一', '二', '三']])
    expect(stored).toEqual(['一', '二', '三'])
  })

  it.each([
    ['the bridge answers', () => null, true],
    ['the bridge fails', () => {
      throw 'disk full'
    }, false],
  ])('when %s the save answers whether it landed, and the next save still goes out', async (_, handler, ok) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { store, saved } = setup({ sync_set_albums: handler })
    store.albums = [album('1', [])]
    expect(await store.saveAlbums()).toBe(ok)
    store.albums = [album('1', []), album('2', [])]
    expect(await store.saveAlbums()).toBe(ok)
    expect(saved()).toHaveLength(2)
    warn.mockRestore()
  })
})

describe('loading albums', () => {
  it.each([
    ['the bridge answers albums', { albums: [album('1', [])] }, [album('9', [])], ['1']],
    ['the bridge answers an empty list: deleted albums stay deleted', { albums: [] }, [album('9', [])], []],
    ['the bridge is unavailable: the browser copy', new Error('bridge down'), [album('9', [])], ['9']],
    ['the bridge is unavailable and the copy unreadable', new Error('bridge down'), 'not a list', []],
  ])('%s', async (_, answer, legacy, ids) => {
    localStorage.setItem('photo_albums', JSON.stringify(legacy))
    const { store } = setup({
      sync_get_albums: () => {
        if (answer instanceof Error) throw answer.message
        return answer
      },
    })
    await store.loadAlbums()
    expect(store.albums.map((a) => a.id)).toEqual(ids)
  })
})

describe('sharing', () => {
  it('the share text is the album text with two-space indentation', () => {
    const text = albumShareText({ name: 'x', photos: ['/a'] }, new Date('2026-03-01T08:15:30.123Z'))
    expect(text).toBe('{\n  "type": "photo-album",\n  "name": "x",\n  "photos": [\n    "/a"\n  ],\n  "exportedAt": "2026-03-01T08:15:30.123Z"\n}')
  })

  it('the preview of an album with 1,000 photos is cut after 500 characters', () => {
    const { store, sharing } = setup()
    store.albums = [album('1', Array.from({ length: 1000 }, (_, i) => `/photos/${i}.jpg`))]
    sharing.shareAlbum('1')
    expect(sharing.preview).toHaveLength(503)
    expect(sharing.preview.endsWith('...')).toBe(true)
  })

  it.each([
    ['all written', { written: 2, skipped: 0, requested: 2 }, 'app.albumExportedZip {"n":2}'],
    ['some missing', { written: 1, skipped: 1, requested: 2 }, 'app.albumExportedPartial {"written":1,"skipped":1}'],
  ])('export to ZIP, %s', async (_, answer, toast) => {
    const { store, be, toasts, sharing } = setup({ 'plugin:dialog|save': () => '/out/A1.zip', export_album_zip: () => answer })
    store.albums = [album('1', ['/a', '/b'], { cover: '/b' })]
    sharing.shareAlbum('1')
    await sharing.exportAlbumFile()
    expect(be.calls.find((c) => c.name === 'plugin:dialog|save').args).toMatchObject({ defaultPath: 'A1.zip', filters: [{ name: 'Album Package', extensions: ['zip'] }] })
    expect(be.calls.find((c) => c.name === 'export_album_zip').args).toEqual({ path: '/out/A1.zip', albumName: 'A1', photoPaths: ['/a', '/b'], cover: '/b' })
    expect(toasts).toEqual([[toast, 'success']])
  })

  it.each([
    ['an error the UI knows, in its language', '相册没有可导出的照片', 'backendText.albumNothingToExport'],
    ['any other error as the back end wrote it', 'disk full', 'disk full'],
  ])('a failed export says it failed (%s) and copies the album list only when asked', async (_, error, why) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { store, copied, toasts, sharing } = setup({ 'plugin:dialog|save': () => '/out/A1.zip', export_album_zip: () => { throw error } })
    store.albums = [album('1', ['/a'])]
    await sharing.exportAlbumFile('1')
    expect(toasts).toHaveLength(1)
    const [message, type, action] = toasts[0]
    expect([message, type]).toEqual([`app.albumExportFailed ${JSON.stringify({ msg: why })}`, 'error'])
    expect(copied).toEqual([])
    expect(action.label).toBe('app.albumCopyList')
    await action.onClick()
    expect(JSON.parse(copied[0])).toMatchObject({ type: 'photo-album', name: 'A1', photos: ['/a'] })
    expect(toasts[1]).toEqual(['app.albumCopied', 'success'])
    warn.mockRestore()
  })

  it('a failed copy says to copy by hand', async () => {
    const broken = setup({}, { clipboard: { writeText: async () => { throw new Error('denied') } } })
    broken.store.albums = [album('1', [])]
    expect(await broken.sharing.copyShareText('1')).toBe(false)
    expect(broken.toasts).toEqual([['app.copyFailedManual', 'error']])
  })
})

describe('importing', () => {
  it.each([
    ['text that is not JSON', 'photos: a', '', 'app.parseFailed', null],
    ['text without a type', '{"name":"x","photos":["/a"]}', '', 'app.invalidAlbumData', null],
    ['photos that are not a list', '{"type":"photo-album","photos":"/a"}', '', 'app.invalidAlbumData', null],
    ['the name field wins', '{"type":"photo-album","name":"x","photos":["/a","/a",3]}', ' 我的 ', 'app.albumImported {"name":"我的","n":1}', '我的'],
    ['the text\'s name', '{"type":"photo-album","name":"x","photos":["/a"]}', '', 'app.albumImported {"name":"x","n":1}', 'x'],
    ['no name anywhere', '{"type":"photo-album","photos":[]}', '', `app.albumImported {"name":"${words('app.importedAlbumName')}","n":0}`, words('app.importedAlbumName')],
  ])('%s', async (_, text, nameField, toast, created) => {
    const { store, toasts, sharing } = setup()
    sharing.openImportAlbum()
    sharing.importText = text
    sharing.importName = nameField
    sharing.importAlbumFromText()
    await flush()
    expect(toasts[0][0]).toBe(toast)
    if (created === null) {
      expect(store.albums).toEqual([])
      expect(sharing.importOpen).toBe(true)
    } else {
      expect(store.albums[0]).toMatchObject({ name: created })
      expect(store.albums[0].cover).toBeUndefined()
      expect(sharing.importOpen).toBe(false)
    }
  })

  // Two albums of one name cannot be told apart in the list or the picker: an import whose
  // name is taken gets the first free "name (n)", by text and by archive alike.
  it.each([
    ['a free name', ['A1'], '海边', '海边'],
    ['a taken name', ['海边'], '海边', '海边 (2)'],
    ['the copy taken too', ['海边', '海边 (3)', '海边 (2)'], '海边', '海边 (4)'],
    ['a name like a copy', ['海边 (2)'], '海边 (2)', '海边 (2) (2)'],
  ])('an import under %s', async (_, names, imported, want) => {
    const existing = names.map((name, i) => album(String(i + 1), [], { name }))
    const text = setup()
    text.store.albums = existing
    text.sharing.importText = JSON.stringify({ type: 'photo-album', name: imported, photos: ['/a'] })
    text.sharing.importAlbumFromText()
    await flush()
    expect(text.store.albums.map((a) => a.name)).toEqual([...names, want])
    expect(text.toasts[0][0]).toBe(`app.albumImported {"name":"${want}","n":1}`)

    setActivePinia(createPinia())
    const zip = setup({ 'plugin:dialog|open': () => '/d/a.zip', import_album_zip: () => ({ name: imported, photos: ['/i/a.jpg'], cover: null }) })
    zip.store.albums = existing
    await zip.sharing.importAlbumFromFile()
    await flush()
    expect(zip.store.albums.map((a) => a.name)).toEqual([...names, want])
  })

  it('a picked JSON file fills the text and the blank name field but creates nothing', async () => {
    const text = '{"type":"photo-album","name":"海边","photos":["/a"]}'
    const { store, be, toasts, sharing } = setup({ 'plugin:dialog|open': () => '/d/album.json', load_album_import: () => text })
    sharing.openImportAlbum()
    await sharing.importAlbumFromFile()
    expect(be.calls.find((c) => c.name === 'plugin:dialog|open').args.filters).toEqual([{ name: 'Album', extensions: ['json', 'zip'] }])
    expect([sharing.importText, sharing.importName]).toEqual([text, '海边'])
    expect(store.albums).toEqual([])
    expect(toasts).toEqual([['app.albumFileRead', 'info']])
  })

  it.each([
    ['an archive with photos', { name: '旅行', photos: ['/i/a.jpg', 7], cover: '/i/a.jpg' }, 'app.albumImported {"name":"旅行","n":1}', 'success', { name: '旅行', photos: ['/i/a.jpg'], cover: '/i/a.jpg' }],
    ['an archive without a name', { name: '', photos: ['/i/a.jpg'], cover: null }, `app.albumImported {"name":"${words('app.importedAlbumName')}","n":1}`, 'success', { name: words('app.importedAlbumName'), photos: ['/i/a.jpg'] }],
    ['an archive without photos', { name: 'x', photos: [] }, 'app.albumZipEmpty', 'error', null],
  ])('a picked .ZIP: %s', async (_, answer, toast, type, created) => {
    const { store, toasts, sharing } = setup({ 'plugin:dialog|open': () => '/d/A.ZIP', import_album_zip: () => answer })
    sharing.openImportAlbum()
    await sharing.importAlbumFromFile()
    await flush()
    expect(toasts).toEqual([[toast, type]])
    if (created) expect(store.albums[0]).toMatchObject(created)
    else expect(store.albums).toEqual([])
    if (created && !created.cover) expect(store.albums[0].cover).toBeUndefined()
  })

  it.each([
    ['an error the UI knows, in its language', '解析压缩包失败: 未找到 ZIP 结束标记', 'backendText.zipParseFailed {"msg":"backendText.zipNoEnd"}'],
    ['a photo too large', '照片过大: big.jpg', 'backendText.photoTooLarge {"name":"big.jpg"}'],
    ['any other error as the back end wrote it', '不是 ZIP 压缩包', '不是 ZIP 压缩包'],
  ])('a failing read says why (%s); a dismissed dialog nothing', async (_, error, why) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const bad = setup({ 'plugin:dialog|open': () => '/d/a.zip', import_album_zip: () => { throw error } })
    await bad.sharing.importAlbumFromFile()
    expect(bad.toasts).toEqual([[`app.albumFileReadFailedWhy ${JSON.stringify({ msg: why })}`, 'error']])
    const dismissed = setup({ 'plugin:dialog|open': () => null })
    await dismissed.sharing.importAlbumFromFile()
    expect(dismissed.toasts).toEqual([])
    expect(dismissed.be.calls.map((c) => c.name)).toEqual(['plugin:dialog|open'])
    warn.mockRestore()
  })
})

describe('album files in flight', () => {
  // Writing or unpacking an archive of a large album takes a while, and the dialog's button
  // stays under the pointer: a second click meanwhile must not export or import it twice.
  it.each([
    ['an export', 'export_album_zip', (s) => s.sharing.exportAlbumFile('1'), 'plugin:dialog|save', { written: 1, skipped: 0 }, 1],
    ['an import', 'import_album_zip', (s) => s.sharing.importAlbumFromFile(), 'plugin:dialog|open', { name: '海边', photos: ['/data/imported/a.jpg'], cover: null }, 2],
  ])('a second click during %s asks nothing more', async (_, slow, run, dialog, answer, albums) => {
    const held = []
    const s = setup({
      'plugin:dialog|save': () => '/out/A1.zip',
      'plugin:dialog|open': () => '/in/A1.zip',
      [slow]: () => new Promise((r) => held.push(r)),
    })
    s.store.albums = [album('1', ['/a'])]
    const first = run(s)
    await flush()
    const second = run(s)
    await flush()
    held.splice(0).forEach((r) => r(answer))
    await Promise.all([first, second])
    await flush()
    expect(s.be.calls.filter((c) => c.name === dialog)).toHaveLength(1)
    expect(s.be.calls.filter((c) => c.name === slow)).toHaveLength(1)
    expect(s.store.albums).toHaveLength(albums)
    // The dialog's buttons follow the flag.
    expect(s.sharing.fileBusy).toBe(false)
  })
})

describe('smart albums', () => {
  const rows = (from, n) => Array.from({ length: n }, (_, i) => ({ path: `/p/${from + i}.jpg`, datetime: '2024-01-01 00:00:00', camera: null, rating: (from + i) % 2 }))
  // 250 matching photos served in pages of 120.
  const pages = ({ offset = 0 }) => {
    const n = Math.max(0, Math.min(120, 250 - offset))
    return { photos: rows(offset, n), total: 250, hasMore: offset + n < 250 }
  }

  it('opens as the result list and pages through the search store until hasMore is false', async () => {
    const { store, search, be, smart } = setup({ get_smart_albums: () => [{ id: 's1', name: '五星', icon: 'star', cover: '' }], get_smart_album_photos: pages })
    await smart.loadSmartAlbums()
    const list = useResultListStore()
    list.listSource = dateSource({ year: '2024', month: '05', day: '' })
    await smart.openSmartAlbumView('s1')
    expect([search.query, search.hasSearched, search.results.length, search.totalResults, search.hasMore]).toEqual(['五星', true, 120, 250, true])
    // The album's list is its own, no longer the month's.
    expect([list.listSource.kind, list.listSource.listing]).toEqual(['listing', 'smartAlbum'])
    expect(search.results[0]).toEqual({ path: '/p/0.jpg', similarity: 1, datetime: '2024-01-01 00:00:00' })
    expect(search.results[1].rating).toBe(1)
    expect(smart.currentSmartAlbumId).toBe('s1')
    search.loadNextPage()
    search.loadNextPage() // a second call while a page is loading asks nothing more
    await flush()
    search.loadNextPage()
    await flush()
    search.loadNextPage()
    await flush()
    const offsets = be.calls.filter((c) => c.name === 'get_smart_album_photos').map((c) => c.args.offset)
    expect(offsets).toEqual([0, 120, 240])
    expect([search.results.length, search.hasMore]).toEqual([250, false])
  })

  it('any other listing in its place ends its paging', async () => {
    const { store, search, be, smart } = setup({ get_smart_albums: () => [{ id: 's1', name: 'x' }], get_smart_album_photos: pages })
    await smart.loadSmartAlbums()
    await smart.openSmartAlbumView('s1')
    search.setListing([{ path: '/other.jpg' }], { more: true })
    expect(smart.currentSmartAlbumId).toBe(null)
    search.loadNextPage()
    await flush()
    expect(be.calls.filter((c) => c.name === 'get_smart_album_photos')).toHaveLength(1)
  })

  // Album A answers slowly; something the user chose after it answers first. A's late answer
  // must not take the list back.
  it.each([
    ['another smart album', async ({ smart }) => smart.openSmartAlbumView('s2'), '/s2.jpg', 's2'],
    ['a tag listing', async ({ search }) => search.showTagResults('猫'), '/tag.jpg', null],
    ['a search', async ({ search }) => search.searchWithQuery('海边'), '/found.jpg', null],
  ])('a slow album answer after %s leaves the newer list', async (_, after, shown, current) => {
    let answerA
    const s = setup({
      get_smart_albums: () => [{ id: 's1', name: 'A' }, { id: 's2', name: 'B' }],
      get_smart_album_photos: ({ id }) => (id === 's1' ? new Promise((r) => (answerA = r)) : { photos: [{ path: '/s2.jpg' }], total: 1, hasMore: false }),
      get_photos_by_tag: () => ({ results: [{ path: '/tag.jpg' }], total: 1, hasMore: false, searchId: 0 }),
      get_city_footprint: () => [],
      search: () => ({ results: [{ path: '/found.jpg', similarity: 0.5 }], totalMatches: 1, hasMore: false, searchId: 7 }),
      search_by_text: () => [],
    })
    await s.smart.loadSmartAlbums()
    const first = s.smart.openSmartAlbumView('s1')
    await flush()
    await after(s)
    await flush()
    expect(s.search.results.map((r) => r.path)).toEqual([shown])
    answerA({ photos: [{ path: '/s1.jpg' }], total: 1, hasMore: false })
    await first
    await flush()
    expect(s.search.results.map((r) => r.path)).toEqual([shown])
    expect(s.smart.currentSmartAlbumId).toBe(current)
    expect(s.search.loading).toBe(false)
  })

  it('a page of an album left meanwhile does not hold off the next album\'s pages', async () => {
    const held = []
    const s = setup({
      get_smart_albums: () => [{ id: 's1', name: 'A' }, { id: 's2', name: 'B' }],
      get_smart_album_photos: ({ id, offset }) => {
        if (id === 's1' && offset > 0) return new Promise((r) => held.push(r))
        return { photos: [{ path: `/${id}/${offset}.jpg` }], total: 3, hasMore: true }
      },
    })
    await s.smart.loadSmartAlbums()
    await s.smart.openSmartAlbumView('s1')
    s.search.loadNextPage()
    await flush()
    await s.smart.openSmartAlbumView('s2')
    s.search.loadNextPage()
    await flush()
    held.splice(0).forEach((r) => r({ photos: [{ path: '/s1/1.jpg' }], total: 3, hasMore: true }))
    await flush()
    expect(s.search.results.map((r) => r.path)).toEqual(['/s2/0.jpg', '/s2/1.jpg'])
  })

  it('a failing open toasts the back end text (one the UI does not know as written)', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { toasts, smart } = setup({ get_smart_albums: () => [{ id: 's1', name: 'x' }], get_smart_album_photos: () => { throw 'database is locked' } })
    await smart.loadSmartAlbums()
    await smart.openSmartAlbumView('s1')
    expect(toasts).toEqual([['app.smartAlbumOpenFailed {"msg":"database is locked"}', 'error']])
    warn.mockRestore()
  })

  it.each([
    ['declined: nothing deleted', false, null, ['s1', 's2'], []],
    ['confirmed', true, null, ['s2'], [['app.smartAlbumDeleted {"name":"A"}', 'info']]],
    ['confirmed but refused', true, 'database is locked', ['s1', 's2'], [['app.deleteFailed {"msg":"database is locked"}', 'error']]],
  ])('deleting, %s', async (_, answer, failure, left, toasts) => {
    const asked = []
    const s = setup(
      { get_smart_albums: () => [{ id: 's1', name: 'A' }, { id: 's2', name: 'B' }], delete_smart_album: () => { if (failure) throw failure } },
      { confirm: async (o) => (asked.push(o), answer) },
    )
    await s.smart.loadSmartAlbums()
    await s.smart.deleteSmartAlbum('s1')
    expect(asked[0]).toEqual({ title: words('app.smartAlbumDeleteTitle'), desc: words('app.smartAlbumDeleteDesc', { name: 'A' }), confirmText: words('app.deleteBtn'), danger: true })
    expect(s.smart.smartAlbums.map((a) => a.id)).toEqual(left)
    expect(s.toasts).toEqual(toasts)
  })

  // A toast stands for a while: the words in it, the back end's own among them, are those of the
  // language in force while it shows, before and after a switch.
  it.each([
    ['an open the back end refused', (s) => s.smart.openSmartAlbumView('gone'), { get_smart_album_photos: () => { throw '智能相册不存在' } },
      'Could not open the smart album: This smart album no longer exists', '開啟智慧相簿失敗：這個智慧相簿已不存在'],
    ['an open over a rule that no longer reads', (s) => s.smart.openSmartAlbumView('gone'), { get_smart_album_photos: () => { throw '规则解析失败: expected value at line 1' } },
      'Could not open the smart album: Its rule could not be read: expected value at line 1', '開啟智慧相簿失敗：規則無法讀取：expected value at line 1'],
    ['an open before the library is open', (s) => s.smart.openSmartAlbumView('gone'), { get_smart_album_photos: () => { throw '数据库未初始化' } },
      'Could not open the smart album: The library is still opening', '開啟智慧相簿失敗：圖庫尚未開啟'],
    ['a preset deleted', (s) => s.smart.deleteSmartAlbum('fav'), { delete_smart_album: () => null },
      'Smart album "Favorites" deleted', '已刪除智慧相簿「收藏」'],
    ['a delete the back end refused', (s) => s.smart.deleteSmartAlbum('fav'), { delete_smart_album: () => { throw '数据库未初始化' } },
      'Delete failed: The library is still opening', '刪除失敗：圖庫尚未開啟'],
  ])("%s: the toast follows a language switch", async (_, act, handlers, en, tw) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const albums = [{ id: 'gone', name: '旧的' }, { id: 'fav', name: '收藏', icon: 'heart', is_preset: true }]
    const s = setup({ get_smart_albums: () => albums, ...handlers }, { confirm: async () => true })
    await s.smart.loadSmartAlbums()
    setLocale('en-US')
    await act(s)
    const shown = () => useUiStore().toasts.map((x) => toastWords(x.message))
    expect(shown()).toEqual([en])
    setLocale('zh-TW')
    expect(shown()).toEqual([tw])
    warn.mockRestore()
  })

  it('saving the filters opens the editor pre-filled; no filter, no editor', () => {
    const { search, smart } = setup()
    search.filters = { ...search.filters, location: ' 杭州 ', camera: 'X100', dateTo: '2024-06-30' }
    search.query = '猫'
    search.hasSearched = false
    expect(smart.saveFiltersAsAlbum()).toMatchObject({ name: '杭州 · X100', droppedSemantic: false })
    expect(smart.editorOpen).toBe(true)
    smart.closeEditor()
    search.filters = { ...search.filters, location: '', camera: '', dateTo: '' }
    expect(smart.saveFiltersAsAlbum()).toBe(null)
    expect(smart.editorOpen).toBe(false)
  })
})

describe('filters as smart-album rows', () => {
  const empty = { tags: [], minSimilarity: 0, dateFrom: '', dateTo: '', camera: '', location: '', minRating: 0, color: '' }
  const now = new Date(2025, 2, 10)
  it.each([
    ['only a "to" date', { dateTo: '2024-06-30' }, '', [{ type: 'date_range', start: '1900-01-01', end: '2024-06-30' }], '', false],
    ['only a "from" date ends today', { dateFrom: '2024-01-01' }, '', [{ type: 'date_range', start: '2024-01-01', end: '2025-03-10' }], '', false],
    ['every filter, in order', { dateFrom: '2024-01-01', dateTo: '2024-12-31', camera: ' X100 ', location: '杭州', minRating: 4, color: '#e74c3c', tags: ['猫', '狗'], minSimilarity: 20 }, '',
      [{ type: 'date_range', start: '2024-01-01', end: '2024-12-31' }, { type: 'camera', value: 'X100' }, { type: 'location', value: '杭州' }, { type: 'rating_min', value: 4 }, { type: 'color', color: '#e74c3c' }, { type: 'tag', value: '猫' }, { type: 'tag', value: '狗' }],
      '杭州 · X100', true],
    ['a search text names it and is dropped', { minRating: 3 }, ' 海边 ', [{ type: 'rating_min', value: 3 }], '海边', true],
  ])('%s', (_, f, query, conditions, name, dropped) => {
    expect(prefillFromFilters({ ...empty, ...f }, { query, now })).toEqual({ name, conditions, droppedSemantic: dropped })
  })
  it('only the similarity filter gives nothing to save', () => {
    expect(prefillFromFilters({ ...empty, minSimilarity: 50 })).toBe(null)
  })
})
