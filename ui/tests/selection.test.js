// The results' selection: what keeps and drops it, and the toolbar's actions reaching the back
// end with the selected photos, over the real stores, hosts and photo actions.
import { describe, it, expect, beforeEach, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import ResultsView from '../src/components/ResultsView.vue'
import TagDialog from '../src/components/TagDialog.vue'
import { useConfirmStore } from '../src/stores/confirm.js'
import { useSelectionStore } from '../src/stores/selection.js'
import { useTagsStore } from '../src/stores/tags.js'
import { useTagDialogStore } from '../src/stores/tagDialog.js'
import { useFavoritesStore } from '../src/stores/favorites.js'
import { useAlbumsStore } from '../src/stores/albums.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { stampEscape } from '../src/composables/confirm.js'
import { tagList } from '../src/composables/sidebarPanel.js'
import { flush, showResults, toastWords } from './helpers.js'

const list = (n) => Array.from({ length: n }, (_, i) => ({ path: `/p/${i}.jpg`, rating: 0 }))
const paths = (...idx) => idx.map((i) => `/p/${i}.jpg`)
const key = (k, o = {}) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, ...o }))

let pinia
beforeEach(() => {
  setLocale('zh-CN')
  localStorage.clear()
  pinia = createPinia()
  setActivePinia(pinia)
})

/** The results view as the shell wires it: the toolbar's actions over the real hosts. */
function mountResults({ n = 6, handlers = {}, albums = [], confirm = async () => true } = {}) {
  const stores = showResults({
    items: list(n),
    handlers: {
      batch_set_rating: () => null,
      delete_images: ({ paths }) => ({ deleted: paths, failed: [], db_removed: paths.length, freed_bytes: 0 }),
      open_in_explorer: () => null,
      sync_set_favorites: () => null,
      sync_set_albums: () => null,
      sync_set_tags: () => null,
      record_behavior_events: () => null,
      ...handlers,
    },
  })
  useConfirmStore().confirm = confirm
  const selection = useSelectionStore()
  const tags = useTagsStore()
  const albumsStore = useAlbumsStore()
  albumsStore.albums = albums
  const favorites = useFavoritesStore()
  const w = mount(ResultsView, {
    global: { plugins: [pinia, i18n] },
    attachTo: document.body,
    props: { measureOverride: () => ({ columns: 3, rowGap: 4, cardHeight: 100, viewHeight: 600, scrollTop: 0 }) },
  })
  return { w, ...stores, selection, tags, favorites, tagsHost: tags, tagDialog: useTagDialogStore(), albumsStore }
}

/** Selects photos 1 to 3 the way a user does: ctrl-click one, shift-click another. */
async function selectOneToThree(w) {
  await flush()
  await w.find('[data-index="1"]').trigger('click', { ctrlKey: true })
  await w.find('[data-index="3"]').trigger('click', { shiftKey: true })
  await flush()
}
const calls = (be, name) => be.calls.filter((c) => c.name === name).map((c) => c.args)
const lastToast = (ui) => ui.toasts.map((x) => ({ ...x, message: toastWords(x.message) })).at(-1)

