import { shallowRef } from 'vue'

// Where the shell's notice floats: at the bottom right of the window, or of the room a view
// offers it instead (the tasks view: its detail pane above the footer, so that the notice covers
// neither the footer's actions nor the task list). The room is told as distances from the
// window's edges: { left, right, bottom } in CSS pixels; null for the whole window.
export const noticeRoom = shallowRef(null)

// Offers the part of `pane` above `floor` (an element at the pane's bottom) while both stay in
// the page, following their sizes; answers the function that takes the offer back.
export function offerNoticeRoom(pane, floor) {
  let offered = null
  const measure = () => {
    const page = document.documentElement
    const p = pane.getBoundingClientRect()
    const f = floor.getBoundingClientRect()
    offered = { left: p.left, right: page.clientWidth - p.right, bottom: page.clientHeight - f.top }
    noticeRoom.value = offered
  }
  measure()
  // A window of another size changes the pane's size; a footer that grows changes its own.
  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null
  observer?.observe(pane)
  observer?.observe(floor)
  return () => {
    observer?.disconnect()
    if (noticeRoom.value === offered) noticeRoom.value = null
  }
}
