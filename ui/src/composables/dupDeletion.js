// Deleting the duplicates marked in the clean-up view: one confirmation, the byte check of the
// exact groups, a second question naming the files that differ, the deletion, and what is
// left shown. A failed byte check makes every exact-group deletion risky, and a group marked
// whole is always risky: neither is ever silently safe.
import { t, i18n } from '../i18n/index.js'
import { keyedText } from '../lib/pageText.js'
import { deletionIntents, formatFileSize, groupTotals, groupsWithout, splitIntents } from '../lib/duplicates.js'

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

/** The view's delete action over its state `s` (dupDetect.js) and its hooks `ctx`. */
export function dupDeletion(s, ctx) {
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