describe('what keeps a selection', () => {
  it('ctrl- and shift-clicks select a range and show the toolbar with the count; Escape leaves it', async () => {
    const { w, selection } = mountResults()
    await selectOneToThree(w)
    expect([...selection.selected]).toEqual(paths(1, 2, 3))
    expect(w.find('[data-test="selected-count"]').text()).toBe('（已选 3 张）')
    expect(w.find('[data-test="sel-hide"]').text()).toBe('隐藏 (3)')
    key('Escape')
    await flush()
    expect([selection.mode, selection.selected.size]).toEqual([false, 0])
    expect(w.find('[data-test="selection-bar"]').exists()).toBe(false)
    w.unmount()
  })

  it('an Escape that closed a dialog, or that comes while a dialog is open, keeps the selection', async () => {
    const { w, selection } = mountResults()
    await selectOneToThree(w)
    stampEscape()
    key('Escape')
    const dlg = document.createElement('div')
    dlg.className = 'dialog-backdrop'
    document.body.appendChild(dlg)
    await new Promise((r) => setTimeout(r, 300))
    key('Escape')
    dlg.remove()
    expect(selection.selected.size).toBe(3)
    w.unmount()
  })

  it('a new listing clears it; photos leaving the list leave it; a further page keeps it', async () => {
    const { w, search, selection } = mountResults({ n: 8 })
    await selectOneToThree(w)
    // Another page appended: the selection stays.
    search.results = [...search.results, { path: '/p/extra.jpg' }]
    await flush()
    expect([...selection.selected]).toEqual(paths(1, 2, 3))
    // Photo 2 left the list (removed elsewhere): it leaves the selection, selection mode stays.
    search.results = search.results.filter((r) => r.path !== '/p/2.jpg')
    await flush()
    expect([[...selection.selected], selection.mode]).toEqual([paths(1, 3), true])
    // A new search or listing starts without a selection.
    search.freshList = { seq: search.freshList.seq + 1, query: '' }
    await flush()
    expect([selection.selected.size, selection.mode]).toEqual([0, false])
    w.unmount()
  })

  // A long list arrives page by page while the user works in it: a further page moves no photo,
  // so the shift-click anchor and the keyboard focus stay where the user put them. A list whose
  // photos moved (another order, a photo gone before them) starts over without them.
  it.each([
    ['a further page', (r) => [...r, { path: '/p/extra.jpg' }], paths(2, 3, 4, 5), '/p/7.jpg'],
    ['the same photos in another order', (r) => [...r].reverse(), paths(7, 6, 5, 4, 3, 2), '/p/7.jpg'],
    ['a photo before them gone', (r) => r.filter((x) => x.path !== '/p/0.jpg'), paths(1, 2, 3, 4, 5, 6), '/p/1.jpg'],
  ])('after %s the anchor and the focus are kept only where their photos stayed', async (_why, change, range, afterRight) => {
    const { w, search, selection } = mountResults({ n: 8 })
    await flush()
    // The anchor at photo 2 (ctrl-click), the focus on photo 6 (the keys from there).
    await w.find('[data-index="2"]').trigger('click', { ctrlKey: true })
    for (let i = 0; i < 4; i++) key('ArrowRight')
    await flush()
    expect(w.vm.state.focused.value).toBe(6)
    search.results = change(search.results)
    await flush()
    key('ArrowRight')
    await flush()
    expect(search.displayResults[w.vm.state.focused.value]?.path).toBe(afterRight)
    await w.find('[data-index="5"]').trigger('click', { shiftKey: true })
    await flush()
    expect([...selection.selected].sort()).toEqual([...range].sort())
    w.unmount()
  })

  it('selection mode with nothing selected shows no toolbar; the first click in it toggles', async () => {
    const { w, selection } = mountResults()
    await flush()
    selection.toggleMode()
    await flush()
    expect(w.find('[data-test="selection-bar"]').exists()).toBe(false)
    await w.find('[data-index="4"]').trigger('click')
    await flush()
    expect(w.emitted('openViewer')).toBeUndefined()
    expect(w.find('[data-test="selection-bar"]').exists()).toBe(true)
    await w.find('[data-test="sel-all"]').trigger('click')
    expect(selection.selected.size).toBe(6)
    w.unmount()
  })
})

