// Search by a pasted image: the first image file of a paste (or drop) event, read as a data URL
// whose part up to and including the first comma is cut off, leaving the base64 text the back
// end decodes.

/** The first image file a clipboard or drag event carries, or null. */
export function imageFromTransfer(transfer) {
  for (const item of transfer?.items || []) {
    if (item.kind === 'file' && item.type.startsWith('image/')) {
      const file = item.getAsFile()
      if (file) return file
    }
  }
  for (const file of transfer?.files || []) if (file.type.startsWith('image/')) return file
  return null
}

/** The base64 text of a data URL ("data:image/png;base64,AAAA" → "AAAA"). */
export function base64OfDataUrl(url) {
  const comma = url.indexOf(',')
  return comma < 0 ? url : url.slice(comma + 1)
}

export function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(base64OfDataUrl(String(reader.result || '')))
    reader.onerror = () => reject(reader.error)
    reader.readAsDataURL(file)
  })
}
