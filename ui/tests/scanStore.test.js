// @vitest-environment node
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { useScanStore } from '../src/stores/scan.js'
import { useLibraryStore } from '../src/stores/library.js'
import { useUiStore } from '../src/stores/ui.js'
import { useThumbnailStore } from '../src/stores/thumbnails.js'
import { useConfirmStore } from '../src/stores/confirm.js'
import { firstIndexEstimate, sourcePillSummary as summary } from '../src/lib/scanStatus.js'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

const sourcePillSummary = (dirs, statuses, active) => summary(dirs, statuses, active, i18n.global.t)

// The scan store over the library's folders and a scripted back end. `confirm` answers the
// store's questions; `showToast` hears its toasts as [message, type].
function createScanFlow({ folders, be, confirm, showToast }) {
  setTransport(be)
  useLibraryStore().folders = folders
  if (confirm) useConfirmStore().confirm = confirm
  if (showToast) useUiStore().$onAction(({ name, args }) => name === 'showToast' && showToast(args[0], args[1]))
  return useScanStore()
}
const backend = (handlers = {}) => fakeBackend(handlers)

beforeEach(() => {
  setLocale('zh-CN')
  setActivePinia(createPinia())
})
afterEach(() => vi.restoreAllMocks())

describe('progress handler', () => {
  it('measures speed over at least 3 s and restarts after a drop of more than 50', () => {
    let clock = 0
    vi.spyOn(Date, 'now').mockImplementation(() => clock)
    const flow = createScanFlow({ folders: ['/a'], be: backend() })
    flow.handleProgress({ current: 100, total: 1000, is_running: true })
    clock = 2000
    flow.handleProgress({ current: 120, total: 1000 })
    expect(flow.embedSpeed).toBe(0)
    clock = 4000
    flow.handleProgress({ current: 140, total: 1000 })
    expect(flow.embedSpeed).toBe(10)
    expect(flow.embedEta).toBe('2 分钟') // 860 photos at 10/s = 86 s
    // A drop of exactly 50 is the same run.
    clock = 5000
    flow.handleProgress({ current: 90, total: 1000 })
    expect(flow.embedSpeed).toBe(10)
    // More than 50 below the last sample: a new run, the measurement starts over.
    clock = 6000
    flow.handleProgress({ current: 39, total: 1000 })
    expect(flow.embedSpeed).toBe(0)
    expect(flow.embedEta).toBe('')
  })

  it('shows no speed or time left while the run waits for room, and measures afresh once it writes again', () => {
    let clock = 0
    vi.spyOn(Date, 'now').mockImplementation(() => clock)
    const flow = createScanFlow({ folders: ['/a'], be: backend() })
    flow.handleProgress({ current: 100, total: 1000, is_running: true })
    clock = 4000
    flow.handleProgress({ current: 140, total: 1000, is_running: true })
    expect(flow.embedSpeed).toBe(10)
    // The disk filled: every try of the batch says so, and nothing is written.
    const full = '磁盘空间不足，有空间后自动继续: No space left on device'
    for (clock of [5000, 10000, 30000]) {
      flow.handleProgress({ current: 140, total: 1000, is_running: true, error: full })
      expect([flow.embedSpeed, flow.embedEta]).toEqual([0, ''])
      expect(flow.scanError).toBe('')
    }
    // Room again: the first 3 s of writes give the speed, not an average over the wait.
    flow.handleProgress({ current: 160, total: 1000, is_running: true })
    expect(flow.embedSpeed).toBe(0)
    clock = 32000
    flow.handleProgress({ current: 180, total: 1000, is_running: true })
    expect(flow.embedSpeed).toBe(0)
    clock = 33000
    flow.handleProgress({ current: 200, total: 1000, is_running: true })
    expect(flow.embedSpeed).toBe(13.3)
  })

  it('keeps an error, and a finished message ends the run', () => {
    const flow = createScanFlow({ folders: ['/a'], be: backend() })
    flow.isEmbedding = true
    flow.handleProgress({ error: '模型未加载' })
    expect(flow.scanError).toBe('模型未加载')
    flow.handleProgress({ current: 3, total: 3, is_running: false, status: '完成' })
    expect(flow.isEmbedding).toBe(false)
    expect(flow.embedProgress.status).toBe('完成')
  })
})

