// The thumbnail run's progress as the activity views read it, from the generation states the
// back end sends (each may leave fields out).

export const NO_THUMB_PROGRESS = { generated: 0, completed: 0, failed: 0, pending: 0, processing: 0, total: 0, percent: 0, speedPerSec: 0, status: '', totalPhotos: 0, thumbnailCount: 0, done: false }

/** A generation state as the activity views read it; a field the state leaves out keeps `prev`'s. */
export function thumbProgressOf(s, prev) {
  const generated = s.generated || 0
  const failed = typeof s.failed === 'number' ? s.failed : prev.failed || 0
  const completed = typeof s.completed === 'number' ? s.completed : generated + failed
  const total = s.total || 0
  const percent = typeof s.percent === 'number' ? Math.round(s.percent) : total > 0 ? Math.round((completed / total) * 100) : 0
  const num = (v, p) => (typeof v === 'number' ? v : p)
  return {
    generated,
    completed,
    failed,
    total,
    percent,
    speedPerSec: num(s.speed_per_sec, prev.speedPerSec),
    totalPhotos: num(s.total_photos, prev.totalPhotos),
    thumbnailCount: num(s.thumbnail_count, prev.thumbnailCount),
    pending: typeof s.pending === 'number' ? s.pending : Math.max(0, total - completed),
    processing: s.processing || 0,
    status: s.status || '',
    done: s.done === true,
  }
}
