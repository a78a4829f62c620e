// Basic mode in the browser: no CLIP model at all. The user skips the installation, a folder
// is indexed (rows without vectors), and the library still shows every photo with its sort
// tools; a text search finds a photo by its file name instead of failing on a query that
// cannot be embedded. The run is asked for by a command, not by the window: the title bar's
// source pill and the settings' folder list still say the folder is indexed.
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, outDir, ipcCaller, makeNoisyJpeg, shotsAtWidths, reloadInLanguage } from './harness.mjs'

const NAMES = ['Sunset_Beach', 'forest_path', 'city_night', 'harbour', 'meadow']

await runFlow('basic', async ({ photos, start }) => {
  mkdirSync(photos, { recursive: true })
  for (const name of NAMES) makeNoisyJpeg(join(photos, `${name}.jpg`), { colour: '#7a6a5a', noise: 0.3, quality: 92 })
  const { page, faults: pageFaults } = await start({
    config: { image_dirs: [photos] }, env: { QUILLMERE_MODEL_DIR: '' }, faults: { ui: false }, pastFirstStart: true,
  })
  const ipc = ipcCaller(page)
  // No model files: the first-run page, whose "basic features" lead to the main screen.
  await page.waitForSelector('[data-test="skip-basic"]', { timeout: 120000 })
  await page.click('[data-test="skip-basic"]')
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 30000 })
  // The folder is indexed as the folder overlay would start it.
  const started = (await ipc('embed_images_stream')).text
  if (started !== '{"status":"started"}') fail(`embed_images_stream answered ${started}`)
  await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty)').length === n, NAMES.length, { timeout: 240000 })
  const vectors = (await ipc('get_db_count')).text
  if (vectors !== '0') fail(`get_db_count answered ${vectors} without a model`)
  if (!(await page.$('.sort-select'))) fail('the sort tools are missing from a library without vectors')
  if (!(await page.$('[data-test="library-pill"]'))) fail('the library pill is missing')
  // The library pill says what the counting commands say: the same during the session as after
  // a reload (rows without a vector are listed, not indexed for a sentence search).
  const PILL = `已索引 0 / 共 ${NAMES.length} 张`
  const pillSays = (why) =>
    page
      .waitForFunction((want) => document.querySelector('[data-test="library-pill"]')?.textContent.trim() === want, PILL, { timeout: 30000 })
      .catch(async () => {
        const counts = `get_db_count ${(await ipc('get_db_count')).text}, get_photo_total ${(await ipc('get_photo_total')).text}`
        fail(`the library pill says "${(await page.textContent('[data-test="library-pill"]'))?.trim()}" ${why} (${counts}), not "${PILL}"`)
      })
  await pillSays('after the run')
  await page.reload()
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 30000 })
  await pillSays('after a reload')
  await shotsAtWidths(page, 'basic-library-pill-zh-CN')
  await page.screenshot({ path: join(outDir, 'basic-1-library.png') })
  await sourcesSayIndexed(page, { pill: '1 个来源', list: '已索引', locale: 'zh-CN' })

  // The search box suggests what basic mode finds (text in photos, dates, file names), no described scene.
  await page.click('[data-test="search-input"]')
  await basicExamples(page, 'zh-CN', ['发票', '2024年5月', 'IMG'])
  await page.fill('[data-test="search-input"]', 'sunset')
  await page.press('[data-test="search-input"]', 'Enter')
  await page.waitForFunction(
    () => {
      const cards = [...document.querySelectorAll('.result-card:not(.slot-empty)')]
      return cards.length === 1 && cards[0].getAttribute('title') === 'Sunset_Beach.jpg'
    },
    null,
    { timeout: 60000 },
  )
  const toasts = await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent))
  if (toasts.some((t) => /无法解析|搜索失败|Search failed/.test(t))) fail(`the search showed an error: ${toasts.join(' | ')}`)
  await page.screenshot({ path: join(outDir, 'basic-2-search-sunset.png') })
  if (pageFaults.length) fail(`the page reported faults:\n${pageFaults.join('\n')}`)
  // The same screens in English, looked at when QM_SHOTS_DIR is set (read again after a reload).
  if (process.env.QM_SHOTS_DIR) {
    await reloadInLanguage(page, 'en-US')
    await shotsAtWidths(page, 'basic-library-pill-en-US')
    await sourcesSayIndexed(page, { pill: '1 source', list: 'Indexed', locale: 'en-US' })
    await page.click('[data-test="search-input"]')
    await page.fill('[data-test="search-input"]', '')
    await basicExamples(page, 'en-US', ['invoice', '2024', 'IMG'])
    await reloadInLanguage(page, 'zh-TW')
    await page.click('[data-test="search-input"]')
    await basicExamples(page, 'zh-TW', ['發票', '2024年5月', 'IMG'])
  }
})

// The source pill in the title bar and the folder's row in the settings, with their screenshots.
async function sourcesSayIndexed(page, { pill, list, locale }) {
  const pillText = () => page.textContent('[data-test="source-pill"]').then((t) => (t || '').trim())
  await page
    .waitForFunction((want) => document.querySelector('[data-test="source-pill"]')?.textContent.trim() === want, pill, { timeout: 60000 })
    .catch(async () => fail(`the source pill says "${await pillText()}" after the run, not "${pill}"`))
  await shotsAtWidths(page, `sources-pill-${locale}`)
  await page.click('[data-test="open-folders"]')
  await page.click('[data-test="settings-tab-directories"]')
  const row = ((await page.textContent('[data-test="dir-status"]', { timeout: 10000 })) || '').trim()
  if (row !== list) fail(`the folder list says "${row}" after the run, not "${list}"`)
  await shotsAtWidths(page, `sources-list-${locale}`)
  await page.click('[data-test="settings-close"]')
}

// The search box's drop-down without the AI model: the examples of what basic mode finds.
async function basicExamples(page, locale, want) {
  await page.waitForSelector('[data-test="search-examples"]', { state: 'visible', timeout: 10000 })
  const shown = await page.$$eval('[data-test="search-examples"] .chip', (cs) => cs.map((c) => c.textContent.trim()))
  if (shown.join('|') !== want.join('|')) fail(`the search box suggests ${shown.join(', ')} in basic mode, not ${want.join(', ')}`)
  // The popular searches describe scenes: they are left out too.
  if (await page.isVisible('[data-test="quick-tags"]')) fail('the search box offers popular searches of meaning in basic mode')
  await shotsAtWidths(page, `basic-search-examples-${locale}`)
}
