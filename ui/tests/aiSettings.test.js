import { describe, it, expect, beforeEach, vi, afterEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import SearchSettings from '../src/components/settings/SearchSettings.vue'
import BackendSettings from '../src/components/settings/BackendSettings.vue'
import { ocrProgress, accelerationBadge, batchValue, batchChoice, downloadStep } from '../src/composables/aiSettings.js'
import { useSearchStore } from '../src/stores/search.js'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => {
  setLocale('zh-CN')
  localStorage.clear()
})
afterEach(() => vi.useRealTimers())

function mountTab(component, handlers, props = {}) {
  const be = fakeBackend(handlers)
  setTransport(be)
  const pinia = createPinia()
  setActivePinia(pinia)
  const w = mount(component, { props, global: { plugins: [pinia, i18n], provide: { confirm: async () => true } } })
  return { w, be }
}

describe('settings rules', () => {
  it.each([
    [{ running: true, done: 3, total: 4 }, null, { percent: 75, n: 3, total: 4 }, 'a run: its own counts'],
    [{ running: true, done: 2, total: 0 }, null, { percent: 100, n: 2, total: 0 }, 'a total of 0 counts as 1, capped'],
    [{ running: false }, { ocrDone: 1, totalPhotos: 3 }, { percent: 33, n: 1, total: 3 }, 'idle: the library counts'],
    [{ running: false }, { ocrDone: 0, totalPhotos: 0 }, { percent: 0, n: 0, total: 0 }, 'no photos'],
  ])('ocr progress %j %j', (state, status, want) => expect(ocrProgress(state, status)).toEqual(want))

  it.each([
    ['', 'unknown', 'settings.backend.accelUnknown'],
    ['  ', 'unknown', 'settings.backend.accelUnknown'],
    ['DirectML', 'gpu', 'settings.backend.accelGpu'],
    ['CUDAExecutionProvider', 'gpu', 'settings.backend.accelGpu'],
    ['CPUExecutionProvider', 'cpu', 'settings.backend.accelCpu'],
  ])('acceleration of %j', (provider, kind, key) => expect(accelerationBadge(provider)).toMatchObject({ kind, key }))

  it.each([
    ['auto', null],
    [8, 8],
    [256, 256],
    [0, undefined],
    [257, undefined],
    [2.5, undefined],
    ['x', undefined],
  ])('batch choice %j stores %j', (choice, value) => expect(batchValue(choice)).toBe(value))

  it('stored batch sizes and download steps', () => {
    expect([batchChoice(null), batchChoice(4), batchChoice(0)]).toEqual(['auto', 4, 'auto'])
    expect(downloadStep({ downloaded: 1048576, total: 4194304, progress: 25 })).toMatchObject({ percent: 25, label: '1.0 / 4.0 MB', done: false })
    expect(downloadStep({ downloaded: 10, total: 0 })).toMatchObject({ percent: 0 })
    expect(downloadStep({ downloaded: 9e6, total: 1e6, progress: 100 })).toMatchObject({ percent: 100, done: true })
  })
})

describe('search tab', () => {
  it('keeps the minimum similarity when search-as-you-type is toggled, and the cap', async () => {
    const { w } = mountTab(SearchSettings, { get_ocr_status: () => ({ available: true, totalPhotos: 2, ocrDone: 1, remaining: 1 }), get_auto_categorize_state: () => null })
    await flush()
    await w.get('[data-test=min-sim]').setValue('0.6')
    await w.get('[data-test=auto-search]').setValue(false)
    await w.get('[data-test=result-cap]').setValue('50')
    expect(JSON.parse(localStorage.getItem('search_settings'))).toEqual({ minSimilarity: 0.6, resultCap: 50, autoSearch: false })
    expect(w.get('[data-test=min-sim-value]').text()).toBe('60%')
    expect(useSearchStore().searchCap).toBe(50)
    w.unmount()
  })

  it('starts the backfill, sends one cancel for two presses and reads the status when the run ends', async () => {
    let status = { available: true, totalPhotos: 4, ocrDone: 1, remaining: 3 }
    const { w, be } = mountTab(SearchSettings, {
      get_ocr_status: () => status,
      get_ocr_backfill_state: () => ({ running: false, done: 0, total: 0, status: null }),
      start_ocr_backfill: () => null,
      cancel_ocr_backfill: () => null,
      get_auto_categorize_state: () => null,
    })
    await flush()
    expect(w.get('[data-test=ocr-progress]').text()).toBe('25% · 已提取 1/4 张')
    await w.get('[data-test=ocr-start]').trigger('click')
    be.emit('bridge:watch:OcrBackfillState', { running: true, done: 1, total: 3, status: 'running' })
    await flush()
    expect(w.get('[data-test=ocr-progress]').text()).toBe('33% · 已提取 1/3 张')
    await w.get('[data-test=ocr-cancel]').trigger('click')
    await w.get('[data-test=ocr-cancel]').trigger('click')
    await flush()
    expect(w.get('[data-test=ocr-cancel]').text()).toBe('停止中...')
    expect(w.get('[data-test=ocr-cancel]').attributes('disabled')).toBeDefined()
    expect(be.calls.filter((c) => c.name === 'cancel_ocr_backfill')).toHaveLength(1)
    status = { available: true, totalPhotos: 4, ocrDone: 2, remaining: 2 }
    be.emit('bridge:watch:OcrBackfillState', { running: false, done: 1, total: 3, status: 'cancelled' })
    await flush()
    expect(w.get('[data-test=ocr-progress]').text()).toBe('50% · 已提取 2/4 张')
    expect(w.find('[data-test=ocr-start]').attributes('disabled')).toBeUndefined()
    w.unmount()
  })

  it('without the recognition models the start is disabled with the hint', async () => {
    const { w } = mountTab(SearchSettings, { get_ocr_status: () => ({ available: false, totalPhotos: 3, ocrDone: 0, remaining: 3 }), get_auto_categorize_state: () => null })
    await flush()
    expect(w.get('[data-test=ocr-start]').attributes('disabled')).toBeDefined()
    expect(w.get('[data-test=ocr-unavailable]').text()).toContain('OCR 模型未就绪')
    w.unmount()
  })
})

