// A tag's count in the sidebar is the number of photos it opens, after a move, a delete and a
// restart, in a browser on quillmere --serve with the tiny models and automatic indexing: four
// photos of a trip get a hand tag, every photo gets the automatic tags of a run from the sidebar,
// and a later tagging run that nobody saved is shown as the stored results (the display layer);
// the trip's folder moved on disk, each tag row counts what it opens; a photo carrying automatic
// tags deleted in the window and another on disk, and the server started again, the counts still
// match and the stored results no longer list the deleted one. Looked at in zh-CN and en-US at 760 and 1400 px (QM_SHOTS_DIR). Skips (exit 77)
// while a command it needs is not served.
import { mkdirSync, renameSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, ipcCaller, makeNoisyJpeg, mustBeCounted, pollUntil } from './harness.mjs'

const NEEDED = ['auto_tag', 'get_auto_tags', 'get_photos_by_tag', 'forget_auto_tag', 'delete_images']
const SLOW = { timeout: 30000 }
const CARDS = '.result-card:not(.slot-empty)'
const TRIP = '杭州之旅'

// Four photos in trip/, four beside it, each of its own colour.
function makePhotos(dir) {
  const files = []
  for (const [sub, n] of [['trip', 4], ['', 4]]) {
    mkdirSync(join(dir, sub), { recursive: true })
    for (let i = 0; i < n; i++) {
      const file = join(dir, sub, `${sub || 'home'}_${i}.jpg`)
      makeNoisyJpeg(file, { hue: files.length * 45, noise: 0.25, quality: 90 })
      mustBeCounted(file)
      files.push(file)
    }
  }
  return files
}

// The tag listings the page asked for, and those still unanswered.
const tagListings = { asked: 0, open: new Set() }
function watchTagListings(page) {
  page.on('request', (r) => r.url().endsWith('/ipc/get_photos_by_tag') && (tagListings.asked++, tagListings.open.add(r)))
  for (const end of ['requestfinished', 'requestfailed']) page.on(end, (r) => tagListings.open.delete(r))
}

