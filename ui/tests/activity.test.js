import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { reactive, nextTick } from 'vue'
import { memoryInfo, cpuInfo, acceleratorLabel, buildTasks, barTitle, batteryNotice, createActivityTimers, formatMb } from '../src/composables/activity.js'
import ActivityCenter from '../src/components/ActivityCenter.vue'
import { i18n, setLocale } from '../src/i18n/index.js'
import { setTransport } from '../src/ipc/ipc.js'
import { fakeBackend } from './helpers.js'

beforeEach(() => setLocale('zh-CN'))

describe('resources', () => {
  it.each([
    [{ process_memory_mb: 2048, total_memory_mb: 16384 }, 13, '2.0 GB / 16.0 GB', 'a share rounds to whole percent'],
    [{ process_memory_mb: 512, total_memory_mb: 0 }, 0, '512 MB', 'unknown total: only the process size'],
    [{ process_memory_mb: 1023.6, total_memory_mb: 1100 }, 93, '1024 MB / 1.1 GB', 'the unit switches at 1024 MB'],
    [{ process_memory_mb: 9000, total_memory_mb: 4096 }, 100, '8.8 GB / 4.0 GB', 'the share is capped at 100'],
  ])('memory %j gives %i%% and %s (%s)', (load, value, text) => {
    const m = memoryInfo(load)
    expect(m.value).toBe(value)
    expect(m.text).toBe(text)
    expect(m.danger).toBe(value > 85)
  })

  it('cpu is a rounded percent, in danger above 85', () => {
    expect(cpuInfo({ cpu_usage: 0.854 })).toEqual({ value: 85, danger: false })
    expect(cpuInfo({ cpu_usage: 0.86 })).toEqual({ value: 86, danger: true })
    expect(formatMb(undefined)).toBe('0 MB')
  })

  it.each([
    ['DirectML', 'GPU'],
    ['CPU', 'CPU'],
    ['', '不可用'],
    [undefined, '不可用'],
  ])('accelerator %s reads %s', (backend, want) => expect(acceleratorLabel({ inference_backend: backend })).toBe(want))

  it('battery notice carries the level only when it is known', () => {
    expect(batteryNotice({ on_battery: true, battery_percent: 42.4 })).toBe('电池供电，已暂停 · 42%')
    expect(batteryNotice({ on_battery: true, battery_percent: -1 })).toBe('电池供电，已暂停')
    expect(batteryNotice({ on_battery: false, battery_percent: 10 })).toBe('')
  })
})

describe('task list', () => {
  it('orders the tasks and marks queued and unfinished ones inactive', () => {
    const tasks = buildTasks({
      scanTask: { done: 30, total: 120, phase: 'recognize' },
      thumb: { running: false, done: false, total: 500, thumbnail_count: 200, percent: 40 },
      backfill: { running: false, done: 10, total: 40, status: null },
      ocr: { running: true, done: 5, total: 0, status: 'running' },
      index: { auto_index_status: 'embedding', auto_index_current: 3, auto_index_total: 9 },
      autoCat: { running: true, done: 7 },
    })
    expect(tasks.map((x) => x.key)).toEqual(['scan', 'thumb-queued', 'backfill', 'ocr', 'index', 'autocat'])
    const [scan, queued, backfill, , index, autocat] = tasks
    expect(scan).toMatchObject({ percent: 25, status: '正在识别照片内容…', active: true })
    expect(queued).toMatchObject({ done: 200, total: 500, percent: 40, status: '等待生成 300 张', active: false })
    expect(backfill.active).toBe(false)
    expect(index).toMatchObject({ percent: 33, status: '正在分析照片…' })
    expect(autocat.total).toBeNull()
    expect(barTitle(tasks)).toBe('照片索引 25% · 后台任务')
  })

  it('a running thumbnail run shows its speed and finishes at 100%', () => {
    const [run] = buildTasks({ thumb: { running: true, completed: 99, total: 0, total_photos: 100, percent: 100, speed_per_sec: 12.345 } })
    expect(run).toMatchObject({ key: 'thumb', done: 99, total: 100, percent: 100, speed: '12.3 张/秒', status: '即将完成…' })
    expect(buildTasks({ thumb: { running: false, done: true, total: 100 } })).toEqual([])
    expect(buildTasks({ backfill: { running: false, done: 40, total: 40, status: 'done' } })).toEqual([])
  })

  it('a task without a total leaves the percent out of the title', () => {
    expect(barTitle(buildTasks({ autoCat: { running: true } }))).toBe('自动分类 · 后台任务')
    expect(barTitle([])).toBe('后台任务')
  })
})

describe('timers', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('a throttle of 1 s keeps its notice for 11 s; a new throttle cancels the hide', () => {
    const tm = createActivityTimers()
    tm.setThrottled(true)
    vi.advanceTimersByTime(1000)
    tm.setThrottled(false)
    vi.advanceTimersByTime(9999)
    expect(tm.throttleShown.value).toBe(true)
    vi.advanceTimersByTime(1)
    expect(tm.throttleShown.value).toBe(false)
    tm.setThrottled(true)
    tm.setThrottled(false)
    vi.advanceTimersByTime(5000)
    tm.setThrottled(true)
    vi.advanceTimersByTime(20000)
    expect(tm.throttleShown.value).toBe(true)
    tm.dispose()
  })

  it('stays 15 s after the last task; a task within those 15 s keeps it shown', () => {
    const tm = createActivityTimers()
    expect(tm.visible.value).toBe(false)
    tm.setBusy(true)
    expect(tm.visible.value).toBe(true)
    tm.setBusy(false)
    vi.advanceTimersByTime(14000)
    tm.setBusy(true)
    vi.advanceTimersByTime(30000)
    expect(tm.visible.value).toBe(true)
    tm.setBusy(false)
    vi.advanceTimersByTime(15000)
    expect(tm.visible.value).toBe(false)
    tm.dispose()
  })
})

