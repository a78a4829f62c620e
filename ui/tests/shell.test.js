import { describe, it, expect, beforeEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { panelVisibility, globalKeyAction, installActivityReporter, resetActivityReporterForTests, completionNotice } from '../src/composables/shell.js'
import { isPermittedCommand, APP_CONTEXT } from '../src/ipc/appContext.js'
import { invoke, setTransport } from '../src/ipc/ipc.js'
import CloseBehaviorDialog from '../src/components/CloseBehaviorDialog.vue'
import ConfirmDialog from '../src/components/ConfirmDialog.vue'
import ToastItem from '../src/components/ToastItem.vue'
import OnboardingGuide from '../src/components/OnboardingGuide.vue'
import { setActivePinia, createPinia } from 'pinia'
import { perfApi, perfEnabled, markViewer, perfReport, recordNavigation, recordAbort, resetPerf } from '../src/composables/perf.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => {
  setLocale('zh-CN')
  localStorage.clear()
  setActivePinia(createPinia())
})

describe('panels', () => {
  it.each([
    [{ width: 1000 }, true, false, 'a 1000 px window shows the sidebar but not the inspector'],
    [{ width: 880 }, false, false, 'at 880 px neither'],
    [{ width: 1400 }, true, true, 'wide: both'],
    [{ width: 1400, panelMode: 1 }, false, true, 'mode 1 hides the sidebar'],
    [{ width: 1400, panelMode: 2 }, true, false, 'mode 2 hides the inspector'],
    [{ width: 1400, panelMode: 3 }, false, false, 'mode 3 hides both'],
    [{ width: 1400, viewerOpen: true }, true, false, 'the viewer hides the inspector'],
    [{ width: 1400, immersive: true }, false, false, 'immersive hides both'],
  ])('%j: sidebar %s, inspector %s (%s)', (state, sidebar, inspector) => {
    expect(panelVisibility({ immersive: false, panelMode: 0, viewerOpen: false, ...state })).toEqual({ sidebar, inspector })
  })
})

describe('global keys', () => {
  const input = document.createElement('input')
  const div = document.createElement('div')
  it.each([
    [{ key: 'f', ctrlKey: true, target: div }, {}, 'focusSearch'],
    [{ key: 'F', metaKey: true, target: input }, {}, 'focusSearch'],
    [{ key: 'F11', target: div }, {}, 'toggleImmersive'],
    [{ key: 'Escape', target: div }, { immersive: true }, 'leaveImmersive'],
    [{ key: 'Escape', target: div }, { immersive: true, viewerOpen: true }, null],
    [{ key: 'Escape', target: div }, {}, null],
    [{ key: 'Escape', target: div }, { drawerShown: true }, 'closeDrawer'],
    [{ key: 'Escape', target: input }, { drawerShown: true }, 'closeDrawer'],
    [{ key: 'Escape', target: div }, { drawerShown: true, dialogOpen: true }, null],
    [{ key: 'Escape', target: div }, { drawerShown: true, viewerOpen: true }, null],
    [{ key: 'Escape', target: div }, { panelOpen: true }, 'closePanel'],
    [{ key: 'Escape', target: input }, { panelOpen: true }, null],
    [{ key: 'Escape', target: div }, { panelOpen: true, dialogOpen: true }, null],
    [{ key: 'Escape', target: div }, { activityOpen: true }, 'closeActivity'],
    [{ key: 'Escape', target: div }, { activityOpen: true, panelOpen: true, drawerShown: true }, 'closeActivity'],
    [{ key: 'Escape', target: div }, { panelOpen: true, drawerShown: true }, 'closeDrawer'],
    [{ key: 'Escape', target: div }, { panelOpen: true, immersive: true }, 'closePanel'],
    [{ key: 'Escape', target: div }, { activityOpen: true, dialogOpen: true }, null],
    [{ key: 'Tab', target: div }, {}, 'nextPanelMode'],
    [{ key: 'Tab', target: input }, {}, null],
    [{ key: 'Tab', target: div }, { immersive: true }, null],
    [{ key: 'Tab', target: div }, { viewerOpen: true }, null],
    [{ key: 'Tab', target: div }, { dialogOpen: true }, null],
  ])('%j with %j → %s', (e, ctx, want) => {
    expect(globalKeyAction(e, { immersive: false, viewerOpen: false, ...ctx })).toBe(want)
  })
})

describe('activity reporter', () => {
  it('reports at most once a second however fast the pointer moves, and installs once', async () => {
    resetActivityReporterForTests()
    const be = fakeBackend({ report_user_activity: () => null })
    setTransport(be)
    const target = new EventTarget()
    let clock = 0
    expect(installActivityReporter(target, () => clock)).toBe(true)
    expect(installActivityReporter(target, () => clock)).toBe(false)
    for (let i = 0; i < 50; i++) {
      clock += 30
      target.dispatchEvent(new Event('pointermove'))
    }
    await flush()
    const reports = () => be.calls.filter((c) => c.name === 'report_user_activity').length
    expect(reports()).toBe(2) // at 30 ms and at 1050 ms
    clock += 1000
    target.dispatchEvent(new Event('keydown'))
    await flush()
    expect(reports()).toBe(3)
  })
})

