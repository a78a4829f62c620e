import { describe, it, expect } from 'vitest'
import { createCommands } from '../src/ipc/commands.js'
import { composeBackup, combineSection, restoreBackup, validateBackup } from '../src/composables/backupDocument.js'
import { setLocale } from '../src/i18n/index.js'

function backend(state, failOn = null) {
  const calls = []
  const cmds = createCommands(async (name, args) => {
    calls.push(name)
    const m = /^sync_(get|set)_(\w+)$/.exec(name)
    if (m[1] === 'get') return m[2] === 'settings' ? state.settings : { [m[2]]: state[m[2]] }
    if (m[2] === failOn) throw 'UNIQUE constraint failed: albums.id'
    state[m[2]] = m[2] === 'settings' ? { ...state.settings, ...args.data } : args.data[m[2]]
    if (m[2] === 'settings') state.sent = args.data
    return null
  })
  return { cmds, calls }
}

const current = () => ({
  tags: { '/a.jpg': ['猫'] },
  favorites: ['/a.jpg'],
  albums: [{ id: '1', name: 'A', photos: [] }, { id: '2', name: 'B', photos: [] }],
  rotations: { '/a.jpg': 90 },
  settings: { theme: 'dark', language: 'zh-CN', photos_per_page: 50, image_dirs: ['/p'], api_key: 'secret' },
})

describe('backup document', () => {
  it('composes the sections in order and never carries the AI key', async () => {
    const { cmds } = backend(current())
    const doc = await composeBackup({ appVersion: '0.14.1', now: new Date(Date.UTC(2026, 2, 1, 8, 15, 30, 123)) }, cmds)
    expect(Object.keys(doc)).toEqual(['version', 'exportedAt', 'appVersion', 'tags', 'favorites', 'albums', 'rotations', 'settings'])
    expect(doc.exportedAt).toBe('2026-03-01T08:15:30.123Z')
    expect(JSON.stringify(doc)).not.toContain('api_key')
    expect(JSON.stringify(doc)).not.toContain('secret')
  })

  it.each([
    ['tags', { '/a.jpg': ['狗', '猫'], '/b.jpg': ['x'] }, { '/a.jpg': ['猫', '狗'], '/b.jpg': ['x'] }],
    ['favorites', ['/b.jpg', '/a.jpg'], ['/a.jpg', '/b.jpg']],
    ['albums', [{ id: '3', name: 'C', photos: [] }, { id: '1', name: 'A2', photos: [] }],
      [{ id: '1', name: 'A2', photos: [] }, { id: '2', name: 'B', photos: [] }, { id: '3', name: 'C', photos: [] }]],
    ['rotations', { '/a.jpg': 180, '/b.jpg': 270 }, { '/a.jpg': 180, '/b.jpg': 270 }],
  ])('merge of %s', (section, backup, want) => {
    expect(combineSection(section, current()[section], backup, 'merge')).toEqual(want)
  })

  it('restores section by section and reports where it stopped', async () => {
    const state = current()
    const { cmds, calls } = backend(state, 'albums')
    const r = await restoreBackup({ favorites: ['/z.jpg'], albums: [{ id: '1', name: 'x', photos: [] }], rotations: { '/z.jpg': 90 } }, 'replace', cmds)
    expect(r).toEqual({ written: ['favorites'], failed: { section: 'albums', error: 'UNIQUE constraint failed: albums.id' } })
    expect(state.favorites).toEqual(['/z.jpg'])
    expect(state.albums).toEqual(current().albums)
    expect(state.rotations).toEqual(current().rotations)
    expect(calls).not.toContain('sync_get_tags')
  })

  it('merges settings fields without touching the key', async () => {
    const state = current()
    const { cmds } = backend(state)
    const r = await restoreBackup({ settings: { theme: 'light', api_key: 'other' } }, 'merge', cmds)
    expect(r.written).toEqual(['settings'])
    expect(state.sent).toEqual({ theme: 'light' })
    expect(state.settings).toEqual({ ...current().settings, theme: 'light' })
  })
})

describe('backup validation', () => {
  const ok = { exportedAt: '2026-03-01T08:15:30.123Z' }
  it.each([
    [[1], '缺少 exportedAt 字段，可能不是Quillmere备份文件'],
    ['x', '不是有效的 JSON 对象'],
    [{ ...ok, version: 2 }, '备份文件版本 v2 高于当前支持版本 v1，请升级应用后导入'],
    [{ ...ok, tags: null }, 'tags 字段必须是对象'],
    [{ ...ok, tags: { '/a.jpg': ['x', 1] } }, 'tags["/a.jpg"] 必须是字符串数组'],
    [{ ...ok, favorites: [1] }, 'favorites 必须是字符串数组'],
    [{ ...ok, albums: {} }, 'albums 必须是数组'],
    [{ ...ok, albums: [{ id: 'a', name: 'A', photos: [] }, null] }, 'albums[1] 必须是对象'],
    [{ ...ok, albums: [{ id: 'a', photos: [] }] }, 'albums[0] 缺少 id 或 name 字段'],
    [{ ...ok, albums: [{ id: 'a', name: 'A', photos: 'x' }] }, 'albums[0].photos 必须是字符串数组'],
    [{ ...ok, albums: [{ id: 'a', name: 'A', photos: [], createdAt: '1' }] }, 'albums[0].createdAt 必须是数字'],
    [{ ...ok, rotations: [] }, 'rotations 必须是对象'],
    [{ ...ok, rotations: { '/a.jpg': '90' } }, 'rotations["/a.jpg"] 必须是数字'],
    [{ ...ok, settings: null }, 'settings 必须是对象'],
  ])('%j: %s', (doc, error) => {
    setLocale('zh-CN')
    expect(validateBackup(doc)).toEqual({ valid: false, error })
  })

  it('summarises a good document', () => {
    const r = validateBackup({ ...ok, version: 1, appVersion: '0.14.1', tags: { '/a': ['猫', '狗'], '/b': ['猫'] }, favorites: ['/a'], rotations: {} })
    expect(r.valid).toBe(true)
    expect(r.summary).toEqual({ tagCount: 2, favoriteCount: 1, albumCount: 0, rotationCount: 0, hasSettings: false, exportedAt: ok.exportedAt, appVersion: '0.14.1' })
    setLocale('en-US')
    expect(validateBackup({ ...ok, version: 3 }).error).toBe('Backup file version v3 is newer than the supported version v1 — please upgrade the app before importing')
    setLocale('zh-CN')
  })
})