describe('the selection toolbar', () => {
  it.each([
    ['rating 4 stars', ['sel-rating', '[data-stars="4"]'], 'batch_set_rating', { paths: paths(1, 2, 3), rating: 4 }, '已为 3 张照片评分'],
    ['clearing the rating', ['sel-rating', '[data-stars="0"]'], 'batch_set_rating', { paths: paths(1, 2, 3), rating: 0 }, '已为 3 张照片评分'],
    ['deleting to the Trash', ['sel-delete'], 'delete_images', { paths: paths(1, 2, 3) }, '已将 3 张照片移到回收站'],
  ])('%s sends the selected paths once', async (_, clicks, command, args, toastText) => {
    const { w, be, ui } = mountResults()
    await selectOneToThree(w)
    for (const c of clicks) {
      await w.find(c.startsWith('[') ? c : `[data-test="${c}"]`).trigger('click')
      await flush()
    }
    expect(calls(be, command)).toEqual([args])
    expect(lastToast(ui).message).toBe(toastText)
    w.unmount()
  })

  it('the Delete key deletes the selection as the toolbar does; with nothing selected it sends nothing', async () => {
    const { w, be, ui } = mountResults()
    key('Delete')
    await flush()
    expect(calls(be, 'delete_images')).toEqual([])
    await selectOneToThree(w)
    key('Delete')
    await flush()
    expect(calls(be, 'delete_images')).toEqual([{ paths: paths(1, 2, 3) }])
    expect(lastToast(ui).message).toBe('已将 3 张照片移到回收站')
    w.unmount()
  })

  it('rating shows at once, and a refused rating puts the old ones back', async () => {
    const { w, search, ui } = mountResults({ handlers: { batch_set_rating: () => { throw 'database is locked' } } })
    search.results = search.results.map((r, i) => (i === 2 ? { ...r, rating: 5 } : r))
    await selectOneToThree(w)
    await w.find('[data-test="sel-rating"]').trigger('click')
    w.find('[data-stars="3"]').trigger('click')
    expect(search.results.slice(1, 4).map((r) => r.rating)).toEqual([3, 3, 3])
    await flush()
    expect(search.results.slice(1, 4).map((r) => r.rating)).toEqual([0, 5, 0])
    expect(lastToast(ui)).toMatchObject({ message: '批量评分失败: database is locked', type: 'error' })
    w.unmount()
  })

  it('a delete the user declines sends nothing and keeps the selection; a confirmed one leaves selection mode', async () => {
    let answer = false
    const { w, be, search, selection } = mountResults({ confirm: async () => answer })
    await selectOneToThree(w)
    await w.find('[data-test="sel-delete"]').trigger('click')
    await flush()
    expect([calls(be, 'delete_images').length, selection.selected.size]).toEqual([0, 3])
    answer = true
    await w.find('[data-test="sel-delete"]').trigger('click')
    await flush()
    expect(search.results.map((r) => r.path)).toEqual(paths(0, 4, 5))
    expect([selection.selected.size, selection.mode]).toEqual([0, false])
    w.unmount()
  })

  // The sidebar's tag list counts from the tags store and its timeline reloads when the library
  // count moves: a delete must leave both without the photos that went, once per delete. The
  // albums lose only the photos that went, with one save of the list.
  it.each([
    ['every photo went', { deleted: paths(1, 2, 3), failed: [] }, { cat: 1, favorites: [], listed: 3, album: { photos: paths(4), cover: paths(4)[0] }, albumSaves: 1 }],
    ['one stayed', { deleted: paths(1, 3), failed: paths(2) }, { cat: 2, favorites: paths(2), listed: 4, album: { photos: paths(2, 4), cover: paths(2)[0] }, albumSaves: 1 }],
    ['none went', { deleted: [], failed: paths(1, 2, 3) }, { cat: 3, favorites: paths(1, 2), listed: 6, album: { photos: paths(1, 2, 4), cover: paths(2)[0] }, albumSaves: 0 }],
  ])('a delete where %s forgets the deleted photos\' tags, favourites and album places in one go', async (_, answer, want) => {
    const albums = [{ id: 'x', name: 'X', photos: paths(1, 2, 4), cover: paths(2)[0], createdAt: 1 }]
    const { w, be, tags, favorites, library, albumsStore } = mountResults({ albums, handlers: { delete_images: () => ({ ...answer, db_removed: answer.deleted.length, freed_bytes: 0 }) } })
    tags.imageTags = { [paths(1)[0]]: ['猫'], [paths(2)[0]]: ['猫'], [paths(4)[0]]: ['猫'] }
    favorites.favorites = paths(1, 2)
    const forget = vi.spyOn(tags, 'forgetPhotos')
    await selectOneToThree(w)
    await w.find('[data-test="sel-delete"]').trigger('click')
    await flush()
    expect(forget.mock.calls).toEqual(answer.deleted.length ? [[answer.deleted]] : [])
    expect(tagList(tags.imageTags).find((x) => x.name === '猫').count).toBe(want.cat)
    expect(favorites.favorites).toEqual(want.favorites)
    expect(library.listedCount).toBe(want.listed)
    // The back end dropped their rows itself: nothing is saved.
    expect([calls(be, 'sync_set_tags').length, calls(be, 'sync_set_favorites').length]).toEqual([0, 0])
    expect(albumsStore.albums[0]).toMatchObject(want.album)
    expect(calls(be, 'sync_set_albums').length).toBe(want.albumSaves)
    w.unmount()
  })

  it('partly failed deletions bring those photos back, unselected', async () => {
    const { w, search, selection, ui } = mountResults({ handlers: { delete_images: () => ({ deleted: paths(1, 3), failed: paths(2), db_removed: 2, freed_bytes: 0 }) } })
    await selectOneToThree(w)
    await w.find('[data-test="sel-delete"]').trigger('click')
    await flush()
    expect(search.results.map((r) => r.path)).toEqual(paths(0, 4, 5, 2))
    expect(selection.selected.size).toBe(0)
    expect(lastToast(ui).type).toBe('error')
    w.unmount()
  })

  it.each([
    ['the call fails', () => {
      throw '回收站不可用'
    }],
    ['no photo went to the Trash', () => ({ deleted: [], failed: paths(1, 2, 3), db_removed: 0, freed_bytes: 0 })],
  ])('a delete where %s brings the photos back still selected', async (_, answer) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { w, search, selection, ui } = mountResults({ handlers: { delete_images: answer } })
    await selectOneToThree(w)
    await w.find('[data-test="sel-delete"]').trigger('click')
    await flush()
    expect(search.results.map((r) => r.path).sort()).toEqual(paths(0, 1, 2, 3, 4, 5))
    expect([[...selection.selected].sort(), selection.mode]).toEqual([paths(1, 2, 3), true])
    expect(lastToast(ui).type).toBe('error')
    vi.restoreAllMocks()
    w.unmount()
  })

  it('show in folder opens each photo in list order, then leaves the selection', async () => {
    const { w, be, selection } = mountResults()
    await selectOneToThree(w)
    await w.find('[data-test="sel-open"]').trigger('click')
    await flush()
    expect(calls(be, 'open_in_explorer')).toEqual(paths(1, 2, 3).map((path) => ({ path })))
    expect(selection.mode).toBe(false)
    w.unmount()
  })

  it('hide drops the photos from the list only', async () => {
    const { w, be, search, selection, ui } = mountResults()
    await selectOneToThree(w)
    await w.find('[data-test="sel-hide"]').trigger('click')
    await flush()
    expect(search.results.map((r) => r.path)).toEqual(paths(0, 4, 5))
    expect([selection.selected.size, be.calls.filter((c) => c.name === 'delete_images').length]).toEqual([0, 0])
    expect(lastToast(ui).message).toBe('已从当前列表隐藏 3 张照片')
    w.unmount()
  })

  it('favourite adds the missing ones in one save, and removes all when all are favourites', async () => {
    const { w, be, tags, ui } = mountResults()
    useFavoritesStore().favorites = paths(2)
    await selectOneToThree(w)
    await w.find('[data-test="sel-favorite"]').trigger('click')
    await flush()
    expect(calls(be, 'sync_set_favorites').map((a) => a.data.favorites)).toEqual([paths(2, 1, 3)])
    expect(lastToast(ui).message).toBe('已收藏 2 张照片')
    expect(w.find('[data-test="sel-favorite"]').text()).toBe('取消收藏')
    await w.find('[data-test="sel-favorite"]').trigger('click')
    await flush()
    expect(calls(be, 'sync_set_favorites').at(-1).data.favorites).toEqual([])
    w.unmount()
  })

  it('the album menu lists the albums and adds the selection to the one picked', async () => {
    const { w, be, selection } = mountResults({ albums: [{ id: 'a1', name: '旅行', photos: paths(2), createdAt: 1 }] })
    await selectOneToThree(w)
    await w.find('[data-test="sel-album"]').trigger('click')
    expect(w.findAll('[data-test="sel-album-menu"] button').map((b) => b.text())).toEqual(['旅行', '新建相册…'])
    await w.find('[data-album="a1"]').trigger('click')
    await flush()
    expect(calls(be, 'sync_set_albums').at(-1).data.albums[0].photos).toEqual(paths(2, 1, 3))
    expect(selection.mode).toBe(false)
    w.unmount()
  })

  // With no album yet the menu still offers a new one, which holds the selection once created.
  it('no albums: the album menu makes a new album of the selection; tag opens the batch tag dialog on the selection', async () => {
    const { w, be, selection, albumsStore, tagDialog } = mountResults()
    await selectOneToThree(w)
    await w.find('[data-test="sel-album"]').trigger('click')
    await w.find('[data-test="sel-album-new"]').trigger('click')
    expect([albumsStore.createOpen, albumsStore.createFor]).toEqual([true, paths(1, 2, 3)])
    albumsStore.createAlbum('新的')
    await flush()
    expect(calls(be, 'sync_set_albums').at(-1).data.albums.map((a) => [a.name, a.photos, a.cover])).toEqual([['新的', paths(1, 2, 3), paths(1)[0]]])
    expect([selection.selected.size, selection.mode]).toEqual([0, false])
    await selectOneToThree(w)
    await w.find('[data-test="sel-tag"]').trigger('click')
    expect([tagDialog.dialogOpen, tagDialog.batchPaths]).toEqual([true, paths(1, 2, 3)])
    w.unmount()
  })

  it('tagging 500 selected photos with two tags: one save and one toast per tag, nothing per photo', async () => {
    const { w, be, ui, tags, tagsHost, tagDialog } = mountResults({ n: 500 })
    tags.imageTags = { '/p/7.jpg': ['海'] }
    await flush()
    await w.find('[data-index="0"]').trigger('click', { ctrlKey: true })
    await flush()
    await w.find('[data-test="sel-all"]').trigger('click')
    await w.find('[data-test="sel-tag"]').trigger('click')
    // The dialog as the shell wires it to the tags host.
    const dlg = mount(TagDialog, {
      props: {
        open: tagDialog.dialogOpen,
        path: tagDialog.dialogPath,
        batchPaths: tagDialog.batchPaths,
        imageTags: tags.imageTags,
        onAdd: tagsHost.addTag,
        onAddBatch: tagsHost.addTagToPhotos,
        onClose: tagDialog.closeTagDialog,
      },
      global: { plugins: [pinia, i18n] },
    })
    await dlg.get('[data-testid=tag-input]').setValue('海 家人')
    await dlg.get('[data-testid=tag-submit]').trigger('click')
    await flush()
    const saves = calls(be, 'sync_set_tags').map((a) => a.data.tags)
    expect(saves).toHaveLength(2)
    expect(Object.keys(saves.at(-1))).toHaveLength(500)
    expect(saves.at(-1)['/p/7.jpg']).toEqual(['海', '家人'])
    expect(saves.at(-1)['/p/8.jpg']).toEqual(['海', '家人'])
    expect(ui.toasts.map((x) => toastWords(x.message))).toEqual(['已为 499 张照片添加标签「海」', '已为 500 张照片添加标签「家人」'])
    expect(calls(be, 'record_behavior_events')).toEqual([])
    expect(tagDialog.dialogOpen).toBe(false)
    dlg.unmount()
    w.unmount()
  })

  it('the clear button leaves the selection', async () => {
    const { w, selection } = mountResults()
    await selectOneToThree(w)
    await w.find('[data-test="sel-clear"]').trigger('click')
    expect([selection.selected.size, selection.mode]).toEqual([0, false])
    w.unmount()
  })
})

