import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import {
  announcedVersion, skipUpdateVersion, releaseNoteLines, formatUpdateSize,
  LAST_UPDATE_CHECK_KEY, SKIPPED_UPDATE_KEY, UPDATE_CHECK_EVERY_MS, NO_FEED_REASON, updateReasonText,
} from '../src/lib/updates.js'
import UpdateChecker from '../src/components/settings/UpdateChecker.vue'
import AboutSection from '../src/components/settings/AboutSection.vue'
import { useAppStore } from '../src/stores/app.js'
import { useUiStore } from '../src/stores/ui.js'
import { useUpdateCheckStore } from '../src/stores/updateCheck.js'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush, toastWords } from './helpers.js'

// The about toast's action scrolls to the update section 300 ms later, a timer that may fire after
// its test; jsdom has no scrolling.
Element.prototype.scrollIntoView ??= () => {}

const HOUR = 3600000
const T0 = Date.UTC(2026, 11, 1, 8, 0, 0)

// One start of the page: the background check against a scripted feed answer, on the test's
// clock; the times the feed was asked, the versions announced and what the check logged.
async function start(answer) {
  const calls = []
  const found = []
  const logged = []
  vi.spyOn(console, 'warn').mockImplementation((...a) => logged.push(a[0]))
  setTransport(fakeBackend({
    has_update_feed: () => true,
    check_for_updates: async () => {
      calls.push(Date.now())
      const a = typeof answer === 'function' ? await answer() : answer
      if (a instanceof Error) throw a
      return a
    },
  }))
  setActivePinia(createPinia())
  const app = useAppStore()
  useUiStore().showToast = () => found.push(app.latestUpdateInfo.version)
  const check = useUpdateCheckStore()
  await check.start()
  return { check, calls, found, logged }
}
// Another start of the page, the clock at `at` (what the last one stored stays).
function restartAt(at, s) {
  s?.check.stop()
  vi.clearAllTimers()
  vi.setSystemTime(at)
}
const offer = (version) => ({ available: true, current_version: '0.1.0', version, date: null, body: null, can_update: true, reason: null })

beforeEach(() => {
  localStorage.clear()
  setLocale('en-US')
})

