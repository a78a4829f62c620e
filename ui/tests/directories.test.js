import { describe, it, expect, beforeEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { ref } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { useLibraryStore } from '../src/stores/library.js'
import { useUiStore } from '../src/stores/ui.js'
import { useScanStore } from '../src/stores/scan.js'
import DirectorySettings from '../src/components/DirectorySettings.vue'
import ScanOverlay from '../src/components/ScanOverlay.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { droppedFolder, formatDirEta } from '../src/composables/format.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { useConfirmStore } from '../src/stores/confirm.js'
import { fakeBackend, flush, toastWords, KindError } from './helpers.js'

beforeEach(() => setLocale('zh-CN'))

// The scan store's runs, recorded instead of started; `active` puts a run under way.
function fakeFlow({ active = false } = {}) {
  const flow = {
    started: [],
    invalidated: 0,
    // Called once the test's stores exist.
    install() {
      const scan = useScanStore()
      if (active) scan.isEmbedding = true
      scan.startScan = (dirs) => {
        flow.started.push(dirs)
        return Promise.resolve()
      }
      scan.invalidateThumbnailsReady = () => flow.invalidated++
      flow.scanPhase = { get value() { return scan.scanPhase }, set value(v) { scan.scanPhase = v } }
    },
  }
  return flow
}

function mountTab({ dirs = [], handlers = {}, answer = true, flow = fakeFlow(), statuses = {}, confirm = null } = {}) {
  const be = fakeBackend({
    get_dir_stats: ({ dirs }) => dirs.map((dir) => ({ dir, count: handlers.__counts?.[dir] ?? 0 })),
    get_dir_exclusions: () => [],
    sync_set_settings: () => null,
    ...handlers,
  })
  setTransport(be)
  const pinia = createPinia()
  setActivePinia(pinia)
  useLibraryStore().sourceStatuses = statuses
  flow.install()
  const asked = []
  const toasts = []
  useUiStore().$onAction(({ name, args }) => {
    if (name === 'showToast') toasts.push([toastWords(args[0]), args[1]])
  })
  const w = mount(DirectorySettings, {
    props: { modelValue: dirs, 'onUpdate:modelValue': (v) => w.setProps({ modelValue: v }) },
    global: {
      plugins: [pinia, i18n],
      provide: {
        confirm: confirm ? (o) => (asked.push(o), confirm(o)) : async (o) => (asked.push(o), answer),
      },
    },
  })
  return { w, be, asked, toasts, flow }
}
const saved = (be) => be.calls.filter((c) => c.name === 'sync_set_settings').map((c) => c.args.data.image_dirs)

describe('folder helpers', () => {
  it.each([
    ['/home/u/Pictures/a.jpg', '/home/u/Pictures', 'a dropped photo adds its folder'],
    ['/home/u/v1.2', '/home/u', 'a folder whose name has a dot counts as a file'],
    ['/home/u/Pictures/', '/home/u/Pictures', 'a plain folder stays'],
    ['/x.jpg', '/', 'a file at the root gives the root'],
  ])('%s → %s (%s)', (path, want) => expect(droppedFolder(path)).toBe(want))

  it.each([
    [90, '2 分钟'],
    [5400, '1.5 小时'],
    [0, '不到 1 分钟'],
    [45, '45 秒'],
  ])('an estimate of %i s reads %s', (secs, want) => expect(formatDirEta(secs)).toBe(want))
})

describe('adding folders', () => {
  it('pre-scans the new folders, asks once, saves the longer list and indexes only the new ones', async () => {
    const { w, be, asked, flow } = mountTab({
      dirs: ['/p/old'],
      handlers: { prescan_dir: ({ dir }) => ({ total_photos: dir === '/p/a' ? 700 : 300, estimated_secs: 45 }) },
    })
    await w.vm.addFolders(['/p/old', '/p/a', '/p/b', '/p/a'])
    await flush()
    expect(asked).toHaveLength(1)
    expect(asked[0]).toMatchObject({ title: '添加 2 个照片目录', confirmText: '添加并索引' })
    expect(asked[0].desc).toBe('共发现 1,000 张照片，索引预计需要 2 分钟（可后台运行）。是否添加并开始索引？')
    expect(saved(be)).toEqual([['/p/old', '/p/a', '/p/b']])
    expect(flow.started).toEqual([['/p/a', '/p/b']])
    expect(flow.invalidated).toBe(1)
  })

  it('says how many images are skipped as too small to be photos, and why', async () => {
    const { w, asked } = mountTab({
      handlers: { prescan_dir: ({ dir }) => ({ total_photos: 80, estimated_secs: 45, skipped_small: dir === '/p/a' ? 12 : 0, min_photo_bytes: 51200 }) },
    })
    await w.vm.addFolders(['/p/a'])
    await flush()
    expect(asked[0].desc).toBe('共发现 80 张照片，索引预计需要 45 秒（可后台运行）。是否添加并开始索引？ 另有 12 个小于 50 KB 的图片文件（图标、小截图、小票等）会被跳过：这么小的文件不作为照片索引。')
    await w.vm.addFolders(['/p/b'])
    await flush()
    expect(asked[1].desc).not.toContain('跳过')
  })

  it('says how many files will be skipped because their names are not valid UTF-8', async () => {
    const { w, asked } = mountTab({
      handlers: { prescan_dir: ({ dir }) => ({ total_photos: 5, estimated_secs: 1, skipped_small: 0, min_photo_bytes: 51200, ...(dir === '/p/a' ? { skipped_non_utf8: 2 } : {}) }) },
    })
    await w.vm.addFolders(['/p/a'])
    await flush()
    expect(asked[0].desc).toBe('共发现 5 张照片，索引预计需要 1 秒（可后台运行）。是否添加并开始索引？ 已跳过 2 个文件：文件名不是有效的 UTF-8 编码，无法索引；重命名后即可索引。')
    await w.vm.addFolders(['/p/b'])
    await flush()
    expect(asked[1].desc).not.toContain('UTF-8')
  })

  it('offers to add an empty or unreadable folder anyway, and a refusal changes nothing', async () => {
    const { w, be, asked, flow } = mountTab({ handlers: { prescan_dir: () => Promise.reject('denied') }, answer: false })
    await w.vm.addFolders(['/p/x'])
    expect(asked[0]).toMatchObject({ title: '添加照片目录', confirmText: '仍然添加' })
    expect(asked[0].desc).toContain('未在该目录发现支持的照片格式')
    expect(saved(be)).toEqual([])
    expect(flow.started).toEqual([])
  })

  it('folders already in the list ask nothing', async () => {
    const { w, asked, be } = mountTab({ dirs: ['/p/a'] })
    await w.vm.addFolders(['/p/a'])
    expect(asked).toEqual([])
    expect(be.calls.filter((c) => c.name === 'prescan_dir')).toEqual([])
  })

  it('a folder dropped while the last one is still being counted is asked about after it, and both are kept', async () => {
    const shell = useConfirmStore()
    const scans = []
    const { w, asked, be } = mountTab({
      dirs: ['/p/old'],
      confirm: shell.confirm,
      handlers: { prescan_dir: ({ dir }) => new Promise((r) => scans.push(() => r({ total_photos: dir.length, estimated_secs: 1 }))) },
    })
    await flush()
    w.vm.addFolders(['/p/a'])
    w.vm.addFolders(['/p/b'])
    for (let i = 0; i < 6; i++) {
      await flush()
      while (scans.length) scans.shift()()
      await flush()
      if (shell.state.open) shell.onConfirm()
    }
    expect(asked.map((o) => o.title)).toEqual(['添加照片目录', '添加照片目录'])
    expect(saved(be)).toEqual([['/p/old', '/p/a'], ['/p/old', '/p/a', '/p/b']])
    expect(w.props('modelValue')).toEqual(['/p/old', '/p/a', '/p/b'])
  })

  it('a dropped folder whose name has a dot is added itself when the drop says it is a folder', async () => {
    const { w, be } = mountTab({ dirs: ['/p/old'], handlers: { prescan_dir: () => ({ total_photos: 4, estimated_secs: 1 }) } })
    await flush()
    const item = (path, kind) => ({
      kind: 'file',
      getAsFile: () => Object.assign(new File([''], path.split('/').pop()), { path }),
      webkitGetAsEntry: () => (kind ? { isDirectory: kind === 'dir', isFile: kind === 'file' } : null),
    })
    const dropped = [item('/p/trips/2024.05', 'dir'), item('/p/shots/IMG.01', 'file'), item('/p/misc/v1.2', null)]
    const zone = w.find('.dir-settings')
    const e = new Event('drop', { bubbles: true, cancelable: true })
    e.dataTransfer = { items: dropped, files: dropped.map((d) => d.getAsFile()) }
    zone.element.dispatchEvent(e)
    await flush(10)
    expect(saved(be)).toEqual([['/p/old', '/p/trips/2024.05', '/p/shots', '/p/misc']])
  })

  it('in the desktop window the native picker answers, and its folders take the adding road', async () => {
    const { w, be, asked, flow } = mountTab({
      handlers: {
        'plugin:window|inner_size': () => ({ width: 1200, height: 800 }),
        'plugin:dialog|open': () => ['/p/a'],
        prescan_dir: () => ({ total_photos: 3, estimated_secs: 1 }),
      },
    })
    await w.find('[data-test="add-folder"]').trigger('click')
    await flush(10)
    expect(be.calls.find((c) => c.name === 'plugin:dialog|open').args).toMatchObject({ directory: true, multiple: true })
    expect(w.find('[data-test="folder-browser"]').exists()).toBe(false)
    expect(asked).toHaveLength(1)
    expect(saved(be)).toEqual([['/p/a']])
    expect(flow.started).toEqual([['/p/a']])
    expect(w.emitted('indexing-started')).toEqual([[['/p/a']]])
  })
})

// A browser on --serve: the host has no window (its size is null) and no native dialog.
describe('the server-side folder browser', () => {
  const tree = {
    '/home/me': [
      { name: 'Desktop', path: '/home/me/Desktop', has_images: false },
      { name: 'Pictures', path: '/home/me/Pictures', has_images: true },
    ],
    '/home/me/Pictures': [{ name: '2024', path: '/home/me/Pictures/2024', has_images: true }],
    '/home/me/Pictures/2024': [],
    '/media/me/disk': [],
  }
  const browse = (extra = {}) =>
    mountTab({
      handlers: {
        'plugin:window|inner_size': () => null,
        get_folder_roots: () => [
          { kind: 'home', name: 'me', path: '/home/me' },
          { kind: 'mount', name: 'disk', path: '/media/me/disk' },
        ],
        get_subdirs: ({ dir }) => {
          if (dir in tree) return tree[dir]
          throw new KindError('out_of_scope', `路径不在允许的范围内: ${dir}`)
        },
        prescan_dir: () => ({ total_photos: 9, estimated_secs: 3 }),
        ...extra,
      },
    })
  async function open(w) {
    await w.find('[data-test="add-folder"]').trigger('click')
    await flush(10)
    return w.find('[data-test="folder-browser"]')
  }
  const names = (w) => w.findAll('[data-test="fb-entry"]').map((e) => e.find('.fb-name').text() + (e.find('.fb-photos').exists() ? ' +' : ''))

  it('opens at home with the mounted drives beside it, and never asks the native dialog', async () => {
    const { w, be } = browse()
    const dlg = await open(w)
    expect(dlg.exists()).toBe(true)
    expect(be.calls.some((c) => c.name === 'plugin:dialog|open')).toBe(false)
    expect(w.findAll('[data-test="fb-root"]').map((r) => r.text())).toEqual(['主目录', 'disk'])
    expect(w.find('[data-test="fb-path"]').element.value).toBe('/home/me')
    expect(names(w)).toEqual(['Desktop', 'Pictures +'])
  })

  it('goes into a sub-folder, up again, and chooses: the folder takes the native picker\'s road', async () => {
    const { w, be, asked, flow } = browse()
    await open(w)
    await w.findAll('[data-test="fb-entry"]')[1].trigger('click')
    await flush()
    expect(w.find('[data-test="fb-path"]').element.value).toBe('/home/me/Pictures')
    expect(names(w)).toEqual(['2024 +'])
    await w.find('[data-test="fb-up"]').trigger('click')
    await flush()
    expect(w.find('[data-test="fb-path"]').element.value).toBe('/home/me')
    await w.findAll('[data-test="fb-entry"]')[1].trigger('click')
    await flush()
    await w.find('[data-test="fb-choose"]').trigger('click')
    await flush(10)
    expect(w.find('[data-test="folder-browser"]').exists()).toBe(false)
    expect(be.calls.find((c) => c.name === 'prescan_dir').args).toEqual({ dir: '/home/me/Pictures' })
    expect(asked[0]).toMatchObject({ title: '添加照片目录', confirmText: '添加并索引' })
    expect(saved(be)).toEqual([['/home/me/Pictures']])
    expect(flow.started).toEqual([['/home/me/Pictures']])
  })

  it('a typed path opens on Enter, "~" is the home folder, and choosing a typed path opens it first', async () => {
    const { w, be } = browse()
    await open(w)
    await w.find('[data-test="fb-path"]').setValue('~/Pictures/2024/')
    await w.find('form.fb-path').trigger('submit')
    await flush()
    expect(be.calls.filter((c) => c.name === 'get_subdirs').at(-1).args).toEqual({ dir: '/home/me/Pictures/2024' })
    expect(w.find('[data-test="fb-empty"]').text()).toBe('这里没有子目录')
    await w.find('[data-test="fb-path"]').setValue('/media/me/disk')
    await w.find('[data-test="fb-choose"]').trigger('click')
    await flush(10)
    expect(saved(be)).toEqual([['/media/me/disk']])
  })

  it('a folder outside the roots and the scope is refused in the dialog; nothing is chosen', async () => {
    const { w, be } = browse()
    await open(w)
    await w.find('[data-test="fb-path"]').setValue('/etc')
    await w.find('[data-test="fb-choose"]').trigger('click')
    await flush()
    expect(w.find('[data-test="fb-error"]').text()).toBe('这里只能浏览主目录和已挂载的磁盘：/etc')
    // The folder in view stays, and so does the dialog.
    expect(w.find('[data-test="fb-path"]').element.value).toBe('/home/me')
    expect(names(w)).toEqual(['Desktop', 'Pictures +'])
    expect(w.find('[data-test="folder-browser"]').exists()).toBe(true)
    expect(be.calls.some((c) => c.name === 'prescan_dir')).toBe(false)
    await w.find('[data-test="fb-cancel"]').trigger('click')
    expect(w.find('[data-test="folder-browser"]').exists()).toBe(false)
    expect(saved(be)).toEqual([])
  })

  it.each([
    ['en-US', 'Home', 'Choose this folder', 'Only your home folder and mounted drives can be browsed here: /etc'],
    ['zh-TW', '個人資料夾', '選擇此目錄', '這裡只能瀏覽個人資料夾和已掛載的磁碟：/etc'],
  ])('%s: the dialog speaks the UI\'s language', async (locale, home, choose, refused) => {
    setLocale(locale)
    const { w } = browse()
    await open(w)
    expect(w.findAll('[data-test="fb-root"]')[0].text()).toBe(home)
    expect(w.find('[data-test="fb-choose"]').text()).toBe(choose)
    await w.find('[data-test="fb-path"]').setValue('/etc')
    await w.find('form.fb-path').trigger('submit')
    await flush()
    expect(w.find('[data-test="fb-error"]').text()).toBe(refused)
  })

  it('without roots the path field still leads in', async () => {
    const { w, be } = browse({ get_folder_roots: () => Promise.reject('Command get_folder_roots not found') })
    await open(w)
    expect(w.findAll('[data-test="fb-root"]')).toHaveLength(0)
    await w.find('[data-test="fb-path"]').setValue('/home/me/Pictures')
    await w.find('[data-test="fb-choose"]').trigger('click')
    await flush(10)
    expect(saved(be)).toEqual([['/home/me/Pictures']])
  })
})

describe('the folder overlay during a run', () => {
  function mountOverlay(flow) {
    const be = fakeBackend({ get_dir_stats: () => [], get_dir_exclusions: () => [], sync_set_settings: () => null, prescan_dir: () => ({ total_photos: 5, estimated_secs: 2 }), set_dir_exclusions: () => null, get_subdirs: () => [] })
    setTransport(be)
    const pinia = createPinia()
    setActivePinia(pinia)
    flow.install()
    return mount(ScanOverlay, {
      props: { modelValue: true, imageDirs: ['/p/old'] },
      global: { plugins: [pinia, i18n], provide: { confirm: async () => true } },
    })
  }

  it('gives way to the library once adding a folder starts a run', async () => {
    const w = mountOverlay(fakeFlow())
    await w.findComponent(DirectorySettings).vm.addFolders(['/p/new'])
    await flush()
    expect(w.emitted('update:modelValue')).toEqual([[false]])
  })

  it('stays while a run was already going, and for an exclusion rescan', async () => {
    const busy = mountOverlay(fakeFlow({ active: true }))
    await busy.findComponent(DirectorySettings).vm.addFolders(['/p/new'])
    await flush()
    expect(busy.emitted('update:modelValue')).toBeUndefined()
    const w = mountOverlay(fakeFlow())
    const tab = w.findComponent(DirectorySettings).vm
    await tab.toggleExclusions('/p/old')
    await flush()
    await tab.saveExclusions()
    await flush()
    expect(w.emitted('update:modelValue')).toBeUndefined()
  })
})

describe('counts during a run', () => {
  it('the folder rows take their counts again as the library grows, at most once a second', async () => {
    vi.useFakeTimers()
    try {
      let count = 0
      const { w, be } = mountTab({ dirs: ['/p/a'], handlers: { __counts: new Proxy({}, { get: () => count }) } })
      await vi.advanceTimersByTimeAsync(10)
      expect(w.find('.dir-count').text()).toBe('0 张')
      const stats = () => be.calls.filter((c) => c.name === 'get_dir_stats').length
      const before = stats()
      const library = useLibraryStore()
      for (const n of [4, 8, 12]) {
        count = n
        library.dbCount = n
        await vi.advanceTimersByTimeAsync(100)
      }
      expect(stats()).toBe(before)
      await vi.advanceTimersByTimeAsync(1000)
      expect(stats()).toBe(before + 1)
      expect(w.find('.dir-count').text()).toBe('12 张')
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('counts answered out of order', () => {
  it('a count asked during the run that answers after the final one leaves the final count', async () => {
    vi.useFakeTimers()
    try {
      const pending = []
      const { w, flow } = mountTab({
        dirs: ['/p/a'],
        handlers: { get_dir_stats: ({ dirs }) => new Promise((r) => pending.push((n) => r(dirs.map((dir) => ({ dir, count: n }))))) },
      })
      await vi.advanceTimersByTimeAsync(10)
      pending.shift()(3)
      useLibraryStore().dbCount = 25
      await vi.advanceTimersByTimeAsync(1000)
      flow.scanPhase.value = 'done'
      await vi.advanceTimersByTimeAsync(10)
      expect(pending).toHaveLength(2)
      const [during, final] = pending
      final(40)
      await vi.advanceTimersByTimeAsync(10)
      during(25)
      await vi.advanceTimersByTimeAsync(10)
      expect(w.find('.dir-count').text()).toBe('40 张')
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('files the walk skipped', () => {
  it.each([
    ['zh-CN', 2, '已跳过 2 个文件：文件名不是有效的 UTF-8 编码，无法索引；重命名后即可索引。'],
    ['en-US', 1, '1 file skipped: its name is not valid UTF-8, so it cannot be indexed. Rename it to index it.'],
    ['en-US', 3, '3 files skipped: their names are not valid UTF-8, so they cannot be indexed. Rename them to index them.'],
  ])('%s: a folder whose walk passed over %i names that are not UTF-8 says so under its row, the others nothing', async (locale, n, want) => {
    setLocale(locale)
    const { w } = mountTab({
      dirs: ['/p/a', '/p/b'],
      statuses: { '/p/a': { status: 'done', total: 4, indexed: 4, skipped_non_utf8: n }, '/p/b': { status: 'done', total: 2, indexed: 2 } },
    })
    await flush()
    const rows = w.findAll('[data-test="dir-row"]')
    expect(rows[0].find('[data-test="dir-skipped"]').text()).toBe(want)
    expect(rows[1].find('[data-test="dir-skipped"]').exists()).toBe(false)
  })
})

describe('removing folders', () => {
  it('a folder without indexed photos clears its exclusions instead of deleting index rows', async () => {
    const { w, be, asked } = mountTab({ dirs: ['/p/a', '/p/b'], handlers: { set_dir_exclusions: () => null, __counts: { '/p/a': 0 } } })
    await flush()
    await w.vm.remove('/p/a')
    await flush()
    expect(asked[0].desc).toBe('确定移除「a」？')
    expect(be.calls.some((c) => c.name === 'delete_dir_index')).toBe(false)
    expect(be.calls.find((c) => c.name === 'set_dir_exclusions').args).toEqual({ dir: '/p/a', excluded: [] })
    expect(w.props('modelValue')).toEqual(['/p/b'])
  })

  it('a failed clean-up puts the folder back and says so', async () => {
    const { w, be, asked, toasts } = mountTab({
      dirs: ['/p/a', '/p/b'],
      handlers: { __counts: { '/p/a': 12 }, delete_dir_index: () => Promise.reject('busy') },
    })
    await flush()
    await w.vm.remove('/p/a')
    await flush(10)
    expect(asked[0].desc).toBe('移除「a」将同时删除其下 12 张照片的索引和缩略图（原图不动）。确定移除？')
    expect(saved(be)).toEqual([['/p/b'], ['/p/b', '/p/a']])
    expect(toasts).toEqual([['「a」索引清理失败，已恢复该目录，请稍后重试', 'error']])
  })

  it('a folder put back after a failed clean-up shows its exclusions again', async () => {
    const { w } = mountTab({
      dirs: ['/p/a', '/p/b'],
      handlers: { __counts: { '/p/a': 12 }, get_dir_exclusions: ({ dir }) => (dir === '/p/a' ? ['/p/a/raw', '/p/a/tmp'] : []), delete_dir_index: () => Promise.reject('busy') },
    })
    await flush()
    expect(w.findAll('[data-test="dir-exclude"]')[0].text()).toBe('排除 (2)')
    await w.vm.remove('/p/a')
    await flush(10)
    expect(w.props('modelValue')).toEqual(['/p/b', '/p/a'])
    expect(w.findAll('[data-test="dir-exclude"]').map((b) => b.text())).toEqual(['排除', '排除 (2)'])
  })

  it('a folder that could not be put back after a failed clean-up is not said to be restored', async () => {
    let saves = 0
    const { w, toasts } = mountTab({
      dirs: ['/p/a', '/p/b'],
      handlers: {
        __counts: { '/p/a': 12 },
        delete_dir_index: () => Promise.reject('busy'),
        sync_set_settings: () => (++saves === 1 ? null : Promise.reject('disk full')),
      },
    })
    await flush()
    await w.vm.remove('/p/a')
    await flush(10)
    expect(w.props('modelValue')).toEqual(['/p/b'])
    expect(toasts).toEqual([['disk full', 'error']])
  })

  it('a failed save restores the list at once', async () => {
    const { w, toasts } = mountTab({ dirs: ['/p/a'], handlers: { sync_set_settings: () => Promise.reject('disk full') } })
    await flush()
    await w.vm.remove('/p/a')
    await flush()
    expect(w.props('modelValue')).toEqual(['/p/a'])
    expect(toasts[0][1]).toBe('error')
  })
})

// The list is saved whole: a change computed while another is being saved would bring back
// what that one removed, or drop what it added.
describe('folder changes while another is saved', () => {
  it.each([
    ['a second removal', (w) => w.vm.remove('/p/b'), ['/p/c']],
    ['an add', (w) => w.vm.addFolders(['/p/d']), ['/p/b', '/p/c', '/p/d']],
  ])('%s goes from the list the first removal left', async (_, second, want) => {
    const held = []
    const { w, be } = mountTab({
      dirs: ['/p/a', '/p/b', '/p/c'],
      handlers: { sync_set_settings: () => new Promise((resolve) => held.push(resolve)), set_dir_exclusions: () => null, prescan_dir: () => ({ total_photos: 1, estimated_secs: 1 }) },
    })
    await flush()
    const first = w.vm.remove('/p/a')
    await flush()
    const next = second(w)
    await flush()
    while (held.length) {
      held.shift()(null)
      await flush()
    }
    await Promise.all([first, next])
    await flush()
    expect(saved(be)).toEqual([['/p/b', '/p/c'], want])
    expect(w.props('modelValue')).toEqual(want)
  })
})

describe('excluding sub-folders', () => {
  const subdirs = [
    { path: '/p/a/raw', name: 'raw', has_images: true },
    { path: '/p/a/tmp', name: 'tmp', has_images: false },
  ]

  it('opens with the current exclusions ticked, saves the ticks and rescans the folder', async () => {
    const { w, be, flow, toasts } = mountTab({
      dirs: ['/p/a'],
      handlers: { get_subdirs: () => subdirs, get_dir_exclusions: () => ['/p/a/tmp'], set_dir_exclusions: () => null },
    })
    await flush()
    expect(w.vm.exclusionCounts['/p/a']).toBe(1)
    expect(w.find('[data-test="dir-exclude"]').text()).toBe('排除 (1)')
    await w.vm.toggleExclusions('/p/a')
    await flush()
    expect([...w.vm.excl.ticked]).toEqual(['/p/a/tmp'])
    expect(w.find('[data-test="excl-panel"]').text()).toContain('无图片')
    w.vm.tick('/p/a/raw')
    await w.vm.saveExclusions()
    expect(be.calls.find((c) => c.name === 'set_dir_exclusions').args).toEqual({ dir: '/p/a', excluded: ['/p/a/tmp', '/p/a/raw'] })
    expect(w.vm.exclusionCounts['/p/a']).toBe(2)
    expect(flow.started).toEqual([['/p/a']])
    expect(toasts).toEqual([['排除项已更新，正在重新扫描该目录', 'success']])
  })

  // "wall" holds its 30 photos in sub-folders of its own and none directly; "empty" holds none
  // at any depth; "old" was excluded, so the library holds none of it, yet it has photos on disk.
  it('greys out only the sub-folders without a photo at any depth, and counts the others', async () => {
    const dirs = [
      { path: '/p/a/wall', name: 'wall', has_images: false },
      { path: '/p/a/empty', name: 'empty', has_images: false },
      { path: '/p/a/old', name: 'old', has_images: false },
      { path: '/p/a/raw', name: 'raw', has_images: true },
    ]
    const { w, be } = mountTab({
      dirs: ['/p/a'],
      handlers: {
        get_subdirs: () => dirs,
        get_dir_exclusions: () => ['/p/a/old'],
        __counts: { '/p/a/wall': 30, '/p/a/raw': 4 },
        prescan_dir: ({ dir }) => ({ total_photos: dir === '/p/a/old' ? 7 : 0 }),
      },
    })
    await w.vm.toggleExclusions('/p/a')
    await flush()
    const rows = w.findAll('[data-test="excl-item"]').map((r) => [r.findAll('span').map((x) => x.text()), r.classes('dim')])
    expect(rows).toEqual([[['wall', '30 张'], false], [['empty', '无图片'], true], [['old', '7 张'], false], [['raw', '4 张'], false]])
    // Only the folders the library holds nothing of are walked on disk.
    expect(be.calls.filter((c) => c.name === 'prescan_dir').map((c) => c.args.dir).sort()).toEqual(['/p/a/empty', '/p/a/old'])
  })

  it('saving while an index run is active starts no rescan and says so', async () => {
    const { w, flow, toasts } = mountTab({
      dirs: ['/p/a'],
      flow: fakeFlow({ active: true }),
      handlers: { get_subdirs: () => [], set_dir_exclusions: () => null },
    })
    await w.vm.toggleExclusions('/p/a')
    await flush()
    expect(w.find('[data-test="excl-panel"]').text()).toContain('该目录下没有子目录')
    await w.vm.saveExclusions()
    expect(flow.started).toEqual([])
    expect(toasts).toEqual([['正在索引中，请稍后在顶部的照片来源按钮中重试', 'info']])
  })

  it('a second click on the same folder closes its panel', async () => {
    const { w } = mountTab({ dirs: ['/p/a'], handlers: { get_subdirs: () => subdirs } })
    await w.vm.toggleExclusions('/p/a')
    await w.vm.toggleExclusions('/p/a')
    expect(w.vm.excl).toBeNull()
  })
})

describe('suggestions', () => {
  it('open at once without folders, pre-scan four at a time and add the selected without asking', async () => {
    const dirs = ['/s/1', '/s/2', '/s/3', '/s/4', '/s/5', '/s/6']
    let inFlight = 0
    let peak = 0
    const { w, be, asked, flow } = mountTab({
      handlers: {
        suggest_image_dirs: () => dirs,
        prescan_dir: async ({ dir }) => {
          peak = Math.max(peak, ++inFlight)
          await flush(2)
          inFlight--
          return { total_photos: dir === '/s/2' ? 0 : 5 }
        },
      },
    })
    await flush(40)
    expect(w.find('[data-test="suggest-panel"]').exists()).toBe(true)
    expect(peak).toBe(4)
    expect(w.vm.suggestCounts['/s/2']).toBe(0)
    expect([...w.vm.suggestSelected]).toEqual(dirs)
    await w.vm.addSelected()
    expect(asked).toEqual([])
    expect(saved(be)).toEqual([dirs])
    expect(flow.started).toEqual([dirs])
    expect(w.find('[data-test="suggest-panel"]').exists()).toBe(false)
  })
})

describe('suggestions opened again while they load', () => {
  it('ask the back end once', async () => {
    const held = []
    const { w, be } = mountTab({
      dirs: ['/p/a'],
      handlers: { suggest_image_dirs: () => new Promise((resolve) => held.push(resolve)), prescan_dir: () => ({ total_photos: 3 }) },
    })
    await flush()
    w.vm.toggleSuggestions()
    await flush()
    w.vm.toggleSuggestions()
    w.vm.toggleSuggestions()
    await flush()
    for (const answer of held) answer(['/s/1'])
    await flush(10)
    expect(be.calls.filter((c) => c.name === 'suggest_image_dirs')).toHaveLength(1)
    expect([w.vm.suggestions, w.vm.suggestCounts]).toEqual([['/s/1'], { '/s/1': 3 }])
  })
})

describe('a refused command never looks done', () => {
  const subdirs = [{ path: '/p/a/raw', name: 'raw', has_images: true }]
  // One row a user action: what it does, and the back end refusing the command it needs.
  it.each([
    [
      'saving exclusions',
      { set_dir_exclusions: () => Promise.reject('database is locked'), get_subdirs: () => subdirs },
      async (w) => {
        await w.vm.toggleExclusions('/p/a')
        await flush()
        w.vm.tick('/p/a/raw')
        await w.vm.saveExclusions()
      },
      'database is locked',
    ],
    ['adding a folder', { sync_set_settings: () => Promise.reject('disk full'), prescan_dir: () => ({ total_photos: 3 }) }, (w) => w.vm.addFolders(['/p/new']), 'disk full'],
    [
      'adding suggested folders',
      { sync_set_settings: () => Promise.reject('disk full'), suggest_image_dirs: () => ['/s/1'], prescan_dir: () => ({ total_photos: 3 }) },
      async (w) => {
        await w.vm.toggleSuggestions()
        await flush()
        await w.vm.addSelected()
      },
      'disk full',
    ],
  ])('%s: the error toast, no success toast, no rescan, the list as it was', async (_what, handlers, act, text) => {
    const { w, flow, toasts } = mountTab({ dirs: ['/p/a'], handlers })
    await flush()
    await act(w)
    await flush()
    expect(toasts).toEqual([[text, 'error']])
    expect(flow.started).toEqual([])
    expect(w.props('modelValue')).toEqual(['/p/a'])
    expect(w.vm.exclusionCounts['/p/a']).toBe(0)
  })

  it('a refused exclusion save keeps the panel open with the ticks', async () => {
    const { w } = mountTab({ dirs: ['/p/a'], handlers: { set_dir_exclusions: () => Promise.reject('locked'), get_subdirs: () => subdirs } })
    await w.vm.toggleExclusions('/p/a')
    await flush()
    w.vm.tick('/p/a/raw')
    await w.vm.saveExclusions()
    expect([...w.vm.excl.ticked]).toEqual(['/p/a/raw'])
  })
})
