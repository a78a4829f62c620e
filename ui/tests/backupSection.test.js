import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { setActivePinia, createPinia } from 'pinia'
import BackupSection from '../src/components/settings/BackupSection.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { useUiStore } from '../src/stores/ui.js'
import { useAlbumsStore } from '../src/stores/albums.js'
import { useTagsStore } from '../src/stores/tags.js'
import { useFavoritesStore } from '../src/stores/favorites.js'
import { useRotationsStore } from '../src/stores/rotations.js'
import { useAppStore, defaultSettings } from '../src/stores/app.js'
import { fakeBackend, flush, heldWrites, toastWords } from './helpers.js'

beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('zh-CN')
  localStorage.clear()
})

const q = (sel) => document.body.querySelector(sel)

// Picks a file in the hidden input as the browser would.
async function pick(w, text) {
  const input = w.find('[data-testid="backup-file"]').element
  const file = new File([text], 'b.json', { type: 'application/json' })
  Object.defineProperty(input, 'files', { value: [file], configurable: true })
  input.dispatchEvent(new Event('change'))
  await flush(10)
}

describe('backup section', () => {
  it('a picked backup is previewed, then merged; the import button is busy meanwhile', async () => {
    let release
    const state = { albums: [{ id: '1', name: 'A', photos: [] }] }
    const be = fakeBackend({
      sync_get_albums: () => ({ albums: state.albums }),
      sync_set_albums: (a) => new Promise((r) => (release = () => r((state.albums = a.data.albums), null))),
      'plugin:event|emit': () => null,
    })
    setTransport(be)
    const w = mount(BackupSection, { global: { plugins: [i18n] }, attachTo: document.body })
    await pick(w, JSON.stringify({ version: 1, exportedAt: '2026-03-01T08:15:30.123Z', appVersion: '0.14.1', albums: [{ id: '2', name: 'B', photos: ['/b'] }] }))
    expect(q('[data-testid="backup-preview"]')).not.toBeNull()
    expect(q('[data-testid="backup-preview-albums"]').textContent.trim()).toBe('1')
    expect(q('[data-testid="backup-preview-version"]').textContent).toBe('v0.14.1')
    expect(q('[data-testid="backup-preview-settings"]')).toBeNull()
    q('[data-testid="backup-preview-confirm"]').click()
    await flush(10)
    expect(q('[data-testid="backup-preview"]')).toBeNull()
    expect(w.find('[data-testid="backup-import"]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-testid="backup-import"]').text()).toBe('导入中...')
    release()
    await flush(10)
    expect(state.albums.map((a) => a.id)).toEqual(['1', '2'])
    expect(w.find('[data-testid="backup-import"]').attributes('disabled')).toBeUndefined()
    expect(be.calls.some((c) => c.name === 'plugin:event|emit' && c.args.event === 'backup-imported')).toBe(true)
    expect(useUiStore().toasts.map((x) => [toastWords(x.message), x.type])).toEqual([['已合并导入，界面已刷新', 'success']])
    w.unmount()
  })

  // The back end starts empty; the store's save of the user's change is still unanswered when the
  // merge is confirmed, and the back end answers the newest write first.
  it.each([
    ['tags', (s) => s.tags.addTag('/a.jpg', '猫'), { '/b.jpg': ['狗'] }, { '/a.jpg': ['猫'], '/b.jpg': ['狗'] }],
    ['favorites', (s) => s.favorites.toggleFavorite('/a.jpg'), ['/b.jpg'], ['/a.jpg', '/b.jpg']],
    ['albums', (s) => {
      s.albums.albums = [{ id: 'a', name: 'A', photos: [] }]
      s.albums.saveAlbums()
    }, [{ id: 'b', name: 'B', photos: [] }], [{ id: 'a', name: 'A', photos: [] }, { id: 'b', name: 'B', photos: [] }]],
    ['rotations', (s) => s.rotations.rotate('/a.jpg', 'right'), { '/b.jpg': 180 }, { '/a.jpg': 90, '/b.jpg': 180 }],
    ['settings', (s) => {
      s.app.settings.theme = 'dark'
      s.app.saveSettingsToBridge()
    }, { theme: 'light' }, { ...defaultSettings(), theme: 'light' }],
  ])('an import of %s lands after the store save in flight', async (section, change, backup, want) => {
    const state = { tags: {}, favorites: [], albums: [], rotations: {}, settings: {} }
    const writes = heldWrites()
    // The settings travel as the object itself, and the back end merges their fields.
    const be = fakeBackend({
      [`sync_get_${section}`]: () => (section === 'settings' ? state.settings : { [section]: state[section] }),
      [`sync_set_${section}`]: ({ data }) => writes.hold(() => (state[section] = section === 'settings' ? { ...state.settings, ...data } : data[section], null)),
      'plugin:event|emit': () => null,
    })
    setTransport(be)
    const w = mount(BackupSection, { global: { plugins: [i18n] }, attachTo: document.body })
    change({ albums: useAlbumsStore(), tags: useTagsStore(), favorites: useFavoritesStore(), rotations: useRotationsStore(), app: useAppStore() })
    await pick(w, JSON.stringify({ exportedAt: '2026-03-01T08:15:30.123Z', [section]: backup }))
    q('[data-testid="backup-preview-confirm"]').click()
    await writes.answerNewestFirst()
    expect(state[section]).toEqual(want)
    // The change's own toast may stand beside it; nothing failed.
    expect(useUiStore().toasts.map((x) => toastWords(x.message)).at(-1)).toBe('已合并导入，界面已刷新')
    expect(useUiStore().toasts.filter((x) => x.type === 'error')).toEqual([])
    w.unmount()
  })

  // The user changes the section while the import is being written; the back end answers the
  // newest write first. The change is kept beside the backup's data, on screen and stored.
  it.each([
    ['tags', (s) => s.tags.addTag('/a.jpg', '猫'), (s) => s.tags.imageTags, { '/b.jpg': ['狗'] }, { '/b.jpg': ['狗'], '/a.jpg': ['猫'] }],
    ['favorites', (s) => s.favorites.toggleFavorite('/a.jpg'), (s) => s.favorites.favorites, ['/b.jpg'], ['/b.jpg', '/a.jpg']],
    ['albums', (s) => {
      s.albums.albums = [{ id: 'a', name: 'A', photos: [] }]
      s.albums.saveAlbums()
    }, (s) => s.albums.albums, [{ id: 'b', name: 'B', photos: [] }], [{ id: 'a', name: 'A', photos: [] }, { id: 'b', name: 'B', photos: [] }]],
  ])('a change of %s made while the import is written lands after it and keeps both', async (section, change, shown, backup, want) => {
    const state = { tags: {}, favorites: [], albums: [] }
    const writes = heldWrites()
    const be = fakeBackend({
      [`sync_get_${section}`]: () => ({ [section]: state[section] }),
      [`sync_set_${section}`]: ({ data }) => writes.hold(() => ((state[section] = data[section]), null)),
      'plugin:event|emit': () => null,
    })
    setTransport(be)
    const w = mount(BackupSection, { global: { plugins: [i18n] }, attachTo: document.body })
    const stores = { albums: useAlbumsStore(), tags: useTagsStore(), favorites: useFavoritesStore() }
    await pick(w, JSON.stringify({ exportedAt: '2026-03-01T08:15:30.123Z', [section]: backup }))
    q('[data-testid="backup-preview-confirm"]').click()
    await flush()
    change(stores)
    await writes.answerNewestFirst()
    const sorted = (v) => (Array.isArray(v) ? [...v].sort((a, b) => JSON.stringify(a).localeCompare(JSON.stringify(b))) : v)
    expect(sorted(state[section])).toEqual(sorted(want))
    expect(sorted(shown(stores))).toEqual(sorted(want))
    w.unmount()
  })

  // After a replace, what the window holds is the backup's: the next change saves it whole, and
  // must not bring back what the backup replaced.
  it.each([
    ['tags', { '/a.jpg': ['猫'] }, (s) => s.tags.imageTags = { '/a.jpg': ['猫'] }, { '/b.jpg': ['狗'] }, (s) => s.tags.addTag('/c.jpg', '鸟'), { '/b.jpg': ['狗'], '/c.jpg': ['鸟'] }],
    ['favorites', ['/a.jpg'], (s) => s.favorites.favorites = ['/a.jpg'], ['/b.jpg'], (s) => s.favorites.toggleFavorite('/c.jpg'), ['/b.jpg', '/c.jpg']],
    ['albums', [{ id: 'a', name: 'A', photos: [] }], (s) => s.albums.albums = [{ id: 'a', name: 'A', photos: [] }], [{ id: 'b', name: 'B', photos: [] }], (s) => {
      s.albums.albums = [...s.albums.albums, { id: 'c', name: 'C', photos: [] }]
      s.albums.saveAlbums()
    }, [{ id: 'b', name: 'B', photos: [] }, { id: 'c', name: 'C', photos: [] }]],
  ])('after a replace of %s, the next change keeps the backup\'s data', async (section, stored, held, backup, change, want) => {
    const state = { [section]: stored }
    const be = fakeBackend({
      [`sync_get_${section}`]: () => ({ [section]: state[section] }),
      [`sync_set_${section}`]: ({ data }) => ((state[section] = data[section]), null),
      'plugin:event|emit': () => null,
    })
    setTransport(be)
    const w = mount(BackupSection, { global: { plugins: [i18n] }, attachTo: document.body })
    const stores = { albums: useAlbumsStore(), tags: useTagsStore(), favorites: useFavoritesStore() }
    held(stores)
    await pick(w, JSON.stringify({ exportedAt: '2026-03-01T08:15:30.123Z', [section]: backup }))
    q('[data-testid="backup-mode-replace"]').click()
    await flush()
    q('[data-testid="backup-preview-confirm"]').click()
    await flush(10)
    expect(state[section]).toEqual(backup)
    change(stores)
    await flush(10)
    expect(state[section]).toEqual(want)
    w.unmount()
  })

  // Replacing cannot be undone: the user is asked once, with what goes, and a "no" writes nothing.
  it.each([
    ['declined: nothing is written', false, null],
    ['confirmed: the backup replaces them', true, { '/b.jpg': ['狗'] }],
  ])('a replace asks first, naming the sections and what the user has now; %s', async (_, answer, written) => {
    const writes = []
    const be = fakeBackend({ sync_get_tags: () => ({ tags: {} }), sync_set_tags: ({ data }) => void writes.push(data.tags), sync_set_favorites: () => null, 'plugin:event|emit': () => null })
    setTransport(be)
    const asked = []
    const w = mount(BackupSection, { global: { plugins: [i18n], provide: { confirm: async (o) => (asked.push(o), answer) } }, attachTo: document.body })
    useTagsStore().imageTags = { '/a.jpg': ['猫'], '/c.jpg': ['猫'] }
    useFavoritesStore().favorites = ['/a.jpg']
    useAlbumsStore().albums = [{ id: 'a', name: 'A', photos: [] }]
    await pick(w, JSON.stringify({ exportedAt: '2026-03-01T08:15:30.123Z', tags: { '/b.jpg': ['狗'] }, favorites: [] }))
    q('[data-testid="backup-mode-replace"]').click()
    await flush()
    q('[data-testid="backup-preview-confirm"]').click()
    await flush(10)
    expect(asked.map((o) => [o.title, o.desc, o.danger])).toEqual([['用备份覆盖当前数据？', '备份中的标签和收藏将覆盖当前数据，现有的标签（2 张照片）和收藏（1 个）将被替换。此操作不可撤销。', true]])
    expect(writes).toEqual(written ? [written] : [])
    expect(be.calls.some((c) => c.name === 'plugin:event|emit')).toBe(!!answer)
    w.unmount()
  })

  it('a merge asks nothing more', async () => {
    const asked = []
    setTransport(fakeBackend({ sync_get_tags: () => ({ tags: {} }), sync_set_tags: () => null, 'plugin:event|emit': () => null }))
    const w = mount(BackupSection, { global: { plugins: [i18n], provide: { confirm: async (o) => (asked.push(o), true) } }, attachTo: document.body })
    await pick(w, JSON.stringify({ exportedAt: '2026-03-01T08:15:30.123Z', tags: { '/b.jpg': ['狗'] } }))
    q('[data-testid="backup-preview-confirm"]').click()
    await flush(10)
    expect(asked).toEqual([])
    w.unmount()
  })

  it.each([
    ['not JSON', '{', '导入失败: 文件不是有效的 JSON'],
    ['a newer version', '{"version":2,"exportedAt":"x"}', '导入失败: 备份文件版本 v2 高于当前支持版本 v1，请升级应用后导入'],
  ])('a file that is %s is refused before anything is written', async (_, text, toast) => {
    const be = fakeBackend({})
    setTransport(be)
    const w = mount(BackupSection, { global: { plugins: [i18n] }, attachTo: document.body })
    await pick(w, text)
    expect(q('[data-testid="backup-preview"]')).toBeNull()
    expect(be.calls).toEqual([])
    expect(useUiStore().toasts.map((x) => [toastWords(x.message), x.type])).toEqual([[toast, 'error']])
    w.unmount()
  })

  it('switching the automatic backup on without a folder stores it and asks for a folder', async () => {
    setTransport(fakeBackend({}))
    const w = mount(BackupSection, { global: { plugins: [i18n] } })
    await w.find('[data-testid="backup-auto"]').setValue(true)
    expect(JSON.parse(localStorage.getItem('auto_backup_config'))).toEqual({ enabled: true, dir: '', lastBackupAt: '' })
    expect(w.find('[data-testid="backup-dir"]').text()).toBe('未选择')
    expect(useUiStore().toasts.map((x) => toastWords(x.message))).toEqual(['请先选择备份目录'])
    w.unmount()
  })
})
