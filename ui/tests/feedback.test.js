import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import {
  canSubmitFeedback, screenshotSize, screenshotDataUrl, pastedImageFile, droppedImageFile, groupKnown, FEEDBACK_MAX_LENGTH,
} from '../src/components/settings/feedbackForm.js'
import FeedbackDialog from '../src/components/settings/FeedbackDialog.vue'
import AboutSection from '../src/components/settings/AboutSection.vue'
import WelcomePage from '../src/components/WelcomePage.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => {
  localStorage.clear()
  setLocale('en-US')
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('feedback form rules', () => {
  it.each([
    ['123456789', false, false, 'nine characters'],
    ['  123456789   \n', false, false, 'nine characters with spaces around'],
    ['1234567890', false, true, 'ten characters'],
    [' 12345 67890 ', false, true, 'ten and a space inside'],
    ['1234567890', true, false, 'while one is being sent'],
    [null, false, false, 'no message'],
  ])('%j (sending %s) can be sent: %s (%s)', (message, sending, want) => {
    expect(canSubmitFeedback(message, sending)).toBe(want)
  })

  it.each([
    [4000, 3000, 800, 600],
    [600, 400, 600, 400],
    [800, 1200, 800, 1200],
    [801, 1, 800, 1],
    [10000, 3, 800, 1],
  ])('a %ix%i screenshot is sent at %ix%i', (w, h, ww, wh) => {
    expect(screenshotSize(w, h)).toEqual({ width: ww, height: wh })
  })

  it('draws the screenshot on a canvas of its size and encodes a JPEG of quality 0.8', async () => {
    const drawn = []
    const canvas = {
      width: 0,
      height: 0,
      getContext: () => ({ drawImage: (...a) => drawn.push(a.slice(1)) }),
      toDataURL: (...a) => `data:${a[0]};q=${a[1]};${canvas.width}x${canvas.height}`,
    }
    const img = { naturalWidth: 4000, naturalHeight: 3000 }
    const read = vi.fn(async () => 'data:image/png;base64,AAAA')
    const load = vi.fn(async () => img)
    const url = await screenshotDataUrl({ type: 'image/png' }, { read, load, canvas: () => canvas })
    expect(load).toHaveBeenCalledWith('data:image/png;base64,AAAA')
    expect(drawn).toEqual([[0, 0, 800, 600]])
    expect(url).toBe('data:image/jpeg;q=0.8;800x600')
  })

  it('takes the first image of a paste or a drop', () => {
    const png = { type: 'image/png', name: 'a.png' }
    const jpg = { type: 'image/jpeg', name: 'b.jpg' }
    const items = [
      { kind: 'string', type: 'text/plain', getAsFile: () => null },
      { kind: 'file', type: 'application/pdf', getAsFile: () => ({ type: 'application/pdf' }) },
      { kind: 'file', type: 'image/png', getAsFile: () => png },
      { kind: 'file', type: 'image/jpeg', getAsFile: () => jpg },
    ]
    expect(pastedImageFile({ items })).toBe(png)
    expect(pastedImageFile({ items: items.slice(0, 2) })).toBe(null)
    expect(pastedImageFile(null)).toBe(null)
    expect(droppedImageFile({ files: [{ type: 'text/plain' }, jpg, png] })).toBe(jpg)
    expect(droppedImageFile({ files: [] })).toBe(null)
  })

  it.each([
    [{ site: '', groupNumber: '', groupJoinUrl: '' }, false],
    [{ site: '', groupNumber: '', groupJoinUrl: 'javascript:alert(1)' }, false],
    [{ site: '', groupNumber: '123456', groupJoinUrl: '' }, true],
    [{ site: '', groupNumber: '', groupJoinUrl: 'https://example.org/join' }, true],
  ])('the user group of %j is known: %s', (maker, want) => {
    expect(groupKnown(maker)).toBe(want)
  })
})

function mountDialog(handlers) {
  const be = fakeBackend(handlers)
  setTransport(be)
  const pinia = createPinia()
  setActivePinia(pinia)
  const w = mount(FeedbackDialog, { props: { open: true, 'onUpdate:open': (v) => w.setProps({ open: v }) }, attachTo: document.body, global: { plugins: [pinia, i18n] } })
  return { w, be }
}
const q = (sel) => document.querySelector(sel)
async function type(text) {
  const field = q('[data-test="feedback-message"]')
  field.value = text
  field.dispatchEvent(new Event('input'))
  await nextTick()
}

