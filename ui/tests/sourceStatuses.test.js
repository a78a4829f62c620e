import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { useBackendStore } from '../src/stores/backend.js'
import { useLibraryStore } from '../src/stores/library.js'
import DirectorySettings from '../src/components/DirectorySettings.vue'
import SourcePill from '../src/components/SourcePill.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

// The folders' statuses that a run the window did not start leaves (the start-up resume, the
// automatic indexer, a run asked for by a command) reach the title bar's pill and the settings'
// folder list through the back end's change event, without a reload.
const EVENT = 'bridge:sync-changed:sources'
const DIR = '/photos'
const record = (status) => ({ sources: { [DIR]: { error: null, indexed: 5, last_scan_at: 1, status, stopped_manually: false, thumbnails: 5, total: 5 } } })

let pinia
beforeEach(() => {
  setLocale('zh-CN')
  pinia = createPinia()
  setActivePinia(pinia)
})

// `held`: the photos the library holds of the folder.
async function windowWithPillAndList(handlers = {}, held = 5) {
  const be = fakeBackend({ sync_get_sources: () => ({ sources: {} }), get_dir_stats: ({ dirs }) => dirs.map((dir) => ({ dir, count: held })), ...handlers, get_dir_exclusions: () => [], thumbnail_gen_status: () => ({ running: false }) })
  setTransport(be)
  const library = useLibraryStore()
  library.folders = [DIR]
  const global = { plugins: [pinia, i18n], provide: { confirm: async () => true } }
  const pill = mount(SourcePill, { props: { imageDirs: [DIR], dbCount: 5 }, global })
  const list = mount(DirectorySettings, { props: { modelValue: [DIR] }, global })
  const backend = useBackendStore()
  await backend.listenEvents()
  await flush()
  const shown = () => [pill.get('[data-test="source-pill"]').text(), list.get('[data-test="dir-status"]').text()]
  return { be, library, backend, shown }
}

describe('the folders’ statuses after a run the window did not start', () => {
  it('the pill and the folder list say indexed once the back end stored the outcome', async () => {
    const { be, shown } = await windowWithPillAndList({ sync_get_sources: () => record('scanning') })
    expect(shown()).toEqual(['1 个来源未完成0%', '索引未完成'])
    be.emit(EVENT, record('done'))
    await flush()
    expect(shown()).toEqual(['1 个来源', '已索引'])
    // A later change (a resume stopped by the exit, a failed batch) is shown as it is stored.
    be.emit(EVENT, record('error'))
    await flush()
    expect(shown()).toEqual(['1 个来源失败', '索引失败'])
  })

  // A library made or restored without the window (its folder in the settings, its photos in
  // the library) has no record of the folder: the pill and the list say what the library holds.
  it.each([
    ['holding its photos reads as indexed', 5, ['1 个来源', '已索引']],
    ['holding none waits for its first run', 0, ['1 个来源待索引', '等待索引']],
  ])('a folder without a record %s', async (_, held, want) => {
    const { be, shown } = await windowWithPillAndList({}, held)
    await flush()
    expect(be.calls.find((c) => c.name === 'sync_get_sources')).toBeDefined()
    expect(shown()).toEqual(want)
  })

  // Until the records are read and the unrecorded folders' photos counted, the pill counts the
  // folders and says nothing of them: a library of a million photos is not "to index" for the
  // second its count takes.
  it.each([
    ['holding its photos', 5, '1 个来源'],
    ['holding none', 0, '1 个来源待索引'],
  ])('a folder without a record %s is no folder to index while its photos are counted', async (_, held, want) => {
    // Each call's answer waits for the test (the folder list counts its photos with the same command).
    const waiting = { sources: [], stats: [] }
    const later = (name) => () => new Promise((r) => waiting[name].push(r))
    const answers = { sources: (a) => waiting.sources.forEach((r) => r(a)), stats: (a) => waiting.stats.forEach((r) => r(a)) }
    const { shown } = await windowWithPillAndList({ sync_get_sources: later('sources'), get_dir_stats: later('stats') })
    expect(shown()[0]).toBe('1 个来源')
    answers.sources({ sources: {} })
    await flush()
    expect(shown()[0]).toBe('1 个来源')
    answers.stats([{ dir: DIR, count: held }])
    await flush()
    expect(shown()[0]).toBe(want)
  })

  it.each([
    ['no payload', null],
    ['no records', {}],
    ['records not keyed by folder', { sources: [] }],
  ])('an event with %s leaves the statuses as they are', async (_, payload) => {
    const { be, library } = await windowWithPillAndList()
    be.emit(EVENT, record('done'))
    await flush()
    be.emit(EVENT, payload)
    await flush()
    expect(library.sourceStatuses[DIR].status).toBe('done')
  })

  it('a window that stopped listening takes no more of them', async () => {
    const { be, library, backend } = await windowWithPillAndList()
    backend.stop()
    be.emit(EVENT, record('done'))
    await flush()
    expect(library.sourceStatuses).toEqual({})
  })

  // The window reads the stored statuses once and listens from then on: the read is asked with
  // the listener bound, and a change sent while the read is out is newer than its answer.
  it.each([
    ['no change comes meanwhile: the read is shown', null, '1 个来源'],
    ['a change comes meanwhile: the change is shown', 'error', '1 个来源失败'],
  ])('%s', async (_, meanwhile, pill) => {
    let answer
    const read = new Promise((r) => (answer = r))
    const { be, shown } = await windowWithPillAndList({ sync_get_sources: () => read })
    await flush()
    expect(be.calls.filter((c) => c.name === 'sync_get_sources')).toHaveLength(1)
    if (meanwhile) be.emit(EVENT, record(meanwhile))
    answer(record('done'))
    await flush()
    expect(shown()[0]).toBe(pill)
  })
})
