// The signed-in user and what the role allows, as the page bootstrap (session.js) read them:
// { username, language, permissions: [{id, name, module}] }. A module of its own, so the parts
// of a page that session.js loads can ask it too.
export const session = { username: '', language: 'en', permissions: [] };

export function can(action, module) {
  return session.permissions.some((p) => p.name === action && p.module === module);
}
