import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount, enableAutoUnmount } from '@vue/test-utils'
import { ref } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { useBackendStore } from '../src/stores/backend.js'
import { useLibraryStore } from '../src/stores/library.js'
import { useThumbnailStore } from '../src/stores/thumbnails.js'
import SourcePill from '../src/components/SourcePill.vue'
import SourcePillPopover from '../src/components/SourcePillPopover.vue'
import DirectorySettings from '../src/components/DirectorySettings.vue'
import ResultCardBody from '../src/components/ResultCardBody.vue'
import InfoDock from '../src/components/InfoDock.vue'
import EmptyResults from '../src/components/results/EmptyResults.vue'
import ResultsSummary from '../src/components/results/ResultsSummary.vue'
import ImageViewer from '../src/components/viewer/ImageViewer.vue'
import { createDisplaySizes } from '../src/composables/viewer/displaySize.js'
import { useSearchStore } from '../src/stores/search.js'
import { setTransport } from '../src/ipc/ipc.js'
import { createCommands, awayPhotos } from '../src/ipc/commands.js'
import { createAwayPhotos, underFolders } from '../src/lib/awayPhotos.js'
import { sourcePillSummary } from '../src/lib/scanStatus.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

// A source folder whose drive is unplugged (or that was moved away) is said where the user looks,
// and the page asks nothing of its photos until it is back.
const EVENT = 'bridge:sync-changed:sources'
const USB = '/media/me/USB/DCIM'
const LIB = '/home/me/Pictures'
const rec = (reachable) => ({ error: null, indexed: 5, last_scan_at: 1, reachable, status: 'done', stopped_manually: false, thumbnails: 5, total: 5 })
const records = (usbThere) => ({ sources: { [USB]: rec(usbThere), [LIB]: rec(true) } })

// A card left mounted by one case would still compute from its own stores when a late timer
// re-renders it, and a store's function called that way makes its pinia the active one: a
// later case's lookups would then reach the earlier case's stores. So every case unmounts what
// it mounted and reaches its stores through its own pinia.
enableAutoUnmount(afterEach)
let pinia
beforeEach(() => {
  setLocale('en-US')
  pinia = createPinia()
  setActivePinia(pinia)
  awayPhotos.setFolders([])
})

describe('which photos lie under an away folder', () => {
  it.each([
    ['/media/me/USB/DCIM/a.jpg', true, 'directly below'],
    ['/media/me/USB/DCIM/2024/b.jpg', true, 'deeper'],
    ['/media/me/USB/DCIM2/c.jpg', false, 'a sibling whose name starts alike'],
    ['/media/me/USB/DCIM', false, 'the folder itself is no photo'],
    ['/home/me/Pictures/d.jpg', false, 'another folder'],
    ['', false, 'no path'],
  ])('%s: %s (%s)', (path, want) => {
    expect(underFolders(path, [USB])).toBe(want)
    expect(underFolders(path, [`${USB}/`])).toBe(want)
  })
})

describe('the commands ask nothing of a photo under an away folder', () => {
  const AWAY = `${USB}/a.jpg`
  const HERE = `${LIB}/b.jpg`
  function setUp() {
    const asked = []
    const answer = (v) => (args) => (asked.push(args), v)
    const be = fakeBackend({
      get_preview_image: answer({ path: '/cache/p.jpg' }),
      get_photo_file_times: answer({ created: 1, modified: 2 }),
      get_original_image: answer({ path: HERE }),
      purge_missing_photo: answer({ status: 'kept' }),
      get_photo_display_size: answer({ width: 4, height: 3 }),
      get_images_batch: ({ paths }) => (asked.push(paths), Object.fromEntries(paths.map((p) => [p, `/thumbs${p}`]))),
      ensure_blurhashes: ({ paths }) => (asked.push(paths), {}),
      prefetch_thumbnails: ({ paths }) => (asked.push(paths), null),
    })
    setTransport(be)
    const away = createAwayPhotos()
    away.setFolders([USB])
    return { be, away, cmds: createCommands(undefined, away) }
  }

  it.each([
    ['getPreviewImage', [false, 800]],
    ['getPhotoFileTimes', []],
    ['getOriginalImage', []],
    ['purgeMissingPhoto', []],
    ['getPhotoDisplaySize', []],
  ])('%s answers none without asking, and asks for a photo that is there', async (name, rest) => {
    const { be, cmds, away } = setUp()
    await expect(cmds[name](AWAY, ...rest)).resolves.toBeNull()
    expect(be.calls).toEqual([])
    await expect(cmds[name](HERE, ...rest)).resolves.not.toBeNull()
    expect(be.calls).toHaveLength(1)
    away.setFolders([])
    await cmds[name](AWAY, ...rest)
    expect(be.calls.map((c) => c.args.path)).toEqual([HERE, AWAY]) // asked again once the folder is back
  })

  it.each([
    ['getImagesBatch', [false], {}],
    ['ensureBlurhashes', [], {}],
    ['prefetchThumbnails', [], null],
  ])('%s leaves the away photos out, and is not sent for them alone', async (name, rest, none) => {
    const { be, cmds } = setUp()
    await cmds[name]([AWAY, HERE], ...rest)
    expect(be.calls.map((c) => c.args.paths)).toEqual([[HERE]])
    await expect(cmds[name]([AWAY], ...rest)).resolves.toEqual(none)
    expect(be.calls).toHaveLength(1)
  })
})

