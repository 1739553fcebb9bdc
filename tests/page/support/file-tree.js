'use strict';
// An in-memory folder tree behind the fake bridge's list_dir, answering as the back end
// does: {root, path, items: [{name, is_dir, size, rel}]} in the order the tree lists them,
// an empty list for a missing folder. A tree is {root: {name: size | {…folder}}}.

function lookup(node, rel) {
  if (!rel) return node;
  let at = node;
  for (const seg of rel.split('/')) {
    if (!at || typeof at !== 'object' || !(seg in at)) return null;
    at = at[seg];
  }
  return at;
}

// Serves list_dir from `roots` (root text -> folder). The active root is `active()` when
// no rootPath is sent. Records every listing as "{root}::{path}" in `listed`.
function serveTree(bridge, roots, active) {
  const listed = [];
  bridge.answer('list_dir', (args) => {
    const root = args.rootPath ? args.rootPath : active();
    if (!(root in roots)) throw 'Root not registered';
    const rel = args.path || '';
    listed.push(`${root}::${rel}`);
    const node = lookup(roots[root], rel);
    const items = node && typeof node === 'object'
      ? Object.entries(node).map(([name, v]) => ({
        name, is_dir: typeof v === 'object', size: typeof v === 'number' ? v : 0,
        rel: rel ? `${rel}/${name}` : name,
      }))
      : [];
    return { root, path: rel ? `${root}/${rel}` : root, items };
  });
  return listed;
}

module.exports = { serveTree, lookup };