describe('background update check', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(T0)
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.restoreAllMocks()
  })
  const advance = (ms) => vi.advanceTimersByTimeAsync(ms)

  it('checks 5 s after start, then once a day while running', async () => {
    const s = await start(offer('0.15.0'))
    await advance(4999)
    expect(s.calls).toEqual([])
    await advance(1)
    expect(s.calls).toEqual([T0 + 5000])
    expect(localStorage.getItem(LAST_UPDATE_CHECK_KEY)).toBe(String(T0 + 5000))
    expect(s.found).toEqual(['0.15.0'])
    expect(useAppStore().updateAvailable).toBe(true)
    await advance(3 * UPDATE_CHECK_EVERY_MS)
    expect(s.calls).toEqual([1, 2, 3, 4].map((d) => T0 + 5000 + (d - 1) * UPDATE_CHECK_EVERY_MS))
    // One check a day, not more.
    await advance(UPDATE_CHECK_EVERY_MS)
    expect(s.calls).toHaveLength(5)
  })

  it('a restart within 24 hours waits for the day to pass; a later one checks at once', async () => {
    localStorage.setItem(LAST_UPDATE_CHECK_KEY, String(T0 - 20 * HOUR))
    const s = await start(offer('0.15.0'))
    await advance(4 * HOUR - 1)
    expect(s.calls).toEqual([])
    await advance(1)
    expect(s.calls).toEqual([T0 + 4 * HOUR])

    restartAt(T0, s)
    localStorage.setItem(LAST_UPDATE_CHECK_KEY, String(T0 - 25 * HOUR))
    const s2 = await start(offer('0.15.0'))
    await advance(5000)
    expect(s2.calls).toEqual([T0 + 5000])
  })

  it.each([
    ['an unreadable stored time', 'soon'],
    ['a stored time ahead of the clock', String(T0 + 100 * HOUR)],
  ])('%s does not hold the check off', async (_why, stored) => {
    localStorage.setItem(LAST_UPDATE_CHECK_KEY, stored)
    const s = await start(offer('0.15.0'))
    await advance(5000)
    expect(s.calls).toHaveLength(1)
  })

  it('stays quiet about a skipped version, but announces a later one', async () => {
    skipUpdateVersion('0.15.0')
    let answer = offer('0.15.0')
    const s = await start(() => answer)
    await advance(5000)
    expect(s.calls).toHaveLength(1)
    expect(s.found).toEqual([])
    expect(useAppStore().updateAvailable).toBe(false)
    expect(localStorage.getItem(LAST_UPDATE_CHECK_KEY)).toBe(String(T0 + 5000))
    answer = offer('0.15.1')
    await advance(UPDATE_CHECK_EVERY_MS)
    expect(s.found).toEqual(['0.15.1'])
  })

  it('a failed check keeps the last time, so the next start checks again', async () => {
    localStorage.setItem(LAST_UPDATE_CHECK_KEY, String(T0 - 30 * HOUR))
    const s = await start(new Error('network down'))
    await advance(5000)
    expect(s.logged).toEqual(['[Update] auto-check failed:'])
    expect(localStorage.getItem(LAST_UPDATE_CHECK_KEY)).toBe(String(T0 - 30 * HOUR))

    restartAt(T0 + HOUR, s)
    const s2 = await start(offer('0.15.0'))
    await advance(5000)
    expect(s2.calls).toEqual([T0 + HOUR + 5000])
    expect(s2.found).toEqual(['0.15.0'])
  })

  it('stopped, it checks no more, and an answer arriving afterwards is dropped', async () => {
    let release
    const s = await start(() => new Promise((r) => (release = r)))
    await advance(5000)
    expect(s.calls).toHaveLength(1)
    s.check.stop()
    release(offer('0.15.0'))
    await advance(0)
    expect(s.found).toEqual([])
    expect(localStorage.getItem(LAST_UPDATE_CHECK_KEY)).toBe(null)
    await advance(2 * UPDATE_CHECK_EVERY_MS)
    expect(s.calls).toHaveLength(1)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('a start again while one runs leaves one check running', async () => {
    const s = await start(offer('0.15.0'))
    await s.check.start()
    await advance(5000 + 2 * UPDATE_CHECK_EVERY_MS)
    expect(s.calls).toEqual([0, 1, 2].map((d) => T0 + 5000 + d * UPDATE_CHECK_EVERY_MS))
  })

  it.each([
    [{ available: false, version: '0.15.0' }, null, null],
    [{ available: true, version: '' }, null, null],
    [{ available: true, version: '0.15.0' }, '0.15.0', null],
    [{ available: true, version: '0.15.1' }, '0.15.0', '0.15.1'],
    [null, null, null],
  ])('announces %j with %s skipped as %s', (info, skipped, want) => {
    expect(announcedVersion(info, skipped)).toBe(want)
  })
})

describe('release notes and sizes', () => {
  it('reads the notes as headings, items and lead lines', () => {
    const body = ' Faster search\r\n\n【新增】\n· <b>albums</b>  \n·no space stays a lead\n  【修复】  \n· a fix\n'
    expect(releaseNoteLines(body)).toEqual([
      { kind: 'lead', text: 'Faster search' },
      { kind: 'section', text: '新增' },
      { kind: 'item', text: '<b>albums</b>' },
      { kind: 'lead', text: '·no space stays a lead' },
      { kind: 'section', text: '修复' },
      { kind: 'item', text: 'a fix' },
    ])
    expect(releaseNoteLines(null)).toEqual([])
  })

  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048576, '1 MB'],
    [157286400, '150 MB'],
    [3 * 1024 ** 4, '3072 GB'],
  ])('%i bytes read %s', (n, want) => {
    expect(formatUpdateSize(n)).toBe(want)
  })
})

function mountWith(component, handlers) {
  setTransport(fakeBackend(handlers))
  const pinia = createPinia()
  setActivePinia(pinia)
  const w = mount(component, { attachTo: document.body, global: { plugins: [pinia, i18n] } })
  return { w, app: useAppStore() }
}

