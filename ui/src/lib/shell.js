// The shell's pure rules, apart from the component so they read (and test) on their own.

// The first rule that holds wins.
export function deriveView({ starting, section, selected, installProjectId }) {
  if (starting) return 'loading'
  if (section === 'settings') return 'settings'
  if (selected && selected.id === installProjectId) return 'install'
  if (selected) return 'project'
  return 'list'
}

// The shortcut a key press stands for: "add", "search", "settings", or null.
export function shortcutOf(event) {
  if (!event.metaKey && !event.ctrlKey) return null
  switch (String(event.key ?? '').toLowerCase()) {
    case 'n': return 'add'
    case 'k': return 'search'
    case ',': return 'settings'
    default: return null
  }
}
