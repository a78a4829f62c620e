import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import WelcomePage from '../src/components/WelcomePage.vue'
import BackendSettings from '../src/components/settings/BackendSettings.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { formatDownloadEta, isBrokenModelError, loadErrorText, installErrorText, modelDisplayName } from '../src/composables/modelInstall.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => setLocale('zh-CN'))

const NO_ADDRESS =
  '未设置模型下载地址：请在 config.json 中设置 model_download_url，或者把 image_encoder_dml.onnx、text_encoder.onnx 和 vocab.txt 放进模型文件夹 /d/quillmere/models 后加载模型'

// A configured download address: the card offers the download.
const ADDRESS = { get_ml_config: () => ({ image_dirs: [], compute_backend: 'auto', model_download_url: 'https://models.example/image_encoder_dml.onnx', model_download_url_txt: '' }) }

function start(handlers) {
  const be = fakeBackend({ ...ADDRESS, ...handlers })
  setTransport(be)
  const w = mount(WelcomePage, { global: { plugins: [i18n] } })
  return { w, be }
}

describe('texts', () => {
  it.each([
    [90 / 2, '45 秒', '90 MB left at 2 MB/s'],
    [300 / 2, '2 分 30 秒', '300 MB left at 2 MB/s'],
    [59.2, '60 秒', 'seconds round up'],
  ])('%s s remaining reads %s (%s)', (secs, want) => expect(formatDownloadEta(secs)).toBe(want))

  it.each([
    ['模型文件不完整: image_encoder_dml.onnx', true],
    ['Model file INCOMPLETE', true],
    ['[文件损坏] vocab.txt', true],
    ['Ort::Exception: bad alloc', false],
  ])('%s is a broken-files error: %s', (text, want) => expect(isBrokenModelError(text)).toBe(want))

  it('names the restart when the runtime itself failed', () => {
    expect(loadErrorText('Ort::Exception: mmap failed')).toBe('AI 引擎加载失败，请重试或重启应用')
    expect(loadErrorText('out of memory')).toBe('AI 引擎加载失败，请重试')
    expect(modelDisplayName('IMAGE_encoder_dml.onnx')).toBe('AI 图像模型')
    expect(modelDisplayName('vocab.txt')).toBe('AI 文本模型')
    expect(modelDisplayName('')).toBe('AI 模型')
  })
})

describe('install errors in the UI language', () => {
  // The back end writes these in Chinese whatever the UI's language; the known ones are ours to say.
  it.each([
    ['en-US', NO_ADDRESS, '/m', 'No model download address is set. Place image_encoder_dml.onnx, text_encoder.onnx and vocab.txt in the model folder /m; they are loaded as soon as they are there.'],
    ['zh-TW', NO_ADDRESS, '/m', '尚未設定模型下載位址。請把 image_encoder_dml.onnx、text_encoder.onnx 和 vocab.txt 放進模型資料夾 /m，放好後會自動載入。'],
    ['en-US', NO_ADDRESS, '', 'No model download address is set. Place image_encoder_dml.onnx, text_encoder.onnx and vocab.txt in the model folder /d/quillmere/models; they are loaded as soon as they are there.'],
    ['en-US', 'Download failed for vocab.txt: timeout', '/m', 'The model download failed. Check the network and retry'],
    ['en-US', 'disk quota exceeded', '/m', 'disk quota exceeded'],
    ['en-US', '下载的 text_encoder.onnx 不是可用的模型文件，已删除: bad header', '/m', 'The model download failed. Check the network and retry'],
    ['en-US', 'model_download_url 不可用: no scheme', '/m', 'No model download address is set. Place image_encoder_dml.onnx, text_encoder.onnx and vocab.txt in the model folder /m; they are loaded as soon as they are there.'],
    ['en-US', 'DB 未初始化', '/m', 'The library is still opening'],
  ])('%s: %s (folder %j)', (locale, text, dir, want) => {
    setLocale(locale)
    expect(installErrorText(text, dir)).toBe(want)
    expect(installErrorText(text, dir)).not.toContain('config.json')
  })
})

