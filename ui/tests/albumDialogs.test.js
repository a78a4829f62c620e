import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { setActivePinia, createPinia } from 'pinia'
import AlbumDialogs from '../src/components/albums/AlbumDialogs.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { useAlbumsStore } from '../src/stores/albums.js'
import { useAlbumSharingStore } from '../src/stores/albumSharing.js'
import { fakeBackend, commitComposition } from './helpers.js'

beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('zh-CN')
  setTransport(fakeBackend({ sync_set_albums: () => null }))
})

const q = (sel) => document.body.querySelector(sel)
const qa = (sel) => [...document.body.querySelectorAll(sel)]

function dialogs() {
  const store = useAlbumsStore()
  const sharing = useAlbumSharingStore()
  const w = mount(AlbumDialogs, { props: { urlOf: (p) => (p === '/a.jpg' ? 'blob:a' : '') }, global: { plugins: [i18n] }, attachTo: document.body })
  return { w, store, sharing }
}

describe('album dialogs', () => {
  it('a blank name is refused under the field; typing clears it; Enter creates', async () => {
    const { w, store, sharing } = dialogs()
    store.openCreateAlbum()
    await nextTick()
    await nextTick()
    expect(document.activeElement).toBe(q('[data-testid="album-create-name"]'))
    q('[data-testid="album-create-submit"]').click()
    await nextTick()
    expect(q('[data-testid="album-create-error"]').textContent).toBe('请输入相册名称')
    const input = q('[data-testid="album-create-name"]')
    input.value = '猫'
    input.dispatchEvent(new Event('input'))
    await nextTick()
    expect(q('[data-testid="album-create-error"]')).toBeNull()
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    input.dispatchEvent(new KeyboardEvent('keyup', { key: 'Enter' }))
    await nextTick()
    expect(store.albums.map((a) => a.name)).toEqual(['猫'])
    expect(q('[data-testid="album-create"]')).toBeNull()
    w.unmount()
  })

  // Pinyin and other input methods commit the typed letters with Enter; that release creates
  // nothing. The next Enter of its own does.
  it('the Enter that commits an input-method composition creates no album', async () => {
    const { w, store, sharing } = dialogs()
    store.openCreateAlbum()
    await nextTick()
    const input = q('[data-testid="album-create-name"]')
    commitComposition(input, 'lvxing')
    await nextTick()
    expect(store.albums).toEqual([])
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', keyCode: 13 }))
    input.dispatchEvent(new KeyboardEvent('keyup', { key: 'Enter', keyCode: 13 }))
    await nextTick()
    expect(store.albums.map((a) => a.name)).toEqual(['lvxing'])
    w.unmount()
  })

  // The new album the picker leads to holds the photo it was open for, with albums or without.
  it.each([
    ['without albums', []],
    ['with albums', [{ id: '1', name: 'A', photos: [], createdAt: 1 }]],
  ])('the picker %s offers a new album that holds the photo; a row adds the photo', async (_, albums) => {
    const { w, store } = dialogs()
    store.albums = albums
    store.openAlbumPicker(['/a.jpg'])
    await nextTick()
    q('[data-testid="album-picker-create"]').click()
    await nextTick()
    expect(q('[data-testid="album-picker"]')).toBeNull()
    expect(q('[data-testid="album-create"]')).not.toBeNull()
    expect(q('[data-testid="album-create-for"]').textContent).toBe('新相册将包含所选的 1 张照片。')
    const input = q('[data-testid="album-create-name"]')
    input.value = '猫'
    input.dispatchEvent(new Event('input'))
    await nextTick()
    q('[data-testid="album-create-submit"]').click()
    await nextTick()
    expect(store.albums.at(-1)).toMatchObject({ name: '猫', photos: ['/a.jpg'], cover: '/a.jpg' })
    store.openAlbumPicker(['/b.jpg'])
    await nextTick()
    q(`[data-testid="album-picker-row"][data-id="${store.albums.at(-1).id}"]`).click()
    await nextTick()
    expect(store.albums.at(-1).photos).toEqual(['/a.jpg', '/b.jpg'])
    expect(q('[data-testid="album-picker"]')).toBeNull()
    // The sidebar's own "new album" is an empty one.
    store.openCreateAlbum()
    await nextTick()
    expect(q('[data-testid="album-create-for"]')).toBeNull()
    w.unmount()
  })

  it('a cover or photo whose image fails to load (deleted) shows the icon or an empty cell, never a broken image', async () => {
    const { w, store, sharing } = dialogs()
    store.albums = [{ id: '1', name: 'A', photos: ['/a.jpg'], cover: '/a.jpg', createdAt: 1 }]
    store.openAlbumPicker(['/b.jpg'])
    await nextTick()
    const row = () => q('[data-testid="album-picker-row"]')
    row().querySelector('img').dispatchEvent(new Event('error'))
    await nextTick()
    expect(row().querySelector('img')).toBeNull()
    expect(row().querySelector('svg')).not.toBeNull()
    store.closeAlbumPicker()
    store.openAlbumView('1')
    await nextTick()
    expect(q('[data-testid="album-view"] img')).toBeNull()
    w.unmount()
  })

  it('the view shows names and paths as text, loaded thumbnails only, and removes with ×', async () => {
    const { w, store, sharing } = dialogs()
    store.albums = [{ id: '1', name: '<img src=x onerror=alert(1)>', photos: ['/a.jpg', '/b.jpg'], cover: '/a.jpg', createdAt: 1 }]
    store.openAlbumView('1')
    await nextTick()
    expect(q('[data-testid="album-view-name"]').textContent).toBe('<img src=x onerror=alert(1)>')
    expect(qa('[data-testid="album-view-photo"]')).toHaveLength(2)
    expect(qa('[data-testid="album-view-photo"] img').map((i) => i.getAttribute('src'))).toEqual(['blob:a'])
    qa('[data-testid="album-view-remove"]')[0].click()
    await nextTick()
    expect(store.albums[0]).toMatchObject({ photos: ['/b.jpg'], cover: '/b.jpg' })
    w.unmount()
  })

  it('importing with blank text asks for the data and creates nothing', async () => {
    const { w, store, sharing } = dialogs()
    sharing.openImportAlbum()
    await nextTick()
    q('[data-testid="album-import-submit"]').click()
    await nextTick()
    expect(q('[data-testid="album-import-error"]').textContent).toBe('请粘贴相册数据或从文件导入')
    expect(document.activeElement).toBe(q('[data-testid="album-import-text"]'))
    expect(store.albums).toEqual([])
    w.unmount()
  })

  it('Escape closes the dialog on top first', async () => {
    const { w, store, sharing } = dialogs()
    store.albums = [{ id: '1', name: 'a', photos: [], createdAt: 1 }]
    store.openAlbumView('1')
    sharing.shareAlbum('1')
    await nextTick()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect([q('[data-testid="album-share"]'), !!q('[data-testid="album-view"]')]).toEqual([null, true])
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(q('[data-testid="album-view"]')).toBeNull()
    w.unmount()
  })
})