describe('completion notices', () => {
  it('fires once per run from running to done and re-arms on the next run', () => {
    const seen = []
    const feed = completionNotice((s) => seen.push(s.done))
    for (const s of [{ status: null }, { status: 'done', done: 1 }, { status: 'running' }, { status: 'done', done: 9 }, { status: 'done', done: 9 }, { status: 'running' }, { status: 'done', done: 12 }]) feed(s)
    expect(seen).toEqual([9, 12])
  })
})

describe('application context', () => {
  it('lets the program commands and the permitted shell commands through, refuses the rest', async () => {
    expect(APP_CONTEXT).not.toHaveProperty('version')
    expect(APP_CONTEXT).toMatchObject({ productName: 'Quillmere', window: { width: 1200, height: 800, minWidth: 900, minHeight: 600 } })
    expect(isPermittedCommand('search')).toBe(true)
    expect(isPermittedCommand('plugin:window|minimize')).toBe(true)
    expect(isPermittedCommand('plugin:dialog|open')).toBe(true)
    expect(isPermittedCommand('plugin:window|set_title')).toBe(false)
    expect(isPermittedCommand('plugin:shell|execute')).toBe(false)
    const be = fakeBackend({ 'plugin:window|set_title': () => null })
    setTransport(be)
    await expect(invoke('plugin:window|set_title', { title: 'x' })).rejects.toBe('Command plugin:window|set_title not allowed')
    expect(be.calls).toEqual([])
  })
})

describe('CloseBehaviorDialog', () => {
  it('answers minimize or exit with the remember box, and a backdrop click only closes', async () => {
    const w = mount(CloseBehaviorDialog, { props: { modelValue: true, taskDescription: '正在索引 3 / 10' }, global: { plugins: [i18n] }, attachTo: document.body })
    await nextTick()
    const q = (s) => document.querySelector(s)
    expect(document.body.textContent).toContain('正在索引 3 / 10')
    expect(document.body.textContent).toContain('最小化到托盘可继续后台运行，退出则会中断当前任务。')
    q('[data-test="close-minimize"]').click()
    expect(w.emitted('resolve')[0][0]).toEqual({ minimize: true, remember: true })
    q('[data-test="close-remember"]').click()
    await nextTick()
    q('[data-test="close-exit"]').click()
    expect(w.emitted('resolve')[1][0]).toEqual({ minimize: false, remember: false })
    q('[data-test="close-dialog"]').dispatchEvent(new MouseEvent('click', { bubbles: true }))
    expect(w.emitted('update:modelValue')[0]).toEqual([false])
    expect(w.emitted('resolve')).toHaveLength(2)
    w.unmount()
  })
})

describe('ConfirmDialog', () => {
  // The dialog is opened from a button (the toolbar's delete, the privacy tab's clear); the
  // keyboard must land on its answer, and come back to that button when it closes.
  it.each([
    ['confirmed', '[data-test="confirm-ok"]', 'confirm'],
    ['cancelled', '.confirm-card .btn-secondary', 'cancel'],
  ])('takes the focus on opening and gives it back when %s', async (_, button, event) => {
    const opener = document.createElement('button')
    document.body.appendChild(opener)
    opener.focus()
    const w = mount(ConfirmDialog, { props: { open: false, title: '删除照片', danger: true }, global: { plugins: [i18n] }, attachTo: document.body })
    await w.setProps({ open: true })
    await flush()
    expect(document.activeElement).toBe(document.querySelector('[data-test="confirm-ok"]'))
    document.querySelector(button).click()
    expect(w.emitted(event)).toHaveLength(1)
    await w.setProps({ open: false })
    await flush()
    expect(document.activeElement).toBe(opener)
    w.unmount()
    opener.remove()
  })
})

describe('ToastItem', () => {
  // A window minimised to the tray runs its timers but draws no frames: a toast raised then
  // (an automatic index finished) must still go when its time is up, not stay once shown.
  it.each([
    ['without an action', null, 2500],
    ['with an action', { label: 'View', onClick: () => {} }, 5000],
  ])('closes after its time %s even when no frame was drawn meanwhile', async (_, action, ms) => {
    vi.useFakeTimers()
    const frames = []
    const raf = vi.spyOn(window, 'requestAnimationFrame').mockImplementation((f) => frames.push(f))
    try {
      const w = mount(ToastItem, { props: { message: '已自动索引 3 张新照片', type: 'success', action }, global: { plugins: [i18n] } })
      await vi.advanceTimersByTimeAsync(ms + 300)
      expect(w.emitted('close')).toHaveLength(1)
      frames.forEach((f) => f(0)) // the window comes back
      await nextTick()
      expect(w.find('.toast').classes()).not.toContain('show')
      w.unmount()
    } finally {
      raf.mockRestore()
      vi.useRealTimers()
    }
  })
})

