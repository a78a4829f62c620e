// clipboard: text to the clipboard, also where the page has no clipboard interface (a browser
// on a plain-HTTP origin other than localhost) through a hidden field and the copy command.

/**
 * Writes `text` to the clipboard; without the clipboard interface, through a hidden field.
 * Answers whether it was written, so that the caller says so only when it was.
 */
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text)
    return true
  } catch {
    const field = document.createElement('textarea')
    field.value = text
    field.style.cssText = 'position:fixed;opacity:0;left:0;top:0'
    document.body.appendChild(field)
    field.select()
    let copied = false
    try {
      copied = document.execCommand?.('copy') === true
    } catch {
      copied = false
    }
    field.remove()
    return copied
  }
}
