import { describe, it, expect, beforeEach, afterEach, onTestFinished, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import App from '../src/App.vue'
import { useSearchStore } from '../src/stores/search.js'
import { useThumbnailStore } from '../src/stores/thumbnails.js'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { AUTO_BACKUP_CHECK_MS } from '../src/composables/backupDocument.js'
import { FIRST_LISTING_WAIT_MS } from '../src/stores/startup.js'
import { fakeBackend, flush } from './helpers.js'

function overlay() {
  document.getElementById('startup-overlay')?.remove()
  const el = document.createElement('div')
  el.id = 'startup-overlay'
  document.body.appendChild(el)
  return el
}

async function boot(handlers) {
  const be = fakeBackend({ notify_ui_ready: () => null, report_user_activity: () => null, ...handlers })
  setTransport(be)
  const pinia = createPinia()
  setActivePinia(pinia)
  const el = overlay()
  const w = mount(App, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  await flush(20)
  return { w, be, el }
}

beforeEach(() => {
  setLocale('zh-CN')
  localStorage.clear()
  localStorage.setItem('onboarding_completed', 'true')
  localStorage.setItem('analytics_notice_shown', '1')
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
})

describe('start-up contract', () => {
  it('without model files the overlay goes at once and the first-run page fills the window', async () => {
    const { w, el } = await boot({ get_model_state: () => ({ exists: false, clip_ready: false, loading: false }) })
    expect(el.isConnected).toBe(false)
    expect(el.classList.contains('fade-out')).toBe(false)
    expect(w.find('[data-test="welcome-page"]').exists()).toBe(true)
    expect(w.find('.app-header').exists()).toBe(false)
    w.unmount()
  })

  it('a skipped installation is remembered: the next start shows the main screen, the AI badge leads back', async () => {
    const noModels = { get_model_state: () => ({ exists: false, clip_ready: false, loading: false }) }
    const a = await boot(noModels)
    await vi.waitFor(() => expect(a.w.find('[data-test="skip-basic"]').exists()).toBe(true))
    await a.w.find('[data-test="skip-basic"]').trigger('click')
    await flush()
    expect(a.w.find('[data-test="main-screen"]').exists()).toBe(true)
    a.w.unmount()
    const b = await boot(noModels)
    expect(b.w.find('[data-test="welcome-page"]').exists()).toBe(false)
    expect(b.w.find('[data-test="main-screen"]').exists()).toBe(true)
    await b.w.find('[data-test="ai-badge"]').trigger('click')
    expect(b.w.find('[data-test="welcome-page"]').exists()).toBe(true)
    b.w.unmount()
  })

  it('models present but loading: the main screen at once, the AI badge loading, no second load', async () => {
    const { w, be, el } = await boot({ get_model_state: () => ({ exists: true, clip_ready: false, loading: true }) })
    expect(el.classList.contains('fade-out')).toBe(true)
    expect(w.find('[data-test="main-screen"]').exists()).toBe(true)
    expect(w.find('.ai-badge').text()).toContain('AI 加载中')
    expect(be.calls.some((c) => c.name === 'load_models')).toBe(false)
    w.unmount()
  })

  it('models present and idle are loaded; a failed model query still shows the main screen', async () => {
    const a = await boot({ get_model_state: () => ({ exists: true, clip_ready: false, loading: false }), load_models: () => ({ started: true }) })
    expect(a.be.calls.filter((c) => c.name === 'load_models')).toHaveLength(1)
    a.w.unmount()
    const b = await boot({ get_model_state: () => Promise.reject('database busy') })
    expect(b.w.find('[data-test="main-screen"]').exists()).toBe(true)
    b.w.unmount()
  })

  it('a ready engine backfills once however often the model state says ready', async () => {
    const { w, be } = await boot({ get_model_state: () => ({ exists: true, clip_ready: true }), backfill_embeddings: () => null })
    be.emit('bridge:watch:ModelState', { exists: true, clip_ready: false })
    be.emit('bridge:watch:ModelState', { exists: true, clip_ready: true })
    await flush()
    expect(be.calls.filter((c) => c.name === 'backfill_embeddings')).toHaveLength(1)
    w.unmount()
  })

  // The thumbnail run may be under way before the window opens: its progress is read at start,
  // not only from the live state's events.
  it('reads the thumbnail run\'s progress at start', async () => {
    const { w } = await boot({ get_model_state: () => ({ exists: true, clip_ready: true }), thumbnail_gen_status: () => ({ generated: 3, failed: 1, total: 10 }) })
    await vi.waitFor(() => expect(useThumbnailStore().thumbProgress).toMatchObject({ generated: 3, completed: 4, total: 10, percent: 40 }))
    w.unmount()
  })

  it('a first start opens the onboarding guide over the main screen', async () => {
    localStorage.removeItem('onboarding_completed')
    const { w } = await boot({ get_model_state: () => ({ exists: true, clip_ready: true }) })
    await vi.waitFor(() => expect(document.querySelector('[data-test="onboarding"]')).not.toBeNull())
    w.unmount()
  })
})

describe('automatic backup', () => {
  afterEach(() => vi.useRealTimers())

  it('is checked at start and every hour while the window is open, and no more once it is closed', async () => {
    const due = () => localStorage.setItem('auto_backup_config', JSON.stringify({ enabled: true, dir: '/b', lastBackupAt: '' }))
    const stores = Object.fromEntries(['tags', 'favorites', 'albums', 'rotations', 'settings'].map((k) => [`sync_get_${k}`, () => ({})]))
    due()
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const { w, be } = await boot({ get_model_state: () => ({ exists: true, clip_ready: false, loading: true }), write_backup_to_dir: () => '/b/backup.json', ...stores })
    const writes = () => be.calls.filter((c) => c.name === 'write_backup_to_dir').length
    await vi.waitFor(() => expect(writes()).toBe(1))
    due()
    await vi.advanceTimersByTimeAsync(AUTO_BACKUP_CHECK_MS)
    await vi.waitFor(() => expect(writes()).toBe(2))
    w.unmount()
    due()
    await vi.advanceTimersByTimeAsync(3 * AUTO_BACKUP_CHECK_MS)
    await flush()
    expect(writes()).toBe(2)
  })
})

describe('window buttons', () => {
  // The desktop window answers its size; the --serve host has no window and answers null.
  it.each([
    ['{width, height}', 'the desktop window', () => ({ width: 1200, height: 800 }), 3],
    ['null', 'a browser on --serve (none)', () => null, 0],
    ['an error', 'a host without window commands (none)', () => Promise.reject('Command plugin:window|inner_size not found'), 0],
  ])('inner size answered with %s: the buttons of %s', async (_answer, _host, innerSize, n) => {
    const { w } = await boot({ get_model_state: () => ({ exists: true, clip_ready: true }), 'plugin:window|inner_size': innerSize, 'plugin:window|is_maximized': () => false })
    await flush()
    expect(w.findAll('.window-btn')).toHaveLength(n)
    w.unmount()
  })
})

describe('close prompt', () => {
  it('opens on a request, answers the choice, and a click outside sends nothing', async () => {
    const { w, be } = await boot({ get_model_state: () => ({ exists: true, clip_ready: true }), resolve_close_behavior: () => null })
    be.emit('bridge:watch:ClosePromptState', { request_id: 1, task_description: '正在生成缩略图' })
    await vi.waitFor(() => expect(document.querySelector('[data-test="close-dialog"]')?.textContent).toContain('正在生成缩略图'))
    document.querySelector('[data-test="close-dialog"]').dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await flush()
    expect(document.querySelector('[data-test="close-dialog"]')).toBeNull()
    expect(be.calls.some((c) => c.name === 'resolve_close_behavior')).toBe(false)
    be.emit('bridge:watch:ClosePromptState', { request_id: 2 })
    await vi.waitFor(() => expect(document.querySelector('[data-test="close-minimize"]')).not.toBeNull())
    document.querySelector('[data-test="close-minimize"]').click()
    await flush()
    expect(be.calls.find((c) => c.name === 'resolve_close_behavior').args).toEqual({ minimize: true, remember: true })
    w.unmount()
  })
})

describe('notices and keys', () => {
  it('an auto-index batch with new photos and a finished backfill each show one toast', async () => {
    const { w, be } = await boot({ get_model_state: () => ({ exists: true, clip_ready: true }) })
    be.emit('bridge:watch:IndexState', { db_count: 5, auto_index_seq: 3, auto_index_status: 'done', auto_index_new_count: 4 })
    be.emit('bridge:watch:IndexState', { db_count: 5, auto_index_seq: 3, auto_index_status: 'done', auto_index_new_count: 4 })
    be.emit('bridge:watch:BackfillState', { running: true, status: 'running', done: 1, total: 3 })
    be.emit('bridge:watch:BackfillState', { running: false, status: 'done', done: 3, total: 3 })
    await flush(10)
    const text = document.body.textContent
    expect(text.match(/已自动索引 4 张新增或变更的照片/g)).toHaveLength(1)
    expect(text).toContain('AI 索引已完成，已分析 3 张照片，现在可以完整搜索')
    w.unmount()
  })

  // Every page opening finds the state of the last automatic batch: that batch was news to the
  // page open at the time (or to none), not to this one.
  it.each([
    ['a finished batch with new photos', { auto_index_seq: 7, auto_index_status: 'done', auto_index_new_count: 1 }, /已自动索引/],
    ['a failed batch', { auto_index_seq: 4, auto_index_status: 'error', auto_index_last_error: 'disk gone' }, /disk gone/],
  ])('the batch found on opening (%s) is not announced; the next one is, once', async (_, found, told) => {
    const { w, be } = await boot({ get_model_state: () => ({ exists: true, clip_ready: true }), get_index_state: () => ({ db_count: 5, ...found }) })
    await flush(10)
    expect(document.body.textContent).not.toMatch(told)
    expect(document.body.textContent).not.toMatch(/已自动索引/)
    const next = { db_count: 7, auto_index_seq: found.auto_index_seq + 2, auto_index_status: 'done', auto_index_new_count: 2 }
    be.emit('bridge:watch:IndexState', next)
    be.emit('bridge:watch:IndexState', { ...next })
    await flush(10)
    expect(document.body.textContent.match(/已自动索引 2 张新增或变更的照片/g)).toHaveLength(1)
    w.unmount()
  })

  it('F11 enters immersive mode without the header; Escape leaves it; Tab cycles the panels', async () => {
    const { w } = await boot({ get_model_state: () => ({ exists: true, clip_ready: true }) })
    const key = (k) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }))
    key('F11')
    await nextTick()
    expect(w.find('.app').classes()).toContain('immersive')
    expect(w.find('.app-header').exists()).toBe(false)
    key('Escape')
    await nextTick()
    expect(w.find('.app-header').exists()).toBe(true)
    key('Tab')
    await flush()
    expect(document.body.textContent).toContain('已隐藏侧栏')
    w.unmount()
  })
})