describe('ToastItem across a language switch', () => {
  it('a line follows the switch, its button too; a text worded in the old language gives way at once', async () => {
    setLocale('zh-CN')
    const mountToast = (props) => mount(ToastItem, { props: { type: 'success', ...props }, global: { plugins: [i18n] } })
    const line = mountToast({ message: { key: 'settings.privacy.clearedRecords', values: { n: 2 } } })
    const withAction = mountToast({ message: { key: 'app.fileIsIn', values: { folder: '/p' } }, action: { label: { key: 'app.copyFolderPath' }, onClick: () => {} } })
    const worded = mountToast({ message: '已清除 2 条记录' })
    const wordedAction = mountToast({ message: { key: 'app.fileIsIn', values: { folder: '/p' } }, action: { label: '复制', onClick: () => {} } })
    expect(line.find('.toast-message').text()).toBe(i18n.global.t('settings.privacy.clearedRecords', { n: 2 }))
    setLocale('en-US')
    await nextTick()
    expect(line.find('.toast-message').text()).toBe('Cleared 2 records')
    expect([withAction.find('.toast-message').text(), withAction.find('.toast-action').text()]).toEqual([i18n.global.t('app.fileIsIn', { folder: '/p' }), i18n.global.t('app.copyFolderPath')])
    await new Promise((r) => setTimeout(r, 350))
    expect([line, withAction, worded, wordedAction].map((w) => w.emitted('close')?.length ?? 0)).toEqual([0, 0, 1, 1])
    for (const w of [line, withAction, worded, wordedAction]) w.unmount()
    setLocale('zh-CN')
  })
})

describe('OnboardingGuide', () => {
  it('recommends at most three suggested folders with photos, largest first, and finishing stores the flag', async () => {
    const counts = { '/p/a': 10, '/p/b': 0, '/p/c': 300, '/p/d': 40, '/p/e': 7 }
    setTransport(
      fakeBackend({
        suggest_image_dirs: () => Object.keys(counts),
        prescan_dir: ({ dir }) => {
          if (dir === '/p/e') throw 'unreadable'
          return { total_photos: counts[dir], estimated_secs: 1 }
        },
      }),
    )
    const w = mount(OnboardingGuide, { props: { modelValue: true }, global: { plugins: [i18n] } })
    await flush(10)
    expect(w.vm.recommendations.map((r) => r.dir)).toEqual(['/p/c', '/p/d', '/p/a'])
    expect(w.text()).toContain('欢迎使用Quillmere')
    await w.find('[data-test="onboarding-next"]').trigger('click')
    expect(w.findAll('[data-test="onboarding-rec"]')).toHaveLength(3)
    await w.findAll('[data-test="onboarding-rec"]')[0].trigger('click')
    expect(localStorage.getItem('onboarding_completed')).toBe('true')
    expect(w.emitted('goToDirectories')).toHaveLength(1)
    expect(w.emitted('update:modelValue')[0]).toEqual([false])
  })

  it('skipping finishes without going to the folders; failures leave no recommendations', async () => {
    setTransport(fakeBackend({}))
    const w = mount(OnboardingGuide, { props: { modelValue: true }, global: { plugins: [i18n] } })
    await flush(10)
    expect(w.vm.recommendations).toEqual([])
    await w.find('[data-test="onboarding-skip"]').trigger('click')
    expect(localStorage.getItem('onboarding_completed')).toBe('true')
    expect(w.emitted('goToDirectories')).toBeUndefined()
  })
})

describe('performance measuring', () => {
  it('turns on through the debugging object and keeps the choice; viewer marks of another photo are ignored', () => {
    vi.spyOn(console, 'info').mockImplementation(() => {})
    perfApi.enable()
    expect(perfEnabled.value).toBe(true)
    expect(localStorage.getItem('qm_perf')).toBe('1')
    resetPerf()
    markViewer('open', '/a.jpg', 100)
    markViewer('thumb', '/a.jpg', 130)
    markViewer('preview', '/b.jpg', 150)
    markViewer('preview', '/a.jpg', 400)
    markViewer('orig', '/a.jpg', 900)
    recordNavigation()
    recordNavigation()
    recordNavigation()
    recordAbort()
    const r = perfReport()
    expect(r.viewerFirstPaintMs).toEqual({ openToThumb: 30, thumbToPreview: 270, openToPreview: 300, previewToOrig: 500, lastPath: '/a.jpg' })
    expect(r.flipAbort).toEqual({ navs: 3, aborts: 1, ratePct: 33 })
    expect(r.filmstripFps.minFps).toBe(999)
    perfApi.disable()
    expect(localStorage.getItem('qm_perf')).toBeNull()
    vi.restoreAllMocks()
  })
})
