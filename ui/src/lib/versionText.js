// The version number in a tool's version line ("git version 2.39.5" gives "2.39.5"), else the
// line itself.
export function versionText(line) {
  if (!line) return ''
  const match = /\d+(?:\.\d+)+/.exec(line)
  return match ? match[0] : line
}
