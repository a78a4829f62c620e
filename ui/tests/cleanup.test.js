import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { formatFileSize, dupGroupSaveable, formatDupDate } from '../src/lib/duplicates.js'
import { formatBlurScore, virtualGridWindow } from '../src/lib/blurryPhotos.js'
import { useDupCleanupStore } from '../src/stores/dupCleanup.js'
import { useBlurCleanupStore } from '../src/stores/blurCleanup.js'
import { useConfirmStore } from '../src/stores/confirm.js'
import { useUiStore } from '../src/stores/ui.js'
import { useThumbnailStore } from '../src/stores/thumbnails.js'
import { usePhotoRemovalsStore } from '../src/stores/photoRemovals.js'
import { setTransport, ensureEvents } from '../src/ipc/ipc.js'
import { setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush, toastWords } from './helpers.js'

// The progress channel of the command that runs, as its handler sees it: `onmessage(m)` sends m.
const FakeChannel = { last: null }

// A back end answering by command name; a command handed a progress channel makes it the last.
function backend(handlers) {
  const wrapped = {}
  let be = null
  for (const [name, h] of Object.entries(handlers)) {
    wrapped[name] = (args) => {
      const id = Object.values(args || {}).find((v) => v && typeof v === 'object' && '__channel__' in v)?.__channel__
      if (id !== undefined) FakeChannel.last = { onmessage: (message) => be.emit('channel', { id, message }) }
      return h(args)
    }
  }
  be = fakeBackend(wrapped)
  setTransport(be)
  // Opened now, so the stream's own timer is none of the ones a test steps through.
  ensureEvents()
  return be
}

// A clean-up view's store over the test's back end, with the window's hooks it reaches: the
// confirmation, the toasts, the thumbnails, the photos that left, and the timers and clock.
function hooked(store, { confirm = async () => true, showToast = () => {}, loadThumbnails = () => {}, onDeleted = () => {}, setTimer, clearTimer, now } = {}) {
  useConfirmStore().confirm = confirm
  useUiStore().showToast = showToast
  useThumbnailStore().loadVisible = loadThumbnails
  usePhotoRemovalsStore().dropRemoved = onDeleted
  if (setTimer) pauseTimers(setTimer, clearTimer)
  if (now) vi.spyOn(Date, 'now').mockImplementation(now)
  return store()
}
// The sliders' pauses (300 and 400 ms) go to the test's timers, called bare as a browser's are;
// every other timer (the test's own waits among them) runs as it is.
const SLIDER_PAUSES = new Set([300, 400])
function pauseTimers(setTimer, clearTimer = () => {}) {
  const realSet = globalThis.setTimeout
  const realClear = globalThis.clearTimeout
  const ours = new Set()
  vi.spyOn(globalThis, 'setTimeout').mockImplementation((f, ms, ...rest) => {
    if (!SLIDER_PAUSES.has(ms)) return realSet(f, ms, ...rest)
    const id = setTimer.call(undefined, f, ms)
    ours.add(id)
    return id
  })
  vi.spyOn(globalThis, 'clearTimeout').mockImplementation((id) => (ours.has(id) ? clearTimer.call(undefined, id) : realClear(id)))
}
const dupView = (hooks) => hooked(useDupCleanupStore, hooks)
const blurView = (hooks) => hooked(useBlurCleanupStore, hooks)

const photo = (path, file_size, datetime = '') => ({ path, file_size, width: 4, height: 3, datetime, content_hash: '' })
const exact = { group_id: 'exact_h', group_type: 'exact', similarity: 1, photos: [photo('/a', 100), photo('/b', 300)], total_size: 400 }
const similar = { group_id: 'similar_0', group_type: 'similar', similarity: 0.95, photos: [photo('/c', 50, '2024'), photo('/d', 40, '2025')], total_size: 90 }
const answer = { groups: [exact, similar], total: 2, totalPhotos: 4, totalSaveableBytes: 140, cancelled: false }

