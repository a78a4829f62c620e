// The duplicate clean-up view's state: a scan over the whole library with progress and cancel
// (a newer run drops an older run's answer), the threshold slider (debounced 400 ms; a move
// during a scan asks for one rescan after it), marking what to delete, and deletion after the
// byte check. A failed byte check makes every exact-group deletion risky, and a group marked
// whole is always risky: neither is ever silently safe.
import { ref } from 'vue'
import { t, i18n } from '../i18n/index.js'
import { createCommands } from '../ipc/commands.js'
import { Channel as IpcChannel } from '../ipc/ipc.js'
import { keyedText } from '../lib/pageText.js'

export function formatFileSize(bytes) {
  const b = Number(bytes) || 0
  if (b < 1024) return `${b} B`
  if (b < 1048576) return `${(b / 1024).toFixed(1)} KB`
  if (b < 1073741824) return `${(b / 1048576).toFixed(1)} MB`
  return `${(b / 1073741824).toFixed(2)} GB`
}

export function dupGroupSaveable(group) {
  if (!group || group.photos.length < 2) return 0
  const largest = Math.max(...group.photos.map((p) => p.file_size || 0))
  return Math.max(0, (group.total_size || 0) - largest)
}

// The files a question names: the first three by name, then how many more.
function riskyNames(paths) {
  const names = paths.slice(0, 3).map((p) => p.slice(p.lastIndexOf('/') + 1))
  if (paths.length > 3) names.push(t('app.dupRiskyMore', { n: paths.length - 3 }))
  return new Intl.ListFormat(i18n.global.locale.value, { type: 'conjunction' }).format(names)
}

/** A grouped photo's date: month-day hour:minute of a full capture time, else its day. */
export function formatDupDate(datetime) {
  const d = String(datetime || '')
  return d.length >= 16 ? d.slice(5, 16) : d.slice(0, 10)
}