describe('update block', () => {
  it('shows what the background check found at once, and skipping it stores the version', async () => {
    setTransport(fakeBackend({}))
    const pinia = createPinia()
    setActivePinia(pinia)
    const app = useAppStore()
    app.updateAvailable = true
    app.latestUpdateInfo = { ...offer('0.15.0'), body: '【New】\n· faster' }
    const w = mount(UpdateChecker, { attachTo: document.body, global: { plugins: [pinia, i18n] } })
    await flush()
    expect(w.find('[data-test="update-offer"]').text()).toContain('v0.15.0')
    expect(w.findAll('[data-test="update-notes"] p').map((p) => [p.classes()[0], p.text()])).toEqual([['note-section', 'New'], ['note-item', 'faster']])
    expect(w.find('[data-test="skip-update"]').attributes('title')).toBe('Skip this version and stop reminding me')
    await w.find('[data-test="skip-update"]').trigger('click')
    expect(localStorage.getItem(SKIPPED_UPDATE_KEY)).toBe('0.15.0')
    expect([app.updateAvailable, app.latestUpdateInfo]).toEqual([false, null])
    expect(w.find('[data-test="update-offer"]').exists()).toBe(false)
    w.unmount()
  })

  it('a build without an update feed says so in the page language, not as a failed check', async () => {
    const noFeed = { available: false, current_version: '0.1.0', version: null, date: null, body: null, can_update: false, reason: NO_FEED_REASON }
    for (const [lang, text] of [['en-US', 'This build has no update source'], ['zh-CN', '此版本未配置更新源'], ['zh-TW', '此版本未設定更新來源']]) {
      setLocale(lang)
      const { w } = mountWith(UpdateChecker, { check_for_updates: () => noFeed })
      await w.find('[data-test="check-updates"]').trigger('click')
      await flush()
      expect(w.find('[data-test="update-reason"]').text()).toContain(text)
      expect(w.find('[data-test="update-error"]').exists()).toBe(false)
      w.unmount()
    }
    setLocale('en-US')
    // A reason the page does not know is shown as the back end gave it.
    expect(updateReasonText('only over an AppImage', (k) => k)).toBe('only over an AppImage')
  })

  it('the manual check still offers a skipped version', async () => {
    skipUpdateVersion('0.15.0')
    const { w, app } = mountWith(UpdateChecker, { check_for_updates: () => offer('0.15.0') })
    await w.find('[data-test="check-updates"]').trigger('click')
    await flush()
    expect(w.find('[data-test="update-offer"]').text()).toContain('v0.15.0')
    expect(app.updateAvailable).toBe(true)
    w.unmount()
  })

  it('shows the install progress and hides the buttons while it runs', async () => {
    let channelId = null
    let finish
    const be = fakeBackend({
      check_for_updates: () => offer('0.15.0'),
      download_and_install_update: ({ onProgress }) => {
        channelId = onProgress.__channel__
        return new Promise((r) => (finish = r))
      },
    })
    setTransport(be)
    const pinia = createPinia()
    setActivePinia(pinia)
    const w = mount(UpdateChecker, { attachTo: document.body, global: { plugins: [pinia, i18n] } })
    await w.find('[data-test="check-updates"]').trigger('click')
    await flush()
    await w.find('[data-test="install-update"]').trigger('click')
    await flush()
    expect(channelId).not.toBe(null)
    expect(w.find('[data-test="install-update"]').exists()).toBe(false)
    expect(w.find('[data-test="skip-update"]').exists()).toBe(false)
    expect(w.find('[data-test="check-updates"]').attributes('disabled')).toBeDefined()
    const progress = async (message) => {
      be.emit('channel', { id: channelId, message })
      await flush()
      return w.find('[data-test="update-progress"]').text()
    }
    expect(await progress({ stage: 'downloading', downloaded: 1572864, total: 3145728, percent: 50, message: '' })).toBe('50% (1.5 MB / 3 MB)')
    expect(await progress({ stage: 'installing', downloaded: 3145728, total: 3145728, percent: 100, message: '' })).toBe('Installing...')
    expect(await progress({ stage: 'done', downloaded: 3145728, total: 3145728, percent: 100, message: 'restarting' })).toBe('Update complete — the app will restart restarting')
    finish(null)
    await flush()
    expect(w.find('[data-test="install-update"]').exists()).toBe(false)
    expect(w.find('[data-test="check-updates"]').attributes('disabled')).toBeUndefined()
    w.unmount()
  })

  it('an error stage shows the error, but no second install starts while the first call is still open', async () => {
    let channelId = null
    let installs = 0
    let finish
    const be = fakeBackend({
      check_for_updates: () => offer('0.15.0'),
      download_and_install_update: ({ onProgress }) => {
        installs++
        channelId = onProgress.__channel__
        return new Promise((r) => (finish = r))
      },
    })
    const { w } = mountWith(UpdateChecker, {})
    setTransport(be)
    await w.find('[data-test="check-updates"]').trigger('click')
    await flush()
    await w.find('[data-test="install-update"]').trigger('click')
    await flush()
    be.emit('channel', { id: channelId, message: { stage: 'error', downloaded: 0, total: 0, percent: 0, message: 'bad signature' } })
    await flush()
    expect(w.find('[data-test="update-error"]').text()).toBe('Update check failed — try again later')
    const again = w.find('[data-test="install-update"]')
    if (again.exists()) await again.trigger('click')
    await w.find('[data-test="check-updates"]').trigger('click')
    await flush()
    expect(installs).toBe(1)
    // Once the call has answered, the offer may be installed again.
    finish(null)
    await flush()
    await w.find('[data-test="install-update"]').trigger('click')
    await flush()
    expect(installs).toBe(2)
    w.unmount()
  })

  it.each([
    ['network', 'error sending request: network unreachable', 'Update check failed — check your network and retry'],
    ['busy', '索引或缩略图任务正在进行中，请等待完成或停止任务后再更新', '索引或缩略图任务正在进行中，请等待完成或停止任务后再更新'],
    ['other', 'bad signature', 'Update check failed — try again later'],
  ])('words a %s failure of the check', async (_kind, thrown, shown) => {
    const { w } = mountWith(UpdateChecker, {
      check_for_updates: () => {
        throw thrown
      },
    })
    await w.find('[data-test="check-updates"]').trigger('click')
    await flush()
    expect(w.find('[data-test="update-error"]').text()).toBe(shown)
    w.unmount()
  })

  it('the about tab shows the version the back end reports, and a dot while an update waits', async () => {
    const { w, app } = mountWith(AboutSection, { 'plugin:app|version': () => '0.1.0', get_changelog: () => '' })
    await flush()
    expect(w.find('[data-test="app-version"]').text()).toBe('v0.1.0')
    expect(w.find('#software-update [data-test="update-dot"]').exists()).toBe(false)
    app.updateAvailable = true
    await flush()
    expect(w.find('#software-update [data-test="update-dot"]').exists()).toBe(true)
    w.unmount()

    const failing = mountWith(AboutSection, { get_changelog: () => '' })
    await flush()
    expect(failing.w.find('[data-test="app-version"]').exists()).toBe(false)
    failing.w.unmount()
  })
})