beforeEach(() => {
  setLocale('zh-CN')
  setActivePinia(createPinia())
})
afterEach(() => vi.restoreAllMocks())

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
    const d = dupView({ confirm: async (o) => (asked.push(o.title), true), showToast: (m, type) => toasts.push([toastWords(m), type]) })
    await d.findDuplicates('all')
    expect(d.dupGroups).toHaveLength(2)
    expect(d.dupDetectLoading).toBe(false)
    expect(toasts[0][0]).toContain('2')
    d.keepLargestInGroup(exact)
    d.keepNewestInGroup(similar)
    expect([...d.dupToDelete].sort()).toEqual(['/a', '/c'])
    expect(d.isKept(exact, exact.photos[1])).toBe(true)
    await d.confirmDeleteDupSelected()
    const verify = be.calls.find((c) => c.name === 'verify_dedup_deletions')
    expect(verify.args.intents).toEqual([{ group_type: 'exact', keep: ['/b'], delete: ['/a'] }])
    expect(asked).toHaveLength(1) // nothing risky: one confirmation
    expect(be.calls.find((c) => c.name === 'delete_images').args.paths.sort()).toEqual(['/a', '/c'])
    expect(d.dupGroups).toHaveLength(0)
    expect(d.dupDetectOpen).toBe(false)
  })

  it('a failing byte check makes every exact deletion risky; deleting only the identical ones keeps them', async () => {
    const be = backend({
      find_duplicates_all: () => answer,
      verify_dedup_deletions: () => Promise.reject('io'),
      delete_images: ({ paths }) => ({ deleted: paths, failed: [], freed_bytes: 40 }),
    })
    const asked = []
    const d = dupView({ confirm: async (o) => (asked.push(o.title), asked.length === 1 || 'alt') })
    await d.findDuplicates()
    d.autoSelectLargestAll()
    await d.confirmDeleteDupSelected()
    expect(asked).toHaveLength(2)
    expect(be.calls.find((c) => c.name === 'delete_images').args.paths).toEqual(['/d'])
  })

  // The second question after the byte check: Cancel deletes nothing at all (the checked copies
  // stay marked), and the question names the file that differs.
  it.each([
    ['cancelled', false, null],
    ['only the identical ones', 'alt', ['/c']],
    ['all anyway', true, ['/a', '/c']],
  ])('a copy changed on disk, answered %s', async (_, second, deleted) => {
    const toasts = []
    const be = backend({
      find_duplicates_all: () => answer,
      verify_dedup_deletions: ({ intents }) => intents.flatMap((i) => i.delete.map((p) => ({ path: p, verdict: 'different', detail: 'size' }))),
      delete_images: ({ paths }) => ({ deleted: paths, failed: [], freed_bytes: 40 }),
    })
    const asked = []
    const d = dupView({ confirm: async (o) => (asked.push(o), asked.length === 1 || second), showToast: (m, type) => toasts.push([toastWords(m), type]) })
    await d.findDuplicates()
    toasts.length = 0
    d.keepLargestInGroup(exact)
    d.keepNewestInGroup(similar)
    await d.confirmDeleteDupSelected()
    expect(asked[1]).toMatchObject({ desc: 'a 与保留项不完全相同或无法比对。仍要删除吗？', altText: '保留不同的', confirmText: '仍然全部删除' })
    const del = be.calls.find((c) => c.name === 'delete_images')
    expect(del ? [...del.args.paths].sort() : null).toEqual(deleted)
    if (!deleted) {
      expect(toasts).toEqual([])
      expect([...d.dupToDelete].sort()).toEqual(['/a', '/c'])
    }
  })

  it('the question names three files and counts the rest', async () => {
    setLocale('en-US')
    const many = { group_id: 'exact_m', group_type: 'exact', similarity: 1, photos: ['/k/keep.jpg', '/k/1.jpg', '/k/2.jpg', '/k/3.jpg', '/k/4.jpg', '/k/5.jpg'].map((p, i) => photo(p, i ? 10 : 99)), total_size: 149 }
    const be = backend({
      find_duplicates_all: () => ({ groups: [many], total: 1, totalPhotos: 6, totalSaveableBytes: 50, cancelled: false }),
      verify_dedup_deletions: ({ intents }) => intents.flatMap((i) => i.delete.map((p) => ({ path: p, verdict: 'different', detail: '' }))),
    })
    const asked = []
    const d = dupView({ confirm: async (o) => (asked.push(o), asked.length === 1) })
    await d.findDuplicates()
    d.keepLargestInGroup(many)
    await d.confirmDeleteDupSelected()
    expect(asked[1].desc).toBe('5 photos are not identical to the kept copies or could not be compared: 1.jpg, 2.jpg, 3.jpg, and 2 more. Delete them anyway?')
    // Every marked photo is risky: there is no middle way to offer.
    expect(asked[1].altText).toBe('')
    setLocale('zh-CN')
  })

  it('drops the answer of a cancelled run and rescans once after a threshold move during a scan', async () => {
    let release
    const be = backend({
      find_duplicates_all: () => new Promise((r) => (release = r)),
      cancel_dedup_scan: () => true,
    })
    const timers = []
    const d = dupView({ setTimer: (f) => (timers.push(f), timers.length), clearTimer: () => {} })
    const first = d.findDuplicates()
    await flush()
    d.cancelDuplicateScan()
    release(answer)
    await first
    expect(d.dupGroups).toHaveLength(0)
    expect(be.calls.map((c) => c.name)).toContain('cancel_dedup_scan')

    const second = d.findDuplicates()
    await flush()
    d.onDupThresholdChange('0.95')
    timers.at(-1)()
    const pending = release
    pending(answer)
    await second
    await flush()
    expect(be.calls.filter((c) => c.name === 'find_duplicates_all').map((c) => c.args.threshold)).toEqual([0.92, 0.92, 0.95])
  })
})

