// Basic mode in the browser: no CLIP model at all. The user skips the installation, a folder
// is indexed (rows without vectors), and the library still shows every photo with its sort
// tools; a text search finds a photo by its file name instead of failing on a query that
// cannot be embedded.
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, outDir, ipcCaller, makeNoisyJpeg } from './harness.mjs'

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
  await page.screenshot({ path: join(outDir, 'basic-1-library.png') })

  await page.click('[data-test="search-input"]')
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
})
