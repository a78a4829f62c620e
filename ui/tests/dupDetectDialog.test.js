import { describe, it, expect, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import DupDetectDialog from '../src/components/DupDetectDialog.vue'
import { useDupCleanupStore } from '../src/stores/dupCleanup.js'
import { useThumbnailStore } from '../src/stores/thumbnails.js'
import { i18n, setLocale } from '../src/i18n/index.js'

const photo = (path) => ({ path, file_size: 100, width: 4, height: 3, datetime: '', content_hash: '' })

// A thumbnail that fails to load shows what a results card shows for it: the photo's BlurHash if
// it has one, else a still placeholder, never the browser's broken-image icon.
describe('duplicate view thumbnails', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    setLocale('zh-CN')
  })

  it.each([
    ['without a BlurHash: a still placeholder', '', '.placeholder:not(.shimmer)'],
    ['with a BlurHash: the BlurHash', 'LEHV6nWB2yk8pyo0adR*.7kCMdnj', '.image-blurhash'],
  ])('a failed thumbnail %s', async (_, hash, want) => {
    const thumbs = useThumbnailStore()
    const dup = useDupCleanupStore()
    dup.dupGroups = [{ group_id: 'exact_h', group_type: 'exact', similarity: 1, photos: [photo('/a.jpg'), photo('/b.jpg')], total_size: 200 }]
    const w = mount(DupDetectDialog, {
      props: { urlOf: (p) => `/asset?path=${encodeURIComponent(p)}`, blurhashOf: () => hash },
      global: { plugins: [i18n], stubs: { BlurhashCanvas: { template: '<canvas class="image-blurhash" />' } } },
    })
    await nextTick()
    const frame = (p) => w.find(`[data-testid="dup-photo"][data-path="${p}"]`)
    expect(frame('/a.jpg').find('img').exists()).toBe(true)
    await frame('/a.jpg').find('img').trigger('error')
    expect(frame('/a.jpg').find('img').exists()).toBe(false)
    expect(frame('/a.jpg').find(want).exists()).toBe(true)
    expect(thumbs.hasFailed('/a.jpg')).toBe(true)
    expect(frame('/b.jpg').find('img').exists()).toBe(true)
    w.unmount()
  })
})