describe('the status line', () => {
  it('shows the run\'s back-end text in the page\'s language and follows a live language switch', async () => {
    let release
    const be = backend({ update_source_status: () => null, embed_images_stream: () => new Promise((r) => (release = r)) })
    const flow = createScanFlow({ folders: ['/a'], be })
    setLocale('en-US')
    const run = flow.startScan()
    await flush()
    expect(flow.scanPhase).toBe('embed')
    expect(flow.scanStatusText).toBe('Starting indexing…')
    flow.handleProgress({ current: 1, total: 5, status: '正在索引 5 张照片...' })
    expect(flow.scanStatusText).toBe('Indexing 5 photos…')
    setLocale('zh-TW')
    expect(flow.scanStatusText).toBe('正在索引 5 張照片…')
    flow.handleProgress({ current: 2, total: 5, status: '某个新的状态' })
    expect(flow.scanStatusText).toBe('某个新的状态')
    release({})
    await run
  })
})

describe('a run that meets a full disk', () => {
  it('shows the error beside its progress while it lasts and goes on counting', () => {
    setLocale('zh-CN')
    const flow = createScanFlow({ folders: ['/a'], be: backend() })
    flow.isEmbedding = true
    flow.scanPhase = 'embed'
    flow.handleProgress({ current: 80, total: 2000, is_running: true, status: '已识别 80/2000 张新照片', error: '磁盘空间不足' })
    expect(flow.scanStatusText).toBe('已识别 80/2000 张新照片 · 磁盘空间不足')
    expect(flow.scanError).toBe('')
    flow.handleProgress({ current: 96, total: 2000, is_running: true, status: '已识别 96/2000 张新照片', error: null })
    expect(flow.embedProgress.current).toBe(96)
    expect(flow.scanStatusText).toBe('已识别 96/2000 张新照片')
  })

  it('says the wait for room in the page\'s language the whole time', () => {
    setLocale('en-US')
    const flow = createScanFlow({ folders: ['/a'], be: backend() })
    flow.isEmbedding = true
    flow.scanPhase = 'embed'
    const full = '磁盘空间不足，有空间后自动继续: 追加向量到 /d/vec.f16 失败: No space left on device'
    for (const current of [80, 80, 80]) {
      flow.handleProgress({ current, total: 2000, is_running: true, status: `已识别 ${current}/2000 张新照片`, error: full })
      expect(flow.scanStatusText).toBe(
        'Recognized 80/2000 new photos · The disk is full; indexing goes on by itself once there is room: Could not add search data to /d/vec.f16: No space left on device',
      )
    }
  })

  // After a reload the page has no run of its own: the back end's run, waiting for room, reaches
  // it through its events and is shown running with its error, not as one left unfinished.
  it('a back-end run seen after a reload is shown running with its error', () => {
    setLocale('en-US')
    const flow = createScanFlow({ folders: ['/a'], be: backend() })
    const library = useLibraryStore()
    library.sourceStatuses = { '/a': { status: 'scanning', stopped_manually: false } }
    useThumbnailStore().thumbProgress = { done: true }
    flow.reconcileScanPhase()
    expect(flow.isRecoveryState).toBe(true)
    library.embedRunning = true
    flow.handleProgress({ current: 4, total: 12, is_running: true, status: '已识别 4/12 张新照片', error: '磁盘空间不足，有空间后自动继续: database or disk is full' })
    expect(flow.isRecoveryState).toBe(false)
    expect(flow.isActivelyScanning).toBe(true)
    expect(flow.scanStatusText).toBe('Recognized 4/12 new photos · The disk is full; indexing goes on by itself once there is room: database or disk is full')
  })

  // The command answers once its run ended, whatever the end: a run that left photos unwritten
  // ends as failed with its text, never as done, and the folders say so.
  it.each([
    ['photos left unwritten', { status: '索引过程出错: 3 张照片未能写入: disk I/O error', error: '3 张照片未能写入: disk I/O error' }, 'error'],
    ['every photo written', { status: '索引完成，新增 4 张', error: null }, 'done'],
  ])('a run that ends with %s', async (_, closing, phase) => {
    setLocale('zh-CN')
    const be = backend({
      update_source_status: () => null,
      embed_images_stream: ({ onProgress }) => {
        const send = (message) => be.emit('channel', { id: onProgress.__channel__, message })
        send({ current: 4, total: 5, is_running: false, status: '索引完成 (扫描 5 张, 新增 4 张, 失败 1 张)', error: '1 张图片处理失败' })
        send({ current: 0, total: 0, is_running: false, ...closing })
        return { status: 'started' }
      },
    })
    const flow = createScanFlow({ folders: ['/a'], be })
    await flow.startScan()
    expect(flow.scanPhase).toBe(phase)
    expect(useLibraryStore().sourceStatuses['/a'].status).toBe(phase)
    if (phase === 'error') {
      expect(flow.scanStatusText).toBe('3 张照片未能写入: disk I/O error')
      expect(useLibraryStore().sourceStatuses['/a'].error).toBe('3 张照片未能写入: disk I/O error')
    }
  })
})

