import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { createCommands } from '../src/ipc/commands.js'
import { createPinia, setActivePinia } from 'pinia'
import { composeBackup, combineSection, restoreBackup, validateBackup, exportBackup, importBackup, readBackupText, runAutoBackup, readAutoBackupConfig, AUTO_BACKUP_CHECK_MS } from '../src/composables/backupDocument.js'
import { useAutoBackupStore } from '../src/stores/autoBackup.js'
import { setTransport, ensureEvents } from '../src/ipc/ipc.js'
import { latestOnly } from '../src/lib/latestOnly.js'
import { setLocale } from '../src/i18n/index.js'
import { fakeBackend, heldWrites, toastWords } from './helpers.js'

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

// A back end whose sets are held until the test answers them; `answered` lists the album names
// of each set, in the order answered.
function heldSets(state) {
  const writes = heldWrites()
  const answered = []
  const cmds = createCommands(async (name, args) => {
    const [, verb, section] = /^sync_(get|set)_(\w+)$/.exec(name)
    if (verb === 'get') return { [section]: state[section] }
    return writes.hold(() => {
      state[section] = args.data[section]
      answered.push(state[section].map((a) => a.name).join(''))
      return null
    })
  })
  return { cmds, answered, answerNewestFirst: writes.answerNewestFirst }
}
const albumsNamed = (names) => [...names].map((n) => ({ id: n, name: n, photos: [] }))

