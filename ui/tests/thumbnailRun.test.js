// The whole library's thumbnail run from the settings' storage section: started by its button,
// followed through the thumbnails' live state, stopped by its button, and a run with nothing to
// make or one the back end refuses said in a toast.
import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ThumbnailRunRow from '../src/components/settings/ThumbnailRunRow.vue'
import { useBackendStore } from '../src/stores/backend.js'
import { useUiStore } from '../src/stores/ui.js'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush, toastWords } from './helpers.js'

const STATE = 'bridge:watch:ThumbnailGenState'
const state = (over) => ({ running: true, status: 'generating', generated: 0, failed: 0, completed: 0, total: 40, percent: 0, done: false, ...over })

beforeEach(() => {
  setLocale('en-US')
  setActivePinia(createPinia())
})

async function row(handlers) {
  const be = fakeBackend({ get_thumbnail_gen_state: () => null, ...handlers })
  setTransport(be)
  const backend = useBackendStore()
  backend.start()
  const w = mount(ThumbnailRunRow, { global: { plugins: [i18n] } })
  await flush()
  const toasts = () => useUiStore().toasts.map((x) => [toastWords(x.message), x.type])
  return { w, be, backend, toasts }
}

describe('the thumbnail run in the storage section', () => {
  it('starts, shows its progress, stops, and hands the end on', async () => {
    let answer
    const { w, be, backend } = await row({ start_thumbnail_generation: () => new Promise((r) => (answer = r)), stop_thumbnail_generation: () => null })
    await w.find('[data-test="thumb-run-start"]').trigger('click')
    expect(be.calls.filter((c) => c.name === 'start_thumbnail_generation')).toHaveLength(1)
    expect(w.find('[data-test="thumb-run-start"]').attributes('disabled')).toBeDefined()
    be.emit(STATE, state({ generated: 10, completed: 10, percent: 25, speed_per_sec: 4 }))
    await flush()
    expect(w.find('[data-test="thumb-run-text"]').text()).toBe('Processed 10 / 40 (4.00/s)')
    expect(w.find('[data-test="thumb-run-bar"] div').attributes('style')).toContain('width: 25%')
    await w.find('[data-test="thumb-run-stop"]').trigger('click')
    expect(be.calls.filter((c) => c.name === 'stop_thumbnail_generation')).toHaveLength(1)
    be.emit(STATE, state({ running: false, status: 'cancelled', generated: 12, completed: 12 }))
    answer([12, 0])
    await flush()
    expect(w.find('[data-test="thumb-run-text"]').text()).toBe('Canceled, 12 thumbnails generated')
    expect(w.find('[data-test="thumb-run-start"]').attributes('disabled')).toBeUndefined()
    expect(w.emitted('finished').length).toBeGreaterThan(0)
    backend.stop()
  })

  it('a run with nothing to make says so in its row', async () => {
    const { w, toasts, backend } = await row({ start_thumbnail_generation: () => [0, 0] })
    await w.find('[data-test="thumb-run-start"]').trigger('click')
    await flush()
    expect(w.find('[data-test="thumb-run-text"]').text()).toBe('Every photo already has its thumbnail')
    expect(toasts()).toEqual([])
    backend.stop()
  })

  it('a refused run says why in a toast', async () => {
    const { w, toasts, backend } = await row({ start_thumbnail_generation: () => {
      throw 'scheduler not running'
    } })
    await w.find('[data-test="thumb-run-start"]').trigger('click')
    await flush()
    expect(toasts()).toEqual([['Thumbnail generation failed: scheduler not running', 'error']])
    backend.stop()
  })

  it('no run starts while the cache is being emptied', async () => {
    setTransport(fakeBackend({ get_thumbnail_gen_state: () => null }))
    const w = mount(ThumbnailRunRow, { props: { busy: true }, global: { plugins: [i18n] } })
    expect(w.find('[data-test="thumb-run-start"]').attributes('disabled')).toBeDefined()
  })
})