describe('feedback dialog', () => {
  it('sends the category, the trimmed message and the version, then thanks and closes', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const sent = []
    const { w } = mountDialog({ 'plugin:app|version': () => '0.1.0', submit_feedback: (a) => (sent.push(a), null) })
    const categories = [...document.querySelectorAll('[data-test^="feedback-category-"]')]
    expect(categories.map((b) => b.textContent.trim())).toEqual(['Bug Report', 'Feature Request', 'Question'])
    expect(categories[0].getAttribute('aria-checked')).toBe('true')
    expect(q('[data-test="group-hint"]')).toBe(null)
    expect(q('[data-test="feedback-counter"]').textContent).toBe(`0/${FEEDBACK_MAX_LENGTH}`)
    expect(q('[data-test="feedback-message"]').getAttribute('maxlength')).toBe('2000')
    await type('  long enough ')
    expect(q('[data-test="send-feedback"]').disabled).toBe(false)
    await type('  123456789  ')
    expect(q('[data-test="feedback-counter"]').textContent).toBe('13/2000')
    expect(q('[data-test="send-feedback"]').disabled).toBe(true)
    categories[1].click()
    await nextTick()
    await type('  search is slow on my laptop  ')
    q('[data-test="send-feedback"]').click()
    for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(0)
    expect(sent).toEqual([{ category: 'suggestion', message: 'search is slow on my laptop', screenshot: null, appVersion: '0.1.0' }])
    expect(q('[data-test="feedback-success"]').textContent).toContain('Submitted Successfully')
    expect(w.emitted('update:open')).toBeUndefined()
    await vi.advanceTimersByTimeAsync(2000)
    expect(w.emitted('update:open')).toEqual([[false]])
    w.unmount()
  })

  it('a failed submission alerts and keeps what was written', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {})
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { w } = mountDialog({
      'plugin:app|version': () => '0.1.0',
      submit_feedback: () => {
        throw 'Failed to write feedback file: No space left on device'
      },
    })
    q('[data-test="feedback-category-question"]').click()
    await type('where are my albums kept?')
    q('[data-test="send-feedback"]').click()
    await flush()
    expect(alert).toHaveBeenCalledWith('Submission failed. Please try again later.')
    expect(error.mock.calls[0][0]).toBe('Failed to submit feedback:')
    expect(q('[data-test="feedback-message"]').value).toBe('where are my albums kept?')
    expect(q('[data-test="feedback-category-question"]').getAttribute('aria-checked')).toBe('true')
    expect(q('[data-test="send-feedback"]').disabled).toBe(false)
    w.unmount()
  })

  it('closing reports at once and empties the form 300 ms later', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { w } = mountDialog({})
    q('[data-test="feedback-category-question"]').click()
    await nextTick()
    await type('something to say here')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await vi.advanceTimersByTimeAsync(0)
    await nextTick()
    expect(w.emitted('update:open')).toEqual([[false]])
    expect(q('[data-test="feedback-dialog"]')).toBe(null)
    await vi.advanceTimersByTimeAsync(100)
    await w.setProps({ open: true })
    expect(q('[data-test="feedback-message"]').value).toBe('something to say here')
    q('[data-test="feedback-dialog"]').click()
    await vi.advanceTimersByTimeAsync(300)
    await w.setProps({ open: true })
    expect(q('[data-test="feedback-message"]').value).toBe('')
    expect(q('[data-test="feedback-category-bug"]').getAttribute('aria-checked')).toBe('true')
    w.unmount()
  })

  it('opens from the about tab', async () => {
    setTransport(fakeBackend({ 'plugin:app|version': () => '0.1.0', get_changelog: () => '' }))
    const pinia = createPinia()
    setActivePinia(pinia)
    const w = mount(AboutSection, { attachTo: document.body, global: { plugins: [pinia, i18n] } })
    await flush()
    expect(q('[data-test="feedback-dialog"]')).toBe(null)
    await w.find('[data-test="link-feedback"]').trigger('click')
    expect(w.find('[data-test="link-feedback"]').text()).toBe('Feedback')
    expect(q('[data-test="feedback-dialog"]')).not.toBe(null)
    w.unmount()
  })

  it('the welcome page offers no user group while it is unknown', async () => {
    setTransport(fakeBackend({ get_model_state: () => ({ exists: true, clip_ready: true, loading: false }) }))
    const pinia = createPinia()
    setActivePinia(pinia)
    const w = mount(WelcomePage, { attachTo: document.body, global: { plugins: [pinia, i18n], provide: { showToast: () => {} } } })
    await flush(10)
    expect(w.vm.state).toBe('ready')
    expect(w.text()).not.toContain('Join the user group')
    expect(w.find('[data-test="welcome-join-group"]').exists()).toBe(false)
    w.unmount()
  })
})
