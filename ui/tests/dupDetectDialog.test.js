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

// Each tile names its file (the full path on hover), as text: a name is never read as markup.
describe('duplicate tiles name their files', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    setLocale('en-US')
  })
  it.each([
    [['/lib/2023/IMG_0001.JPG', '/backup/2023/IMG_0001.JPG'], ['IMG_0001.JPG', 'IMG_0001.JPG']],
    [['/照片/海边 日落.heic', '/照片/海边 日落 (1).heic'], ['海边 日落.heic', '海边 日落 (1).heic']],
    [['/in/<img src=x onerror=alert(1)>.jpg', '/in/<b>bold &amp; x.png'], ['<img src=x onerror=alert(1)>.jpg', '<b>bold &amp; x.png']],
  ])('%j show %j', async (paths, names) => {
    useDupCleanupStore().dupGroups = [{ group_id: 'g', group_type: 'exact', similarity: 1, photos: paths.map((p) => ({ ...photo(p), datetime: '2023-05-02 10:00:00' })), total_size: 200 }]
    const w = mount(DupDetectDialog, { props: { urlOf: () => '', blurhashOf: () => '' }, global: { plugins: [i18n] } })
    await nextTick()
    const shown = w.findAll('[data-testid="dup-name"]')
    expect(shown.map((n) => n.text())).toEqual(names)
    expect(shown.map((n) => n.attributes('title'))).toEqual(paths)
    // The size and date stay under the name; nothing of a name became an element.
    expect(w.findAll('[data-testid="dup-photo"] figcaption').map((c) => c.text().startsWith(names.shift()))).toEqual([true, true])
    expect(w.findAll('[data-testid="dup-photo"] figcaption b, [data-testid="dup-photo"] figcaption img')).toHaveLength(0)
    w.unmount()
  })
})
