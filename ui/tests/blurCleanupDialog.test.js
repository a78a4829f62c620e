import { describe, it, expect } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import BlurCleanupDialog from '../src/components/BlurCleanupDialog.vue'
import { useBlurCleanupStore } from '../src/stores/blurCleanup.js'
import { setTransport } from '../src/ipc/ipc.js'
import { fakeBackend } from './helpers.js'
import { i18n, setLocale } from '../src/i18n/index.js'

describe("the blurry view's tiles", () => {
  it('name their files, with the score and the date below; a name holding markup stays text', async () => {
    setLocale('en-US')
    const answers = {
      get_blur_scan_status: () => ({ remaining: 0 }),
      get_blurry_photos: () => ({
        photos: [
          { path: '/p/2024/IMG_0042.jpg', blurScore: 4, width: 1, height: 1, datetime: '2024-05-06 07:08:09', fileSize: 10 },
          { path: '/p/<b>odd<b>.png', blurScore: 12.5, width: 1, height: 1, datetime: '', fileSize: 10 },
        ],
        total: 2,
        totalSaveableBytes: 20,
      }),
    }
    setActivePinia(createPinia())
    setTransport(fakeBackend({ ...answers, get_images_batch: () => ({}), ensure_blurhashes: () => ({}) }))
    const b = useBlurCleanupStore()
    await b.open()
    const w = mount(BlurCleanupDialog, { props: { urlOf: () => '' }, global: { plugins: [i18n] }, attachTo: document.body })
    await nextTick()
    const tiles = w.findAll('[data-testid="blur-photo"]')
    expect(tiles.map((t) => t.findAll('figcaption > span').map((x) => x.text()))).toEqual([
      ['IMG_0042.jpg', 'Sharpness 4.0', '2024-05-06'],
      ['<b>odd<b>.png', 'Sharpness 13'],
    ])
    expect(tiles[0].find('[data-testid="blur-name"]').attributes('title')).toBe('/p/2024/IMG_0042.jpg')
    expect(w.find('figcaption b').exists()).toBe(false)
    w.unmount()
  })
})