describe('a restore beside a store save', () => {
  // The stored albums are A; the screen saved AB (and then ABC, queued behind it) just before a
  // merge of the backup's R.
  it.each([
    ['a running save, not waited for', ['AB'], false, ['AR', 'AB']],
    ['a running save and one queued, not waited for', ['AB', 'ABC'], false, ['AR', 'AB', 'ABC']],
    ['a running save, waited for', ['AB'], true, ['AB', 'ABR']],
    ['a running save and one queued, waited for', ['AB', 'ABC'], true, ['AB', 'ABC', 'ABCR']],
  ])('%s', async (_, screens, waited, answered) => {
    const state = { albums: albumsNamed('A') }
    const b = heldSets(state)
    let screen
    const save = latestOnly(() => b.cmds.syncSetAlbums({ albums: screen }))
    for (const names of screens) {
      screen = albumsNamed(names)
      save()
    }
    const restored = restoreBackup({ albums: albumsNamed('R') }, 'merge', b.cmds, waited ? { through: (_section, write) => save.exclusive(write) } : {})
    await b.answerNewestFirst()
    expect(await restored).toEqual({ written: ['albums'], failed: null })
    expect(b.answered).toEqual(answered)
    expect(state.albums.map((a) => a.name).join('')).toBe(answered.at(-1))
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

// The whole back end of the backup flows: the synced stores, the shell's version, dialogs,
// backup writes and the event emit; `fail` names commands that answer an error.
function shell(state, { fail = [], save = '/home/u/b.json', version = '0.14.1' } = {}) {
  const calls = []
  const invoke = async (name, args) => {
    calls.push({ name, args })
    if (fail.includes(name)) throw `${name} failed`
    if (name === 'plugin:app|version') return version
    if (name === 'plugin:dialog|save') return save
    if (name === 'plugin:event|emit' || name === 'open_in_explorer' || name === 'write_backup_to_file') return null
    if (name === 'write_backup_to_dir') return 'quillmere-backup-20260301-161530.json'
    const m = /^sync_(get|set)_(\w+)$/.exec(name)
    if (m[1] === 'get') return m[2] === 'settings' ? state.settings : { [m[2]]: state[m[2]] }
    state[m[2]] = m[2] === 'settings' ? { ...state.settings, ...args.data } : args.data[m[2]]
    return null
  }
  const toasts = []
  return { cmds: createCommands(invoke), invoke, calls, toasts, toast: (m, type) => toasts.push([toastWords(m), type]) }
}

describe('backup flows', () => {
  beforeEach(() => {
    setLocale('zh-CN')
    localStorage.clear()
  })

  it('exports the indented document to the file the dialog chose and shows it in its folder', async () => {
    const s = shell(current())
    const now = new Date('2026-03-01T08:15:30.123Z')
    expect(await exportBackup({ toast: s.toast, now, cmds: s.cmds })).toBe('/home/u/b.json')
    const dialog = s.calls.find((c) => c.name === 'plugin:dialog|save').args
    expect(dialog).toEqual({ title: '导出备份', defaultPath: 'quillmere-backup-2026-03-01T08-15-30.json', filters: [{ name: 'JSON', extensions: ['json'] }] })
    const content = s.calls.find((c) => c.name === 'write_backup_to_file').args.content
    expect(content.startsWith('{\n  "version": 1,\n  "exportedAt": "2026-03-01T08:15:30.123Z",\n  "appVersion": "0.14.1"')).toBe(true)
    expect(s.calls.at(-1)).toEqual({ name: 'open_in_explorer', args: { path: '/home/u/b.json' } })
    expect(s.toasts).toEqual([['备份已导出到：/home/u/b.json', 'success']])
  })

  it.each([
    ['a dismissed dialog ends silently', { save: null }, []],
    ['a failed write toasts', { fail: ['write_backup_to_file'] }, [['导出失败，请重试', 'error']]],
    ['a failed version only leaves it out', { fail: ['plugin:app|version'] }, [['备份已导出到：/home/u/b.json', 'success']]],
  ])('export: %s', async (_, opts, toasts) => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const s = shell(current(), opts)
    await exportBackup({ toast: s.toast, cmds: s.cmds })
    expect(s.toasts).toEqual(toasts)
    const written = s.calls.find((c) => c.name === 'write_backup_to_file')
    if (opts.fail?.[0] === 'plugin:app|version') expect(JSON.parse(written.args.content)).not.toHaveProperty('appVersion')
    err.mockRestore()
  })

  it.each([
    ['not JSON', '{tags', '导入失败: 文件不是有效的 JSON'],
    ['another program\'s file', '{"tags":{}}', '导入失败: 缺少 exportedAt 字段，可能不是Quillmere备份文件'],
  ])('a backup file that is %s is refused with its text', (_, text, error) => {
    expect(readBackupText(text)).toEqual({ valid: false, error })
  })

  it('a merge writes the combined sections, their browser copies, and tells the window', async () => {
    const state = current()
    const s = shell(state)
    const { data } = readBackupText(JSON.stringify({ exportedAt: 'x', favorites: ['/b.jpg'], albums: [{ id: '2', name: 'B2', photos: ['/b.jpg'] }, { id: '3', name: 'C', photos: [] }] }))
    const r = await importBackup(data, 'merge', { toast: s.toast, cmds: s.cmds })
    expect(r).toEqual({ written: ['favorites', 'albums'], failed: null })
    expect(state.albums.map((a) => a.name)).toEqual(['A', 'B2', 'C'])
    expect(JSON.parse(localStorage.getItem('photo_favorites'))).toEqual(['/a.jpg', '/b.jpg'])
    expect(JSON.parse(localStorage.getItem('photo_albums'))).toEqual(state.albums)
    expect(localStorage.getItem('photo_tags')).toBe(null)
    expect(s.calls.find((c) => c.name === 'plugin:event|emit').args).toEqual({ event: 'backup-imported', payload: null })
    expect(s.toasts).toEqual([['已合并导入，界面已刷新', 'success']])
  })

  it('a replace that fails part way says where, and the window still reloads what was written', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const state = current()
    const s = shell(state, { fail: ['sync_set_albums'] })
    await importBackup({ tags: {}, albums: [], rotations: {} }, 'replace', { toast: s.toast, cmds: s.cmds })
    expect(state.tags).toEqual({})
    expect(state.rotations).toEqual(current().rotations)
    expect(s.calls.some((c) => c.name === 'plugin:event|emit')).toBe(true)
    expect(s.toasts).toEqual([['导入中断（相册: sync_set_albums failed）。已写入：标签；未写入：相册和旋转', 'error']])
    err.mockRestore()
  })

  // Sections are written one after another and none is taken back: the toast names those the
  // restore replaced and those it did not, so the user knows what the backup left as it was.
  it.each([
    ['the first section fails: nothing was written', 'zh-CN', 'sync_set_tags', '导入写入失败: 标签: sync_set_tags failed'],
    ['a middle section fails', 'zh-CN', 'sync_set_albums', '导入中断（相册: sync_set_albums failed）。已写入：标签和收藏；未写入：相册、旋转和偏好'],
    ['the last section fails', 'en-US', 'sync_set_settings', 'Import stopped (Preferences: sync_set_settings failed). Written: Tags, Favorites, Albums, and Rotations; not written: Preferences'],
  ])('a replace where %s says which sections it replaced', async (_, locale, fail, toast) => {
    setLocale(locale)
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const s = shell(current(), { fail: [fail] })
    await importBackup({ tags: {}, favorites: [], albums: [], rotations: {}, settings: { theme: 'dark' } }, 'replace', { toast: s.toast, cmds: s.cmds })
    expect(s.toasts).toEqual([[toast, 'error']])
    err.mockRestore()
  })

  const DAY = 86400000
  const now = new Date('2026-03-10T08:00:00.000Z')
  it.each([
    ['switched off', { enabled: false, dir: '/b' }, false],
    ['without a folder', { enabled: true, dir: '' }, false],
    ['never made', { enabled: true, dir: '/b', lastBackupAt: '' }, true],
    ['six days ago', { enabled: true, dir: '/b', lastBackupAt: new Date(now - 6 * DAY).toISOString() }, false],
    ['seven days ago', { enabled: true, dir: '/b', lastBackupAt: new Date(now - 7 * DAY).toISOString() }, true],
    ['an unreadable time', { enabled: true, dir: '/b', lastBackupAt: 'soon' }, true],
  ])('the automatic backup, %s', async (_, config, runs) => {
    localStorage.setItem('auto_backup_config', JSON.stringify(config))
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    const s = shell(current())
    const path = await runAutoBackup({ now, cmds: s.cmds })
    const write = s.calls.find((c) => c.name === 'write_backup_to_dir')
    expect(!!write).toBe(runs)
    if (runs) {
      expect(path).toBe('quillmere-backup-20260301-161530.json')
      expect(write.args.dir).toBe('/b')
      expect(write.args.content).not.toMatch(/\s/)
      expect(readAutoBackupConfig()).toEqual({ enabled: true, dir: '/b', lastBackupAt: now.toISOString() })
      expect(info).toHaveBeenCalledWith('[AutoBackup] 已自动备份: quillmere-backup-20260301-161530.json')
    }
    info.mockRestore()
  })

  it('a failed automatic backup keeps the last time, so the next start tries again', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    localStorage.setItem('auto_backup_config', JSON.stringify({ enabled: true, dir: '/gone', lastBackupAt: '' }))
    const s = shell(current(), { fail: ['write_backup_to_dir'] })
    expect(await runAutoBackup({ now, cmds: s.cmds })).toBe(null)
    expect(readAutoBackupConfig().lastBackupAt).toBe('')
    expect(warn).toHaveBeenCalledWith('[AutoBackup] 自动备份失败:', 'write_backup_to_dir failed')
    warn.mockRestore()
  })

  it('an unreadable configuration reads as switched off', () => {
    localStorage.setItem('auto_backup_config', '{oops')
    expect(readAutoBackupConfig()).toEqual({ enabled: false, dir: '', lastBackupAt: '' })
  })
})

describe('the automatic backup while the window is open', () => {
  const HOUR = AUTO_BACKUP_CHECK_MS
  const DAY = 86400000
  const T0 = Date.parse('2026-03-10T08:00:00.000Z')
  const configured = (lastBackupAt) => localStorage.setItem('auto_backup_config', JSON.stringify({ enabled: true, dir: '/b', lastBackupAt }))
  const writes = (s) => s.calls.filter((c) => c.name === 'write_backup_to_dir').length
  // The shell's answers as the back end's, `through(name, answer)` standing between where given;
  // the event stream opened first, so its own timer is none of the check's.
  function backendOf(s, through = (_name, answer) => answer()) {
    setTransport(fakeBackend(new Proxy({}, { get: (_, name) => (args) => through(name, () => s.invoke(name, args)) })))
    ensureEvents()
    return useAutoBackupStore()
  }
  beforeEach(() => {
    localStorage.clear()
    setActivePinia(createPinia())
    vi.useFakeTimers()
    vi.setSystemTime(T0)
    vi.spyOn(console, 'info').mockImplementation(() => {})
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.restoreAllMocks()
  })

  // Three hours open; the backup is made once, at the first check that finds it due.
  it.each([
    ['due at start', T0 - 8 * DAY, T0],
    ['due ninety minutes after start', T0 - 7 * DAY + 1.5 * HOUR, T0 + 2 * HOUR],
    ['not due for days', T0 - DAY, null],
  ])('%s', async (_, last, madeAt) => {
    configured(new Date(last).toISOString())
    const s = shell(current())
    await backendOf(s).start()
    await vi.advanceTimersByTimeAsync(3 * HOUR)
    expect(writes(s)).toBe(madeAt === null ? 0 : 1)
    expect(readAutoBackupConfig().lastBackupAt).toBe(new Date(madeAt ?? last).toISOString())
  })

  it('a check while the backup is still being written starts no second one', async () => {
    configured('')
    const s = shell(current())
    const held = []
    const check = backendOf(s, (name, answer) => (name === 'write_backup_to_dir' ? new Promise((r) => held.push(() => r(answer()))) : answer()))
    const started = check.start()
    await vi.advanceTimersByTimeAsync(3 * HOUR)
    expect(held).toHaveLength(1)
    expect(check.checking).toBe(true)
    held[0]()
    await started
    expect(check.checking).toBe(false)
    expect(writes(s)).toBe(1)
    expect(readAutoBackupConfig().lastBackupAt).toBe(new Date(T0).toISOString())
    await vi.advanceTimersByTimeAsync(HOUR)
    expect(writes(s)).toBe(1)
  })

  it('stopped, it checks no more', async () => {
    configured(new Date(T0 - DAY).toISOString())
    const s = shell(current())
    const check = backendOf(s)
    const others = vi.getTimerCount()
    await check.start()
    check.stop()
    expect(vi.getTimerCount()).toBe(others)
    configured('')
    await vi.advanceTimersByTimeAsync(3 * HOUR)
    expect(writes(s)).toBe(0)
  })
})
