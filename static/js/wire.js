// What the page and the servers say to each other, as pure functions: no DOM, no network, so
// node can test them directly.

// The day count origin: the servers write a missing task date as this day.
export const ZERO_DATE = '1899-12-30';
const DAY_MS = 86400000;
const ORIGIN_MS = Date.UTC(1899, 11, 30);

// The editable columns of a row, in the order the table shows them.
export const FIELDS = [
  { key: 'application', label: 'Application', kind: 'text' },
  { key: 'version', label: 'Version', kind: 'text' },
  { key: 'taskDate', label: 'Task date', kind: 'date' },
  { key: 'reportedBy', label: 'Reported by', kind: 'choice', options: 'reportedByOptions' },
  { key: 'assignedTo', label: 'Assigned to', kind: 'choice', options: 'assignedToOptions' },
  { key: 'status', label: 'Status', kind: 'text' },
  { key: 'statusDate', label: 'Status date', kind: 'date' },
  { key: 'fixedVersion', label: 'Fixed version', kind: 'text' },
  { key: 'formSection', label: 'Form section', kind: 'text' },
  { key: 'issue', label: 'Issue', kind: 'long' },
  { key: 'notes', label: 'Notes', kind: 'long' },
];

// The three servers share one base URL: <base>/app (this client), <base>/auth and <base>/api.
// moduleUrl is the URL of a module in <base>/app/js/, so the answer does not depend on which
// page under app/ loaded it.
export function serverUrls(moduleUrl) {
  const app = new URL('../', moduleUrl);
  return {
    app: app.href,
    auth: new URL('../auth/', app).href,
    api: new URL('../api/', app).href,
  };
}

// userId, taskId and code of a login link; names match without regard to case, since the
// links are written by other software.
export function readLink(search) {
  const found = {};
  for (const [name, value] of new URLSearchParams(search)) {
    const key = name.toLowerCase();
    if (!(key in found)) found[key] = value;
  }
  return { userId: found.userid ?? '', taskId: found.taskid ?? '', code: found.code ?? '' };
}

// The same query string without the login code, so it does not stay in the address bar and
// the browser's history once it has been used.
export function searchWithoutCode(search) {
  const params = new URLSearchParams(search);
  for (const name of [...params.keys()]) {
    if (name.toLowerCase() === 'code') params.delete(name);
  }
  const rest = params.toString();
  return rest ? `?${rest}` : '';
}

// The text to show for a failed call: the "message" of a service error body, else the plain
// text the server sent, else the status line.
export function errorText(status, statusText, body) {
  const text = (body ?? '').trim();
  if (text) {
    try {
      const parsed = JSON.parse(text);
      const message = parsed?.error?.message;
      if (typeof message === 'string' && message.trim()) return message.trim();
    } catch {
      // not JSON: the token check and the listener answer in plain text
    }
    return text.length > 500 ? `${text.slice(0, 500)}…` : text;
  }
  return `The server answered ${status}${statusText ? ` ${statusText}` : ''}.`;
}

function isoDay(ms) {
  return new Date(ms).toISOString().slice(0, 10);
}

// A date as the date inputs want it (YYYY-MM-DD), or '' for none. taskDate arrives as ISO
// text, statusDate as null or a day count since 30 December 1899; either may carry a time of
// day, which a row does not show.
export function fromWireDate(value) {
  if (value === null || value === undefined || value === '') return '';
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return '';
    // Rounded to the millisecond first so 45356.9999999999 counts as the next day.
    const days = Math.trunc(Math.round(value * DAY_MS) / DAY_MS);
    return isoDay(ORIGIN_MS + days * DAY_MS);
  }
  if (typeof value !== 'string') return '';
  const m = /^(\d{4}-\d{2}-\d{2})(?:T|$)/.exec(value.trim());
  // A time alone means the origin day, which like the origin itself stands for no date.
  if (!m || m[1] === ZERO_DATE) return '';
  return m[1];
}

// The values of a row's inputs, from a row as GetTaskItems sends it.
export function rowValues(item) {
  const values = {};
  for (const f of FIELDS) {
    values[f.key] = f.kind === 'date' ? fromWireDate(item[f.key]) : String(item[f.key] ?? '');
  }
  return values;
}

export function sameValues(a, b) {
  return FIELDS.every((f) => a[f.key] === b[f.key]);
}

// The body of SaveTaskRow for a row with edited values; dates travel as ISO 8601 text
// (YYYY-MM-DD) or blank.
export function rowToSave(item, values) {
  const body = {
    taskItemId: item.taskItemId,
    taskId: item.taskId,
    taskNum: Number.isInteger(item.itemNum) ? item.itemNum : 0,
  };
  for (const f of FIELDS) body[f.key] = values[f.key] ?? '';
  return body;
}

// The names a chooser offers: the option list, with the row's own value kept even when the
// list lacks it (so opening a row and saving it changes nothing), and a blank for nobody.
export function chooserNames(options, current) {
  const names = [''];
  for (const o of options ?? []) {
    const name = String(o?.name ?? '');
    if (!names.includes(name)) names.push(name);
  }
  if (current && !names.includes(current)) names.push(current);
  return names;
}

// The claims of a bearer token, for showing who is signed in; null when it is not a JWT.
// The servers check the signature: nothing here trusts the claims.
export function tokenClaims(token) {
  const part = String(token ?? '').split('.')[1];
  if (!part) return null;
  try {
    const b64 = part.replace(/-/g, '+').replace(/_/g, '/');
    const bytes = Uint8Array.from(atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4)), (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder().decode(bytes));
    return claims && typeof claims === 'object' ? claims : null;
  } catch {
    return null;
  }
}

// The version check's "error" text split into its lines (the server separates them by CR LF).
export function messageLines(text) {
  return String(text ?? '').split(/\r\n|\r|\n/).map((l) => l.trim()).filter(Boolean);
}
