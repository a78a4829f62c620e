import { describe, it, expect, beforeEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import AboutSection from '../src/components/settings/AboutSection.vue'
import GeneralSettings from '../src/components/settings/GeneralSettings.vue'
import PrivacySettings from '../src/components/settings/PrivacySettings.vue'
import WhatsNewDialog from '../src/components/WhatsNewDialog.vue'
import SettingsPanel from '../src/components/settings/SettingsPanel.vue'
import ConfirmDialog from '../src/components/ConfirmDialog.vue'
import { useBackendStore } from '../src/stores/backend.js'
import { useUiStore } from '../src/stores/ui.js'
import { resetThumbCache } from '../src/lib/thumbSize.js'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush, toastWords } from './helpers.js'

beforeEach(() => {
  setLocale('en-US')
  localStorage.clear()
  resetThumbCache()
})

function mountWith(component, handlers, props = {}, confirm = async () => true) {
  const be = fakeBackend(handlers)
  setTransport(be)
  const pinia = createPinia()
  setActivePinia(pinia)
  const w = mount(component, { props, attachTo: document.body, global: { plugins: [pinia, i18n], provide: { confirm } } })
  return { w, be }
}
const toastTexts = () => useUiStore().toasts.map((x) => toastWords(x.message))
const noTray = { sync_get_behavior: () => ({ minimize_on_close: false, show_tray_icon: false, close_action_prompted: false }) }

