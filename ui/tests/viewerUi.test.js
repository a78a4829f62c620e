import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { ref, nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { useTagsStore } from '../src/stores/tags.js'
import { useFavoritesStore } from '../src/stores/favorites.js'
import { createPhotoRows } from '../src/composables/viewer/photoRow.js'
import { i18n, setLocale, t } from '../src/i18n/index.js'
import { setTransport } from '../src/ipc/ipc.js'
import { createCommands } from '../src/ipc/commands.js'
import { fakeBackend, flush, toastWords } from './helpers.js'
import PhotoInfoPanel from '../src/components/viewer/PhotoInfoPanel.vue'
import PhotoTextPanel from '../src/components/viewer/PhotoTextPanel.vue'
import { createPhotoTexts } from '../src/composables/viewer/photoTexts.js'
import { createDisplaySizes } from '../src/composables/viewer/displaySize.js'
import { usePhotoActionsStore } from '../src/stores/photoActions.js'
import { useSearchStore } from '../src/stores/search.js'
import { useUiStore } from '../src/stores/ui.js'
import { useConfirmStore } from '../src/stores/confirm.js'
import { useLibraryStore } from '../src/stores/library.js'
import { usePhotoEditsStore } from '../src/stores/photoEdits.js'
import { usePhotoRemovalsStore } from '../src/stores/photoRemovals.js'

beforeEach(() => {
  setActivePinia(createPinia())
  i18n.global.locale.value = 'en-US'
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('photo inspector', () => {
  it("shows the photo's stars, favourite and tags, and follows them", async () => {
    setTransport(fakeBackend({ get_photo_file_size: () => 10, get_photo_file_times: () => null, get_photo_display_size: () => null }))
    const tags = useTagsStore()
    const favorites = useFavoritesStore()
    tags.imageTags = { '/a.jpg': ['trip', '<b>x</b>'] }
    favorites.favorites = ['/a.jpg']
    const w = mount(PhotoInfoPanel, { props: { path: '/a.jpg', exif: { width: 10, height: 10, rating: 3 } }, global: { plugins: [i18n] } })
    await flush()
    const row = (k) => w.find(`[data-row="${k}"]`)
    expect(row('rating').findAll('button.on')).toHaveLength(3)
    expect(row('favorite').text()).toBe('In favorites')
    expect(row('tags').findAll('.chip').map((c) => c.text())).toEqual(['trip', '<b>x</b>'])
    expect(w.find('b').exists()).toBe(false)
    favorites.favorites = []
    tags.imageTags = {}
    await w.setProps({ exif: { width: 10, height: 10, rating: 0 } })
    expect(row('rating').text()).toBe('Not rated')
    expect(row('favorite').text()).toBe('Not in favorites')
    expect(row('tags').text()).toBe('No tags')
    w.unmount()
  })

  it("a bare row (an album's photo) shows the library's facts under what the list set on it", async () => {
    const asked = []
    setTransport(
      fakeBackend({
        get_photos_by_paths: ({ paths }) => {
          asked.push(...paths)
          return paths.map((path) => ({ path, width: 4000, height: 3000, datetime: '2024:05:06 07:08:09', camera: 'Alpha', location: 'Hangzhou', rating: 1 }))
        },
        get_photo_file_size: () => 10,
        get_photo_file_times: () => null,
        get_photo_display_size: () => null,
      }),
    )
    const w = mount(PhotoInfoPanel, { props: { path: '/album/a.jpg', exif: { path: '/album/a.jpg', rating: 4 } }, global: { plugins: [i18n] } })
    await flush()
    const row = (k) => w.find(`[data-row="${k}"]`)
    expect(row('app.infoDatetime').text()).toBe('2024:05:06 07:08:09')
    expect(row('app.infoCameraLabel').text()).toBe('Alpha')
    expect(row('app.infoLocationLabel').text()).toBe('Hangzhou')
    expect(row('rating').findAll('button.on')).toHaveLength(4)
    // A full row is shown as it is, without asking.
    await w.setProps({ path: '/b.jpg', exif: { path: '/b.jpg', width: 1, height: 1, camera: 'Beta' } })
    await flush()
    expect(row('app.infoCameraLabel').text()).toBe('Beta')
    expect(asked).toEqual(['/album/a.jpg'])
    w.unmount()
  })

  it('a bare row is asked once; a failed lookup is asked again', async () => {
    let calls = 0
    const rows = createPhotoRows({ getPhotosByPaths: async ([p]) => (++calls === 1 ? Promise.reject('busy') : [{ path: p, width: 2 }]) })
    expect(await rows.lookup('/a.jpg')).toBe(null)
    expect(await rows.lookup('/a.jpg')).toEqual({ path: '/a.jpg', width: 2 })
    expect(await rows.lookup('/a.jpg')).toEqual({ path: '/a.jpg', width: 2 })
    expect(calls).toBe(2)
  })

  it('shows the file facts as text; markup in a name or EXIF field creates no element', async () => {
    setTransport(
      fakeBackend({
        get_photo_file_size: () => 1536,
        get_photo_file_times: () => ({ created: 0, modified: new Date(2024, 4, 6, 7, 8, 9).getTime() / 1000 }),
        get_photo_display_size: () => ({ width: 4000, height: 3000 }),
      }),
    )
    const path = '/p/<img src=x onerror=alert(1)>.jpg'
    const w = mount(PhotoInfoPanel, {
      props: { path, exif: { width: 4000, height: 3000, camera: '<b>Cam</b>' }, headerName: true },
      global: { plugins: [i18n] },
    })
    await flush()
    const row = (k) => w.find(`[data-row="${k}"]`)
    expect(row('app.infoFormat').text()).toBe('JPEG')
    expect(row('app.infoFileSize').text()).toBe('1.5 KB')
    expect(row('app.infoDimensions').text()).toBe('4000 × 3000')
    expect(row('app.infoPixels').text()).toBe('12.0 MP')
    expect(row('app.infoModified').text()).toBe('2024-05-06 07:08:09')
    expect(row('app.infoCreated').exists()).toBe(false)
    expect(row('app.infoFolder').text()).toBe('/p')
    expect(row('app.infoCameraLabel').text()).toBe('<b>Cam</b>')
    expect(w.find('img').exists()).toBe(false)
    expect(w.find('b').exists()).toBe(false)
    expect(w.find('.info-name').text()).toBe('<img src=x onerror=alert(1)>.jpg')
    w.unmount()
  })

  it('a slow answer for an earlier photo never shows on the newer one; a failed size is asked again', async () => {
    let release
    let sizeCalls = 0
    setTransport(
      fakeBackend({
        get_photo_file_size: ({ path }) => {
          sizeCalls++
          if (path === '/slow.jpg') return new Promise((r) => (release = () => r(9999999)))
          if (path === '/fail.jpg' && sizeCalls < 4) throw 'io error'
          return 2048
        },
        get_photo_file_times: () => null,
        get_photo_display_size: () => null,
      }),
    )
    const w = mount(PhotoInfoPanel, { props: { path: '/slow.jpg', exif: {} }, global: { plugins: [i18n] } })
    await flush()
    await w.setProps({ path: '/fast.jpg' })
    await flush()
    release()
    await flush()
    expect(w.find('[data-row="app.infoFileSize"]').text()).toBe('2.0 KB')
    await w.setProps({ path: '/fail.jpg' })
    await flush()
    expect(w.find('[data-row="app.infoFileSize"]').exists()).toBe(false)
    await w.setProps({ path: '/fast.jpg' })
    await w.setProps({ path: '/fail.jpg' })
    await flush()
    expect(sizeCalls).toBe(4)
    w.unmount()
  })

  it('display sizes are asked once per rotation version', async () => {
    let handler = null
    let turned = false
    let calls = 0
    const s = createDisplaySizes({
      cmd: { getPhotoDisplaySize: async () => (calls++, turned ? { width: 3000, height: 4000 } : { width: 4000, height: 3000 }) },
      listen: async (_, fn) => (handler = fn),
    })
    const p = ref('/a.jpg')
    const size = s.useDisplaySize(p)
    await flush()
    expect(size.value).toEqual({ width: 4000, height: 3000 })
    await s.lookup('/a.jpg')
    expect(calls).toBe(1)
    turned = true
    handler()
    await nextTick()
    await flush()
    expect(size.value).toEqual({ width: 3000, height: 4000 })
  })
})

describe('recognised-text panel', () => {
  function texts(stored, onDemand) {
    const calls = []
    const cmd = createCommands(async (name) => {
      calls.push(name)
      if (name === 'get_photo_texts') return stored()
      return onDemand()
    })
    return { t: createPhotoTexts(cmd), calls }
  }
  it.each([
    ['stored text never triggers recognition', () => [{ text: 'a', confidence: 0.9 }], () => [], ['get_photo_texts'], ['a']],
    ['no stored text recognises once', () => [], () => [{ text: 'b', confidence: 0.5 }], ['get_photo_texts', 'extract_ocr_on_demand'], ['b']],
    ['recognition that finds only blanks finds no text', () => [], () => [{ text: '', confidence: 0 }, { text: ' \n', confidence: 0.2 }], ['get_photo_texts', 'extract_ocr_on_demand'], []],
  ])('%s', async (_, stored, onDemand, wantCalls, wantLines) => {
    const { t, calls } = texts(stored, onDemand)
    await t.load('/x.jpg')
    expect(calls).toEqual(wantCalls)
    expect(t.lines.value.map((l) => l.text)).toEqual(wantLines)
    expect(t.loading.value).toBe(false)
  })
  it('a command that answers an error gives a clear error state', async () => {
    const { t } = texts(() => Promise.reject('Command get_photo_texts not found'), () => [])
    await t.load('/x.jpg')
    expect(t.lines.value).toEqual([])
    expect(t.error.value).toContain('get_photo_texts')
  })
  it('shows a stored line holding markup literally', () => {
    const w = mount(PhotoTextPanel, {
      props: { lines: [{ text: '<script>x()</script><i>hi</i>', confidence: 0.876 }] },
      global: { plugins: [i18n] },
    })
    const line = w.find('[data-test="photo-text-line"]')
    expect(line.find('.line').text()).toBe('<script>x()</script><i>hi</i>')
    expect(line.find('i').exists()).toBe(false)
    expect(line.find('script').exists()).toBe(false)
    expect(line.find('.conf').text()).toBe('88%')
    w.unmount()
  })
})

// The photo actions over a result list of `paths`; the toasts as their keys, a delete confirmed.
function actionsOver(rows, handlers = {}) {
  setTransport(fakeBackend(handlers))
  const search = useSearchStore()
  search.results = rows
  search.totalResults = rows.length
  const toasts = []
  useUiStore().showToast = (m, type) => toasts.push([toastWords(m, (k, a) => (a && Object.keys(a).length ? `${k}:${JSON.stringify(a)}` : k)), type])
  const asked = []
  useConfirmStore().confirm = async (o) => (asked.push(o.title), true)
  return { search, toasts, asked, actions: usePhotoActionsStore() }
}

describe('deleting photos', () => {
  const abc = () => [{ path: '/a' }, { path: '/b' }, { path: '/c' }]
  it('re-adds exactly the photos whose Trash step failed, says so, and lowers the counts by the ones that went', async () => {
    const r = actionsOver(abc(), { delete_images: () => ({ deleted: ['/a'], failed: ['/c'], db_removed: 1, freed_bytes: 10 }) })
    const library = useLibraryStore()
    library.dbCount = 3
    const lowered = vi.spyOn(library, 'photosDeleted')
    const forgotten = vi.spyOn(usePhotoRemovalsStore(), 'forgetDeleted')
    expect(await r.actions.deletePhotos(['/a', '/c'])).toBe(true)
    expect(r.search.results.map((x) => x.path)).toEqual(['/b', '/c'])
    expect(r.search.totalResults).toBe(2)
    expect(lowered.mock.calls).toEqual([[1]])
    expect(forgotten.mock.calls).toEqual([[['/a']]])
    expect(r.toasts).toEqual([['app.deleteFailedSome:{"n":1}', 'error']])
  })
  // The dialog's title and description take the count's form in every catalogue; Chinese joins
  // its sentences without a space.
  it.each([
    ['en-US', ['/a'], 'Delete photo?', 'This photo will be deleted. The file goes to the Trash and can be restored from there.'],
    ['en-US', ['/a', '/b'], 'Delete 2 photos?', '2 photos will be deleted. The files go to the Trash and can be restored from there.'],
    ['zh-CN', ['/a'], '删除照片？', '将删除这张照片。文件会移到回收站，可从那里恢复。'],
    ['zh-CN', ['/a', '/b'], '删除 2 张照片？', '将删除 2 张照片。文件会移到回收站，可从那里恢复。'],
    ['zh-TW', ['/a'], '刪除照片？', '將刪除這張照片。檔案會移到垃圾桶，可從那裡復原。'],
    ['zh-TW', ['/a', '/b', '/c'], '刪除 3 張照片？', '將刪除 3 張照片。檔案會移到垃圾桶，可從那裡復原。'],
  ])('in %s, deleting %j asks "%s"', async (locale, paths, title, desc) => {
    setLocale(locale)
    const r = actionsOver(paths.map((path) => ({ path })))
    const asked = []
    useConfirmStore().confirm = async (o) => (asked.push([o.title, o.desc]), false)
    expect(await r.actions.deletePhotos(paths)).toBe(false)
    expect(asked).toEqual([[title, desc]])
    expect(r.search.results.map((x) => x.path)).toEqual(paths)
  })
  it('a failed call puts every row back', async () => {
    const r = actionsOver(abc(), { delete_images: () => Promise.reject('boom') })
    expect(await r.actions.deletePhotos(['/a'])).toBe(false)
    expect(r.search.results.map((x) => x.path).sort()).toEqual(['/a', '/b', '/c'])
    expect(r.search.totalResults).toBe(3)
    expect(r.toasts[0]).toEqual(['app.deleteFailedSimple', 'error'])
  })
})

describe('copying a photo path', () => {
  afterEach(() => {
    delete navigator.clipboard
    delete document.execCommand
  })
  it.each([
    ['written', true, [['app.pathCopied', 'success']]],
    ['refused (no clipboard, no copy command)', false, [['app.copyFailedManual', 'error']]],
  ])('the clipboard %s: the toast says so', async (_, written, toasts) => {
    const copied = []
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (text) => (copied.push(text), written ? undefined : Promise.reject(new Error('denied'))) },
    })
    document.execCommand = () => false
    const r = actionsOver([])
    await r.actions.copyPath('/lib/a.jpg')
    expect(copied).toEqual(['/lib/a.jpg'])
    expect(r.toasts).toEqual(toasts)
  })
})