describe('ActivityCenter', () => {
  it('appears with a task, expands into the panel and hides 15 s after the task ended', async () => {
    vi.useFakeTimers()
    const states = reactive({
      SystemLoad: { cpu_usage: 0.2, process_memory_mb: 300, total_memory_mb: 8192, is_throttled: false, active_workers: 0 },
      ModelState: { inference_backend: 'CPU' },
      PowerState: { on_battery: false, battery_percent: -1, thermal_throttled: true },
    })
    const w = mount(ActivityCenter, { props: { states, scanTask: null }, global: { plugins: [i18n] } })
    expect(w.find('[data-test="activity-center"]').exists()).toBe(false)
    await w.setProps({ scanTask: { done: 5, total: 10, phase: 'collect' } })
    expect(w.find('[data-test="activity-bar"]').attributes('title')).toBe('照片索引 50% · 后台任务')
    expect(w.text()).toContain('温度过高，已减半')
    await w.find('[data-test="activity-bar"]').trigger('click')
    expect(w.find('[data-test="activity-accel"]').text()).toBe('CPU')
    expect(w.findAll('[data-test="activity-task"]')).toHaveLength(1)
    expect(w.text()).toContain('CPU 温度过高，后台任务已自动减速以保护硬件')
    await w.setProps({ scanTask: null })
    expect(w.text()).toContain('没有正在运行的任务')
    vi.advanceTimersByTime(15000)
    await nextTick()
    expect(w.find('[data-test="activity-center"]').exists()).toBe(false)
    w.unmount()
    vi.useRealTimers()
  })

  // Whether the bar shows, by what the back end reports: only a task of ours that runs.
  it.each([
    ['a throttled machine and nothing of ours', false, { SystemLoad: { is_throttled: true, cpu_usage: 0.95 } }],
    ['thumbnails queued but not running', false, { ThumbnailGenState: { running: false, done: false, total: 40, total_photos: 40, thumbnail_count: 10 } }],
    ['an unfinished backfill that does not run', false, { BackfillState: { running: false, done: 3, total: 9, status: 'stopped' } }],
    ['a running text recognition', true, { OcrBackfillState: { running: true, done: 3, total: 9, status: 'running' } }],
    ['a throttled machine during an auto-index batch', true, { SystemLoad: { is_throttled: true }, IndexState: { auto_index_status: 'embedding', auto_index_current: 1, auto_index_total: 4 } }],
  ])('%s: shown %s', async (_case, shown, reported) => {
    const states = reactive({ SystemLoad: { cpu_usage: 0.2, process_memory_mb: 300, total_memory_mb: 8192, is_throttled: false }, ModelState: { inference_backend: 'CPU' }, ...reported })
    const w = mount(ActivityCenter, { props: { states, scanTask: null }, global: { plugins: [i18n] } })
    await nextTick()
    expect(w.find('[data-test="activity-center"]').exists()).toBe(shown)
    w.unmount()
  })

  // Opened while a task already runs: the watch channels are quiet, so the state comes from
  // each channel's hydrate command.
  it('takes the states the back end holds when it is mounted', async () => {
    const be = fakeBackend({
      get_system_load_state: () => ({ cpu_usage: 0.2, process_memory_mb: 300, total_memory_mb: 8192, is_throttled: false, active_workers: 1 }),
      get_model_state: () => ({ inference_backend: 'CPU' }),
      get_ocr_backfill_state: () => ({ running: true, done: 3, total: 9, status: 'running' }),
      get_backfill_state: () => ({ running: false, done: 0, total: 0, status: null }),
      get_thumbnail_gen_state: () => ({ running: false, completed: 0, processing: 0, total: 0, percent: 0, done: true, total_photos: 0, thumbnail_count: 0 }),
      get_index_state: () => ({ auto_index_status: null, auto_index_current: 0, auto_index_total: 0 }),
      get_auto_categorize_state: () => ({ running: false, done: 0, applied: 0, status: null }),
      get_power_state: () => ({ on_battery: false, battery_percent: -1, thermal_throttled: false }),
    })
    setTransport(be)
    const w = mount(ActivityCenter, { props: { scanTask: null }, global: { plugins: [i18n] } })
    await vi.waitFor(() => expect(w.find('[data-test="activity-center"]').exists()).toBe(true))
    const asked = new Set(be.calls.map((c) => c.name))
    for (const name of ['get_system_load_state', 'get_model_state', 'get_ocr_backfill_state', 'get_backfill_state', 'get_thumbnail_gen_state', 'get_index_state', 'get_auto_categorize_state'])
      expect(asked.has(name), name).toBe(true)
    await w.find('[data-test="activity-bar"]').trigger('click')
    expect(w.find('[data-test="activity-accel"]').text()).toBe('CPU')
    w.unmount()
  })

  it('sits below modal backdrops', () => {
    const tokens = readFileSync(join(__dirname, '../src/styles/tokens.css'), 'utf8')
    const z = (name) => Number(tokens.match(new RegExp(`--${name}:\\s*(\\d+)`))[1])
    expect(z('z-task-bar')).toBeLessThan(z('z-dialog'))
  })
})
