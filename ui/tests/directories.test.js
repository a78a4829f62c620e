import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { ref } from 'vue'
import DirectorySettings from '../src/components/DirectorySettings.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { droppedFolder, formatDirEta } from '../src/composables/format.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => setLocale('zh-CN'))

function fakeFlow({ active = false } = {}) {
  const started = []
  return {
    started,
    invalidated: 0,
    scanPhase: ref('idle'),
    isActivelyScanning: ref(active),
    startScan(dirs) {
      started.push(dirs)
      return Promise.resolve()
    },
    invalidateThumbnailsReady() {
      this.invalidated++
    },
  }
}

function mountTab({ dirs = [], handlers = {}, answer = true, flow = fakeFlow(), statuses = {} } = {}) {
  const be = fakeBackend({
    get_dir_stats: ({ dirs }) => dirs.map((dir) => ({ dir, count: handlers.__counts?.[dir] ?? 0 })),
    get_dir_exclusions: () => [],
    sync_set_settings: () => null,
    ...handlers,
  })
  setTransport(be)
  const asked = []
  const toasts = []
  const w = mount(DirectorySettings, {
    props: { modelValue: dirs, 'onUpdate:modelValue': (v) => w.setProps({ modelValue: v }) },
    global: {
      plugins: [i18n],
      provide: {
        scanFlow: flow,
        sourceStatuses: ref(statuses),
        confirm: async (o) => (asked.push(o), answer),
        showToast: (text, kind) => toasts.push([text, kind]),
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
    expect(asked[0].desc).toBe('共发现 1000 张照片，索引预计需要 2 分钟（可后台运行）。是否添加并开始索引？')
    expect(saved(be)).toEqual([['/p/old', '/p/a', '/p/b']])
    expect(flow.started).toEqual([['/p/a', '/p/b']])
    expect(flow.invalidated).toBe(1)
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

  it('the picker in --serve without a scripted answer says the dialog is not available', async () => {
    const { w, toasts } = mountTab({ handlers: { 'plugin:dialog|open': () => Promise.reject('native dialogs are not available in --serve mode (open)') } })
    await w.find('[data-test="add-folder"]').trigger('click')
    await flush()
    expect(toasts).toEqual([['native dialogs are not available in --serve mode (open)', 'error']])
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

  it('a failed save restores the list at once', async () => {
    const { w, toasts } = mountTab({ dirs: ['/p/a'], handlers: { sync_set_settings: () => Promise.reject('disk full') } })
    await flush()
    await w.vm.remove('/p/a')
    await flush()
    expect(w.props('modelValue')).toEqual(['/p/a'])
    expect(toasts[0][1]).toBe('error')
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