describe('a refused cancel', () => {
  it('keeps showing the download that goes on, with the error', async () => {
    const toasts = []
    const be = fakeBackend({
      ...ADDRESS,
      get_model_state: () => ({ exists: false, clip_ready: false, loading: false, model_dir: '/m' }),
      download_model: () => new Promise(() => {}),
      cancel_download: () => Promise.reject('no download in progress'),
    })
    setTransport(be)
    const w = mount(WelcomePage, { global: { plugins: [i18n], provide: { showToast: (m, k) => toasts.push([m, k]) } } })
    await flush(10)
    await w.find('[data-test="install-now"]').trigger('click')
    await flush()
    await w.find('[data-test="cancel-download"]').trigger('click')
    await flush()
    expect(w.vm.state).toBe('downloading')
    expect(toasts).toEqual([['no download in progress', 'error']])
    w.unmount()
  })
})

describe('WelcomePage', () => {
  it('with model files present but not loaded, loads them without asking and hands over when ready', async () => {
    const { w, be } = start({
      get_model_state: () => ({ exists: true, clip_ready: false, loading: false, model_dir: '/m' }),
      load_models: () => ({ started: true, loaded: true, load_error: null }),
    })
    await flush(10)
    expect(be.calls.map((c) => c.name)).toContain('load_models')
    expect(w.emitted('modelsReady')).toHaveLength(1)
  })

  it('a load already running in the back end hands over when the model state says ready', async () => {
    const { w, be } = start({
      get_model_state: () => ({ exists: true, clip_ready: false, loading: false }),
      load_models: () => ({ started: true, loaded: false, load_error: null }),
    })
    await flush(10)
    expect(w.vm.state).toBe('loading')
    be.emit('bridge:watch:ModelState', { exists: true, clip_ready: true, loading: false })
    await flush()
    expect(w.emitted('modelsReady')).toHaveLength(1)
  })

  it('an incomplete-files load error returns to the install card and the next install forces a fresh download', async () => {
    const { w, be } = start({
      get_model_state: () => ({ exists: true, clip_ready: false, loading: false }),
      load_models: () => ({ started: true, loaded: false, load_error: 'AI 模型文件不完整，请重新下载' }),
      download_model: () => ({ started: true, loaded: true }),
    })
    await flush(10)
    expect(w.vm.state).toBe('need-download')
    expect(w.vm.errorMsg).toBe('')
    await w.find('[data-test="install-now"]').trigger('click')
    await flush(10)
    expect(be.calls.find((c) => c.name === 'download_model').args).toEqual({ onProgress: { __channel__: expect.any(Number) }, force: true })
    expect(w.emitted('modelsReady')).toHaveLength(1)
  })

  it('without a download address shows the model service text, then notices models placed in the folder', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    let placed = false
    const { w } = start({
      get_model_state: () => ({ exists: placed, clip_ready: false, loading: false, model_dir: '/d/quillmere/models' }),
      download_model: () => Promise.reject(NO_ADDRESS),
      load_models: () => ({ started: true, loaded: true }),
    })
    await flush(10)
    expect(w.vm.state).toBe('need-download')
    await w.find('[data-test="install-now"]').trigger('click')
    await flush(10)
    expect(w.vm.state).toBe('error')
    expect(w.find('[data-test="welcome-error"]').text()).toContain('放进模型文件夹 /d/quillmere/models')
    expect(w.text()).toContain('/d/quillmere/models')
    placed = true
    await vi.advanceTimersByTimeAsync(4100)
    await flush(10)
    expect(w.emitted('modelsReady')).toHaveLength(1)
    vi.useRealTimers()
  })

  it('cancelling a download returns to the install card without an error text', async () => {
    let reject
    const { w, be } = start({
      get_model_state: () => ({ exists: false, clip_ready: false }),
      download_model: () => new Promise((_, r) => (reject = r)),
      cancel_download: () => null,
    })
    await flush(10)
    await w.find('[data-test="install-now"]').trigger('click')
    await flush()
    expect(w.vm.state).toBe('downloading')
    await w.find('[data-test="cancel-download"]').trigger('click')
    await flush()
    reject('下载已取消')
    await flush()
    expect(w.vm.state).toBe('need-download')
    expect(w.vm.errorMsg).toBe('')
    expect(be.calls.some((c) => c.name === 'cancel_download')).toBe(true)
  })

  // The back end winds a cancelled download down before its call answers, and refuses a second
  // one meanwhile. Installing again right after the cancel waits for that, not an error page.
  it('installing again while a cancelled download winds down starts once it has ended', async () => {
    const calls = []
    let running = false
    const { w } = start({
      get_model_state: () => ({ exists: false, clip_ready: false }),
      download_model: () => {
        if (running) return Promise.reject('模型下载已在进行中')
        running = true
        return new Promise((resolve, reject) => calls.push({ resolve, reject }))
      },
      cancel_download: () => null,
    })
    await flush(10)
    await w.find('[data-test="install-now"]').trigger('click')
    await flush()
    await w.find('[data-test="cancel-download"]').trigger('click')
    await flush()
    expect(w.vm.state).toBe('need-download')
    await w.find('[data-test="install-now"]').trigger('click')
    await flush()
    running = false
    calls[0].reject('下载已取消')
    await flush()
    expect([w.vm.state, w.vm.errorMsg, calls.length]).toEqual(['downloading', '', 2])
    calls[1].resolve({ loaded: true })
    await flush()
    expect(w.vm.state).toBe('ready')
  })

  it('a load that stays in loading for 120 s times out without a hint and keeps waiting with one', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    const { w, be } = start({ get_model_state: () => ({ exists: true, clip_ready: false, loading: true }) })
    await flush(10)
    expect(w.vm.state).toBe('loading')
    await vi.advanceTimersByTimeAsync(120000)
    expect(w.vm.state).toBe('error')
    expect(w.vm.errorMsg).toBe('模型加载超时，请重试或重启应用')
    w.unmount()

    const second = start({ get_model_state: () => ({ exists: true, clip_ready: false, loading: true }) })
    await flush(10)
    second.be.emit('bridge:watch:ModelState', { exists: true, clip_ready: false, loading: true, init_hint: '正在等待 ONNX Runtime 加载…' })
    await flush()
    await vi.advanceTimersByTimeAsync(120000)
    expect(second.w.vm.state).toBe('loading')
    expect(second.w.text()).toContain('正在等待 ONNX Runtime 加载…')
    second.be.emit('bridge:watch:ModelState', { exists: true, clip_ready: true, loading: false })
    await flush()
    expect(second.w.emitted('modelsReady')).toHaveLength(1)
    void be
    vi.useRealTimers()
  })
})

