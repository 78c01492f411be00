// Line drawings on a 24 × 24 area, stroked in the current text colour. Each icon is a list of
// [element, attributes]; "d" alone stands for a path.

// The cog: teeth as a closed polygon, so it stays crisp at every size.
function cog(teeth = 8, outer = 9.2, inner = 6.9) {
  const step = 360 / teeth
  const at = (deg, r) => {
    const a = ((deg - 90) * Math.PI) / 180
    return `${(12 + r * Math.cos(a)).toFixed(2)} ${(12 + r * Math.sin(a)).toFixed(2)}`
  }
  const points = []
  for (let i = 0; i < teeth; i++) {
    const c = i * step
    points.push(at(c - step * 0.34, inner), at(c - step * 0.18, outer), at(c + step * 0.18, outer), at(c + step * 0.34, inner))
  }
  return `M${points.join('L')}Z`
}

const circle = (cx, cy, r) => ['circle', { cx, cy, r }]
const rect = (x, y, width, height, rx = 2) => ['rect', { x, y, width, height, rx }]
const path = (d) => ['path', { d }]
const ring = circle(12, 12, 9)

export const ICONS = {
  layers: [path('M12 3 3 7.5l9 4.5 9-4.5L12 3Z'), path('M3 12l9 4.5 9-4.5'), path('M3 16.5 12 21l9-4.5')],
  settings: [path(cog()), circle(12, 12, 3)],
  sliders: [path('M4 7h9M17 7h3M4 17h3M11 17h9'), circle(15, 7, 2), circle(9, 17, 2)],
  plus: [path('M12 5v14M5 12h14')],
  search: [circle(11, 11, 6.5), path('m16 16 4.5 4.5')],
  'folder-open': [
    path('M3 17V7a2 2 0 0 1 2-2h4l2 2.5h6a2 2 0 0 1 2 2V11'),
    path('M3 17l2.6-5.2A1.6 1.6 0 0 1 7 11h13a1 1 0 0 1 .9 1.4l-2.3 5.5a1.8 1.8 0 0 1-1.6 1.1H5a2 2 0 0 1-2-2Z'),
  ],
  'folder-plus': [path('M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2Z'), path('M12 10.5v5.5M9.25 13.25h5.5')],
  folder: [path('M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2Z')],
  key: [circle(8, 15.5, 4), path('m10.9 12.6 8.6-8.6M16.5 7l2.5 2.5M14.2 9.3l2 2')],
  code: [path('M8.5 7 3.5 12l5 5M15.5 7l5 5-5 5')],
  square: [rect(5, 5, 14, 14, 2)],
  play: [path('M7 4.8v14.4a.8.8 0 0 0 1.2.7l11.6-7.2a.8.8 0 0 0 0-1.4L8.2 4.1A.8.8 0 0 0 7 4.8Z')],
  ellipsis: [circle(5.5, 12, 1), circle(12, 12, 1), circle(18.5, 12, 1)],
  'chevron-left': [path('M14.5 6 8.5 12l6 6')],
  'chevron-down': [path('m6 9.5 6 6 6-6')],
  'chevron-up': [path('m6 14.5 6-6 6 6')],
  'chevrons-up-down': [path('m8 9 4-4 4 4M8 15l4 4 4-4')],
  x: [path('M6 6l12 12M18 6 6 18')],
  check: [path('m4.5 12.5 5 5 10-11')],
  eye: [path('M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12Z'), circle(12, 12, 3)],
  clock: [ring, path('M12 7v5l3.2 2')],
  loader: [path('M12 3a9 9 0 1 0 9 9')],
  alert: [path('M10.3 4.3 2.7 17.4A2 2 0 0 0 4.4 20.4h15.2a2 2 0 0 0 1.7-3L13.7 4.3a2 2 0 0 0-3.4 0Z'), path('M12 9.5v4M12 17h.01')],
  archive: [rect(3, 4, 18, 4.5, 1), path('M5 8.5V18a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8.5M10 12.5h4')],
  pointer: [path('M5 3.5 10.6 19.6l2.3-6.7 6.7-2.3L5 3.5Z'), path('m13.2 13.2 5.8 5.8')],
  copy: [rect(8.5, 8.5, 12, 12, 2), path('M15.5 8.5V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v7.5a2 2 0 0 0 2 2h2.5')],
  refresh: [path('M19.5 10.5A7.8 7.8 0 0 0 5.6 7.2L4 9M4 4.5V9h4.5M4.5 13.5a7.8 7.8 0 0 0 13.9 3.3L20 15M20 19.5V15h-4.5')],
  'arrow-up-right': [path('M7 17 17 7M8.5 7H17v8.5')],
  'arrow-right': [path('M5 12h14M13.5 6.5 19 12l-5.5 5.5')],
  'circle-check': [ring, path('m8.5 12.3 2.4 2.4 4.6-4.9')],
  'circle-x': [ring, path('m9.2 9.2 5.6 5.6M14.8 9.2l-5.6 5.6')],
  'circle-alert': [ring, path('M12 7.5v5M12 16.2h.01')],
  info: [ring, path('M12 11v5.2M12 7.8h.01')],
  file: [path('M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8l-5-5Z'), path('M14 3v5h5')],
  globe: [ring, path('M3 12h18M12 3c2.4 2.5 3.7 5.5 3.7 9s-1.3 6.5-3.7 9c-2.4-2.5-3.7-5.5-3.7-9S9.6 5.5 12 3Z')],
  book: [path('M5 18.5v-13A2.5 2.5 0 0 1 7.5 3H19v14H7.5A2.5 2.5 0 0 0 5 19.5 1.5 1.5 0 0 0 6.5 21H19'), path('M9 7.5h6')],
  download: [path('M12 4v11M7 10.5l5 5 5-5M5 20h14')],
  trash: [path('M4 7h16M9.5 7V4.5h5V7M6.5 7l.8 12a2 2 0 0 0 2 1.9h5.4a2 2 0 0 0 2-1.9l.8-12M10 11v6M14 11v6')],
  bot: [rect(4, 8, 16, 12, 3), path('M12 8V4.5M10.5 4h3M9 13v1.5M15 13v1.5M2 13v3M22 13v3')],
  enter: [path('M19 5v7a3 3 0 0 1-3 3H5M9 11l-4 4 4 4')],
  'monitor-check': [rect(3, 4, 18, 12.5, 2), path('M8 20.5h8M12 16.5v4M9 10.2l2 2 4-4')],
  laptop: [rect(4.5, 5, 15, 10.5, 1.5), path('M2.5 19h19')],
  'git-branch': [circle(6, 5.5, 2), circle(6, 18.5, 2), circle(18, 7.5, 2), path('M6 7.5v9M18 9.5c0 3.8-3.3 5.2-6.5 5.8-2.3.4-4.3.9-5.5 1.2')],
  plug: [path('M9 3v5M15 3v5M6.5 8h11v3a5.5 5.5 0 0 1-11 0V8ZM12 16.5V21')],
  lock: [rect(5, 10.5, 14, 10, 2), path('M8 10.5v-3a4 4 0 0 1 8 0v3')],
  asterisk: [path('M12 4v16M5.1 8l13.8 8M18.9 8 5.1 16')],
  sparkle: [path('M12 3c.8 5 3.2 7.6 8.5 9-5.3 1.4-7.7 4-8.5 9-.8-5-3.2-7.6-8.5-9 5.3-1.4 7.7-4 8.5-9Z')],
  hexagon: [path('M12 3 19.8 7.5v9L12 21l-7.8-4.5v-9L12 3Z')],
}