await runFlow('tag_counts', async ({ work, photos, start }) => {
  const files = makePhotos(photos)
  const config = { image_dirs: [photos], auto_index_enabled: true, auto_index_default_applied: true, auto_index_delay_secs: 1, auto_index_batch_size: 20 }
  let { app, page, faults } = await start({ tinyModels: true, config, env: { HOME: work }, viewport: { width: 1400, height: 900 }, pastFirstStart: true, needed: NEEDED, beforeLoad: watchTagListings })
  let ipc = ipcCaller(page)
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 120000 })
  if (!(await pollUntil(async () => (await ipc('get_db_count')).text === String(files.length), { timeout: 180000, every: 200 })))
    fail(`the automatic indexer did not index the ${files.length} photos (get_db_count ${(await ipc('get_db_count')).text})`)
  await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length === n, [CARDS, files.length], { timeout: 60000 })

  const openTags = async () => {
    if (!(await page.isVisible('[data-testid="sidebar-tags-generate"]'))) await page.click('[data-testid="sidebar-tags-group"]')
    await page.waitForSelector('[data-testid="sidebar-tags-generate"]', SLOW)
  }
  // The sidebar's rows as name → count.
  const rows = () =>
    page.$$eval('[data-testid="sidebar-tag-row"]', (els) => Object.fromEntries(els.map((r) => [r.dataset.name, Number(r.querySelector('.sb-count')?.textContent.trim())])))
  // The photos a tag opens: its row clicked, its listings answered, the grid's photos once they are
  // the `listed` names (the back end's listing of the tag), or what it shows when they never are.
  async function opens(name, listed) {
    const asked = tagListings.asked
    await page.click(`[data-testid="sidebar-tag-row"][data-name="${name}"]`)
    if (!(await pollUntil(() => tagListings.asked > asked && tagListings.open.size === 0, SLOW))) fail(`the tag ${name} was not listed`)
    const titles = () => page.locator(CARDS).evaluateAll((cs) => cs.map((c) => c.getAttribute('title')).sort())
    await pollUntil(async () => tagListings.open.size === 0 && JSON.stringify(await titles()) === JSON.stringify(listed), { timeout: 15000, every: 50 })
    return titles()
  }
  // The tags the flow follows (`watched`, set once the tags are given): each one's row counts
  // what it opens and what the back end's own listing holds; a tag without a row opens nothing.
  let watched = []
  async function countsOpen(why) {
    await openTags()
    const counted = await rows()
    for (const name of watched) {
      const count = counted[name] ?? 0
      const listing = (await ipc('get_photos_by_tag', { tag: name, pageSize: 100 })).body
      const listed = listing?.total ?? 0
      const shown = name in counted ? await opens(name, (listing?.results || []).map((r) => r.path.split('/').pop()).sort()) : []
      if (shown.length !== count || listed !== count) fail(`${why}: the sidebar says "${name} ${count}", the tag opens ${shown.length} (${shown.join(', ')}) and the back end lists ${listed}`)
    }
    console.log(`${why}: ${JSON.stringify(Object.fromEntries(watched.map((n) => [n, counted[n] ?? 0])))}`)
    await page.click('[data-testid="sidebar-all-photos"]')
    return counted
  }

  // The hand tag on the trip's four photos, through the tag dialog of each.
  for (const file of files.slice(0, 4)) {
    await page.click(`${CARDS}[title="${file.split('/').pop()}"]`, { button: 'right' })
    await page.click('[data-test="menu-add-tag"]')
    await page.fill('[data-testid="tag-input"]', TRIP)
    await page.click('[data-testid="tag-submit"]')
    await page.waitForSelector('[data-testid="tag-dialog"]', { state: 'detached', ...SLOW })
  }
  // Automatic tags from the sidebar: stored as the user's automatic ones.
  await openTags()
  await page.click('[data-testid="sidebar-tags-generate"]')
  await page.waitForFunction(() => !document.querySelector('[data-testid="sidebar-tags-generate"]')?.disabled, null, { timeout: 120000 })
  const stored = async () => (await ipc('sync_get_tags')).body?.tags || {}
  if (!(await pollUntil(async () => Object.values(await stored()).some((l) => l.some((n) => n !== TRIP)), SLOW))) fail('the tagging run stored no automatic tag')
  // A later run that nobody saved (another window, a save that failed): its results are the
  // stored ones, shown over the saved tags from the next load on.
  const later = await ipc('auto_tag', { topK: 6, threshold: 0 })
  if (later.status !== 200) fail(`the later tagging run failed: ${later.text}`)
  await page.reload()
  await page.waitForSelector('[data-test="main-screen"]', SLOW)
  await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length === n, [CARDS, files.length], SLOW)
  // The pairs of the later run that no save holds: the window shows them from the results only.
  const storedNow = await stored()
  const results = (await ipc('get_auto_tags')).body || {}
  const shownOnly = Object.entries(results).flatMap(([p, list]) => list.map((t) => t.name).filter((n) => !(storedNow[p] || []).includes(n)).map((n) => [p, n]))
  const tripShownOnly = shownOnly.filter(([p]) => p.includes('/trip/'))
  if (!tripShownOnly.length) fail(`the later run gave the trip no pair beyond the saved ones: ${JSON.stringify(results)}`)
  const victim = files.slice(4).find((f) => (results[f] || []).length)
  if (!victim) fail(`no photo outside the trip carries automatic tags: ${JSON.stringify(results)}`)
  const namesOn = (p) => [...(storedNow[p] || []), ...(results[p] || []).map((t) => t.name)]
  watched = [...new Set([TRIP, ...files.slice(0, 4).flatMap(namesOn), ...namesOn(victim)])]
  await openTags()
  if (!(await pollUntil(async () => (await rows())[TRIP] === 4, SLOW))) fail(`before the move the sidebar reads ${JSON.stringify(await rows())}`)
  await countsOpen('before the move')

  // The trip's folder moved on disk while the program runs.
  mkdirSync(join(photos, '2023'), { recursive: true })
  renameSync(join(photos, 'trip'), join(photos, '2023', 'trip'))
  const movedPath = join(photos, '2023', 'trip', 'trip_0.jpg')
  if (!(await pollUntil(async () => ((await stored())[movedPath] || []).includes(TRIP), { timeout: 60000, every: 200 }))) fail('the moved photos did not keep their tags')
  const autoAfterMove = (await ipc('get_auto_tags')).body || {}
  if (Object.keys(autoAfterMove).some((p) => p.startsWith(join(photos, 'trip') + '/'))) fail('the stored results still list the photos at their old paths')
  if (!(await pollUntil(async () => (await rows())[TRIP] === 4, SLOW))) fail(`after the move the sidebar reads ${JSON.stringify(await rows())}`)
  await countsOpen('after the move')
  await sidebarShots(page, 'tag-counts-moved-zh-CN')

  // A photo carrying automatic tags deleted from the grid, then the server started again.
  await selectOnly(page, victim.split('/').pop())
  await page.click('[data-test="sel-delete"]')
  await page.click('[data-test="confirm-ok"]', SLOW)
  if (!(await pollUntil(async () => (await ipc('get_photo_total')).text === String(files.length - 1), SLOW))) fail('the delete did not leave the library')
  await countsOpen('after the delete')
  // Another photo with tags deleted on disk: the automatic indexer takes it out of the library.
  const gone = files.slice(4).find((f) => f !== victim && namesOn(f).length)
  rmSync(gone)
  if (!(await pollUntil(async () => (await ipc('get_photo_total')).text === String(files.length - 2), { timeout: 60000, every: 200 }))) fail('the photo deleted on disk did not leave the library')
  watched = [...new Set([...watched, ...namesOn(gone)])]
  await countsOpen('after a delete on disk')
  await app.stop()
  ;({ app, page, faults } = await start({ tinyModels: true, env: { HOME: work }, viewport: { width: 1400, height: 900 }, pastFirstStart: true, locale: 'en-US', beforeLoad: watchTagListings }))
  ipc = ipcCaller(page)
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 120000 })
  await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length === n, [CARDS, files.length - 2], { timeout: 60000 })
  const autoAfter = (await ipc('get_auto_tags')).body || {}
  if (victim in autoAfter) fail(`after the restart get_auto_tags still lists the deleted ${victim}`)
  await openTags()
  // The stored results are merged in when the window is idle: a name shown from them only.
  const [, n0] = tripShownOnly[0]
  if (!(await pollUntil(async () => (await rows())[n0] > 0, SLOW))) fail(`after the restart the sidebar does not show ${n0}: ${JSON.stringify(await rows())}`)
  await countsOpen('after the restart')
  await sidebarShots(page, 'tag-counts-restarted-en-US')
  if (faults.length) fail(`page faults: ${faults.join(' | ')}`)
})

