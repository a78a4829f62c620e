// The duplicate clean-up view: a scan over the whole library with progress and cancel (a newer
// run drops an older run's answer), the threshold slider (debounced 400 ms; a move during a scan
// asks for one rescan after it), marking what to keep and what to delete, and the deletion: one
// confirmation, the byte check of the exact groups, a second question naming the files that
// differ, the deletion, and what is left shown. A failed byte check makes every exact-group
// deletion risky, and a group marked whole is always risky: neither is ever silently safe. The
// view's figures and marks are worked out in lib/duplicates.js.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { t, i18n } from '../i18n/index.js'
import { commands } from '../ipc/commands.js'
import { Channel } from '../ipc/ipc.js'
import { keyedText } from '../lib/pageText.js'
import { answerGroups, bestIndex, deletionIntents, dupGroupSaveable, formatFileSize, groupTotals, groupsWithout, isKeptPhoto, markedBytes, marksKeeping, marksToggled, splitIntents } from '../lib/duplicates.js'
import { cleanupContext } from './cleanupContext.js'

// The view's refs, as its dialog reads them.
function dupState() {
  return {
    dupDetectOpen: ref(false),
    dupDetectLoading: ref(false),
    dupGroups: ref([]),
    dupToDelete: ref(new Set()),
    dupDetectMode: ref('all'),
    dupThreshold: ref(0.92),
    dupTotalGroups: ref(0),
    dupTotalPhotos: ref(0),
    dupTotalSaveable: ref(0),
    dupProgress: ref(null),
    dupDeleting: ref(false),
    // The failure of the last scan ('' once one answers): the empty list it leaves is no
    // "no duplicates".
    dupDetectError: ref(''),
  }
}

function showScanAnswer(s, ctx, r) {
  const groups = answerGroups(r)
  s.dupGroups.value = groups
  s.dupTotalGroups.value = Number(r?.total) || 0
  s.dupTotalPhotos.value = Number(r?.totalPhotos) || 0
  s.dupTotalSaveable.value = Number(r?.totalSaveableBytes) || 0
  ctx.loadThumbnails(groups.flatMap((g) => g.photos.map((p) => p.path)))
  if (groups.length === 0) ctx.showToast(keyedText('app.dupNoDupFound'), 'info')
  else {
    const size = groups.reduce((n, g) => n + dupGroupSaveable(g), 0)
    ctx.showToast(keyedText('app.dupFoundToast', { groups: groups.length, photos: s.dupTotalPhotos.value, size: formatFileSize(size) }), 'info')
  }
}

function startScanState(s, mode) {
  s.dupDetectOpen.value = true
  s.dupDetectLoading.value = true
  s.dupDetectMode.value = mode
  s.dupDetectError.value = ''
  s.dupGroups.value = []
  s.dupToDelete.value = new Set()
  s.dupProgress.value = { stage: 'exact', current: 0, total: 0, groups: 0, done: false, cancelled: false }
}

// `runs.run` counts scans (an answer of an older one is dropped); `runs.rescanRequested` is a
// threshold move made while a scan ran.
function dupScan(s, runs, ctx) {
  async function findDuplicates(mode = 'all') {
    // Asked again while a scan of the same scope runs (the sidebar's button keeps the focus
    // behind the dialog): show it, and let that scan finish alone.
    if (s.dupDetectLoading.value && mode === s.dupDetectMode.value) {
      s.dupDetectOpen.value = true
      return
    }
    startScanState(s, mode)
    const mine = ++runs.run
    const channel = new Channel((m) => {
      if (mine === runs.run) s.dupProgress.value = m
    })
    try {
      const r = await ctx.commands.findDuplicatesAll(s.dupThreshold.value, null, channel)
      if (mine !== runs.run) return
      if (r?.cancelled) ctx.showToast(keyedText('app.dupCancelled'), 'info')
      else showScanAnswer(s, ctx, r)
    } catch (e) {
      if (mine !== runs.run) return
      console.error('Duplicate detection failed:', e)
      s.dupDetectError.value = t('app.dupDetectFailed')
      ctx.showToast(s.dupDetectError.value, 'error')
    } finally {
      channel.close?.()
      if (mine === runs.run) endScan()
    }
  }
  function endScan() {
    s.dupDetectLoading.value = false
    s.dupProgress.value = null
    if (runs.rescanRequested) {
      runs.rescanRequested = false
      findDuplicates(s.dupDetectMode.value)
    }
  }
  function cancelDuplicateScan() {
    if (!s.dupDetectLoading.value) return
    runs.run++
    s.dupDetectLoading.value = false
    s.dupProgress.value = null
    runs.rescanRequested = false
    ctx.commands.cancelDedupScan().catch((e) => console.error('取消重复检测失败', e))
  }
  return { findDuplicates, cancelDuplicateScan }
}