export function createDupDetect({
  invoke,
  confirm = async () => true,
  showToast = () => {},
  Channel = IpcChannel,
  onDeleted = () => {},
  loadThumbnails = () => {},
  setTimer = setTimeout,
  clearTimer = clearTimeout,
} = {}) {
  const commands = createCommands(invoke)
  const dupDetectOpen = ref(false)
  const dupDetectLoading = ref(false)
  const dupGroups = ref([])
  const dupToDelete = ref(new Set())
  const dupDetectMode = ref('all')
  const dupThreshold = ref(0.92)
  const dupTotalGroups = ref(0)
  const dupTotalPhotos = ref(0)
  const dupTotalSaveable = ref(0)
  const dupProgress = ref(null)
  const dupDeleting = ref(false)
  // The failure of the last scan ('' once one answers): the empty list it leaves is no
  // "no duplicates".
  const dupDetectError = ref('')
  let run = 0
  let rescanRequested = false
  let thresholdTimer = null

  async function findDuplicates(mode = 'all') {
    // Asked again while a scan of the same scope runs (the sidebar's button keeps the focus
    // behind the dialog): show it, and let that scan finish alone.
    if (dupDetectLoading.value && mode === dupDetectMode.value) {
      dupDetectOpen.value = true
      return
    }
    dupDetectOpen.value = true
    dupDetectLoading.value = true
    dupDetectMode.value = mode
    dupDetectError.value = ''
    dupGroups.value = []
    dupToDelete.value = new Set()
    dupProgress.value = { stage: 'exact', current: 0, total: 0, groups: 0, done: false, cancelled: false }
    const mine = ++run
    const channel = new Channel((m) => {
      if (mine === run) dupProgress.value = m
    })
    try {
      const r = await commands.findDuplicatesAll(dupThreshold.value, null, channel)
      if (mine !== run) return
      if (r?.cancelled) {
        showToast(keyedText('app.dupCancelled'), 'info')
        return
      }
      // An answer without its lists reads as none found: the dialog draws from them.
      const groups = Array.isArray(r?.groups) ? r.groups.filter((g) => Array.isArray(g?.photos)) : []
      dupGroups.value = groups
      dupTotalGroups.value = Number(r?.total) || 0
      dupTotalPhotos.value = Number(r?.totalPhotos) || 0
      dupTotalSaveable.value = Number(r?.totalSaveableBytes) || 0
      loadThumbnails(groups.flatMap((g) => g.photos.map((p) => p.path)))
      if (groups.length === 0) showToast(keyedText('app.dupNoDupFound'), 'info')
      else {
        const size = groups.reduce((s, g) => s + dupGroupSaveable(g), 0)
        showToast(keyedText('app.dupFoundToast', { groups: groups.length, photos: dupTotalPhotos.value, size: formatFileSize(size) }), 'info')
      }
    } catch (e) {
      if (mine !== run) return
      console.error('Duplicate detection failed:', e)
      dupDetectError.value = t('app.dupDetectFailed')
      showToast(dupDetectError.value, 'error')
    } finally {
      channel.close?.()
      if (mine === run) {
        dupDetectLoading.value = false
        dupProgress.value = null
        if (rescanRequested) {
          rescanRequested = false
          findDuplicates(dupDetectMode.value)
        }
      }
    }
  }

  function cancelDuplicateScan() {
    if (!dupDetectLoading.value) return
    run++
    dupDetectLoading.value = false
    dupProgress.value = null
    rescanRequested = false
    commands.cancelDedupScan().catch((e) => console.error('取消重复检测失败', e))
  }

  function clearDupThresholdTimer() {
    if (thresholdTimer !== null) clearTimer(thresholdTimer)
    thresholdTimer = null
  }

  function onDupThresholdChange(value) {
    dupThreshold.value = Number(value)
    clearDupThresholdTimer()
    thresholdTimer = setTimer(() => {
      thresholdTimer = null
      if (!dupDetectOpen.value) return
      if (dupDetectLoading.value) rescanRequested = true
      else findDuplicates(dupDetectMode.value)
    }, 400)
  }

  function markAllBut(group, keepIndex) {
    const next = new Set(dupToDelete.value)
    group.photos.forEach((p, i) => {
      if (i === keepIndex) next.delete(p.path)
      else next.add(p.path)
    })
    dupToDelete.value = next
  }
  function bestIndex(group, key) {
    let best = 0
    group.photos.forEach((p, i) => {
      if (key(p) > key(group.photos[best])) best = i
    })
    return best
  }
  const keepLargestInGroup = (group) => markAllBut(group, bestIndex(group, (p) => p.file_size || 0))
  const keepNewestInGroup = (group) => markAllBut(group, bestIndex(group, (p) => p.datetime || ''))
  /** Keeps the named photo of a group (the best pick) and marks the others; a stranger keeps nothing. */
  function keepPathInGroup(group, path) {
    const i = group.photos.findIndex((p) => p.path === path)
    if (i >= 0) markAllBut(group, i)
  }
  function toggleDupDelete(path) {
    const next = new Set(dupToDelete.value)
    if (next.has(path)) next.delete(path)
    else next.add(path)
    dupToDelete.value = next
  }
  function autoSelectLargestAll() {
    for (const g of dupGroups.value) keepLargestInGroup(g)
  }
  function clearDupSelection() {
    dupToDelete.value = new Set()
  }
  function selectedBytes() {
    let sum = 0
    const seen = new Set()
    for (const g of dupGroups.value)
      for (const p of g.photos)
        if (dupToDelete.value.has(p.path) && !seen.has(p.path)) {
          seen.add(p.path)
          sum += Number(p.file_size) || 0
        }
    return sum
  }
  function isKept(group, photo) {
    if (dupToDelete.value.size === 0 || dupToDelete.value.has(photo.path)) return false
    return group.photos.filter((p) => !dupToDelete.value.has(p.path)).length === 1
  }

  // The second question, naming the files that differ: the paths to delete, or null for none.
  // Cancel deletes nothing; the middle answer keeps the copies that differ and deletes the rest.
  async function riskyAnswer(marked, risky) {
    const answer = await confirm({
      title: t('app.dupRiskyTitle'),
      desc: t('app.dupRiskyDescNamed', { n: risky.size, names: riskyNames([...risky]) }, risky.size),
      confirmText: t('app.dupRiskyConfirm'),
      altText: marked.length > risky.size ? t('app.dupRiskySkip', {}, risky.size) : '',
      danger: true,
    })
    if (!answer) return null
    return answer === 'alt' ? marked.filter((p) => !risky.has(p)) : marked
  }

  async function confirmDeleteDupSelected() {
    if (dupDeleting.value) return
    const marked = [...dupToDelete.value]
    if (marked.length === 0) return
    const ok = await confirm({ title: t('app.deleteDupTitle'), desc: t('app.deleteDupDesc', { n: marked.length }), confirmText: t('app.dupConfirmDelete'), danger: true })
    if (!ok) return
    dupDeleting.value = true
    try {
      const intents = []
      for (const g of dupGroups.value) {
        const del = g.photos.filter((p) => dupToDelete.value.has(p.path)).map((p) => p.path)
        if (del.length === 0) continue
        intents.push({ group_type: g.group_type, keep: g.photos.filter((p) => !dupToDelete.value.has(p.path)).map((p) => p.path), delete: del })
      }
      const exact = intents.filter((i) => i.group_type === 'exact' && i.keep.length > 0)
      // A group marked whole keeps no copy of its photo, exact or similar: that is the loss the
      // second question exists for, known here without reading a file.
      const whole = intents.filter((i) => i.keep.length === 0).flatMap((i) => i.delete)
      const risky = new Set(whole)
      if (exact.length > 0) {
        try {
          const verdicts = await commands.verifyDedupDeletions(exact)
          for (const v of verdicts) if (v.verdict === 'different') risky.add(v.path)
        } catch (e) {
          // Unchecked is not safe: every exact-group deletion needs the second confirmation.
          console.error('删除前字节校验失败', e)
          for (const p of exact.flatMap((i) => i.delete)) risky.add(p)
        }
      }
      const paths = risky.size > 0 ? await riskyAnswer(marked, risky) : marked
      if (!paths) return
      let deleted = []
      let failed = 0
      let freed = 0
      if (paths.length > 0) {
        try {
          const r = await commands.deleteImages(paths)
          deleted = r.deleted || []
          failed = (r.failed || []).length
          freed = r.freed_bytes || 0
        } catch (e) {
          console.error('批量删除失败', e)
          failed = paths.length
        }
      }
      const gone = new Set(deleted)
      dupGroups.value = dupGroups.value
        .map((g) => {
          const photos = g.photos.filter((p) => !gone.has(p.path))
          if (photos.length === g.photos.length) return g
          return { ...g, photos, total_size: photos.reduce((n, p) => n + (Number(p.file_size) || 0), 0) }
        })
        .filter((g) => g.photos.length >= 2)
      if (gone.size > 0) {
        // The reclaim line speaks of what is left, not of the scan's first answer.
        dupTotalGroups.value = dupGroups.value.length
        dupTotalPhotos.value = dupGroups.value.reduce((n, g) => n + g.photos.length, 0)
        dupTotalSaveable.value = dupGroups.value.reduce((n, g) => n + dupGroupSaveable(g), 0)
      }
      dupToDelete.value = new Set()
      if (deleted.length > 0) {
        if (dupGroups.value.length === 0) dupDetectOpen.value = false
        onDeleted(deleted)
      }
      if (failed > 0) showToast(keyedText('app.dupDeletedPartial', { size: formatFileSize(freed), n: deleted.length, failed }), 'error')
      else
        showToast(keyedText('app.dupDeletedOk', { size: formatFileSize(freed), n: deleted.length }), 'success', {
          label: keyedText('app.dupOpenRecycleBin'),
          onClick: () => commands.openRecycleBin().catch((e) => console.error('打开回收站失败', e)),
        })
    } finally {
      dupDeleting.value = false
    }
  }

  function close() {
    cancelDuplicateScan()
    clearDupThresholdTimer()
    dupDetectOpen.value = false
  }

  return {
    dupDetectOpen, dupDetectLoading, dupGroups, dupToDelete, dupDetectMode, dupThreshold, dupTotalGroups, dupTotalPhotos,
    dupTotalSaveable, dupProgress, dupDeleting, dupDetectError,
    findDuplicates, cancelDuplicateScan, onDupThresholdChange, keepLargestInGroup, keepNewestInGroup, keepPathInGroup, toggleDupDelete,
    autoSelectLargestAll, clearDupSelection, selectedBytes, isKept, confirmDeleteDupSelected, clearDupThresholdTimer, close,
  }
}
