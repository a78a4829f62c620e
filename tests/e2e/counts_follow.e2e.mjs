// Every count on screen follows each action that changes the library, without a reload, in a
// window 1400 px wide: photos deleted from the grid's toolbar, from the viewer and from the
// duplicates view; a rating, favourites (the favourites list and its header, one taken out), a rotation, a
// photo added to an album and deleted, then one removed in the album's view (its count there and
// in the sidebar, and the album opened into the grid), a tag (the sidebar's tag counts), an
// import, a tag taken off in a tag's list and a rating lowered in a smart album, in the grid and
// in the viewer (the lists follow, the viewer goes on to the next photo); the calendar's count follows a
// delete made in a dialog over it. After each one the
// grid's header, the library pill and the sidebar's count of all photos agree with the back
// end's counts. Skips (exit 77) while a command it needs is not served.
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, ipcCaller, makeNoisyJpeg, mustBeCounted, pollUntil, shotsAtWidths, openScannedDuplicates, reloadInLanguage } from './harness.mjs'

const NEEDED = ['delete_images', 'find_duplicates_all', 'verify_dedup_deletions', 'batch_set_rating', 'sync_set_favorites', 'sync_set_albums', 'sync_set_rotations']
const SLOW = { timeout: 30000 }
const CARDS = '.result-card:not(.slot-empty)'

// Eight photos of other colours, and a byte copy of the first for the duplicates view.
function makePhotos(dir) {
  mkdirSync(dir, { recursive: true })
  for (let i = 0; i < 8; i++) {
    const file = join(dir, `c_${i}.jpg`)
    makeNoisyJpeg(file, { hue: i * 45, noise: 0.3, quality: 90 })
    execFileSync('exiv2', ['-M', `set Exif.Photo.DateTimeOriginal 2024:06:0${i + 1} 10:00:00`, file])
    mustBeCounted(file)
  }
  execFileSync('cp', [join(dir, 'c_0.jpg'), join(dir, 'c_0_copy.jpg')])
  return 9
}