describe('settings tabs', () => {
  it('shows the offered update and the change log as text, never as markup', async () => {
    const notes = '<img src=x onerror="window.pwned=1"> fixes'
    const { w } = mountWith(AboutSection, {
      'plugin:app|version': () => '0.1.0',
      get_changelog: () => '## [0.1.0] - 2026-12-16\n### Added\n- <b>bold</b> item\n',
      check_for_updates: () => ({ available: true, current_version: '0.1.0', version: '9.9.9', date: '2026-12-01 8:05:09.0 +00:00:00', body: notes, can_update: true, reason: null }),
    })
    await flush()
    expect(w.find('[data-test="changelog"]').text()).toContain('<b>bold</b> item')
    expect(w.find('[data-test="changelog"] b').exists()).toBe(false)
    await w.find('[data-test="check-updates"]').trigger('click')
    await flush()
    expect(w.find('[data-test="update-offer"]').text()).toContain('9.9.9')
    expect(w.find('[data-test="update-date"]').text()).toBe('2026-12-01 8:05:09.0 +00:00:00')
    expect(w.find('[data-test="update-notes"]').text()).toBe(notes)
    expect(w.find('[data-test="update-notes"] img').exists()).toBe(false)
  })

  it('stores the theme and the close choice', async () => {
    const saved = []
    const { w } = mountWith(GeneralSettings, {
      sync_get_behavior: () => ({ minimize_on_close: true, show_tray_icon: true, close_action_prompted: true }),
      sync_set_behavior: ({ data }) => (saved.push(data), null),
    })
    await flush()
    expect(w.find('[data-test="close-minimize"]').classes()).toContain('on')
    await w.find('[data-test="theme-dark"]').trigger('click')
    expect(localStorage.getItem('theme')).toBe('dark')
    expect(JSON.parse(localStorage.getItem('app_settings')).theme).toBe('dark')
    await w.find('[data-test="theme-system"]').trigger('click')
    expect(localStorage.getItem('theme')).toBe(null)
    await w.find('[data-test="close-ask"]').trigger('click')
    await flush()
    expect(saved).toEqual([{ minimize_on_close: false, show_tray_icon: true, close_action_prompted: false }])
  })

  it('sets the grid size without touching a stored width until a preset is picked', async () => {
    localStorage.setItem('app_settings', JSON.stringify({ theme: 'light', language: 'en-US', thumbMinPx: 180 }))
    localStorage.setItem('theme', 'light')
    const { w } = mountWith(GeneralSettings, { ...noTray, 'plugin:autostart|is_enabled': () => false })
    await flush()
    expect(w.find('[data-test="grid-size"]').element.value).toBe('medium')
    expect(JSON.parse(localStorage.getItem('app_settings')).thumbMinPx).toBe(180)
    for (const [size, px] of [['small', 120], ['large', 200], ['medium', 160]]) {
      await w.find('[data-test="grid-size"]').setValue(size)
      expect(JSON.parse(localStorage.getItem('app_settings'))).toEqual({ theme: 'light', language: 'en-US', thumbnailSize: size, thumbMinPx: px })
      expect(document.documentElement.style.getPropertyValue('--thumb-min')).toBe(`${px}px`)
    }
    w.unmount()
  })

  it('turns start at login on and off through the shell, and back when the shell fails', async () => {
    const calls = []
    let fail = false
    const { w } = mountWith(GeneralSettings, {
      ...noTray,
      'plugin:autostart|is_enabled': () => true,
      'plugin:autostart|enable': () => (calls.push('enable'), null),
      'plugin:autostart|disable': () => {
        calls.push('disable')
        if (fail) throw 'read-only config folder'
        return null
      },
    })
    await flush()
    const box = () => w.find('[data-test="auto-start"]')
    expect(box().element.checked).toBe(true)
    await box().setValue(false)
    await flush()
    await box().setValue(true)
    await flush()
    fail = true
    await box().setValue(false)
    await flush()
    expect(calls).toEqual(['disable', 'enable', 'disable'])
    expect(box().element.checked).toBe(true)
    w.unmount()
  })

  const privacyBackend = (over = {}) => ({
    get_db_count: () => 42,
    get_thumbnail_cache_stats: () => ({ count: 0, size_bytes: 0, purging: false, purge_remaining: 0 }),
    'plugin:path|app_data_dir': () => '/home/u/.local/share/quillmere',
    ...over,
  })

  // The tab follows a running thumbnail purge by polling. Closing the settings while the first
  // answer is still out must not leave the poll running behind a tab that is gone.
  it('a purge answer that comes after the tab closed starts no poll', async () => {
    vi.useFakeTimers()
    try {
      const held = []
      const { w, be } = mountWith(PrivacySettings, privacyBackend({
        get_thumbnail_cache_stats: () => new Promise((r) => held.push(r)),
      }))
      await vi.advanceTimersByTimeAsync(0)
      const asked = () => be.calls.filter((c) => c.name === 'get_thumbnail_cache_stats').length
      expect(asked()).toBe(1)
      w.unmount()
      held.splice(0).forEach((r) => r({ count: 900, size_bytes: 1, purging: true, purge_remaining: 900 }))
      await vi.advanceTimersByTimeAsync(10000)
      expect(asked()).toBe(1)
    } finally {
      vi.useRealTimers()
    }
  })

  // The tab stays mounted while the user excludes a folder in another tab: its count follows the
  // photos that left (87 indexed, 25 excluded) instead of keeping the count it opened with.
  it('the index row follows photos that left the library while the tab stayed open', async () => {
    let stored = 87
    const { w, be } = mountWith(PrivacySettings, privacyBackend({ get_db_count: () => stored, get_photo_total: () => stored }))
    await flush()
    const row = () => w.find('[data-test="index-text"]').text()
    expect(row()).toBe('87 photos collected')
    stored = 62
    const backend = useBackendStore()
    await backend.listenEvents()
    be.emit('photos-removed', { paths: Array.from({ length: 25 }, (_, i) => `/p/x/${i}.jpg`), total: 62 })
    await flush()
    expect(row()).toBe('62 photos collected')
    backend.stop()
    w.unmount()
  })

  it('clears the index, and shows a refusal in the index row', async () => {
    let busy = true
    const { w } = mountWith(PrivacySettings, privacyBackend({
      clear_all_index: () => {
        if (busy) throw '索引正在进行中'
        return 42
      },
    }))
    await flush()
    const row = () => w.find('[data-test="index-text"]').text()
    expect(row()).toBe('42 photos collected')
    await w.find('[data-test="clear-index"]').trigger('click')
    await flush()
    expect(row()).toBe('Clear failed: 索引正在进行中')
    busy = false
    await w.find('[data-test="clear-index"]').trigger('click')
    await flush()
    expect(row()).toBe('Cleared 42 records')
    w.unmount()
  })

  it('lists where the data lives and reports a folder that cannot be opened', async () => {
    const opened = []
    const { w } = mountWith(PrivacySettings, privacyBackend({
      open_in_explorer: ({ path }) => {
        opened.push(path)
        if (path.endsWith('models')) throw 'no such folder'
        return null
      },
    }))
    await flush()
    expect(w.findAll('[data-test^="data-loc-"]').map((x) => x.attributes('data-test'))).toEqual(
      ['data-loc-main', 'data-loc-index', 'data-loc-db', 'data-loc-thumb', 'data-loc-models'])
    await w.find('[data-test="open-loc-db"]').trigger('click')
    await w.find('[data-test="open-loc-models"]').trigger('click')
    await flush()
    expect(opened).toEqual(['/home/u/.local/share/quillmere/photo_db.sqlite', '/home/u/.local/share/quillmere/models'])
    expect(toastTexts()).toEqual(['Could not open folder: no such folder'])
    w.unmount()
  })

  it('lists the automatic-backup folder once one is set, and opens it', async () => {
    const opened = []
    const backend = privacyBackend({
      open_in_explorer: ({ path }) => (opened.push(path), null),
      'plugin:window|inner_size': () => ({ width: 1200, height: 800 }),
      'plugin:dialog|open': () => '/media/usb/chosen',
    })
    const keys = (w) => w.findAll('[data-test^="data-loc-"]').map((x) => x.attributes('data-test').slice('data-loc-'.length))
    const a = mountWith(PrivacySettings, backend)
    await flush()
    expect(keys(a.w)).toEqual(['main', 'index', 'db', 'thumb', 'models'])
    await a.w.find('[data-testid="backup-auto"]').setValue(true)
    await a.w.find('[data-testid="backup-choose-dir"]').trigger('click')
    await flush()
    expect(keys(a.w)).toEqual(['main', 'index', 'db', 'thumb', 'models', 'backup'])
    expect(a.w.find('[data-test="data-loc-backup"] .path').text()).toBe('/media/usb/chosen')
    a.w.unmount()

    localStorage.setItem('auto_backup_config', JSON.stringify({ enabled: true, dir: '/media/usb/backups', lastBackupAt: '' }))
    const b = mountWith(PrivacySettings, backend)
    await flush()
    expect(b.w.find('[data-test="data-loc-backup"] .path').text()).toBe('/media/usb/backups')
    await b.w.find('[data-test="open-loc-backup"]').trigger('click')
    await flush()
    expect(opened).toEqual(['/media/usb/backups'])
    b.w.unmount()
  })

  // The row says it deletes the behaviour records and the search history: both go, or, when the
  // back end refuses, neither and the toast says why.
  it.each([
    ['the back end clears its records', () => null, null, 'Behavior data cleared'],
    ['the back end refuses', () => {
      throw 'database is locked'
    }, 'harbour', 'Clear failed: database is locked'],
  ])('clearing the behaviour data when %s', async (_, clear, left, toast) => {
    localStorage.setItem('search_history', JSON.stringify([{ query: 'harbour', timestamp: 1, type: 'text' }]))
    const { w, be } = mountWith(PrivacySettings, privacyBackend({ clear_behavior_data: clear }))
    await flush()
    await w.find('[data-test="clear-behavior"]').trigger('click')
    await flush()
    expect(be.calls.some((c) => c.name === 'clear_behavior_data')).toBe(true)
    expect(JSON.parse(localStorage.getItem('search_history') || 'null')?.[0]?.query ?? null).toBe(left)
    expect(toastTexts()).toEqual([toast])
    w.unmount()
  })

  // The records cannot be brought back: one question names what goes, and a "no" clears nothing.
  it('clearing the behaviour data asks first; declined, nothing is cleared', async () => {
    localStorage.setItem('search_history', JSON.stringify([{ query: 'harbour', timestamp: 1, type: 'text' }]))
    const asked = []
    const { w, be } = mountWith(PrivacySettings, privacyBackend({ clear_behavior_data: () => null }), {}, async (o) => (asked.push(o), false))
    await flush()
    await w.find('[data-test="clear-behavior"]').trigger('click')
    await flush()
    expect(asked.map((o) => [o.title, o.desc, o.danger])).toEqual([['Clear behavior data', 'Deletes all local behavior records and search history. Cannot be undone.', true]])
    expect(be.calls.some((c) => c.name === 'clear_behavior_data')).toBe(false)
    expect(JSON.parse(localStorage.getItem('search_history'))[0].query).toBe('harbour')
    expect(toastTexts()).toEqual([])
    w.unmount()
  })

  it('resets the caches, history and settings when clearing the index fails', async () => {
    localStorage.setItem('search_history', JSON.stringify([{ query: 'harbour', timestamp: 1, type: 'text' }]))
    const saved = []
    const { w, be } = mountWith(PrivacySettings, privacyBackend({
      clear_all_index: () => {
        throw '索引正在进行中'
      },
      clear_thumbnail_cache: () => 3,
      sync_set_settings: ({ data }) => (saved.push(data), null),
    }))
    await flush()
    await w.find('[data-test="reset-app"]').trigger('click')
    await flush()
    expect(be.calls.map((c) => c.name).filter((n) => /^(clear_|sync_set)/.test(n))).toEqual(['clear_all_index', 'clear_thumbnail_cache', 'sync_set_settings'])
    expect(localStorage.getItem('search_history')).toBe(null)
    expect(saved[0].photosPerPage).toBe(24)
    expect(toastTexts()).toEqual(['App reset, reloading…'])
    expect(w.find('[data-test="reset-app"]').attributes('disabled')).toBeUndefined()
    w.unmount()
  })

  it('a reset whose settings the back end refuses says so, and not that the app was reset', async () => {
    const error = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { w } = mountWith(PrivacySettings, privacyBackend({
      clear_all_index: () => 0,
      clear_thumbnail_cache: () => 0,
      sync_set_settings: () => {
        throw 'disk full'
      },
    }))
    await flush()
    await w.find('[data-test="reset-app"]').trigger('click')
    await flush()
    expect(toastTexts()).toEqual(['Save failed: disk full'])
    w.unmount()
    error.mockRestore()
  })

  it('stores the switches under their keys', async () => {
    const { w } = mountWith(PrivacySettings, privacyBackend({ clear_analytics: () => null }))
    await flush()
    await w.find('[data-test="statistics"]').setValue(false)
    await w.find('[data-test="behavior"]').setValue(false)
    expect([localStorage.getItem('analytics_opt_out'), localStorage.getItem('quillmere.behaviorRecording')]).toEqual(['1', '0'])
    await w.find('[data-test="statistics"]').setValue(true)
    await w.find('[data-test="behavior"]').setValue(true)
    expect([localStorage.getItem('analytics_opt_out'), localStorage.getItem('quillmere.behaviorRecording')]).toEqual([null, '1'])
    w.unmount()
  })

  it('shows the busy refusal of an install in its own words and hides the maker links', async () => {
    const { w } = mountWith(AboutSection, {
      'plugin:app|version': () => '0.1.0',
      get_changelog: () => '',
      check_for_updates: () => ({ available: true, current_version: '0.1.0', version: '9.9.9', date: null, body: null, can_update: true, reason: null }),
      download_and_install_update: () => {
        throw '索引或缩略图任务正在进行中，请等待完成或停止任务后再更新'
      },
    })
    await flush()
    expect(w.find('[data-test="about-links"] a').exists()).toBe(false)
    expect(w.find('[data-test="link-feedback"]').exists()).toBe(true)
    expect(w.find('[data-test="group-hint"]').exists()).toBe(false)
    await w.find('[data-test="check-updates"]').trigger('click')
    await flush()
    await w.find('[data-test="install-update"]').trigger('click')
    await flush()
    expect(w.find('[data-test="update-error"]').text()).toBe('索引或缩略图任务正在进行中，请等待完成或停止任务后再更新')
    expect(w.find('[data-test="install-update"]').attributes('disabled')).toBeUndefined()
    w.unmount()
  })

  it("shows what's new since the version seen, as text, merged by section", async () => {
    const log = '## [0.3.0]\n### Added\n- <img src=x onerror="window.pwned=1"> three\n### Fixed\n- a fix\n## [0.2.0]\n### Added\n- two\n## [0.1.0]\n### Added\n- one\n'
    const { w } = mountWith(WhatsNewDialog, { get_changelog: () => log, 'plugin:app|version': () => '0.3.0' }, { open: true, sinceVersion: '0.1.0' })
    await flush()
    const dialog = document.querySelector('[data-test="whats-new"]')
    expect(dialog.querySelector('.dialog-title').textContent).toBe('Quillmere updated to v0.3.0')
    const groups = [...dialog.querySelectorAll('[data-test="whats-new-group"]')].map((g) => [g.querySelector('h4').textContent.trim(), [...g.querySelectorAll('li')].map((li) => li.textContent)])
    expect(groups).toEqual([['Added', ['<img src=x onerror="window.pwned=1"> three', 'two']], ['Fixed', ['a fix']]])
    expect(dialog.querySelector('img')).toBe(null)
    dialog.querySelector('[data-test="whats-new-start"]').click()
    expect(w.emitted('update:open')).toEqual([[false]])
    w.unmount()
  })

  it("shows a change log that cannot be read as its error", async () => {
    const { w } = mountWith(WhatsNewDialog, { get_changelog: () => { throw '更新日志不是有效的 UTF-8' }, 'plugin:app|version': () => '0.3.0' }, { open: true, sinceVersion: '0.1.0' })
    await flush()
    expect(document.querySelector('[data-test="whats-new-error"]').textContent).toBe('更新日志不是有效的 UTF-8')
    w.unmount()
  })
})