describe('runs', () => {
  it('a start after a stop also takes the stopped folders and clears their flag', async () => {
    let release
    const be = backend({
      update_source_status: () => null,
      embed_images_stream: () => new Promise((r) => (release = r)),
      stop_embed: () => null,
    })
    const folders = ['/a', '/b']
    const flow = createScanFlow({ folders, be })
    const first = flow.startScan()
    await flush()
    expect(flow.scanPhase).toBe('embed')
    await flow.stopScan()
    expect(flow.scanPhase).toBe('idle')
    release({})
    await first
    // The stop won: the finished call does not mark the folders done.
    expect(flow.scanPhase).toBe('idle')
    expect(useLibraryStore().sourceStatuses['/a']).toMatchObject({ status: 'scanning', stopped_manually: true })
    expect(be.calls.some((c) => c.name === 'stop_embed')).toBe(true)

    be.calls.length = 0
    const second = flow.startScan(['/b'])
    await flush()
    release({})
    await second
    const started = be.calls.filter((c) => c.name === 'update_source_status' && c.args.status === 'scanning').map((c) => c.args.dir)
    expect(started.sort()).toEqual(['/a', '/b'])
    expect(flow.scanPhase).toBe('done')
    expect(useLibraryStore().sourceStatuses['/a']).toMatchObject({ status: 'done', stopped_manually: false })
    expect(typeof useLibraryStore().sourceStatuses['/a'].last_scan_at).toBe('number')
  })

  it('a refused stop shows its error and leaves the run shown running', async () => {
    let release
    const be = backend({
      update_source_status: () => null,
      embed_images_stream: () => new Promise((r) => (release = r)),
      stop_embed: () => {
        throw 'embed worker not responding'
      },
    })
    const toasts = []
    const flow = createScanFlow({ folders: ['/a'], be, showToast: (m, k) => toasts.push([m, k]) })
    const run = flow.startScan()
    await flush()
    await flow.stopScan()
    expect(toasts).toEqual([['embed worker not responding', 'error']])
    expect(flow.scanPhase).toBe('embed')
    expect(flow.stoppedManually).toBe(false)
    expect(useLibraryStore().sourceStatuses['/a']).toMatchObject({ status: 'scanning', stopped_manually: false })
    release({})
    await run
    expect(flow.scanPhase).toBe('done')
  })

  it('a refused run marks every folder of it as failed with the back end text', async () => {
    const be = backend({
      update_source_status: () => null,
      embed_images_stream: () => {
        throw '已有索引任务正在运行'
      },
    })
    const flow = createScanFlow({ folders: ['/a'], be })
    await flow.startScan()
    expect(flow.scanPhase).toBe('error')
    expect(flow.scanError).toBe('已有索引任务正在运行')
    expect(useLibraryStore().sourceStatuses['/a']).toMatchObject({ status: 'error', error: '已有索引任务正在运行' })
    expect(flow.scanStatusText).toBe('已有索引任务正在运行')
  })

  // The statuses are written before the run starts; a click landing in that window (the pill
  // already reads "resume") must not start a second run, which the back end refuses.
  it.each([
    ['a second start', (flow) => flow.startScan()],
    ['an update', (flow) => flow.updateIndex()],
    ['a rebuild', (flow) => flow.rebuildIndex()],
  ])('%s while a start is writing the statuses starts nothing', async (_, again) => {
    const held = []
    const answerStatuses = async () => {
      for (let i = 0; i < 5; i++) {
        held.splice(0).forEach((r) => r(null))
        await flush()
      }
    }
    let releaseRun
    let runs = 0
    const be = backend({
      update_source_status: () => new Promise((r) => held.push(r)),
      embed_images_stream: () => {
        runs++
        if (runs > 1) throw '索引任务已在运行中'
        return new Promise((r) => (releaseRun = r))
      },
      clear_all_index: () => 0,
    })
    const flow = createScanFlow({ folders: ['/a'], be })
    const first = flow.startScan()
    const second = again(flow)
    await answerStatuses()
    expect(runs).toBe(1)
    expect(be.calls.some((c) => c.name === 'clear_all_index')).toBe(false)
    expect(flow.scanPhase).toBe('embed')
    releaseRun({})
    await answerStatuses()
    await Promise.all([first, second])
    expect(flow.scanPhase).toBe('done')
    expect(useLibraryStore().sourceStatuses['/a'].status).toBe('done')
  })

  it('a failing status update only logs', async () => {
    const be = backend({ embed_images_stream: () => ({}) })
    const flow = createScanFlow({ folders: ['/a'], be })
    await flow.startScan()
    expect(flow.scanPhase).toBe('done')
  })

  it('rebuild asks first and a failed clear leaves the folders alone', async () => {
    const be = backend({
      clear_all_index: () => {
        throw '数据库忙'
      },
    })
    const asked = []
    const flow = createScanFlow({ folders: ['/a'], be, confirm: async (o) => (asked.push(o), true) })
    useLibraryStore().sourceStatuses = { '/a': { status: 'done' } }
    await flow.rebuildIndex()
    expect(asked[0]).toMatchObject({ title: '完全重建索引', confirmText: '完全重建', danger: true })
    expect(flow.scanPhase).toBe('error')
    expect(flow.scanError).toBe('数据库忙')
    expect(useLibraryStore().sourceStatuses['/a'].status).toBe('done')
  })
})

