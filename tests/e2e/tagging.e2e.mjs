// Tags, favourites and auto-categorising through the UI on a small generated folder with the tiny
// models: tags added and removed in the tag dialog opened from a photo's context menu, a favourite;
// a hand tag that automatic tagging also gives the photo survives two generations from the
// sidebar, whose delete takes a tag off every photo; and auto-categorising the receipt's text
// (preview, apply, background run, undo) from the settings' search tab, the stored tags and the
// tab following each step; the AI-engine tab's engine facts and batch size. Skips (exit 77) while
// a command it needs is not served.
import { copyFileSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, outDir, ipcCaller, makeNoisyJpeg, mustBeCounted, indexThroughOnboarding } from './harness.mjs'

const NEEDED = ['auto_tag', 'get_auto_tags', 'sync_get_classification_tags', 'auto_categorize_preview', 'auto_categorize_apply', 'undo_auto_categorize', 'start_auto_categorize', 'extract_ocr_on_demand']
const GENERATED = 6
const TOTAL = GENERATED + 1
const RECEIPT = 'receipt.jpg'

function makePhotos(dir) {
  mkdirSync(dir, { recursive: true })
  const receipt = join(dir, RECEIPT)
  copyFileSync(join(import.meta.dirname, '..', 'fixtures', 'ocr', RECEIPT), receipt)
  for (let i = 0; i < GENERATED; i++) makeNoisyJpeg(join(dir, `t_${i}.jpg`), { colour: `hsl(${Math.round((i * 360) / GENERATED)},70%,50%)`, noise: 0.2 })
  for (const f of [receipt, ...Array.from({ length: GENERATED }, (_, i) => join(dir, `t_${i}.jpg`))]) mustBeCounted(f)
}