describe('settings panel', () => {
  // A dialog opened from a tab (a confirmation, the feedback form) sits over the panel: Escape
  // closes that dialog only, and the next Escape the panel.
  it('Escape over a dialog on the panel closes the dialog only', async () => {
    vi.useFakeTimers()
    try {
      const pinia = createPinia()
      setActivePinia(pinia)
      const stubs = Object.fromEntries(['GeneralSettings', 'DirectorySettings', 'SearchSettings', 'AboutSection', 'BackendSettings', 'PrivacySettings'].map((n) => [n, true]))
      const panel = mount(SettingsPanel, { props: { modelValue: true }, attachTo: document.body, global: { plugins: [pinia, i18n], stubs } })
      const dialog = mount(ConfirmDialog, { props: { open: true, title: 'Clear the index?' }, attachTo: document.body, global: { plugins: [i18n] } })
      await vi.advanceTimersByTimeAsync(0)
      const escape = () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
      escape()
      await vi.advanceTimersByTimeAsync(300)
      expect(dialog.emitted('cancel')).toHaveLength(1)
      expect(panel.emitted('update:modelValue')).toBeUndefined()
      await dialog.setProps({ open: false })
      await vi.advanceTimersByTimeAsync(300)
      escape()
      await vi.advanceTimersByTimeAsync(300)
      expect(panel.emitted('update:modelValue')).toEqual([[false]])
      dialog.unmount()
      panel.unmount()
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('the language in the general tab', () => {
  it('shows the language in use, "follow the system" when none is stored, and a pick switches at once', async () => {
    const { w } = mountWith(GeneralSettings, noTray)
    await flush()
    const select = w.find('[data-test="language"]')
    expect(select.element.value).toBe('')
    expect(select.find('option:checked').text()).toBe('Follow the system')
    await select.setValue('zh-CN')
    await flush()
    expect(i18n.global.locale.value).toBe('zh-CN')
    expect(JSON.parse(localStorage.getItem('app_settings')).language).toBe('zh-CN')
    await select.setValue('')
    await flush()
    expect(JSON.parse(localStorage.getItem('app_settings'))).not.toHaveProperty('language')
    w.unmount()
  })
  it('a stored language is the one shown', async () => {
    localStorage.setItem('app_settings', JSON.stringify({ language: 'zh-TW' }))
    const { w } = mountWith(GeneralSettings, noTray)
    await flush()
    expect(w.find('[data-test="language"]').element.value).toBe('zh-TW')
    w.unmount()
  })
  it('the choice in force is pressed, the others not', async () => {
    localStorage.setItem('theme', 'dark')
    const { w } = mountWith(GeneralSettings, noTray)
    await flush()
    expect(['light', 'system', 'dark'].map((v) => w.find(`[data-test="theme-${v}"]`).attributes('aria-pressed'))).toEqual(['false', 'false', 'true'])
    expect(['minimize', 'exit', 'ask'].filter((v) => w.find(`[data-test="close-${v}"]`).attributes('aria-pressed') === 'true')).toHaveLength(1)
    w.unmount()
  })
  it("the thumbnail cache's line follows a live language switch", async () => {
    const { w } = mountWith(PrivacySettings, { get_thumbnail_cache_stats: () => ({ count: 188, size_bytes: 2048, purging: false }), get_app_data_dir: () => '/d' })
    await flush()
    expect(w.find('[data-test="thumb-cache-text"]').text()).toContain('188')
    setLocale('zh-TW')
    await flush()
    expect(w.find('[data-test="thumb-cache-text"]').text()).toContain('188 張快取')
    setLocale('en-US')
    await flush()
    expect(w.find('[data-test="thumb-cache-text"]').text()).not.toContain('張')
    w.unmount()
  })
})