describe('duplicate view while it scans', () => {
  // The sidebar's button keeps the keyboard focus behind the dialog: pressing it again while
  // the scan runs only shows the dialog; a second scan of the whole library beside the first
  // would double the work and reset the first one's cancel.
  it('opening again during a scan starts no second scan', async () => {
    const held = []
    const be = backend({ find_duplicates_all: () => new Promise((r) => held.push(r)) })
    const d = dupView({})
    const first = d.findDuplicates('all')
    const second = d.findDuplicates('all')
    await new Promise((r) => setTimeout(r))
    expect(be.calls.filter((c) => c.name === 'find_duplicates_all')).toHaveLength(1)
    expect([d.dupDetectOpen, d.dupDetectLoading]).toEqual([true, true])
    held.splice(0).forEach((r) => r(answer))
    await Promise.all([first, second])
    expect(d.dupGroups).toHaveLength(2)
    expect(d.dupDetectLoading).toBe(false)
  })
})

describe('duplicate view on an empty answer', () => {
  // The view reads the groups' length as it draws: a missing list would break the dialog.
  it.each([
    ['an empty object', {}],
    ['null', null],
  ])('%s reads as no duplicates', async (_, reply) => {
    const toasts = []
    backend({ find_duplicates_all: () => reply })
    const d = dupView({ showToast: (m, k) => toasts.push([toastWords(m), k]) })
    await d.findDuplicates('all')
    expect([d.dupGroups, d.dupTotalGroups, d.dupTotalPhotos, d.dupTotalSaveable]).toEqual([[], 0, 0, 0])
    expect(toasts).toEqual([['没有发现重复照片', 'info']])
  })
})

