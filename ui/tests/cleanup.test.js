// @vitest-environment node
import { describe, it, expect, beforeEach } from 'vitest'
import { createDupDetect, formatFileSize, dupGroupSaveable } from '../src/composables/dupDetect.js'
import { createBlurCleanup } from '../src/composables/blurCleanup.js'
import { setLocale } from '../src/i18n/index.js'

class FakeChannel {
  constructor(onmessage) {
    this.onmessage = onmessage
    FakeChannel.last = this
  }
  close() {}
}

function backend(handlers) {
  const calls = []
  const invoke = async (name, args) => {
    calls.push({ name, args })
    if (handlers[name]) return handlers[name](args)
    throw `Command ${name} not found`
  }
  return { calls, invoke }
}

const photo = (path, file_size, datetime = '') => ({ path, file_size, width: 4, height: 3, datetime, content_hash: '' })
const exact = { group_id: 'exact_h', group_type: 'exact', similarity: 1, photos: [photo('/a', 100), photo('/b', 300)], total_size: 400 }
const similar = { group_id: 'similar_0', group_type: 'similar', similarity: 0.95, photos: [photo('/c', 50, '2024'), photo('/d', 40, '2025')], total_size: 90 }
const answer = { groups: [exact, similar], total: 2, totalPhotos: 4, totalSaveableBytes: 140, cancelled: false }

beforeEach(() => setLocale('zh-CN'))

describe('duplicate view', () => {
  it('formats sizes and saveable bytes', () => {
    expect([0, 1023, 1536, 5 * 1048576, 3 * 1073741824].map(formatFileSize)).toEqual(['0 B', '1023 B', '1.5 KB', '5.0 MB', '3.00 GB'])
    expect(dupGroupSaveable(exact)).toBe(100)
    expect(dupGroupSaveable({ ...exact, photos: [exact.photos[0]] })).toBe(0)
  })

  it('scans with progress, marks by size or date, and deletes after the byte check', async () => {
    const toasts = []
    const asked = []
    const be = backend({
      find_duplicates_all: (a) => {
        FakeChannel.last.onmessage({ stage: 'similar', current: 5, total: 10, groups: 0, done: false, cancelled: false })
        expect(a.threshold).toBe(0.92)
        expect(a.scope).toBe(null)
        return answer
      },
      verify_dedup_deletions: ({ intents }) => intents.flatMap((i) => i.delete.map((p) => ({ path: p, verdict: 'identical', detail: '' }))),
      delete_images: ({ paths }) => ({ deleted: paths, failed: [], db_removed: paths.length, freed_bytes: 100 }),
    })
    const d = createDupDetect({ invoke: be.invoke, Channel: FakeChannel, confirm: async (o) => (asked.push(o.title), true), showToast: (m, type) => toasts.push([m, type]) })
    await d.findDuplicates('all')
    expect(d.dupGroups.value).toHaveLength(2)
    expect(d.dupDetectLoading.value).toBe(false)
    expect(toasts[0][0]).toContain('2')
    d.keepLargestInGroup(exact)
    d.keepNewestInGroup(similar)
    expect([...d.dupToDelete.value].sort()).toEqual(['/a', '/c'])
    expect(d.isKept(exact, exact.photos[1])).toBe(true)
    await d.confirmDeleteDupSelected()
    const verify = be.calls.find((c) => c.name === 'verify_dedup_deletions')
    expect(verify.args.intents).toEqual([{ group_type: 'exact', keep: ['/b'], delete: ['/a'] }])
    expect(asked).toHaveLength(1) // nothing risky: one confirmation
    expect(be.calls.find((c) => c.name === 'delete_images').args.paths.sort()).toEqual(['/a', '/c'])
    expect(d.dupGroups.value).toHaveLength(0)
    expect(d.dupDetectOpen.value).toBe(false)
  })

  it('a failing byte check makes every exact deletion risky; declining keeps them', async () => {
    const be = backend({
      find_duplicates_all: () => answer,
      verify_dedup_deletions: () => Promise.reject('io'),
      delete_images: ({ paths }) => ({ deleted: paths, failed: [], freed_bytes: 40 }),
    })
    const asked = []
    const d = createDupDetect({ invoke: be.invoke, Channel: FakeChannel, confirm: async (o) => (asked.push(o.title), asked.length === 1) })
    await d.findDuplicates()
    d.autoSelectLargestAll()
    await d.confirmDeleteDupSelected()
    expect(asked).toHaveLength(2)
    expect(be.calls.find((c) => c.name === 'delete_images').args.paths).toEqual(['/d'])
  })

  it('drops the answer of a cancelled run and rescans once after a threshold move during a scan', async () => {
    let release
    const be = backend({
      find_duplicates_all: () => new Promise((r) => (release = r)),
      cancel_dedup_scan: () => true,
    })
    const timers = []
    const d = createDupDetect({ invoke: be.invoke, Channel: FakeChannel, setTimer: (f) => (timers.push(f), timers.length), clearTimer: () => {} })
    const first = d.findDuplicates()
    d.cancelDuplicateScan()
    release(answer)
    await first
    expect(d.dupGroups.value).toHaveLength(0)
    expect(be.calls.map((c) => c.name)).toContain('cancel_dedup_scan')

    const second = d.findDuplicates()
    d.onDupThresholdChange('0.95')
    timers.at(-1)()
    const pending = release
    pending(answer)
    await second
    expect(be.calls.filter((c) => c.name === 'find_duplicates_all').map((c) => c.args.threshold)).toEqual([0.92, 0.92, 0.95])
  })
})

describe('blurry view', () => {
  it('scans when photos are unscored, lists them and reloads on a threshold move', async () => {
    const be = backend({
      get_blur_scan_status: () => ({ remaining: 3 }),
      scan_blur_scores: () => (FakeChannel.last.onmessage({ current: 3, total: 3, done: true }), 3),
      get_blurry_photos: ({ threshold }) => ({
        photos: threshold > 60 ? [{ path: '/x', blurScore: 5, width: 1, height: 1, datetime: '', fileSize: 10 }, { path: '/y', blurScore: 70, width: 1, height: 1, datetime: '', fileSize: 20 }] : [{ path: '/x', blurScore: 5, width: 1, height: 1, datetime: '', fileSize: 10 }],
        total: threshold > 60 ? 2 : 1,
        totalSaveableBytes: threshold > 60 ? 30 : 10,
      }),
    })
    const timers = []
    const b = createBlurCleanup({ invoke: be.invoke, Channel: FakeChannel, setTimer: (f) => (timers.push(f), 1), clearTimer: () => {} })
    await b.open()
    expect(b.blurProgress.value).toEqual({ current: 3, total: 3 })
    expect(b.blurPhotos.value.map((p) => p.path)).toEqual(['/x'])
    b.onThresholdChange('80')
    await timers.at(-1)()
    expect(b.blurTotal.value).toBe(2)
    expect(be.calls.at(-1).args).toEqual({ threshold: 80, limit: 2000 })
  })
})