describe('AI-engine tab', () => {
  const info = (over = {}) => ({ engine_name: 'ONNX Runtime', execution_provider: 'DirectML', clip_model_loaded: true, image_count: 12345, model_dir: '/m', ...over })

  it('shows the model, the GPU badge with its name, the count, and saves a batch size', async () => {
    setLocale('en-US')
    let stored = null
    const { w, be } = mountTab(BackendSettings, {
      get_inference_info: () => info(),
      get_embed_batch: () => stored,
      set_embed_batch: ({ value }) => {
        stored = value
      },
      get_model_state: () => ({ exists: true, clip_ready: true, init_hint: '' }),
    })
    await flush()
    expect(w.get('[data-test=backend-model]').text()).toBe('Loaded')
    expect(w.get('[data-test=backend-accel]').text()).toBe('GPU accelerated · DirectML')
    expect(w.get('[data-test=backend-photos]').text()).toBe('12,345')
    expect(w.find('[data-test=backend-install]').exists()).toBe(false)
    await w.get('[data-test=backend-batch]').setValue('8')
    await flush()
    expect(stored).toBe(8)
    await w.get('[data-test=backend-batch]').setValue('auto')
    await flush()
    expect(be.calls.filter((c) => c.name === 'set_embed_batch').map((c) => c.args)).toEqual([{ value: 8 }, { value: null }])
    w.unmount()
  })

  it('a refused batch size falls back to the stored one; the init hint shows as a banner', async () => {
    const { w } = mountTab(BackendSettings, {
      get_inference_info: () => info({ execution_provider: '' }),
      get_embed_batch: () => 4,
      set_embed_batch: () => {
        throw new Error('disk full')
      },
      get_model_state: () => ({ exists: true, clip_ready: false, init_hint: '显卡驱动过旧' }),
    })
    await flush()
    expect(w.get('[data-test=backend-accel]').text()).toBe('未启用')
    expect(w.get('[data-test=backend-init-hint]').text()).toContain('显卡驱动过旧')
    await w.get('[data-test=backend-batch]').setValue('16')
    await flush()
    expect(w.get('[data-test=backend-batch]').element.value).toBe('4')
    w.unmount()
  })

  it('installs with progress by file name; an answer without loaded and started is incomplete; a failure shows its text', async () => {
    let answer = { started: false, loaded: false, load_error: null }
    let release = null
    const { w, be } = mountTab(BackendSettings, {
      get_inference_info: () => info({ clip_model_loaded: false, execution_provider: 'CPU' }),
      get_embed_batch: () => null,
      get_model_state: () => ({ exists: false, clip_ready: false, init_hint: '' }),
      get_ml_config: () => ({ model_download_url: 'https://models.example/image_encoder_dml.onnx' }),
      download_model: async (args) => {
        expect(args.force).toBe(false)
        if (answer === 'fail') throw new Error('未设置模型下载地址：请在 config.json 中设置 model_download_url')
        be.emit('channel', { id: args.onProgress.__channel__, message: { filename: 'image_encoder_dml.onnx', progress: 50, downloaded: 1048576, total: 2097152 } })
        await new Promise((r) => (release = r))
        return answer
      },
    })
    await flush()
    expect(w.get('[data-test=backend-accel]').text()).toBe('CPU 推理')
    await w.get('[data-test=backend-install-btn]').trigger('click')
    await flush()
    expect(w.get('[data-test=backend-install-status]').text()).toBe('正在下载AI 图像模型...')
    expect(w.get('[data-test=backend-install]').text()).toContain('1.0 / 2.0 MB')
    await w.get('[data-test=backend-install-btn]').trigger('click')
    release()
    await flush()
    expect(be.calls.filter((c) => c.name === 'download_model')).toHaveLength(1)
    expect(w.get('[data-test=backend-install-status]').text()).toBe('安装未完成，请重试')
    answer = 'fail'
    await w.get('[data-test=backend-install-btn]').trigger('click')
    await flush()
    expect(w.get('[data-test=backend-install-status]').text()).toBe('AI 引擎安装失败，请重试')
    expect(w.get('[data-test=backend-install-error]').text()).toContain('model_download_url')
    w.unmount()
  })

  it('re-reads the information when the tab is chosen and after the model state settles', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { w, be } = mountTab(BackendSettings, { get_inference_info: () => info(), get_embed_batch: () => null, get_model_state: () => ({ exists: true, clip_ready: false }) }, { active: false })
    const reads = () => be.calls.filter((c) => c.name === 'get_inference_info').length
    await vi.advanceTimersByTimeAsync(400)
    const before = reads()
    await w.setProps({ active: true })
    await vi.advanceTimersByTimeAsync(10)
    expect(reads()).toBe(before + 1)
    be.emit('bridge:watch:ModelState', { exists: true, clip_ready: false, loading: true })
    await vi.advanceTimersByTimeAsync(100)
    be.emit('bridge:watch:ModelState', { exists: true, clip_ready: true, loading: false })
    await vi.advanceTimersByTimeAsync(299)
    expect(reads()).toBe(before + 1)
    await vi.advanceTimersByTimeAsync(10)
    expect(reads()).toBe(before + 2)
    w.unmount()
  })
})