describe('duplicate view after a failed scan', () => {
  // An empty group list after a failure would read "no duplicates", as if the library had none.
  it('says the scan failed instead of finding none, until a later scan answers', async () => {
    let fail = true
    backend({ find_duplicates_all: () => (fail ? Promise.reject('database closed') : answer) })
    const d = dupView({})
    const error = console.error
    console.error = () => {}
    await d.findDuplicates('all')
    console.error = error
    expect([d.dupGroups, d.dupDetectError]).toEqual([[], '重复检测失败'])
    fail = false
    await d.findDuplicates('all')
    expect([d.dupGroups.length, d.dupDetectError]).toEqual([2, ''])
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
    const b = blurView({ setTimer: (f) => (timers.push(f), 1), clearTimer: () => {} })
    await b.open()
    expect(b.blurProgress).toEqual({ current: 3, total: 3, currentMax: 3, totalMax: 3 })
    expect(b.blurScanning).toBe(false)
    expect(b.blurPhotos.map((p) => p.path)).toEqual(['/x'])
    b.onThresholdChange('80')
    timers.at(-1)()
    await flush()
    expect(b.blurTotal).toBe(2)
    expect(be.calls.at(-1).args).toEqual({ threshold: 80, limit: 2000 })
  })
})

describe('clean-up views against their texts and lists', () => {
  it('formats blur scores and grouped photos\' dates', () => {
    expect([7.25, 63.6, 0, 10, 9.96, NaN, null, undefined, Infinity].map(formatBlurScore)).toEqual(['7.3', '64', '0.0', '10', '10.0', '—', '—', '—', '—'])
    expect(formatDupDate('2024-05-01 12:30:45')).toBe('05-01 12:30')
    expect(formatDupDate('2024-05-01')).toBe('2024-05-01')
    expect(formatDupDate('')).toBe('')
  })

  it('asks its confirmations with their texts and requests the grouped photos\' thumbnails', async () => {
    const asked = []
    const thumbs = []
    const be = backend({
      find_duplicates_all: () => answer,
      verify_dedup_deletions: ({ intents }) => intents.flatMap((i) => i.delete.map((p) => ({ path: p, verdict: 'different', detail: 'x' }))),
      delete_images: ({ paths }) => ({ deleted: paths, failed: [], freed_bytes: 100 }),
    })
    const deleted = []
    const d = dupView({ confirm: async (o) => (asked.push(o), true), loadThumbnails: (p) => thumbs.push(...p), onDeleted: (p) => deleted.push(...p) })
    await d.findDuplicates()
    expect(thumbs).toEqual(['/a', '/b', '/c', '/d'])
    d.autoSelectLargestAll()
    expect(d.selectedBytes()).toBe(140)
    await d.confirmDeleteDupSelected()
    expect(asked.map((o) => [o.title, o.desc])).toEqual([
      ['删除重复照片', '将 2 张照片移到回收站？'],
      ['部分文件未通过逐字节校验', 'a 与保留项不完全相同或无法比对。仍要删除吗？'],
    ])
    expect(deleted.sort()).toEqual(['/a', '/d'])
  })

  it('opening during a scan only shows it; the scan reports speed and remaining time', async () => {
    let clock = 0
    let finish
    const be = backend({
      get_blur_scan_status: () => ({ remaining: 400 }),
      scan_blur_scores: () => new Promise((r) => (finish = r)),
      get_blurry_photos: () => ({ photos: [], total: 0, totalSaveableBytes: 0 }),
    })
    const b = blurView({ now: () => clock })
    const opened = b.open()
    expect(b.blurLoading).toBe(true) // never "no blurry photos" before the status is in
    await new Promise((r) => setTimeout(r))
    const channel = FakeChannel.last
    clock = 300
    channel.onmessage({ current: 50, total: 400, done: false })
    expect(b.blurScanSpeed).toBe(0) // not half a second yet
    clock = 2000
    channel.onmessage({ current: 100, total: 400, done: false })
    expect(b.blurScanSpeed).toBe(50)
    expect(b.blurScanEta).toBe('6 秒')
    b.close()
    await b.open()
    expect(be.calls.filter((c) => c.name === 'scan_blur_scores')).toHaveLength(1)
    expect(b.blurOpen).toBe(true)
    channel.onmessage({ current: 400, total: 400, done: true })
    expect([b.blurScanning, b.blurScanSpeed, b.blurScanEta, b.blurLoading]).toEqual([false, 0, '', true])
    finish(400)
    await opened
    expect(be.calls.at(-1).name).toBe('get_blurry_photos')
    expect(b.blurLoading).toBe(false)
  })

  // The status question takes a moment on a large library; closing and opening again in that
  // moment must not start a second scan of every unscored photo beside the first.
  it('opening again while the first opening asks the status starts one scan', async () => {
    const statuses = []
    const scans = []
    const be = backend({
      get_blur_scan_status: () => new Promise((r) => statuses.push(r)),
      scan_blur_scores: () => new Promise((r) => scans.push(r)),
      get_blurry_photos: () => ({ photos: [], total: 0, totalSaveableBytes: 0 }),
    })
    const b = blurView({})
    const first = b.open()
    b.close()
    const second = b.open()
    for (let i = 0; i < 3; i++) {
      statuses.splice(0).forEach((r) => r({ remaining: 400 }))
      await new Promise((r) => setTimeout(r))
    }
    expect(be.calls.filter((c) => c.name === 'scan_blur_scores')).toHaveLength(1)
    expect(b.blurOpen).toBe(true)
    scans.splice(0).forEach((r) => r(400))
    await Promise.all([first, second])
    expect(be.calls.filter((c) => c.name === 'get_blur_scan_status')).toHaveLength(1)
    expect([b.blurScanning, b.blurLoading]).toEqual([false, false])
  })

  it('a failed open and a failed list say so and leave an empty list', async () => {
    const toasts = []
    backend({ get_blur_scan_status: () => Promise.reject('database closed') })
    const b = blurView({ showToast: (m, k) => toasts.push([toastWords(m), k]) })
    await b.open()
    expect(toasts).toEqual([['打开照片清理失败：database closed', 'error']])
    setActivePinia(createPinia())
    backend({ get_blur_scan_status: () => ({ remaining: 0 }), get_blurry_photos: () => Promise.reject('x') })
    const b2 = blurView({})
    b2.blurTotal = 5
    await b2.open()
    expect([b2.blurPhotos, b2.blurTotal, b2.blurLoading]).toEqual([[], 0, false])
  })

  // An empty list after a failed load would read "no blurry photos", as if the library had none.
  it('a failed list is told apart from an empty one, until a later load answers', async () => {
    let fail = true
    backend({ get_blur_scan_status: () => ({ remaining: 0 }), get_blurry_photos: () => (fail ? Promise.reject('database closed') : { photos: [], total: 0 }) })
    const b = blurView({})
    await b.open()
    expect(b.blurListError).toBe('打开照片清理失败：database closed')
    fail = false
    await b.loadList()
    expect(b.blurListError).toBe('')
  })

  it('select-all toggles; deleting 3 of which 1 fails keeps it listed and reloads', async () => {
    const rows = ['/p', '/q', '/r'].map((path, i) => ({ path, blurScore: i, width: 1, height: 1, datetime: '', fileSize: 10 }))
    let listed = rows
    const toasts = []
    const asked = []
    const be = backend({
      get_blur_scan_status: () => ({ remaining: 0 }),
      get_blurry_photos: () => ({ photos: listed, total: listed.length, totalSaveableBytes: 10 * listed.length }),
      delete_images: () => ((listed = [rows[1]]), { deleted: ['/p', '/r'], failed: ['/q'], freed_bytes: 20 }),
    })
    const b = blurView({ confirm: async (o) => (asked.push(o), true), showToast: (m, k) => toasts.push([toastWords(m), k]) })
    await b.open()
    b.selectAll()
    expect([b.blurSelected.size, b.allSelected(), b.selectedBytes()]).toEqual([3, true, 30])
    b.selectAll()
    expect(b.blurSelected.size).toBe(0)
    b.toggle('/p')
    b.invertSelection()
    expect([...b.blurSelected]).toEqual(['/q', '/r'])
    b.selectAll()
    await b.deleteSelected()
    expect([asked[0].desc, asked[0].confirmText]).toEqual(['将 3 张模糊照片移到回收站？', '删除'])
    expect(toasts).toEqual([['已删除 2 张，1 张失败', 'error']])
    expect(b.blurPhotos.map((p) => p.path)).toEqual(['/q'])
    expect(be.calls.filter((c) => c.name === 'get_blurry_photos')).toHaveLength(2)
  })

  it('draws only the rows in view and two on either side of a long list', () => {
    // 2,000 photos in a 900 px wide, 500 px high box: 7 columns of 128 px, 286 rows.
    const top = virtualGridWindow({ count: 2000, width: 900, viewport: 500, scroll: 0 })
    expect(top).toMatchObject({ columns: 7, rows: 286, height: 286 * 128, first: 0, last: 6, offset: 0, start: 0, end: 42 })
    const mid = virtualGridWindow({ count: 2000, width: 900, viewport: 500, scroll: 128 * 100 + 10 })
    expect(mid).toMatchObject({ first: 98, last: 106, offset: 98 * 128, start: 98 * 7, end: 106 * 7 })
    const end = virtualGridWindow({ count: 2000, width: 900, viewport: 500, scroll: 1e9 })
    expect([end.last, end.end]).toEqual([286, 2000])
    expect(virtualGridWindow({ count: 3, width: 0, viewport: 0, scroll: 0 })).toMatchObject({ columns: 1, rows: 3, first: 0, last: 2 })
  })
})

