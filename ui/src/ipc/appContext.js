// The program's fixed description as the page sees it, and the shell commands the main
// window may call. Shell commands travel as "plugin:<group>|<command>" over the same /ipc
// route as the program's own commands; listening to events needs no command here (the
// /events stream carries them), so the event group only emits. The running version is not
// kept here: the back end reports it ("plugin:app|version"), so the page names no second one.
export const APP_CONTEXT = Object.freeze({
  packageName: 'quillmere',
  productName: 'Quillmere',
  description: 'Quillmere - 本地 AI 图片搜索管理工具',
  window: Object.freeze({ label: 'main', title: 'Quillmere', width: 1200, height: 800, minWidth: 900, minHeight: 600, decorations: false }),
})

const PERMITTED = {
  window: [
    'close', 'minimize', 'toggle_maximize', 'internal_toggle_maximize', 'start_dragging',
    'inner_position', 'inner_size', 'is_decorated', 'is_focused', 'is_fullscreen', 'is_maximized',
    'is_minimized', 'is_visible', 'outer_position', 'outer_size', 'scale_factor', 'title',
  ],
  app: ['name', 'identifier', 'version'],
  event: ['emit', 'emit_to'],
  dialog: ['message', 'open', 'save', 'browse', 'choose'],
  opener: ['open_url', 'open_path', 'reveal_item_in_dir'],
  autostart: ['enable', 'disable', 'is_enabled'],
  path: ['app_data_dir'],
}
const permitted = new Set(Object.entries(PERMITTED).flatMap(([g, cmds]) => cmds.map((c) => `plugin:${g}|${c}`)))

/** True for the program's own commands and for the shell commands the window may call. */
export function isPermittedCommand(name) {
  const s = String(name)
  return !s.startsWith('plugin:') || permitted.has(s)
}

export const PERMITTED_SHELL_COMMANDS = Object.freeze([...permitted])