describe('keys over a dialog', () => {
  // Tab moves between a dialog's buttons; it must not toggle the panels behind the dialog
  // (and swallow the key, which leaves the keyboard stuck on one button).
  it('Tab inside the close prompt moves the focus, not the panels; from the last control it goes round inside', async () => {
    const { w, be } = await boot({ get_model_state: () => ({ exists: true, clip_ready: true }) })
    be.emit('bridge:watch:ClosePromptState', { request_id: 1 })
    await vi.waitFor(() => expect(document.querySelector('[data-test="close-minimize"]')).not.toBeNull())
    const button = document.querySelector('[data-test="close-minimize"]')
    button.focus()
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true })
    button.dispatchEvent(tab)
    await flush()
    expect(document.activeElement).toBe(document.querySelector('[data-test="close-remember"]'))
    expect(document.body.textContent).not.toContain('已隐藏侧栏')
    w.unmount()
  })
})

describe('the settings button', () => {
  // The folders pill's popover closes on a click elsewhere, the settings button's among them; the
  // panel fades out for a moment after its close, and a click on the button meanwhile (the fading
  // panel lets it through) must not be lost to that close.
  it('opens the panel over the pill\'s popover, and keeps it open when clicked while the panel fades out', async () => {
    const { w } = await boot({ get_model_state: () => ({ exists: true, clip_ready: true }), sync_get_settings: () => ({ image_dirs: ['/lib'] }) })
    const shown = () => !!document.querySelector('[data-test="settings-panel"].visible')
    const closeButton = () => document.querySelector('[data-test="settings-close"]')
    await vi.waitFor(() => expect(w.find('[data-test="source-pill"]').exists()).toBe(true))
    await w.find('[data-test="source-pill"]').trigger('click')
    await new Promise((r) => requestAnimationFrame(r))
    expect(w.find('[data-test="source-popover"]').exists()).toBe(true)
    await w.find('[data-test="open-folders"]').trigger('click')
    // The panel is loaded on its first open: on a loaded machine that can take more than a second.
    await vi.waitFor(() => expect(shown()).toBe(true), { timeout: 10000 })
    expect(w.find('[data-test="source-popover"]').exists()).toBe(false)

    closeButton().click()
    await nextTick()
    expect(shown()).toBe(false)
    await w.find('[data-test="open-folders"]').trigger('click')
    await new Promise((r) => setTimeout(r, 400))
    expect(shown()).toBe(true)
    // A close left alone still closes.
    closeButton().click()
    await vi.waitFor(() => expect(document.querySelector('[data-test="settings-panel"]')).toBeNull())
    w.unmount()
  })
})