describe('duplicate view after a deletion', () => {
  it('a group that keeps two photos stays with its new size, and the totals speak of what is left', async () => {
    const three = { group_id: 'similar_1', group_type: 'similar', similarity: 0.97, photos: [photo('/e', 500), photo('/f', 300), photo('/g', 300)], total_size: 1100 }
    const be = backend({
      find_duplicates_all: () => ({ groups: [exact, three], total: 2, totalPhotos: 5, totalSaveableBytes: 700, cancelled: false }),
      verify_dedup_deletions: ({ intents }) => intents.flatMap((i) => i.delete.map((p) => ({ path: p, verdict: 'identical', detail: '' }))),
      delete_images: ({ paths }) => ({ deleted: paths, failed: [], freed_bytes: 400 }),
    })
    const d = dupView({})
    await d.findDuplicates()
    d.keepLargestInGroup(exact)
    d.toggleDupDelete('/g')
    await d.confirmDeleteDupSelected()
    expect(d.dupGroups.map((g) => [g.group_id, g.photos.map((p) => p.path), g.total_size])).toEqual([['similar_1', ['/e', '/f'], 800]])
    expect([d.dupTotalGroups, d.dupTotalPhotos, d.dupTotalSaveable, d.dupDetectOpen]).toEqual([1, 2, 300, true])
  })
})

