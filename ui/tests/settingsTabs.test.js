import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import AboutSection from '../src/components/settings/AboutSection.vue'
import GeneralSettings from '../src/components/settings/GeneralSettings.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => {
  setLocale('en-US')
  localStorage.clear()
})

function mountWith(component, handlers) {
  const be = fakeBackend(handlers)
  setTransport(be)
  const pinia = createPinia()
  setActivePinia(pinia)
  const w = mount(component, { global: { plugins: [pinia, i18n], provide: { confirm: async () => true } } })
  return { w, be }
}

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

  it('saves feedback with the running version', async () => {
    const sent = []
    const { w } = mountWith(AboutSection, {
      'plugin:app|version': () => '0.1.0',
      get_changelog: () => '',
      submit_feedback: (a) => (sent.push(a), null),
    })
    await flush()
    await w.find('[data-test="feedback-category"]').setValue('question')
    await w.find('[data-test="feedback-message"]').setValue('How?')
    await w.find('[data-test="send-feedback"]').trigger('click')
    await flush()
    expect(sent).toEqual([{ category: 'question', message: 'How?', screenshot: null, appVersion: '0.1.0' }])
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
})