describe('ready library', () => {
  const recent = (n) => ({ results: Array.from({ length: n }, (_, i) => ({ path: `/lib/${i}.jpg`, similarity: 1 })), hasMore: false, searchId: n, totalMatches: n })

  // A ready library whose photo count the test raises (library.count) as a run would; booted
  // once its first photos are in the grid.
  const bootGrowingLibrary = async (start) => {
    const library = { count: start }
    const booted = await boot({
      get_model_state: () => ({ exists: true, clip_ready: true }),
      get_db_count: () => library.count,
      get_photo_total: () => library.count,
      get_recent_photos: () => recent(library.count),
      get_images_batch: () => ({}),
      ensure_blurhashes: () => ({}),
    })
    await vi.waitFor(() => expect(booted.w.findAll('.result-card:not(.slot-empty)')).toHaveLength(start))
    return { ...booted, library }
  }

  // The window's listeners of photos leaving or moving reach the grid, whichever store holds them.
  it('photos removed leave the grid and the counts; photos moved keep their rows under the new paths', async () => {
    const { w, be, library } = await bootGrowingLibrary(4)
    library.count = 3
    be.emit('photos-removed', { paths: ['/lib/1.jpg'], total: 3 })
    await vi.waitFor(() => expect(w.findAll('.result-card:not(.slot-empty)')).toHaveLength(3))
    const search = useSearchStore()
    expect(search.results.map((r) => r.path)).toEqual(['/lib/0.jpg', '/lib/2.jpg', '/lib/3.jpg'])
    expect(search.totalResults).toBe(3)
    be.emit('photos-moved', { from: ['/lib/2.jpg'], to: ['/moved/2.jpg'] })
    await flush()
    expect(search.results.map((r) => r.path)).toEqual(['/lib/0.jpg', '/moved/2.jpg', '/lib/3.jpg'])
    w.unmount()
  })

  // The browser sends a few requests at a time to one server: a long read sent first would hold
  // a place in front of the first screen's listing.
  it('the start\'s heavier reads wait for the first listing', async () => {
    let answer
    const held = new Promise((done) => (answer = done))
    const heavy = ['get_smart_albums', 'sync_get_settings', 'sync_get_tags', 'get_filter_candidates']
    // Only a listing that answers is waited for: the gate's own limit is stretched, so a slow
    // machine's boot cannot pass it before the check below.
    const realSetTimeout = globalThis.setTimeout
    const stretched = vi.spyOn(globalThis, 'setTimeout').mockImplementation((fn, ms, ...rest) =>
      realSetTimeout(fn, ms === FIRST_LISTING_WAIT_MS ? 600000 : ms, ...rest))
    onTestFinished(() => stretched.mockRestore())
    const { w, be } = await boot({
      get_model_state: () => ({ exists: true, clip_ready: true }),
      get_db_count: () => 4,
      get_photo_total: () => 4,
      get_recent_photos: () => held,
      get_images_batch: () => ({}),
      ensure_blurhashes: () => ({}),
    })
    await vi.waitFor(() => expect(be.calls.some((c) => c.name === 'get_recent_photos')).toBe(true))
    await flush(10)
    expect(be.calls.filter((c) => heavy.includes(c.name)).map((c) => c.name)).toEqual([])
    answer(recent(4))
    await vi.waitFor(() => expect(w.findAll('.result-card:not(.slot-empty)')).toHaveLength(4))
    await vi.waitFor(() => expect(heavy.filter((name) => !be.calls.some((c) => c.name === name))).toEqual([]))
    w.unmount()
  })

  // The first listing waits for the counts: the start's own read, not another one asked behind
  // the main screen's first render and the start's other reads (held here unanswered).
  it('the first listing follows the start\'s count read', async () => {
    let reads = 0
    const count = () => (++reads <= 2 ? 4 : new Promise(() => {}))
    const { w, be } = await boot({
      get_model_state: () => ({ exists: true, clip_ready: true }),
      get_db_count: count,
      get_photo_total: count,
      get_recent_photos: () => recent(4),
      get_images_batch: () => ({}),
      ensure_blurhashes: () => ({}),
    })
    await vi.waitFor(() => expect(w.findAll('.result-card:not(.slot-empty)')).toHaveLength(4))
    expect(be.calls.filter((c) => c.name === 'get_recent_photos')).toHaveLength(1)
    w.unmount()
  })

  it('shows the newest photos when the main screen appears, and follows a run live without leaving the user\'s place', async () => {
    const { w, be, library } = await bootGrowingLibrary(4)
    expect(be.calls.find((c) => c.name === 'get_recent_photos').args).toMatchObject({ limit: 2000, offset: 0, sort: 'datetime', dir: 'desc' })
    expect(w.find('[data-test="welcome-results"]').exists()).toBe(false)
    const listings = () => be.calls.filter((c) => c.name === 'get_recent_photos').length
    const search = useSearchStore()
    const fresh = search.freshList.seq
    // Photos arrive while the run goes on: the grid and the header's count follow each batch.
    library.count = 12
    be.emit('embed-progress', { is_running: true, current: 12, total: 60, db_count: 12 })
    await vi.waitFor(() => expect(w.findAll('.result-card:not(.slot-empty)')).toHaveLength(12))
    expect(w.find('[data-test="browse-count"]').text()).toContain('12')
    expect(w.find('[data-test="library-pill"]').text()).toContain('12')
    // A burst of batches within a second costs one more listing, not one each.
    const before = listings()
    for (const n of [20, 30, 40]) {
      library.count = n
      be.emit('embed-progress', { is_running: true, current: n, total: 60, db_count: n })
      await flush(2)
    }
    await vi.waitFor(() => expect(w.findAll('.result-card:not(.slot-empty)')).toHaveLength(40), { timeout: 3000 })
    expect(listings() - before).toBeLessThanOrEqual(2)
    // The IndexState watch counts too.
    library.count = 50
    be.emit('bridge:watch:IndexState', { db_count: 50, cleared: false, auto_index_seq: 0 })
    await vi.waitFor(() => expect(w.findAll('.result-card:not(.slot-empty)')).toHaveLength(50), { timeout: 3000 })
    library.count = 60
    be.emit('embed-progress', { is_running: false, current: 60, total: 60, db_count: 60 })
    await vi.waitFor(() => expect(w.findAll('.result-card:not(.slot-empty)')).toHaveLength(60), { timeout: 3000 })
    // Following a run never sends the view back to the top.
    expect(search.freshList.seq).toBe(fresh)
    w.unmount()
  })

  it('an automatic batch that adds photos joins the listing in view without leaving the user\'s place', async () => {
    const { w, be, library } = await bootGrowingLibrary(4)
    await flush(20)
    const search = useSearchStore()
    const fresh = search.freshList.seq
    library.count = 7
    be.emit('bridge:watch:IndexState', { db_count: 7, auto_index_seq: 5, auto_index_status: 'done', auto_index_new_count: 3 })
    await vi.waitFor(() => expect(w.findAll('.result-card:not(.slot-empty)')).toHaveLength(7), { timeout: 3000 })
    await flush(20)
    // No fresh list: the view keeps its scroll position and the user's selection.
    expect(search.freshList.seq).toBe(fresh)
    w.unmount()
  })

  // Until no listing has been asked for a while: the start's own listings (and the live follow of
  // its first photos) can still be on their way on a slow machine.
  const listingsSettle = async (be, quietMs = 1500, limitMs = 15000) => {
    const count = () => be.calls.filter((c) => c.name === 'get_recent_photos').length
    const end = Date.now() + limitMs
    let seen = count()
    let since = Date.now()
    while (Date.now() < end && Date.now() - since < quietMs) {
      await new Promise((r) => setTimeout(r, 100))
      if (count() !== seen) {
        seen = count()
        since = Date.now()
      }
    }
  }

  it('a search in view is not replaced by the listing while a run adds photos', async () => {
    const { w, be, library } = await bootGrowingLibrary(4)
    await listingsSettle(be)
    const search = useSearchStore()
    search.hasSearched = true
    const before = be.calls.filter((c) => c.name === 'get_recent_photos').length
    library.count = 30
    be.emit('embed-progress', { is_running: true, current: 30, total: 60, db_count: 30 })
    await new Promise((r) => setTimeout(r, 1200))
    expect(be.calls.filter((c) => c.name === 'get_recent_photos').length).toBe(before)
    w.unmount()
  })

  // Without models no photo has a search vector: get_db_count answers 0 while the rows are there.
  it('without models the indexed photos are listed, with the sort tools and the library pill', async () => {
    const noModels = { get_model_state: () => ({ exists: false, clip_ready: false, loading: false }) }
    const { w, be } = await boot({
      ...noModels,
      get_db_count: () => 0,
      get_photo_total: () => 9,
      get_recent_photos: () => recent(9),
      get_images_batch: () => ({}),
      ensure_blurhashes: () => ({}),
    })
    await vi.waitFor(() => expect(w.find('[data-test="skip-basic"]').exists()).toBe(true))
    await w.find('[data-test="skip-basic"]').trigger('click')
    await vi.waitFor(() => expect(w.findAll('.result-card:not(.slot-empty):not(.skeleton)')).toHaveLength(9))
    expect(w.find('[data-test="start-page"]').exists()).toBe(false)
    expect(w.find('.sort-select').exists()).toBe(true)
    expect(w.find('[data-test="browse-count"]').text()).toContain('9')
    // The pill says what the counting commands say, during a run as after a reload: the run's
    // events count rows, which here have no vector.
    const pill = () => w.find('[data-test="library-pill"]').text()
    await vi.waitFor(() => expect(pill()).toBe('已索引 0 / 共 9 张'))
    be.emit('embed-progress', { is_running: true, current: 9, total: 9, db_count: 9 })
    await flush(20)
    expect(pill()).toBe('已索引 0 / 共 9 张')
    // A run that ends refreshes the counts; the vector count stays 0 and the listing stays (a
    // reload in flight may add placeholder cards, which are no photos). The IndexState watch
    // follows the run's last progress.
    be.emit('embed-progress', { is_running: false, current: 9, total: 9, db_count: 9 })
    be.emit('bridge:watch:IndexState', { db_count: 9, cleared: false, auto_index_seq: 0 })
    await flush(20)
    expect(w.findAll('.result-card:not(.slot-empty):not(.skeleton)')).toHaveLength(9)
    expect(pill()).toBe('已索引 0 / 共 9 张')
    w.unmount()
  })

  it('an empty listing answer leaves the welcome page of a ready library', async () => {
    const { w } = await boot({
      get_model_state: () => ({ exists: true, clip_ready: true }),
      get_db_count: () => 12,
      get_recent_photos: () => recent(0),
    })
    await vi.waitFor(() => expect(w.find('[data-test="welcome-results"]').text()).toContain('12 张照片已就绪'))
    w.unmount()
  })
})