// Select-all over a result of 194 photos of which 100 are loaded takes all 194: the loaded ones
// at once, the rest when the result list answers them.
describe('selecting the whole result', () => {
  const paths = (from, to) => Array.from({ length: to - from }, (_, i) => `/p${from + i}.jpg`)
  beforeEach(() => setActivePinia(createPinia()))

  it.each([
    ['a result larger than its pages', paths(0, 100), 194, async () => paths(0, 194), 194],
    ['a result all loaded asks for no rest', paths(0, 5), 5, null, 5],
    ['a rest that cannot be read keeps the loaded ones', paths(0, 100), 194, async () => Promise.reject(new Error('gone')), 100],
  ])('%s', async (_, loaded, total, rest, want) => {
    const selection = useSelectionStore()
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const asked = vi.fn(rest ?? (async () => []))
    await selection.toggleAllOfResult({ loaded, total, rest: rest && asked })
    expect(selection.selected.size).toBe(want)
    expect(selection.mode).toBe(true)
    expect(asked).toHaveBeenCalledTimes(rest ? 1 : 0)
    // Again with the whole result selected: cleared, and selection mode ends.
    if (want === total) {
      await selection.toggleAllOfResult({ loaded, total, rest: asked })
      expect(selection.selected.size).toBe(0)
      expect(selection.mode).toBe(false)
    }
  })

  it('a click while the rest is on its way wins over the late answer', async () => {
    const selection = useSelectionStore()
    let answer
    const done = selection.toggleAllOfResult({ loaded: paths(0, 3), total: 10, rest: () => new Promise((r) => (answer = r)) })
    expect(selection.selected.size).toBe(3)
    selection.toggle('/p0.jpg')
    answer(paths(0, 10))
    await done
    expect([...selection.selected]).toEqual(['/p1.jpg', '/p2.jpg'])
  })
})