// The threshold slider: a scan 400 ms after the last move while the view is open, or one
// rescan after the scan that runs.
function dupThresholdSlider(s, runs, scan) {
  let timer = null
  function clearDupThresholdTimer() {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
  function onDupThresholdChange(value) {
    s.dupThreshold.value = Number(value)
    clearDupThresholdTimer()
    timer = setTimeout(() => {
      timer = null
      if (!s.dupDetectOpen.value) return
      if (s.dupDetectLoading.value) runs.rescanRequested = true
      else scan.findDuplicates(s.dupDetectMode.value)
    }, 400)
  }
  return { onDupThresholdChange, clearDupThresholdTimer }
}

function dupMarks(s) {
  const keep = (group, i) => (s.dupToDelete.value = marksKeeping(s.dupToDelete.value, group, i))
  const keepLargestInGroup = (group) => keep(group, bestIndex(group, (p) => p.file_size || 0))
  return {
    keepLargestInGroup,
    keepNewestInGroup: (group) => keep(group, bestIndex(group, (p) => p.datetime || '')),
    /** Keeps the named photo of a group (the best pick) and marks the others; a stranger keeps nothing. */
    keepPathInGroup(group, path) {
      const i = group.photos.findIndex((p) => p.path === path)
      if (i >= 0) keep(group, i)
    },
    toggleDupDelete: (path) => (s.dupToDelete.value = marksToggled(s.dupToDelete.value, path)),
    autoSelectLargestAll() {
      for (const g of s.dupGroups.value) keepLargestInGroup(g)
    },
    clearDupSelection: () => (s.dupToDelete.value = new Set()),
    selectedBytes: () => markedBytes(s.dupGroups.value, s.dupToDelete.value),
    isKept: (group, photo) => isKeptPhoto(group, photo, s.dupToDelete.value),
  }
}

// The files a question names: the first three by name, then how many more.
function riskyNames(paths) {
  const names = paths.slice(0, 3).map((p) => p.slice(p.lastIndexOf('/') + 1))
  if (paths.length > 3) names.push(t('app.dupRiskyMore', { n: paths.length - 3 }))
  return new Intl.ListFormat(i18n.global.locale.value, { type: 'conjunction' }).format(names)
}

// The marked paths whose deletion loses a copy that differs, or may.
async function riskyPaths(ctx, intents) {
  const { exact, whole } = splitIntents(intents)
  const risky = new Set(whole)
  if (exact.length === 0) return risky
  try {
    const verdicts = await ctx.commands.verifyDedupDeletions(exact)
    for (const v of verdicts) if (v.verdict === 'different') risky.add(v.path)
  } catch (e) {
    // Unchecked is not safe: every exact-group deletion needs the second confirmation.
    console.error('删除前字节校验失败', e)
    for (const p of exact.flatMap((i) => i.delete)) risky.add(p)
  }
  return risky
}

// The second question, naming the files that differ: the paths to delete, or null for none.
// Cancel deletes nothing; the middle answer keeps the copies that differ and deletes the rest.
async function riskyAnswer(ctx, marked, risky) {
  const answer = await ctx.confirm({
    title: t('app.dupRiskyTitle'),
    desc: t('app.dupRiskyDescNamed', { n: risky.size, names: riskyNames([...risky]) }, risky.size),
    confirmText: t('app.dupRiskyConfirm'),
    altText: marked.length > risky.size ? t('app.dupRiskySkip', {}, risky.size) : '',
    danger: true,
  })
  if (!answer) return null
  return answer === 'alt' ? marked.filter((p) => !risky.has(p)) : marked
}

// Answers what went: the deleted paths, how many failed and the bytes freed.
async function deletePaths(ctx, paths) {
  if (paths.length === 0) return { deleted: [], failed: 0, freed: 0 }
  try {
    const r = await ctx.commands.deleteImages(paths)
    return { deleted: r.deleted || [], failed: (r.failed || []).length, freed: r.freed_bytes || 0 }
  } catch (e) {
    console.error('批量删除失败', e)
    return { deleted: [], failed: paths.length, freed: 0 }
  }
}

function showDeleted(s, ctx, deleted) {
  const gone = new Set(deleted)
  s.dupGroups.value = groupsWithout(s.dupGroups.value, gone)
  if (gone.size > 0) {
    // The reclaim line speaks of what is left, not of the scan's first answer.
    const left = groupTotals(s.dupGroups.value)
    s.dupTotalGroups.value = left.groups
    s.dupTotalPhotos.value = left.photos
    s.dupTotalSaveable.value = left.saveable
  }
  s.dupToDelete.value = new Set()
  if (deleted.length > 0) {
    if (s.dupGroups.value.length === 0) s.dupDetectOpen.value = false
    ctx.onDeleted(deleted)
  }
}

function toastDeleted(ctx, { deleted, failed, freed }) {
  if (failed > 0) ctx.showToast(keyedText('app.dupDeletedPartial', { size: formatFileSize(freed), n: deleted.length, failed }), 'error')
  else
    ctx.showToast(keyedText('app.dupDeletedOk', { size: formatFileSize(freed), n: deleted.length }), 'success', {
      label: keyedText('app.dupOpenRecycleBin'),
      onClick: () => ctx.commands.openRecycleBin().catch((e) => console.error('打开回收站失败', e)),
    })
}

// The delete action over the view's state `s` and its hooks `ctx`.
function dupDeletion(s, ctx) {
  return async function confirmDeleteDupSelected() {
    if (s.dupDeleting.value) return
    const marked = [...s.dupToDelete.value]
    if (marked.length === 0) return
    const ok = await ctx.confirm({ title: t('app.deleteDupTitle'), desc: t('app.deleteDupDesc', { n: marked.length }), confirmText: t('app.dupConfirmDelete'), danger: true })
    if (!ok) return
    s.dupDeleting.value = true
    try {
      const risky = await riskyPaths(ctx, deletionIntents(s.dupGroups.value, s.dupToDelete.value))
      const paths = risky.size > 0 ? await riskyAnswer(ctx, marked, risky) : marked
      if (!paths) return
      const outcome = await deletePaths(ctx, paths)
      showDeleted(s, ctx, outcome.deleted)
      toastDeleted(ctx, outcome)
    } finally {
      s.dupDeleting.value = false
    }
  }
}

export const useDupCleanupStore = defineStore('dupCleanup', () => {
  const ctx = cleanupContext()
  const s = dupState()
  const runs = { run: 0, rescanRequested: false }
  const scan = dupScan(s, runs, ctx)
  const slider = dupThresholdSlider(s, runs, scan)
  function close() {
    scan.cancelDuplicateScan()
    slider.clearDupThresholdTimer()
    s.dupDetectOpen.value = false
  }
  return { ...s, ...scan, ...slider, ...dupMarks(s), confirmDeleteDupSelected: dupDeletion(s, ctx), close }
})