// The sidebar's tag group open, at the two widths (at 760 px the sidebar is a drawer, opened
// for the shot).
async function sidebarShots(page, name) {
  const dir = process.env.QM_SHOTS_DIR
  if (!dir) return
  const size = page.viewportSize()
  for (const width of [760, 1400]) {
    await page.setViewportSize({ width, height: 860 })
    await page.waitForTimeout(300)
    const drawer = !(await page.isVisible('[data-testid="sidebar"]'))
    if (drawer) await page.click('[data-test="sidebar-toggle"]')
    await page.waitForSelector('[data-testid="sidebar"]', { state: 'visible', ...SLOW })
    if (!(await page.isVisible('[data-testid="sidebar-tags-generate"]'))) await page.click('[data-testid="sidebar-tags-group"]')
    await page.locator('[data-testid="sidebar-tags-generate"]').scrollIntoViewIfNeeded()
    await page.waitForTimeout(300)
    await page.screenshot({ path: join(dir, `${name}-${width}.png`) })
    if (drawer) await page.keyboard.press('Escape')
  }
  await page.setViewportSize(size)
}

// Selects the card named `name` alone. The grid may still lay itself out again after the counts
// changed, so a click can land on the card that moved under the pointer: the selection is read
// back and mended until it holds that one photo.
async function selectOnly(page, name) {
  const picked = () => page.$$eval(`${CARDS}.selected`, (els) => els.map((e) => e.getAttribute('title')))
  for (let tries = 0; tries < 5; tries++) {
    const now = await picked()
    if (now.length === 1 && now[0] === name) return
    for (const other of now.filter((n) => n !== name)) await page.locator(`${CARDS}[title="${other}"]`).click({ modifiers: ['Control'] })
    if (!(await picked()).includes(name)) await page.locator(`${CARDS}[title="${name}"]`).click({ modifiers: ['Control'] })
    await page.waitForTimeout(100)
  }
  fail(`the selection holds ${JSON.stringify(await picked())}, not ${name} alone`)
}