describe('rating a photo', () => {
  it.each([
    ['a stored rating stays shown', () => null, 4, [], 1],
    ['a refused rating shows the old one again and says so', () => Promise.reject('database is locked'), 2, [['app.ratingFailed:{"msg":"database is locked"}', 'error']], 0],
  ])('%s', async (_, answer, shown, toasts, landed) => {
    const sent = []
    const r = actionsOver([{ path: '/a', rating: 2 }, { path: '/b', rating: 0 }], { set_photo_rating: ({ path, rating }) => (sent.push([path, rating]), answer()) })
    const pending = r.actions.rate('/a', 4)
    expect(r.search.results[0].rating).toBe(4)
    await pending
    expect(sent).toEqual([['/a', 4]])
    expect(r.search.results.map((x) => x.rating)).toEqual([shown, 0])
    expect(r.toasts).toEqual(toasts)
    expect(usePhotoEditsStore().landed.ratings).toBe(landed)
  })
})

import { placeMenu } from '../src/composables/viewer/menuPlacement.js'
import RatingStars from '../src/components/viewer/RatingStars.vue'

describe('photo menu and stars', () => {
  it.each([
    ['inside stays', [100, 100], { x: 100, y: 100 }],
    ['the bottom-right corner stays 8 px inside', [1000, 700], { x: 1000 - 200 - 8, y: 700 - 300 - 8 }],
    ['the top-left edge', [2, 3], { x: 8, y: 8 }],
  ])('%s', (_, [x, y], want) => expect(placeMenu(x, y, 200, 300, 1000, 700)).toEqual(want))

  it.each([
    [3, 3, 0],
    [2, 3, 3],
    [0, 5, 5],
  ])('rated %i, clicking star %i gives %i', async (rated, star, want) => {
    const w = mount(RatingStars, { props: { modelValue: rated }, global: { plugins: [i18n] } })
    await w.find(`[data-star="${star}"]`).trigger('click')
    expect(w.emitted('change')).toEqual([[want]])
    expect(w.emitted('update:modelValue')).toEqual([[want]])
    w.unmount()
  })
  it('a read-only control does nothing', async () => {
    const w = mount(RatingStars, { props: { modelValue: 2, readonly: true }, global: { plugins: [i18n] } })
    await w.find('[data-star="4"]').trigger('click')
    expect(w.emitted('change')).toBeUndefined()
    expect(w.findAll('button.on')).toHaveLength(2)
    w.unmount()
  })
})

import PhotoContextMenu from '../src/components/viewer/PhotoContextMenu.vue'

describe("the photo menu's rating row", () => {
  it('holds five stars and its label, no sixth star', async () => {
    const w = mount(PhotoContextMenu, { props: { visible: true, imagePath: '/a.jpg', rating: 2 }, global: { plugins: [i18n] }, attachTo: document.body })
    await flush()
    const row = document.querySelector('[data-test="photo-menu"] .rating-row')
    expect(row.querySelectorAll('svg')).toHaveLength(5)
    expect(row.textContent).toContain('Rating')
    w.unmount()
  })
})

describe('the GPS row', () => {
  it('shows six decimals', async () => {
    setTransport(fakeBackend({ get_photo_file_size: () => 0, get_photo_file_times: () => null, get_photo_display_size: () => null }))
    const w = mount(PhotoInfoPanel, { props: { path: '/a.jpg', exif: { gps: '39.904199999999996,116.40739999999998' } }, global: { plugins: [i18n] } })
    await flush()
    expect(w.find('[data-row="GPS"]').text()).toBe('39.904200, 116.407400')
    w.unmount()
  })
})