describe('duplicate view when every photo of a group is marked', () => {
  // The back end's byte check as it answers: a copy is identical to a kept file, and with
  // nothing kept there is nothing it duplicates.
  const verify = ({ intents }) =>
    intents.flatMap((i) => i.delete.map((p) => ({ path: p, verdict: i.keep.length > 0 ? 'identical' : 'different', detail: '' })))
  const third = { group_id: 'exact_k', group_type: 'exact', similarity: 1, photos: [photo('/k', 70), photo('/l', 70)], total_size: 140 }
  const cases = [
    // marked, whether the second question is confirmed, how many it names, what reaches delete_images
    { why: 'exact group whole, only the identical ones', marked: ['/a', '/b', '/k'], confirm: 'alt', risky: 2, deleted: ['/k'] },
    { why: 'exact group whole, confirmed', marked: ['/a', '/b', '/k'], confirm: true, risky: 2, deleted: ['/a', '/b', '/k'] },
    { why: 'similar group whole, only the identical ones', marked: ['/c', '/d', '/k'], confirm: 'alt', risky: 2, deleted: ['/k'] },
    { why: 'exact group whole, cancelled', marked: ['/a', '/b', '/k'], confirm: false, risky: 2, deleted: null },
    { why: 'only whole groups, cancelled', marked: ['/a', '/b', '/c', '/d'], confirm: false, risky: 4, deleted: null },
  ]
  for (const c of cases)
    it(`asks the second question: ${c.why}`, async () => {
      const be = backend({
        find_duplicates_all: () => ({ groups: [exact, similar, third], total: 3, totalPhotos: 6, totalSaveableBytes: 210, cancelled: false }),
        verify_dedup_deletions: verify,
        delete_images: ({ paths }) => ({ deleted: paths, failed: [], freed_bytes: 1 }),
      })
      const asked = []
      const d = dupView({ confirm: async (o) => (asked.push(o), asked.length === 1 || c.confirm) })
      await d.findDuplicates()
      for (const p of c.marked) d.toggleDupDelete(p)
      await d.confirmDeleteDupSelected()
      expect(asked.map((o) => o.title)).toEqual(['删除重复照片', '部分文件未通过逐字节校验'])
      expect(asked[1].desc).toContain(`${c.risky} 张`)
      const del = be.calls.find((x) => x.name === 'delete_images')
      expect(del ? [...del.args.paths].sort() : null).toEqual(c.deleted)
    })

  it('a failing byte check still warns of a group deleted whole alongside a checked one', async () => {
    const be = backend({
      find_duplicates_all: () => ({ groups: [exact, similar], total: 2, totalPhotos: 4, totalSaveableBytes: 140, cancelled: false }),
      verify_dedup_deletions: () => Promise.reject('io'),
      delete_images: ({ paths }) => ({ deleted: paths, failed: [], freed_bytes: 1 }),
    })
    const asked = []
    const d = dupView({ confirm: async (o) => (asked.push(o), asked.length === 1) })
    await d.findDuplicates()
    for (const p of ['/a', '/c', '/d']) d.toggleDupDelete(p)
    await d.confirmDeleteDupSelected()
    expect(asked).toHaveLength(2)
    expect(be.calls.find((x) => x.name === 'delete_images')).toBeUndefined()
  })
})