await runFlow('tagging', async ({ work, photos, start }) => {
  makePhotos(photos)
  const { page, faults: pageFaults } = await start({
    tinyModels: true, env: { HOME: work }, viewport: { width: 1280, height: 800 }, needed: NEEDED,
  })
  const call = ipcCaller(page)
  const storedTags = async () => (await call('sync_get_tags')).body?.tags || {}

  // Index the folder through the first-run road.
  await indexThroughOnboarding(page, photos, { expect: TOTAL })
  // Once every photo has its vector, the tagger's answer is known (its answer is the result
  // file only; nothing of it reaches the stored tags).
  await page
    .waitForFunction(async (n) => {
      const r = await fetch('/ipc/get_db_count', { method: 'POST', body: '{}' })
      return Number(await r.json()) === n
    }, TOTAL, { timeout: 180000, polling: 500 })
    .catch(() => fail('the photos did not all get their vectors within 180 s'))
  const tagged = await call('auto_tag', { topK: 5, threshold: 0.27 })
  const expected = tagged.status === 200 ? tagged.body : null
  if (!expected || Object.keys(expected).length < 2) fail(`automatic tagging tagged too few photos: ${JSON.stringify(tagged)}`)
  if (Object.keys(await storedTags()).length) fail('a bare auto_tag call changed the stored tags')

  const cardOf = (name) => `.result-card:not(.slot-empty)[title="${name}"]`
  const toast = (re) => page.waitForFunction((src) => [...document.querySelectorAll('.toast-message')].some((e) => new RegExp(src).test(e.textContent)), re.source, { timeout: 30000 })
  async function openTagDialog(name) {
    await page.click(cardOf(name), { button: 'right' })
    await page.waitForSelector('[data-test="photo-menu"]', { timeout: 10000 })
    await page.click('[data-test="menu-add-tag"]')
    await page.waitForSelector('[data-testid="tag-dialog"]', { timeout: 10000 })
  }
  async function addTags(name, text) {
    await openTagDialog(name)
    await page.fill('[data-testid="tag-input"]', text)
    await page.click('[data-testid="tag-submit"]')
    await page.waitForSelector('[data-testid="tag-dialog"]', { state: 'detached', timeout: 10000 })
  }
  // Waits until the stored list of a photo holds `has`, lacks `lacks` (and equals `exact`).
  const waitStored = (path, { has = [], lacks = [], exact = null }, what) =>
    page
      .waitForFunction(
        async ([p, want]) => {
          const r = await fetch('/ipc/sync_get_tags', { method: 'POST', body: '{}' })
          const list = (await r.json())?.tags?.[p] || []
          if (want.exact && JSON.stringify(list) !== JSON.stringify(want.exact)) return false
          return want.has.every((n) => list.includes(n)) && !want.lacks.some((n) => list.includes(n))
        },
        [path, { has, lacks, exact }],
        { timeout: 30000, polling: 250 },
      )
      .catch(async () => {
        await page.screenshot({ path: join(outDir, 'tagging-failed.png') })
        fail(`${what}; stored: ${JSON.stringify(await storedTags())}`)
      })

  // The tag dialog: two tags at once, one removed from its chip; a favourite from the menu.
  const first = `t_0.jpg`
  const firstPath = join(photos, first)
  await addTags(first, '家人，旅行 ')
  await toast(/已添加标签「旅行」/)
  await waitStored(firstPath, { has: ['家人', '旅行'] }, 'the dialog did not store 家人 and 旅行')
  await openTagDialog(first)
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="tag-chip"]').length === 2, null, { timeout: 10000 })
  await page.screenshot({ path: join(outDir, 'tagging-1-dialog.png') })
  await page.click('[data-testid="tag-chip"]:has-text("旅行") button')
  await waitStored(firstPath, { exact: ['家人'] }, 'removing the chip did not take 旅行 off')
  await page.click('[data-testid="tag-cancel"]')
  await page.waitForSelector('[data-testid="tag-dialog"]', { state: 'detached', timeout: 10000 })
  await page.click(cardOf(first), { button: 'right' })
  await page.click('[data-test="menu-favorite"]')
  await page
    .waitForFunction(async (p) => {
      const r = await fetch('/ipc/sync_get_favorites', { method: 'POST', body: '{}' })
      return ((await r.json())?.favorites || []).includes(p)
    }, firstPath, { timeout: 30000, polling: 250 })
    .catch(() => fail('the favourite was not stored'))
  // The grid's dock shows what was stored: the tag left and the favourite.
  await page.locator(cardOf(first)).hover()
  await page
    .waitForFunction(() => {
      const dock = document.querySelector('[data-test="info-dock"]')
      const tags = [...(dock?.querySelectorAll('[data-row="tags"] .chip') || [])].map((c) => c.textContent.trim())
      return dock?.querySelector('.info-name')?.textContent === 't_0.jpg' && JSON.stringify(tags) === '["家人"]' && !!dock.querySelector('[data-row="favorite"][data-value="true"]')
    }, null, { timeout: 10000 })
    .catch(async () => fail(`the dock over ${first} shows ${await page.textContent('[data-test="info-dock"] [data-test="info-marks"]').catch(() => '(no dock)')}`))

  // A hand tag the automatic run also gives: it stays over two generations.
  const [handPath, handList] = Object.entries(expected).find(([p]) => p !== firstPath && !p.endsWith(RECEIPT))
  const handName = handList[0].name
  const handFile = handPath.split('/').pop()
  await addTags(handFile, handName)
  await waitStored(handPath, { exact: [handName] }, `the hand tag ${handName} was not stored`)
  await page.waitForSelector('[data-testid="sidebar-tags-generate"]', { timeout: 10000 }).catch(async () => {
    // The group may be closed: its head opens it.
    await page.click('[data-testid="sidebar-tags-group"]')
    await page.waitForSelector('[data-testid="sidebar-tags-generate"]', { timeout: 10000 })
  })
  const autoPairs = Object.entries(expected).flatMap(([p, list]) => list.map((x) => [p, x.name]))
  for (let round = 1; round <= 2; round++) {
    await page.click('[data-testid="sidebar-tags-generate"]')
    await page.waitForFunction(() => !document.querySelector('[data-testid="sidebar-tags-generate"]')?.disabled, null, { timeout: 120000 })
    await toast(/AI 标签已生成/)
    const tags = await storedTags()
    for (const [p, n] of autoPairs) if (!(tags[p] || []).includes(n)) fail(`round ${round}: ${n} is not stored on ${p}`)
    if (!(tags[handPath] || []).includes(handName)) fail(`round ${round}: the hand tag ${handName} is gone`)
    if (!(tags[firstPath] || []).includes('家人')) fail(`round ${round}: 家人 is gone from ${first}`)
    for (const [p, list] of Object.entries(tags)) if (new Set(list).size !== list.length) fail(`round ${round}: ${p} holds a name twice`)
    // The kept AI tags are stored as automatic ("Clear all AI tags" finds them), the hand tag is not.
    const automatic = (await call('sync_get_classification_tags')).body || []
    const autoOnly = autoPairs.map(([, n]) => n).filter((n) => n !== handName)
    if (!autoOnly.every((n) => automatic.includes(n))) fail(`round ${round}: AI tags not stored as automatic: ${JSON.stringify(automatic)}`)
  }
  // Deleting an automatic name from the sidebar takes it off every photo and out of the list.
  const other = autoPairs.find(([p, n]) => p !== handPath && n !== handName)
  if (other) {
    const [, name] = other
    await page.waitForSelector(`[data-testid="sidebar-tag-row"][data-name="${name}"]`, { timeout: 10000 })
    await page.screenshot({ path: join(outDir, 'tagging-2-sidebar.png') })
    await page.click(`[data-testid="sidebar-tag-row"][data-name="${name}"] [data-testid="sidebar-tag-delete"]`)
    if (await page.$('[data-test="confirm-ok"]')) await page.click('[data-test="confirm-ok"]')
    await page
      .waitForFunction(async (n) => {
        const r = await fetch('/ipc/sync_get_tags', { method: 'POST', body: '{}' })
        return !Object.values((await r.json())?.tags || {}).some((l) => l.includes(n))
      }, name, { timeout: 30000, polling: 250 })
      .catch(() => fail(`deleting ${name} from the sidebar left it on a photo`))
    await page.waitForSelector(`[data-testid="sidebar-tag-row"][data-name="${name}"]`, { state: 'detached', timeout: 10000 })
  }

  // Auto-categorising: the receipt's recognised text files it under 票据.
  const receiptPath = join(photos, RECEIPT)
  // A starved machine may stretch one recognition past the worker's 30 s watchdog, which
  // replaces the worker: a few tries.
  let ocr = null
  for (let i = 0; i < 4 && ocr?.status !== 200; i++) ocr = await call('extract_ocr_on_demand', { path: receiptPath })
  if (ocr.status !== 200) fail(`recognising the receipt failed: ${JSON.stringify(ocr.body)}`)
  const receiptBefore = (await storedTags())[receiptPath] || []
  await page.click('[data-test="open-folders"]')
  await page.waitForSelector('[data-test="settings-panel"]', { timeout: 10000 })
  await page.click('[data-test="settings-tab-search"]')
  await page.waitForSelector('[data-test="settings-search"] [data-test="ocr-progress"]', { timeout: 30000 })
  await page.click('[data-testid="auto-cat-preview"]')
  await page.waitForFunction(() => /命中 1 张/.test(document.querySelector('[data-testid="auto-cat-result"]')?.textContent || ''), null, { timeout: 60000 })
    .catch(async () => fail(`the preview says ${await page.textContent('[data-testid="auto-cat-result"]').catch(() => '(nothing)')}`))
  if (!/票据 · 1/.test(await page.textContent('[data-testid="auto-cat-result"]'))) fail('the preview has no 票据 chip')
  await page.screenshot({ path: join(outDir, 'tagging-3-preview.png') })
  await page.click('[data-testid="auto-cat-apply"]')
  await page.click('[data-test="confirm-ok"]')
  await page.waitForFunction(() => /已写入 1 个自动标签/.test(document.querySelector('[data-testid="auto-cat-message"]')?.textContent || ''), null, { timeout: 60000 })
  await waitStored(receiptPath, { has: ['票据'] }, 'applying did not store 票据 on the receipt')
  // The background run finds nothing new; its state runs and ends.
  await page.click('[data-testid="auto-cat-background"]')
  await page.waitForFunction(() => /没有新增标签/.test(document.querySelector('[data-testid="auto-cat-message"]')?.textContent || ''), null, { timeout: 120000 })
    .catch(() => fail('the background run did not end with "no new tags"'))
  const st = (await call('get_auto_categorize_state')).body
  if (st?.running || st?.status !== 'done') fail(`the state after the background run: ${JSON.stringify(st)}`)
  await page.click('[data-testid="auto-cat-undo"]')
  await page.click('[data-test="confirm-ok"]')
  await page.waitForFunction(() => /已撤销 1 个自动标签/.test(document.querySelector('[data-testid="auto-cat-message"]')?.textContent || ''), null, { timeout: 60000 })
  await waitStored(receiptPath, { lacks: ['票据'] }, 'undo left 票据 on the receipt')
  const receiptAfter = (await storedTags())[receiptPath] || []
  if (JSON.stringify(receiptAfter) !== JSON.stringify(receiptBefore)) fail(`undo changed the receipt's other tags: ${receiptBefore} -> ${receiptAfter}`)
  const handStill = (await storedTags())[handPath] || []
  if (!handStill.includes(handName)) fail('auto-categorising took the hand tag')
  await page.screenshot({ path: join(outDir, 'tagging-4-undone.png') })

  // The AI-engine tab: the tiny model loaded on the CPU, the library count, a batch size stored.
  await page.click('[data-test="settings-tab-backend"]')
  await page.waitForFunction(() => /7 张/.test(document.querySelector('[data-test="backend-photos"]')?.textContent || ''), null, { timeout: 30000 })
    .catch(() => fail('the AI-engine tab does not show the 7 indexed photos'))
  const model = await page.textContent('[data-test="backend-model"]')
  const accel = await page.textContent('[data-test="backend-accel"]')
  if (!/已加载/.test(model) || !/CPU 推理/.test(accel)) fail(`the AI-engine tab shows "${model}" and "${accel}"`)
  await page.selectOption('[data-test="backend-batch"]', '4')
  await page
    .waitForFunction(async () => {
      const r = await fetch('/ipc/get_embed_batch', { method: 'POST', body: '{}' })
      return (await r.json()) === 4
    }, null, { timeout: 30000, polling: 250 })
    .catch(() => fail('the batch size 4 was not stored'))
  await page.screenshot({ path: join(outDir, 'tagging-5-engine.png') })
  if (pageFaults.length) fail(`page faults: ${pageFaults.join(' | ')}`)
})