// A photo asked for as its folder went (the answer "not found" came before the window heard of
// it) is asked again as soon as the folder is back, not a minute later.
it('a folder that is back lets its photos found away be asked again', () => {
  const away = createAwayPhotos(() => 1000)
  const going = `${USB}/a.jpg`
  const elsewhere = `${LIB}/gone.jpg`
  away.mark(going)
  away.mark(elsewhere)
  away.setFolders([USB])
  expect([away.has(going), away.has(elsewhere)]).toEqual([true, true])
  away.setFolders([])
  expect(away.has(going)).toBe(false)
  expect(away.has(elsewhere)).toBe(true) // a single photo found away elsewhere waits its minute
})

// The library's records as the back end answers them (USB away), then follows its change events.
async function window(handlers = {}) {
  const be = fakeBackend({
    sync_get_sources: () => records(false),
    get_dir_stats: ({ dirs }) => dirs.map((dir) => ({ dir, count: 5 })),
    prescan_dir: ({ dir }) => ({ dir, total_photos: 5 }),
    get_images_batch: ({ paths }) => Object.fromEntries(paths.map((p) => [p, `/thumbs${p}`])),
    ensure_blurhashes: () => ({}),
    thumbnail_gen_status: () => ({ running: false }),
    ...handlers,
  })
  setTransport(be)
  const library = useLibraryStore(pinia)
  library.folders = [USB, LIB]
  const backend = useBackendStore(pinia)
  await backend.listenEvents()
  await library.readSources()
  await flush()
  return { be, library }
}

describe('a folder that cannot be reached', () => {
  it('the pill and its popover say so, not that indexing is complete, until it is back', async () => {
    const { be } = await window()
    const global = { plugins: [pinia, i18n] }
    const pill = mount(SourcePill, { props: { imageDirs: [USB, LIB], dbCount: 10 }, global })
    const popover = mount(SourcePillPopover, { props: { dirCount: 2, dbCount: 10, imageDirs: [USB, LIB] }, global })
    await flush()
    expect(pill.get('[data-test="source-pill"]').text()).toBe("1 source can't be reached")
    expect(popover.get('[data-test="scan-status"]').text()).toBe('1 folder cannot be reached')
    expect(popover.findAll('[data-test="folder-away"]').map((w) => w.text())).toEqual(['"DCIM" cannot be reached: its drive may be unplugged or the folder moved'])
    expect(be.calls.filter((c) => c.name === 'prescan_dir').map((c) => c.args.dir)).toEqual([LIB])

    be.emit(EVENT, records(true))
    await flush()
    expect(pill.get('[data-test="source-pill"]').text()).toBe('2 sources')
    expect(popover.findAll('[data-test="folder-away"]')).toHaveLength(0)
    expect(popover.get('[data-test="scan-status"]').text()).not.toContain('cannot be reached')
  })

  it('its row in Photo sources says so, and reads indexed again once it is back', async () => {
    const { be } = await window({ get_dir_exclusions: () => [] })
    const list = mount(DirectorySettings, { props: { modelValue: [USB, LIB] }, global: { plugins: [pinia, i18n], provide: { confirm: async () => true } } })
    await flush()
    const shown = () => list.findAll('[data-test="dir-status"]').map((w) => w.text())
    expect(shown()).toEqual(["Can't be reached", 'Indexed'])
    be.emit(EVENT, records(true))
    await flush()
    expect(shown()).toEqual(['Indexed', 'Indexed'])
  })

  it('the pill says a run under way, and "away" only outside one', () => {
    const t = (k, v) => `${k}:${v?.n ?? ''}`
    const statuses = records(false).sources
    expect(sourcePillSummary([USB, LIB], statuses, false, t)).toMatchObject({ text: 'app.sourceAway:1', warn: true })
    expect(sourcePillSummary([USB, LIB], statuses, true, t).text).not.toContain('sourceAway')
    expect(sourcePillSummary([LIB], statuses, false, t).text).toBe('app.sourceCount:1')
  })

  it('its photos show away and are asked for once it is back', async () => {
    const { be } = await window()
    const thumbs = useThumbnailStore(pinia)
    const away = `${USB}/a.jpg`
    const here = `${LIB}/b.jpg`
    thumbs.loadVisible([away, here])
    await flush()
    const batches = () => be.calls.filter((c) => c.name === 'get_images_batch').map((c) => c.args.paths)
    expect(batches()).toEqual([[here]])
    const card = mount(ResultCardBody, { props: { item: { path: away, width: 4, height: 3 }, actions: { check() {} } }, global: { plugins: [pinia, i18n] } })
    expect(card.find('[data-away]').exists()).toBe(true)
    expect(card.find('img').exists()).toBe(false)
    expect(card.find('.shimmer').exists()).toBe(false)

    be.emit(EVENT, records(true))
    await flush()
    expect(batches()).toEqual([[here], [away]])
    expect(card.find('[data-away]').exists()).toBe(false)
    expect(card.find('img').attributes('src')).toContain(encodeURIComponent('/thumbs'))
  })

  // A small photo shows its original in the dock: not while its folder is away.
  it('the info dock asks nothing of an away photo, and shows it once the folder is back', async () => {
    const { be } = await window()
    const item = { path: `${USB}/a.png`, width: 400, height: 300 }
    const dock = mount(InfoDock, { props: { item, thumbUrl: '' }, global: { plugins: [pinia, i18n], stubs: { PhotoInfoPanel: true } } })
    expect(dock.find('img').exists()).toBe(false)
    be.emit(EVENT, records(true))
    await flush()
    expect(dock.find('img').attributes('src')).toContain(encodeURIComponent(item.path))
  })

  it.each([
    ['en-US', 'The folder "DCIM" cannot be reached (drive unplugged or folder moved): its photos may be missing here'],
    ['zh-CN', '文件夹「DCIM」无法访问（磁盘已拔出或文件夹已移走），其中的照片可能没有出现在这里'],
    ['zh-TW', '資料夾「DCIM」無法存取（磁碟已拔除或資料夾已移走），其中的照片可能沒有出現在這裡'],
  ])('an empty result says so in %s', async (lang, want) => {
    setLocale(lang)
    const { be } = await window()
    const empty = mount(EmptyResults, { global: { plugins: [pinia, i18n] } })
    expect(empty.get('[data-test="away-note"]').text()).toBe(want)
    be.emit(EVENT, records(true))
    await flush()
    expect(empty.find('[data-test="away-note"]').exists()).toBe(false)
  })
})