describe('threshold sliders', () => {
  // A browser's setTimeout and clearTimeout throw "Illegal invocation" when called on another
  // object; Node's do not, so the views' timers here refuse a `this` the way the browser does.
  function browserTimers() {
    const pending = []
    return {
      pending,
      setTimer: function (f) {
        if (this !== undefined) throw new TypeError('Illegal invocation')
        pending.push(f)
        return pending.length
      },
      clearTimer: function () {
        if (this !== undefined) throw new TypeError('Illegal invocation')
      },
    }
  }

  it.each([
    ['duplicates', (timers, be) => dupView({ ...timers }), (v) => v.onDupThresholdChange('0.95'), 'find_duplicates_all'],
    ['blurry photos', (timers, be) => blurView({ ...timers }), (v) => v.onThresholdChange('80'), 'get_blurry_photos'],
  ])('the %s slider asks again once its pause ends', async (_, make, move, command) => {
    const be = backend({ find_duplicates_all: () => answer, get_blurry_photos: () => ({ photos: [], total: 0 }) })
    const timers = browserTimers()
    const view = make(timers, be)
    if (command === 'find_duplicates_all') await view.findDuplicates()
    else view.blurOpen = true
    move(view)
    move(view)
    expect(timers.pending).toHaveLength(2)
    const before = be.calls.filter((c) => c.name === command).length
    timers.pending.at(-1)()
    await flush()
    expect(be.calls.filter((c) => c.name === command).length).toBe(before + 1)
    view.close()
  })
})