await runFlow('counts', async ({ work, photos, start }) => {
  let total = makePhotos(photos)
  const listings = new Set()
  const { page, faults: pageFaults } = await start({
    tinyModels: true, config: { image_dirs: [photos], auto_index_enabled: false, auto_index_default_applied: true },
    env: { HOME: work }, viewport: { width: 1400, height: 900 }, pastFirstStart: true, needed: NEEDED,
    beforeLoad: (p) => {
      p.on('request', (r) => r.url().endsWith('/ipc/get_recent_photos') && listings.add(r))
      for (const end of ['requestfinished', 'requestfailed']) p.on(end, (r) => listings.delete(r))
    },
  })
  const ipc = ipcCaller(page)
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 120000 })
  if ((await ipc('embed_images_stream', {})).status !== 200) fail('indexing failed')
  await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length === n, [CARDS, total], SLOW)
  // Selecting waits for the listings on their way: one that lands starts the selection over.
  const settled = async () => {
    if (!(await pollUntil(() => listings.size === 0, SLOW))) fail(`${listings.size} listing(s) still unanswered`)
  }
  await pollUntil(async () => (await ipc('get_db_count')).text === String(total), SLOW)

  // The counts on screen, and what they must read with `n` photos in the library.
  const read = () =>
    page.evaluate((sel) => ({
      cards: document.querySelectorAll(sel).length,
      header: document.querySelector('[data-test="browse-count"]')?.textContent.trim(),
      pill: document.querySelector('[data-test="library-pill"]')?.textContent.trim(),
      sidebar: document.querySelector('[data-testid="sidebar-all-photos"] .sb-count')?.textContent.trim(),
    }), CARDS)
  const want = (n) => ({ cards: n, header: `${n} 张照片`, pill: `${n} 张照片`, sidebar: String(n) })
  async function countsFollow(why, n = total) {
    const ok = await pollUntil(async () => JSON.stringify(await read()) === JSON.stringify(want(n)), { timeout: 10000 })
    if (!ok) fail(`after ${why} the screen reads ${JSON.stringify(await read())}, not ${JSON.stringify(want(n))}`)
    const backEnd = Number((await ipc('get_photo_total')).text)
    if (backEnd !== n) fail(`after ${why} the back end counts ${backEnd} photos, not ${n}`)
    console.log(`${why}: ${JSON.stringify(await read())}`)
  }
  await countsFollow('indexing')
  const names = () => page.locator(CARDS).evaluateAll((cs) => cs.map((c) => c.getAttribute('title')))
  // The smart album in view with the sidebar scrolled down to its row and count (at 760 px the
  // sidebar is a drawer, opened for the shot).
  async function smartAlbumShots(name) {
    const dir = process.env.QM_SHOTS_DIR
    if (!dir) return
    const size = page.viewportSize()
    for (const width of [760, 1400]) {
      await page.setViewportSize({ width, height: 860 })
      await page.waitForTimeout(300)
      const drawer = !(await page.isVisible('[data-testid="sidebar"]'))
      if (drawer) await page.click('[data-test="sidebar-toggle"]')
      await page.waitForSelector('[data-testid="sidebar"]', { state: 'visible', ...SLOW })
      await page.evaluate(() => document.querySelector('[data-testid="sidebar"] .sb-scroll')?.scrollTo(0, 1e6))
      await page.waitForTimeout(300)
      await page.screenshot({ path: join(dir, `${name}-${width}.png`) })
      if (drawer) await page.keyboard.press('Escape')
    }
    await page.setViewportSize(size)
  }

  // Deleted from the grid's toolbar.
  await settled()
  await page.locator(CARDS).nth(3).click({ modifiers: ['Control'] })
  await page.click('[data-test="sel-delete"]')
  await page.click('[data-test="confirm-ok"]', SLOW)
  total -= 1
  await countsFollow('a delete from the grid')

  // Deleted from the viewer.
  await page.locator(CARDS).nth(2).click()
  await page.waitForSelector('[data-test="image-viewer"]', SLOW)
  await page.keyboard.press('Delete')
  await page.click('[data-test="confirm-ok"]', SLOW)
  await page.waitForFunction((n) => new RegExp(`/ ${n}$`).test(document.querySelector('[data-test="viewer-counter"]')?.textContent.trim() || ''), total - 1, SLOW)
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', ...SLOW })
  total -= 1
  await countsFollow('a delete from the viewer')

  // Deleted from the duplicates view (the byte copy), opened over the calendar: the calendar's
  // count of the year follows too.
  await page.click('[data-testid="sidebar-calendar"]')
  const calendarTotal = async () => Number(/(\d+) 张$/.exec((await page.textContent('[data-test="calendar-stats"]', SLOW)).trim())?.[1])
  const photosOnCalendar = await calendarTotal()
  if (photosOnCalendar !== total) fail(`the calendar counts ${photosOnCalendar} photos, not ${total}`)
  await openScannedDuplicates(page)
  const exact = page.locator('[data-testid="dup-group"]').filter({ has: page.locator('[data-testid="dup-photo"][data-path$="/c_0_copy.jpg"]') })
  await exact.locator('[data-testid="dup-keep-largest"]').click()
  await page.click('[data-testid="dup-delete"]')
  await page.click('[data-test="confirm-ok"]', SLOW)
  await page.waitForFunction(() => !document.querySelector('[data-testid="dup-delete"]'), null, SLOW)
  if (await page.$('[data-testid="dup-dialog"]')) await page.click('[data-testid="dup-close"]')
  total -= 1
  if (!(await pollUntil(async () => (await calendarTotal()) === total, SLOW))) fail(`after a delete from the duplicates view the calendar counts ${await calendarTotal()} photos, not ${total}`)
  await shotsAtWidths(page, 'counts-calendar-zh-CN')
  await page.click('[data-testid="sidebar-calendar"]')
  await countsFollow('a delete from the duplicates view')
  await shotsAtWidths(page, 'counts-after-deletes-zh-CN')

  // A rating and a favourite change no count; the favourites list holds the favourite.
  await settled()
  const [first, second] = await names()
  for (const n of [first, second]) await page.locator(`${CARDS}[title="${n}"]`).click({ modifiers: ['Control'] })
  await page.click('[data-test="sel-rating"]')
  await page.click('[data-test="sel-rating-menu"] [data-stars="4"]')
  await page.click('[data-test="sel-favorite"]')
  await page.waitForFunction(() => document.querySelector('[data-test="sel-favorite"]')?.textContent.trim() === '取消收藏', null, SLOW)
  await page.keyboard.press('Escape')
  await countsFollow('a rating and a favourite')
  await page.click('[data-testid="sidebar-favorites"]')
  const favourites = () =>
    page.evaluate((sel) => ({ cards: [...document.querySelectorAll(sel)].map((c) => c.getAttribute('title')), header: document.querySelector('[data-test="results-summary"] span')?.textContent.trim() }), CARDS)
  const listHolds = async (want, why) => {
    const ok = await pollUntil(async () => {
      const f = await favourites()
      return JSON.stringify(f.cards.sort()) === JSON.stringify([...want].sort()) && f.header === `${want.length} 张照片`
    }, SLOW)
    if (!ok) fail(`${why} the list reads ${JSON.stringify(await favourites())}`)
  }
  await listHolds([first, second], 'with two favourites')
  // Taken out of the favourites from the list's own toolbar: it leaves the list.
  await page.locator(`${CARDS}[title="${second}"]`).click({ modifiers: ['Control'] })
  await page.click('[data-test="sel-favorite"]')
  await page.keyboard.press('Escape')
  await listHolds([first], 'after one was taken out of the favourites')
  await shotsAtWidths(page, 'counts-favorites-zh-CN')
  // Deleted from inside the favourites list: it empties, and the library's counts follow.
  await page.locator(CARDS).first().click({ modifiers: ['Control'] })
  await page.click('[data-test="sel-delete"]')
  await page.click('[data-test="confirm-ok"]', SLOW)
  total -= 1
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 0, CARDS, SLOW).catch(async () => fail(`the favourites list still reads ${JSON.stringify(await favourites())}`))
  // The list drops the card before the back end has answered the delete: its favourite row goes with the photo.
  const stored = async () => (await ipc('sync_get_favorites')).body?.favorites || []
  if (!(await pollUntil(async () => (await stored()).length === 0, SLOW))) fail(`the deleted favourite is still stored: ${JSON.stringify(await stored())}`)
  await page.click('[data-testid="sidebar-all-photos"]')
  await countsFollow('a delete from the favourites list')

  // A rotation changes no count.
  await page.locator(CARDS).nth(0).click()
  await page.waitForSelector('[data-test="image-viewer"]', SLOW)
  await page.click('[data-test="rotate-right"]')
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', ...SLOW })
  await countsFollow('a rotation')

  // An album: a photo added from the toolbar, then deleted; the album's count follows both.
  if ((await ipc('sync_set_albums', { data: { albums: [{ id: 'a1', name: 'Trip', photos: [], createdAt: 1 }] } })).status !== 200) fail('the album was not stored')
  await page.reload()
  await page.waitForSelector('[data-test="main-screen"]', SLOW)
  await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length === n, [CARDS, total], SLOW)
  const albumSub = () => page.textContent('[data-testid="sidebar-album-row"] .sb-sub').then((t) => (t || '').trim())
  await settled()
  const two = (await names()).slice(0, 2)
  for (const n of two) await page.locator(`${CARDS}[title="${n}"]`).click({ modifiers: ['Control'] })
  await page.click('[data-test="sel-album"]')
  await page.click('[data-test="sel-album-menu"] [data-album="a1"]')
  await pollUntil(async () => (await albumSub()) === '2 张照片', SLOW)
  if ((await albumSub()) !== '2 张照片') fail(`the album's row reads "${await albumSub()}" after two photos were added`)
  await page.keyboard.press('Escape')
  await settled()
  await page.locator(`${CARDS}[title="${two[0]}"]`).click({ modifiers: ['Control'] })
  await page.click('[data-test="sel-delete"]')
  await page.click('[data-test="confirm-ok"]', SLOW)
  total -= 1
  await countsFollow('a delete of a photo in an album')
  await pollUntil(async () => (await albumSub()) === '1 张照片', SLOW)
  if ((await albumSub()) !== '1 张照片') fail(`the album's row reads "${await albumSub()}" after one of its photos was deleted`)

  // A tag: the sidebar's tag group counts it and its row counts the photo; the photo deleted,
  // both follow.
  await settled()
  const tagged = (await names()).find((n) => !two.includes(n))
  await page.click(`${CARDS}[title="${tagged}"]`, { button: 'right' })
  await page.click('[data-test="menu-add-tag"]')
  await page.fill('[data-testid="tag-input"]', '海边')
  await page.click('[data-testid="tag-submit"]')
  await page.waitForSelector('[data-testid="tag-dialog"]', { state: 'detached', ...SLOW })
  const tagCounts = () =>
    page.evaluate(() => ({
      group: document.querySelector('[data-testid="sidebar-tags-group"] .sb-count')?.textContent.trim(),
      rows: [...document.querySelectorAll('[data-testid="sidebar-tag-row"]')].map((r) => [...r.querySelectorAll('.sb-text, .sb-count')].map((e) => e.textContent.trim()).join(' ')),
    }))
  const tagsRead = async (group, rows, why) => {
    const ok = await pollUntil(async () => {
      const c = await tagCounts()
      return c.group === group && (rows === null || JSON.stringify(c.rows) === JSON.stringify(rows))
    }, SLOW)
    if (!ok) fail(`${why} the tag counts read ${JSON.stringify(await tagCounts())}`)
  }
  await tagsRead('1', null, 'after a tag was added')
  if (!(await page.isVisible('[data-testid="sidebar-tag-row"]'))) await page.click('[data-testid="sidebar-tags-group"]')
  await tagsRead('1', ['海边 1'], 'with the tag group open')
  await page.locator(`${CARDS}[title="${tagged}"]`).click({ modifiers: ['Control'] })
  await page.click('[data-test="sel-delete"]')
  await page.click('[data-test="confirm-ok"]', SLOW)
  total -= 1
  await countsFollow('a delete of a tagged photo')
  await tagsRead('0', [], 'after the tagged photo was deleted')

  // The album opened into the grid from its view (its photo, the viewer closed), then the photo
  // removed in the album's view: the view's count, the sidebar row and the grid follow.
  await page.click('[data-testid="sidebar-album-row"]')
  await page.waitForSelector('[data-testid="album-view"]', SLOW)
  await page.click('[data-testid="album-view-photo"]')
  await page.waitForSelector('[data-test="image-viewer"]', SLOW)
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', ...SLOW })
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 1, CARDS, SLOW).catch(async () => fail(`the album in the grid shows ${(await read()).cards} cards, not 1`))
  await page.click('[data-testid="sidebar-album-row"]')
  await page.waitForSelector('[data-testid="album-view"]', SLOW)
  await page.click('[data-testid="album-view-remove"]')
  const viewCount = () => page.textContent('[data-testid="album-view"] .album-count').then((t) => (t || '').trim())
  await pollUntil(async () => (await viewCount()) === '0 张照片' && (await albumSub()) === '0 张照片', SLOW)
  if ((await viewCount()) !== '0 张照片' || (await albumSub()) !== '0 张照片') fail(`after a removal from the album its view reads "${await viewCount()}" and its row "${await albumSub()}"`)
  await page.click('[data-testid="album-view-close"]')
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 0, CARDS, SLOW).catch(async () => fail(`after a removal from the album the grid still shows ${(await read()).cards} cards`))
  await page.click('[data-testid="sidebar-all-photos"]')
  await countsFollow('a removal from an album')

  // Import: a new photo in the folder, indexed by a run; every count follows.
  makeNoisyJpeg(join(photos, 'new.jpg'), { hue: 300, noise: 0.3, quality: 90 })
  mustBeCounted(join(photos, 'new.jpg'))
  if ((await ipc('embed_images_stream', {})).status !== 200) fail('the second run failed')
  total += 1
  await countsFollow('an import')

  // A tag's photos in view: the tag taken off one photo in the tag dialog, the back end asked
  // again, the card leaves the list and its count.
  const tagWith = async (name, tag) => {
    await page.click(`${CARDS}[title="${name}"]`, { button: 'right' })
    await page.click('[data-test="menu-add-tag"]')
    await page.fill('[data-testid="tag-input"]', tag)
    await page.click('[data-testid="tag-submit"]')
    await page.waitForSelector('[data-testid="tag-dialog"]', { state: 'detached', ...SLOW })
  }
  await settled()
  const [hillOne, hillTwo] = await names()
  for (const n of [hillOne, hillTwo]) await tagWith(n, '山')
  if (!(await page.isVisible('[data-testid="sidebar-tag-row"]'))) await page.click('[data-testid="sidebar-tags-group"]')
  await page.click('[data-testid="sidebar-tag-row"][data-name="山"]')
  await listHolds([hillOne, hillTwo], 'with two photos tagged')
  await page.click(`${CARDS}[title="${hillOne}"]`, { button: 'right' })
  await page.click('[data-test="menu-add-tag"]')
  await page.click('[data-testid="tag-chip"] button')
  await page.click('[data-testid="tag-cancel"]')
  await page.waitForSelector('[data-testid="tag-dialog"]', { state: 'detached', ...SLOW })
  await listHolds([hillTwo], 'after the tag was taken off one photo')
  await shotsAtWidths(page, 'counts-tag-list-zh-CN')

  // A smart album of five stars in view: a photo rated lower in it leaves it, its count follows.
  const rule = JSON.stringify({ conditions: [{ type: 'rating_min', value: 5 }], match_all: true })
  if ((await ipc('create_smart_album', { name: '五星', ruleJson: rule, icon: 'star' })).status !== 200) fail('the smart album was not stored')
  await page.click('[data-testid="sidebar-all-photos"]')
  await page.reload()
  await page.waitForSelector('[data-test="main-screen"]', SLOW)
  await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length === n, [CARDS, total], SLOW)
  await settled()
  const starred = (await names()).slice(0, 3)
  const rate = async (list, stars) => {
    for (const n of list) await page.locator(`${CARDS}[title="${n}"]`).click({ modifiers: ['Control'] })
    await page.click('[data-test="sel-rating"]')
    await page.click(`[data-test="sel-rating-menu"] [data-stars="${stars}"]`)
    await page.keyboard.press('Escape')
  }
  await rate(starred, 5)
  await page.locator('[data-testid="sidebar-smart-row"]', { hasText: '五星' }).click()
  await listHolds(starred, 'with three photos of five stars')
  await rate([starred[0]], 2)
  await listHolds(starred.slice(1), 'after one was rated two stars')
  // Rated lower in the viewer, the photo in view leaves the album as a deleted one leaves any
  // list: the viewer goes on to the one that took its place, its picture and its stars.
  await page.dblclick(`${CARDS}[title="${starred[1]}"]`)
  await page.waitForFunction((n) => document.querySelector('[data-test="viewer-canvas"]:not(.loading)')?.dataset.path.endsWith(`/${n}`), starred[1], SLOW)
  await page.click('[data-test="viewer-rating"] [data-star="2"]')
  // Off the stars, which light up to the one under the pointer.
  await page.mouse.move(700, 450)
  const viewerOn = (n) =>
    page.evaluate((n) => ({
      drawn: document.querySelector('[data-test="viewer-canvas"]')?.dataset.path.endsWith(`/${n}`),
      counter: document.querySelector('[data-test="viewer-counter"]')?.textContent.trim(),
      stars: document.querySelectorAll('[data-test="viewer-rating"] button.on').length,
    }), n)
  const movedOn = { drawn: true, counter: '1 / 1', stars: 5 }
  if (!(await pollUntil(async () => JSON.stringify(await viewerOn(starred[2])) === JSON.stringify(movedOn), SLOW))) {
    fail(`the viewer on a photo that left the smart album reads ${JSON.stringify(await viewerOn(starred[2]))}, not ${JSON.stringify(movedOn)} for ${starred[2]}`)
  }
  await shotsAtWidths(page, 'counts-smart-viewer-zh-CN')
  await page.click('[data-test="close-viewer"]')
  await listHolds([starred[2]], 'after one was rated two stars in the viewer')
  // The sidebar's row counts the album's photos as the back end does.
  const smartSub = () => page.locator('[data-testid="sidebar-smart-row"]', { hasText: '五星' }).locator('.sb-sub').textContent()
  if (!(await pollUntil(async () => (await smartSub()) === '1 张照片', SLOW))) fail(`the smart album's row reads "${await smartSub()}", not "1 张照片"`)
  await smartAlbumShots('counts-smart-album-zh-CN')
  await page.click('[data-testid="sidebar-all-photos"]')
  await countsFollow('a smart album followed')
  if (pageFaults.length) fail(`the page reported faults:\n${pageFaults.join('\n')}`)

  // The same screens in English, looked at when QM_SHOTS_DIR is set.
  if (process.env.QM_SHOTS_DIR) {
    await reloadInLanguage(page, 'en-US')
    await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length === n, [CARDS, total], SLOW)
    await shotsAtWidths(page, 'counts-after-deletes-en-US')
    await page.click('[data-testid="sidebar-favorites"]')
    await shotsAtWidths(page, 'counts-favorites-en-US')
    await page.click('[data-testid="sidebar-calendar"]')
    await page.waitForSelector('[data-test="calendar-stats"]', SLOW)
    await shotsAtWidths(page, 'counts-calendar-en-US')
    await page.click('[data-testid="sidebar-calendar"]')
    await page.locator('[data-testid="sidebar-smart-row"]', { hasText: '五星' }).click()
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 1, CARDS, SLOW)
    await smartAlbumShots('counts-smart-album-en-US')
    await page.dblclick(`${CARDS}[title="${starred[2]}"]`)
    await page.waitForSelector('[data-test="viewer-canvas"]:not(.loading)', SLOW)
    await shotsAtWidths(page, 'counts-smart-viewer-en-US')
    await page.click('[data-test="close-viewer"]')
    if (!(await page.isVisible('[data-testid="sidebar-tag-row"]'))) await page.click('[data-testid="sidebar-tags-group"]')
    await page.click('[data-testid="sidebar-tag-row"][data-name="山"]')
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 1, CARDS, SLOW)
    await shotsAtWidths(page, 'counts-tag-list-en-US')
  }
})
