import { startDragging, toggleMaximize } from './bridge.js'

// The brand row and the toolbar stand in for the hidden title bar: a press there moves the
// window, a double press maximizes or restores it. Controls inside keep their own clicks.
const CONTROLS = 'button, a, input, textarea, select, label, [role="button"], [data-no-drag]'

export function onDragRegionPress(event) {
  if (event.button !== 0) return
  if (event.target instanceof Element && event.target.closest(CONTROLS)) return
  const call = event.detail === 2 ? toggleMaximize : startDragging
  call().catch(() => {})
}
