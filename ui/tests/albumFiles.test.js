import { describe, it, expect, vi, afterEach } from 'vitest'
import { createCommands } from '../src/ipc/commands.js'
import { exportAlbumToZip, importAlbumFromZip, saveBackupToFile, createLiveCount, smartAlbumRuleJson } from '../src/composables/albumFiles.js'

// A fake invoke: answers from `answers` by command name (a function gets the arguments).
function fake(answers) {
  const calls = []
  const cmds = createCommands(async (name, args) => {
    calls.push({ name, args })
    const a = answers[name]
    if (a instanceof Error) throw a.message
    return typeof a === 'function' ? a(args) : a
  })
  return { cmds, calls }
}

afterEach(() => vi.useRealTimers())

describe('album and backup files', () => {
  it('asks the page\'s own browser where the host has no native dialog, and goes the same road', async () => {
    const { cmds, calls } = fake({
      'plugin:dialog|save': new Error('native dialogs are not available in --serve mode (save)'),
      export_album_zip: { written: 1, skipped: 0, requested: 1 },
    })
    const asked = []
    const browse = async (kind, options) => {
      asked.push([kind, options.defaultPath, options.filters[0].extensions])
      return '/home/u/trip.zip'
    }
    const r = await exportAlbumToZip({ name: 'trip', photos: ['/p/a.jpg'] }, cmds, browse)
    expect(asked).toEqual([['save', 'trip.zip', ['zip']]])
    expect(r).toEqual({ written: 1, skipped: 0, requested: 1 })
    expect(calls.at(-1)).toEqual({ name: 'export_album_zip', args: { path: '/home/u/trip.zip', albumName: 'trip', photoPaths: ['/p/a.jpg'], cover: null } })
    // Dismissed in the browser: nothing is exported.
    const none = fake({ 'plugin:dialog|save': new Error('no dialog') })
    expect(await exportAlbumToZip({ name: 'x', photos: [] }, none.cmds, async () => null)).toBe(null)
    expect(none.calls.map((c) => c.name)).toEqual(['plugin:dialog|save'])
  })

  it('exports to the path the save dialog returned, with the album as the back end reads it', async () => {
    const { cmds, calls } = fake({ 'plugin:dialog|save': '/home/u/旅行.zip', export_album_zip: { written: 2, skipped: 0, requested: 2 } })
    const r = await exportAlbumToZip({ name: '旅行', photos: ['/p/a.jpg', '/p/b.jpg'] }, cmds)
    expect(r).toEqual({ written: 2, skipped: 0, requested: 2 })
    expect(calls[1]).toEqual({ name: 'export_album_zip', args: { path: '/home/u/旅行.zip', albumName: '旅行', photoPaths: ['/p/a.jpg', '/p/b.jpg'], cover: null } })
  })

  it.each([
    ['export', (cmds) => exportAlbumToZip({ name: 'a', photos: [] }, cmds), 'plugin:dialog|save'],
    ['import', (cmds) => importAlbumFromZip(cmds), 'plugin:dialog|open'],
    ['backup', (cmds) => saveBackupToFile('{}', {}, cmds), 'plugin:dialog|save'],
  ])('a dismissed dialog ends the %s without calling the back end', async (_, run, dialog) => {
    const { cmds, calls } = fake({ [dialog]: null })
    expect(await run(cmds)).toBeNull()
    expect(calls.map((c) => c.name)).toEqual([dialog])
  })

  it('imports the chosen archive and passes the back end error text on', async () => {
    const { cmds } = fake({ 'plugin:dialog|open': '/d/a.zip', import_album_zip: new Error('压缩包中没有可导入的照片') })
    await expect(importAlbumFromZip(cmds)).rejects.toBe('压缩包中没有可导入的照片')
  })

  it('writes the backup content unchanged to the chosen file', async () => {
    const { cmds, calls } = fake({ 'plugin:dialog|save': '/d/b.json', write_backup_to_file: null })
    const now = new Date('2026-03-01T08:15:30.123Z')
    expect(await saveBackupToFile('{"v":1}', { title: '导出备份', now }, cmds)).toBe('/d/b.json')
    expect(calls[0].args).toEqual({ title: '导出备份', defaultPath: 'quillmere-backup-2026-03-01T08-15-30.json', filters: [{ name: 'JSON', extensions: ['json'] }] })
    expect(calls[1].args).toEqual({ path: '/d/b.json', content: '{"v":1}' })
  })
})

describe('smart-album live count', () => {
  it('asks once after the edits settle and keeps only the latest answer', async () => {
    vi.useFakeTimers()
    const seen = []
    const answers = [7, 3]
    let release
    const slow = new Promise((r) => { release = r })
    const { cmds, calls } = fake({ preview_smart_album: async () => { const n = answers.shift(); if (n === 7) await slow; return n } })
    const live = createLiveCount({ onCount: (n) => seen.push(n), delay: 100, cmds })
    live.update([{ type: 'favorite' }])
    live.update([{ type: 'favorite' }, { type: 'rating_min', value: 4 }])
    await vi.advanceTimersByTimeAsync(100)
    expect(calls).toHaveLength(1)
    expect(calls[0].args.ruleJson).toBe(smartAlbumRuleJson([{ type: 'favorite' }, { type: 'rating_min', value: 4 }]))
    live.update([{ type: 'year', year: 2024 }], false)
    await vi.advanceTimersByTimeAsync(100)
    release()
    await vi.runAllTimersAsync()
    expect(seen).toEqual([3])
    expect(calls[1].args.ruleJson).toBe('{"conditions":[{"type":"year","year":2024}],"match_all":false}')
  })
})