describe('phase reconciliation', () => {
  it.each([
    [[], {}, 'idle'],
    [['/a', '/b'], { '/a': { status: 'done' }, '/b': { status: 'done' } }, 'done'],
    [['/a', '/b'], { '/a': { status: 'done' }, '/b': { status: 'error' } }, 'error'],
    [['/a'], { '/a': { status: 'scanning', stopped_manually: true } }, 'thumb'],
    [['/a'], { '/a': { status: 'pending' } }, 'idle'],
  ])('folders %j statuses %j give %s', async (dirs, statuses, want) => {
    const flow = createScanFlow({ folders: dirs, be: backend() })
    useLibraryStore().sourceStatuses = statuses
    flow.reconcileScanPhase()
    expect(flow.scanPhase).toBe(want)
  })

  it('an interrupted run is a recovery state that says the user stopped it', async () => {
    const flow = createScanFlow({ folders: ['/a'], be: backend() })
    useLibraryStore().sourceStatuses = { '/a': { status: 'embedding', stopped_manually: true } }
    await nextTick()
    expect(flow.isRecoveryState).toBe(true)
    expect(flow.scanStatusText).toBe('已停止，可以继续索引')
    expect(flow.scanStatusClass).toBe('scan-status scan-status-recovery')
  })
})

describe('source pill', () => {
  it('shows the error count first', () => {
    const s = sourcePillSummary(['/a', '/b'], { '/a': { status: 'done' }, '/b': { status: 'error' } }, false)
    expect(s).toMatchObject({ text: '1 个来源失败', warn: true })
    expect(sourcePillSummary(['/a'], { '/a': { status: 'done' } }, false).text).toBe('1 个来源')
    expect(sourcePillSummary(['/a'], { '/a': { status: 'scanning' } }, false)).toMatchObject({ text: '1 个来源未完成', warn: true })
    expect(sourcePillSummary(['/a'], { '/a': { status: 'scanning' } }, true)).toMatchObject({ text: '1 个来源待索引', warn: false })
  })

  it.each([
    ['one done', ['/a'], { '/a': { status: 'done' } }, '1 source'],
    ['two done', ['/a', '/b'], { '/a': { status: 'done' }, '/b': { status: 'done' } }, '2 sources'],
    ['one failed', ['/a', '/b'], { '/a': { status: 'done' }, '/b': { status: 'error' } }, '1 source failed'],
    ['two new', ['/a', '/b'], {}, '2 sources to index'],
    ['one stuck', ['/a'], { '/a': { status: 'scanning' } }, '1 source incomplete'],
  ])('in English, %s reads as expected', (_case, dirs, statuses, want) => {
    setLocale('en-US')
    expect(sourcePillSummary(dirs, statuses, false).text).toBe(want)
  })

  it('estimates the first index at 1.2 s per 5 photos', () => {
    expect(firstIndexEstimate(1000)).toBe('4 分钟')
    expect(firstIndexEstimate(100)).toBe('24 秒')
    expect(firstIndexEstimate(20000)).toBe('1.3 小时')
    expect(firstIndexEstimate(0)).toBe('')
  })
})