describe('the shell announces a found update', () => {
  it('5 s after start: a toast whose action opens the about tab, and the settings dot', async () => {
    const { default: App } = await import('../src/App.vue')
    localStorage.setItem('onboarding_completed', 'true')
    localStorage.setItem('analytics_notice_shown', '1')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    const be = fakeBackend({
      notify_ui_ready: () => null,
      report_user_activity: () => null,
      get_model_state: () => ({ exists: true, clip_ready: false, loading: true }),
      check_for_updates: () => offer('0.15.0'),
      'plugin:app|version': () => '0.1.0',
      get_changelog: () => '',
    })
    setTransport(be)
    const pinia = createPinia()
    setActivePinia(pinia)
    const w = mount(App, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
    const ui = useUiStore()
    await vi.waitFor(() => expect(ui.toasts.some((x) => toastWords(x.message).includes('v0.15.0'))).toBe(true), { timeout: 20000, interval: 100 })
    const toast = ui.toasts.find((x) => toastWords(x.message).includes('v0.15.0'))
    expect(toastWords(toast.message)).toBe("New version v0.15.0 found, click to view what's new")
    expect(toastWords(toast.action.label)).toBe('View Now')
    expect(be.calls.filter((c) => c.name === 'check_for_updates')).toHaveLength(1)
    expect(useAppStore().latestUpdateInfo.version).toBe('0.15.0')
    await flush()
    expect(w.find('[data-test="open-folders"] .dot').exists()).toBe(true)
    toast.action.onClick()
    // The panel loads on first use and takes the about tab, where the update block shows the offer.
    await vi.waitFor(() => expect(w.find('#software-update [data-test="update-offer"]').isVisible()).toBe(true), { timeout: 20000, interval: 50 })
    w.unmount()
    warn.mockRestore()
    info.mockRestore()
  })
})

describe("the start's background update check", () => {
  beforeEach(() => {
    localStorage.clear()
    setActivePinia(createPinia())
  })
  it.each([
    ['a build without a feed is never checked', false, 0],
    ['a build with a feed is checked once', true, 1],
    ['a back end that cannot say is checked', 'missing', 1],
  ])('%s', async (_, feed, checks) => {
    vi.useFakeTimers()
    const handlers = { check_for_updates: () => ({ available: false, can_update: feed === true, reason: null }) }
    if (feed !== 'missing') handlers.has_update_feed = () => feed
    const be = fakeBackend(handlers)
    setTransport(be)
    const { useStartupStore } = await import('../src/stores/startup.js')
    const startup = useStartupStore()
    await startup.startChecks()
    await vi.advanceTimersByTimeAsync(6000)
    expect(be.calls.filter((c) => c.name === 'check_for_updates')).toHaveLength(checks)
    startup.stopChecks()
    vi.useRealTimers()
  })
})