// A list that has photos, but may lack those of the away folder, says so beside its count.
it('a list short of the away folder\'s photos says so beside its count', async () => {
  const { be } = await window()
  useSearchStore(pinia).results = [{ path: `${LIB}/b.jpg` }]
  const summary = mount(ResultsSummary, { props: { shown: true }, global: { plugins: [pinia, i18n] } })
  expect(summary.get('[data-test="away-count"]').text()).toBe('· 1 folder cannot be reached')
  be.emit(EVENT, records(true))
  await flush()
  expect(summary.find('[data-test="away-count"]').exists()).toBe(false)
})

// An away photo opened in the viewer: its folder is named in place of a failed load, and the
// photo is asked for again once the folder is back.
describe('an away photo in the viewer', () => {
  it.each([
    ['en-US', 'This photo\'s folder "DCIM" cannot be reached: its drive may be unplugged or the folder moved'],
    ['zh-CN', '这张照片所在的文件夹「DCIM」无法访问：磁盘可能已拔出，或文件夹已移走'],
    ['zh-TW', '這張照片所在的資料夾「DCIM」無法存取：磁碟可能已拔除，或資料夾已移走'],
  ])('says its folder cannot be reached in %s', async (lang, want) => {
    setLocale(lang)
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null)
    const away = `${USB}/a.jpg`
    const { be } = await window({ get_preview_image: () => null, purge_missing_photo: () => ({ status: 'present' }) })
    const viewer = mount(ImageViewer, { props: { visible: true, sortedResults: [{ path: away }], modelValue: 0 }, global: { plugins: [pinia, i18n] }, attachTo: document.body })
    await flush()
    const previews = () => be.calls.filter((c) => c.name === 'get_preview_image').map((c) => c.args.path)
    expect(viewer.get('[data-test="viewer-away"]').text()).toBe(want)
    expect(viewer.find('[data-test="viewer-retry"]').exists()).toBe(false)
    expect(previews()).toEqual([])

    be.emit(EVENT, records(true))
    await flush()
    expect(previews()).toEqual([away])
    expect(viewer.find('[data-test="viewer-away"]').exists()).toBe(false)
    vi.restoreAllMocks()
  })

  it('its display size is asked again once its folder is back, not kept empty', async () => {
    const asked = []
    const be = fakeBackend({ get_photo_display_size: ({ path }) => (asked.push(path), { width: 4, height: 3 }) })
    setTransport(be)
    const away = createAwayPhotos()
    away.setFolders([USB])
    const sizes = createDisplaySizes({ cmd: createCommands(undefined, away), listen: async () => () => {}, isAway: (p) => away.has(p) })
    const path = ref(`${USB}/a.jpg`)
    const isAway = ref(true)
    const size = sizes.useDisplaySize(path, isAway)
    await flush()
    expect(size.value).toBeNull()
    expect(asked).toEqual([])

    away.setFolders([])
    isAway.value = false
    await flush()
    expect(asked).toEqual([path.value])
    expect(size.value).toEqual({ width: 4, height: 3 })
    await expect(sizes.lookup(path.value)).resolves.toEqual({ width: 4, height: 3 })
    expect(asked).toHaveLength(1) // a real answer is kept
  })
})
