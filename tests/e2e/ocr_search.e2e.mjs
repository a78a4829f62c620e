// Text hits in the browser: a library of the receipt fixture and blank pages without any CLIP
// model, the real text-recognition models of the build. The receipt is read on demand, then a
// word printed on it, typed into the header search, brings the receipt up among the results as
// a text hit, its recognised line shown as text (never as markup); so do two of its words typed
// apart, in another order.
import { copyFileSync, mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { runFlow, fail, outDir, ipcCaller } from './harness.mjs'

const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'ocr')
const BLANKS = 3

await runFlow('ocr', async ({ photos, start }) => {
  mkdirSync(photos, { recursive: true })
  const receipt = join(photos, 'receipt.jpg')
  copyFileSync(join(fixtures, 'receipt.jpg'), receipt)
  for (let i = 1; i <= BLANKS; i++) copyFileSync(join(fixtures, 'blank.jpg'), join(photos, `blank_${i}.jpg`))
  const { page, faults: pageFaults } = await start({
    // No automatic indexing: the flow indexes once itself, and no batch starts recognition beside it.
    config: { image_dirs: [photos], auto_index_enabled: false, auto_index_default_applied: true },
    env: { QUILLMERE_MODEL_DIR: '' },
    faults: { ui: false },
    pastFirstStart: true,
  })
  await page.waitForSelector('[data-test="skip-basic"]', { timeout: 120000 })
  await page.click('[data-test="skip-basic"]')
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 30000 })
  const ipc = ipcCaller(page)
  const started = await ipc('embed_images_stream')
  if (started.text !== '{"status":"started"}') fail(`embed_images_stream answered ${started.text}`)
  await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty)').length === n, BLANKS + 1, {
    timeout: 240000,
  })

  // The first answer waits for a worker to load the real models; on a loaded machine a reading
  // may pass the worker's time limit, and a replaced worker is asked again (bounded).
  let read = null
  for (let attempt = 1; attempt <= 4; attempt++) {
    read = await ipc('extract_ocr_on_demand', { path: receipt })
    if (read.status === 200 || !/超时|timed out/.test(read.text)) break
    console.log(`attempt ${attempt}: ${read.text}`)
  }
  if (read.status !== 200) fail(`extract_ocr_on_demand answered ${read.status} ${read.text}`)
  const lines = read.body.map((l) => l.text)
  if (!lines.includes('Total 128.50')) fail(`the receipt was read as ${JSON.stringify(lines)}`)

  // Types the query into the header search and waits for the receipt as a text hit showing `line`.
  const searchShows = async (query, line) => {
    await page.fill('[data-test="search-input"]', query)
    await page.press('[data-test="search-input"]', 'Enter')
    await page.waitForFunction(
      (want) =>
        [...document.querySelectorAll('.result-card:not(.slot-empty)')].some(
          (c) => c.getAttribute('title') === 'receipt.jpg' && c.querySelector('.card-ocr')?.textContent === want,
        ),
      line,
      { timeout: 60000 },
    )
  }
  await page.click('[data-test="search-input"]')
  await searchShows('Total', 'Total 128.50')
  const shown = await page.$$eval('.result-card:not(.slot-empty)', (cards) =>
    cards.map((c) => ({ name: c.getAttribute('title'), badge: !!c.querySelector('.ocr-badge') })),
  )
  if (shown.some((c) => c.name !== 'receipt.jpg')) fail(`the blank pages came up for "Total": ${JSON.stringify(shown)}`)
  if (!shown[0]?.badge) fail('the text hit carries no text badge')
  const toasts = await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent))
  if (toasts.some((t) => /搜索失败|Search failed/.test(t))) fail(`the search showed an error: ${toasts.join(' | ')}`)
  await page.screenshot({ path: join(outDir, 'ocr-search-text-hit.png') })

  // Several words, in another order and letter case than printed: each is found on its own and
  // the hit shows the line that holds them both.
  await searchShows('world hello', 'Hello World')
  if (pageFaults.length) fail(`the page reported faults:\n${pageFaults.join('\n')}`)
})