// Without a download address nothing can be downloaded: neither install card promises a size or
// offers a download; both say where the files go instead.
describe('the install cards without a download address', () => {
  const cards = {
    welcome: { mount: () => mount(WelcomePage, { global: { plugins: [i18n] } }), download: 'install-now', instead: 'install-no-address' },
    settings: {
      mount: () => {
        setActivePinia(createPinia())
        return mount(BackendSettings, { global: { plugins: [i18n], provide: { confirm: async () => true } } })
      },
      download: 'backend-install-btn',
      instead: 'backend-install-no-address',
    },
  }
  it.each([
    ['welcome', 'en-US', '', false],
    ['welcome', 'zh-CN', null, false],
    ['welcome', 'zh-TW', '   ', false],
    ['welcome', 'en-US', 'https://models.example/image_encoder_dml.onnx', true],
    ['settings', 'en-US', '', false],
    ['settings', 'zh-CN', null, false],
    ['settings', 'zh-TW', 'https://models.example/image_encoder_dml.onnx', true],
  ])('%s card in %s with the address %j offers a download: %s', async (card, locale, url, offered) => {
    setLocale(locale)
    setTransport(
      fakeBackend({
        get_ml_config: () => ({ image_dirs: [], compute_backend: 'auto', model_download_url: url, model_download_url_txt: '' }),
        get_model_state: () => ({ exists: false, clip_ready: false, loading: false, model_dir: '/d/models', init_hint: '' }),
        get_inference_info: () => ({ engine_name: 'onnx', execution_provider: 'CPU', clip_model_loaded: false, image_count: 0, model_dir: '/d/models' }),
        get_embed_batch: () => null,
      }),
    )
    const w = cards[card].mount()
    await flush(10)
    const text = w.text()
    expect(text.includes('720'), 'the download size').toBe(offered)
    expect(w.find(`[data-test="${cards[card].download}"]`).exists()).toBe(offered)
    expect(w.find(`[data-test="${cards[card].instead}"]`).exists()).toBe(!offered)
    if (!offered) expect(w.get(`[data-test="${cards[card].instead}"]`).text()).toContain('vocab.txt')
    if (!offered && card === 'settings') expect(text).toContain('/d/models')
    w.unmount()
  })
})
