// A run that does not move says why where the user looks: the source pill, the activity bar and
// its panel, and the empty results frame; a start whose request got no answer says so in words
// and is asked again once the back end answers.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { useScanStore } from '../src/stores/scan.js'
import { useLibraryStore } from '../src/stores/library.js'
import { useThumbnailStore } from '../src/stores/thumbnails.js'
import { sourcePillSummary } from '../src/lib/scanStatus.js'
import { buildTasks, barTitle, holdNotice } from '../src/composables/activity.js'
import LibraryStart from '../src/components/results/LibraryStart.vue'
import { invoke, isNetworkError, setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush, KindError } from './helpers.js'

const t = i18n.global.t
const DIRS = ['/p/a', '/p/b', '/p/c']
const FULL = '磁盘空间不足，有空间后自动继续: database or disk is full'
const lostFetch = () => Promise.reject(new TypeError('Failed to fetch'))

beforeEach(() => {
  setLocale('en-US')
  setActivePinia(createPinia())
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

// The scan store over three folders, put into a state by `arrange(flow, library)`.
function flowIn(arrange, be = fakeBackend()) {
  setTransport(be)
  const library = useLibraryStore()
  library.folders = DIRS
  library.sourcesRead = true
  const flow = useScanStore()
  arrange(flow, library)
  return { flow, library }
}
const each = (status, extra = {}) => Object.fromEntries(DIRS.map((d) => [d, { status, ...extra }]))
const running = (error = null) => (flow, library) => {
  library.sourceStatuses = each('scanning', { stopped_manually: false })
  flow.isEmbedding = true
  flow.scanPhase = 'embed'
  flow.handleProgress({ is_running: true, current: 0, total: 12, status: '已识别 0/12 张新照片', phase: 'recognize', error })
}

const STATES = [
  ['running', running(), { text: '3 sources to index', title: 'Indexing is running — click for its progress', warn: false }, 'Photo indexing 0% · Background tasks', null, 'indexing'],
  [
    'paused by the user',
    (flow, library) => {
      library.sourceStatuses = each('scanning', { stopped_manually: true })
      useThumbnailStore().thumbProgress = { done: true }
      flow.reconcileScanPhase()
    },
    { text: '3 sources incomplete', title: 'Some sources are not fully indexed — click to resume', warn: true },
    'Background tasks',
    null,
    'none',
  ],
  [
    'waiting for room on a full disk',
    running(FULL),
    { text: 'Disk full · indexing waits', title: "The data folder's disk is full: nothing can be written, and indexing goes on by itself once there is room", warn: true },
    'Photo indexing · Disk full · Background tasks',
    'Disk full',
    'disk_full',
  ],
  [
    'out of contact with the back end',
    (flow, library) => {
      running(FULL)(flow, library)
      flow.contactLost = true
    },
    { text: 'No contact', title: 'Lost contact with Quillmere; retrying…', warn: true },
    'Photo indexing · No contact · Background tasks',
    'No contact',
    'unreachable',
  ],
  [
    'done',
    (flow, library) => {
      library.sourceStatuses = each('done')
      flow.reconcileScanPhase()
    },
    { text: '3 sources', title: 'All sources indexed', warn: false },
    'Background tasks',
    null,
    null,
  ],
]

describe('a run as the window shows it', () => {
  it.each(STATES)('%s: the pill, the activity bar and its panel', (_, arrange, pill, bar, notice) => {
    const { flow, library } = flowIn(arrange)
    expect(sourcePillSummary(DIRS, library.folderStatuses, flow.isActivelyScanning, t, flow.hold)).toEqual(pill)
    const tasks = buildTasks({ scanTask: flow.scanTask })
    expect(barTitle(tasks)).toBe(bar)
    expect(holdNotice(tasks)?.title ?? null).toBe(notice)
  })

  it('the status line says the contact is lost, never the browser\'s words', () => {
    const { flow } = flowIn(STATES[3][1])
    expect(flow.scanStatusText).toBe('Lost contact with Quillmere; retrying…')
  })

  it.each([
    ['zh-CN', '磁盘已满 · 索引等待中', '照片索引 · 磁盘已满 · 后台任务'],
    ['zh-TW', '磁碟已滿 · 索引等待中', '照片索引 · 磁碟已滿 · 背景任務'],
  ])('%s: the pill and the bar name the full disk', (locale, pillText, bar) => {
    setLocale(locale)
    const { flow, library } = flowIn(running(FULL))
    expect(sourcePillSummary(DIRS, library.folderStatuses, flow.isActivelyScanning, t, flow.hold).text).toBe(pillText)
    expect(barTitle(buildTasks({ scanTask: flow.scanTask }))).toBe(bar)
  })
})

describe('the empty results frame', () => {
  const frame = () => mount(LibraryStart, { global: { plugins: [i18n] } })

  it('invites to add a folder only while none is set up', () => {
    setTransport(fakeBackend())
    const w = frame()
    expect(w.find('[data-test="start-page"]').exists()).toBe(true)
    expect(w.text()).toContain('Add photo folder')
  })

  it.each(STATES.filter((s) => s[5]))('with folders set up, %s: no invitation, what the folders wait for', async (_, arrange, _pill, _bar, _notice, wait) => {
    flowIn(arrange)
    const w = frame()
    await flush()
    expect(w.find('[data-test="start-page"]').exists()).toBe(false)
    expect(w.text()).not.toContain('Add photo folder')
    expect(w.find(`[data-test="library-${wait}"]`).exists()).toBe(true)
    const title = w.find('[data-test="library-wait-title"]').text()
    const want = { indexing: 'Indexing your photos…', none: 'No photos yet', disk_full: 'The disk is full', unreachable: 'Lost contact with Quillmere; retrying…' }[wait]
    expect(title).toBe(want)
  })
})

describe('a request that gets no answer', () => {
  it('rejects in the page\'s words, as a network failure', async () => {
    setTransport({ fetch: lostFetch, eventSource: fakeBackend().eventSource })
    for (const [locale, words] of [
      ['en-US', 'Lost contact with Quillmere'],
      ['zh-CN', '与 Quillmere 失去联系'],
    ]) {
      setLocale(locale)
      const e = await invoke('get_db_count').catch((x) => x)
      expect(isNetworkError(e)).toBe(true)
      expect(String(e)).toBe(words)
      expect(e.message).not.toMatch(/fetch/i)
    }
  })

  // The first start's answer is lost; whether its run began, the page asks again once the back
  // end answers, and shows the run it finds to its end.
  it.each([
    ['the lost start never reached the back end: asked again, it runs', false],
    ['the lost start runs on the back end: asked again, it is refused busy and followed', true],
  ])('%s', async (_, reached) => {
    vi.useFakeTimers()
    let starts = 0
    let contact = false
    const be = fakeBackend({
      update_source_status: () => null,
      get_db_count: () => 0,
      embed_images_stream: ({ onProgress }) => {
        const send = (message) => be.emit('channel', { id: onProgress.__channel__, message })
        const done = { is_running: false, current: 12, total: 12, status: '索引完成 (扫描 12 张, 新增 12 张)', phase: '', error: null }
        if (reached) {
          // The first start's run goes on: its messages reach the first start's channel.
          setTimeout(() => send({ is_running: true, current: 3, total: 12, status: '已识别 3/12 张新照片', phase: 'recognize', error: null }), 0)
          setTimeout(() => send(done), 10)
          throw new KindError('busy', '索引任务已在运行中')
        }
        send(done)
        return { status: 'started' }
      },
    })
    // The first start, and the probes while contact is lost, get no answer.
    const fetch = (url, init) => {
      if (url.endsWith('/embed_images_stream')) starts++
      if (!contact && (url.endsWith('/embed_images_stream') || url.endsWith('/get_db_count'))) return lostFetch()
      return be.fetch(url, init)
    }
    setTransport({ fetch, eventSource: be.eventSource })
    const library = useLibraryStore()
    library.folders = DIRS
    const flow = useScanStore()
    const run = flow.startScan()
    await vi.advanceTimersByTimeAsync(0)
    expect(flow.contactLost).toBe(true)
    expect(flow.scanStatusText).toBe('Lost contact with Quillmere; retrying…')
    expect(flow.scanPhase).toBe('embed')
    // Still out of contact after the first wait: it keeps trying.
    await vi.advanceTimersByTimeAsync(600)
    expect(flow.contactLost).toBe(true)
    contact = true
    await vi.advanceTimersByTimeAsync(1100)
    await vi.advanceTimersByTimeAsync(20)
    vi.useRealTimers()
    await run
    expect(starts).toBe(2)
    expect(flow.contactLost).toBe(false)
    expect(flow.scanPhase).toBe('done')
    expect(flow.scanStatusText).toBe('Indexing complete')
    for (const d of DIRS) expect(library.sourceStatuses[d].status).toBe('done')
  })
})
