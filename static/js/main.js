// The page: checks its version, turns the login link into a token, shows the task's rows and
// saves edited ones.
import { clientVersion } from './version.js';
import { callOperation } from './service.js';
import { RowsView } from './rows.js';
import { messageLines, readLink, rowToSave, searchWithoutCode, serverUrls, tokenClaims } from './wire.js';

const urls = serverUrls(import.meta.url);
// The token lives for this browser tab only: gone when the tab closes.
const SESSION_KEY = 'kestrelwick.session';
const $ = (id) => document.getElementById(id);

let busyCount = 0;
let session = null;
let taskId = '';

const rowsView = new RowsView($('rows-head'), $('rows-body'), $('status-values'), {
  busy: () => busyCount > 0,
  save: saveRow,
});

function loadSession() {
  try {
    const s = JSON.parse(sessionStorage.getItem(SESSION_KEY));
    return s && typeof s.token === 'string' && s.token ? s : null;
  } catch {
    return null;
  }
}

function setProgress(text) {
  const busy = busyCount > 0;
  $('progress-bar').hidden = !busy;
  $('rows-section').setAttribute('aria-busy', String(busy));
  $('progress-text').textContent = text;
  rowsView.refreshState();
}

async function withProgress(text, work) {
  busyCount += 1;
  setProgress(text);
  try {
    return await work();
  } finally {
    busyCount -= 1;
    setProgress(busyCount > 0 ? $('progress-text').textContent : '');
  }
}

function showError(message, help = '', detail = '') {
  $('error-message').textContent = message;
  $('error-help').textContent = help;
  $('error-help').hidden = !help;
  $('error-detail-text').textContent = detail;
  $('error-details').hidden = !detail;
  $('error').hidden = false;
}

function clearError() {
  showError('');
  $('error').hidden = true;
}

const capitalized = (text) => text.charAt(0).toUpperCase() + text.slice(1);

const NEW_LINK = 'Please ask for a new login link and open it.';

// One service call with progress shown; on failure the server's message is shown (with
// help, when given) and the answer is null. A 401 from the task API means the token is no
// longer good.
async function call(text, url, body, token, help = '') {
  try {
    return await withProgress(text, () => callOperation(url, body, token));
  } catch (e) {
    if (e.status === 401 && token) {
      sessionStorage.removeItem(SESSION_KEY);
      session = null;
      $('user').hidden = true;
      // The token check's reasons are long (they quote the token's claims): folded away.
      showError('Your login is no longer valid.', NEW_LINK, e.message);
    } else if (e.status === 401) {
      showError(e.message, NEW_LINK);
    } else {
      showError(e.message, help);
    }
    return null;
  }
}

async function checkVersion() {
  try {
    const answer = await withProgress('Checking the client version…', () =>
      callOperation(`${urls.auth}AuthService/VerifyVersion`, { ClientVersion: clientVersion }));
    if (typeof answer?.error === 'string') {
      $('version-text').replaceChildren(...messageLines(answer.error).map((l) => {
        const p = document.createElement('p');
        p.textContent = l;
        return p;
      }));
      $('version-notice').hidden = false;
    }
  } catch (e) {
    // Not worth stopping for: the login that follows reports an unreachable server.
    console.warn(`Version check failed: ${e.message}`);
  }
}

async function login(link) {
  const answer = await call('Signing in…', `${urls.auth}AuthService/Login`,
    { userId: link.userId, taskId: link.taskId, urlCode: link.code });
  if (!answer) return null;
  if (typeof answer.value !== 'string' || !answer.value) {
    showError('The server did not send a login token.');
    return null;
  }
  const s = { token: answer.value, userId: link.userId, taskId: link.taskId };
  sessionStorage.setItem(SESSION_KEY, JSON.stringify(s));
  return s;
}

function showUser(token) {
  const claims = tokenClaims(token) ?? {};
  const name = claims.user_fullname || claims.user_name || claims.user_id;
  $('user').textContent = name ? `Signed in as ${name}` : 'Signed in';
  $('user').hidden = false;
}

function showTask(answer, fresh) {
  const task = answer.task;
  const title = task ? task.title || `Task ${task.taskId}` : 'Task not found';
  $('title').textContent = title;
  document.title = `${title} · Task items`;
  if (!task) {
    showError(`There is no task "${taskId}".`);
    $('rows-section').hidden = true;
    return;
  }
  const count = Array.isArray(answer.items) ? answer.items.length : 0;
  $('summary').textContent = count === 1 ? '1 row' : `${count} rows`;
  rowsView.show(answer, { fresh });
  $('rows-section').hidden = false;
}

async function loadTask(fresh = '') {
  const answer = await call('Loading the task…', `${urls.api}ApiService/GetTaskItems`, { taskId }, session?.token);
  if (answer) showTask(answer, fresh);
  return answer !== null;
}

async function saveRow(row) {
  if (!session) return;
  clearError();
  const focused = row.tr.contains(document.activeElement) ? document.activeElement : null;
  const name = row.label;
  const answer = await call(`Saving ${name}…`, `${urls.api}ApiService/SaveTaskRow`,
    rowToSave(row.item, row.values()), session.token, `${capitalized(name)} was not saved; its changes are kept.`);
  if (answer && answer.value !== true) showError(`The server did not save ${name}.`);
  if (answer?.value === true) {
    // Read back what was stored: a blank status date, for one, becomes today's.
    if (await loadTask(row.item.taskItemId)) {
      row.state.textContent = 'Saved';
      $('progress-text').textContent = `${capitalized(name)} saved.`;
    }
  }
  // The focus stays where the user was; a Save button that was disabled while saving has lost
  // it, and it goes back to the field edited last.
  if (focused && document.activeElement !== focused) {
    if (!focused.disabled) focused.focus();
    else (row.lastEdited ?? row.inputs.application).focus();
  }
}

async function start() {
  $('reload').addEventListener('click', () => location.reload());
  window.addEventListener('beforeunload', (e) => {
    if (rowsView.anyDirty()) e.preventDefault();
  });

  const link = readLink(location.search);
  await checkVersion();
  session = loadSession();
  if (link.code) {
    if (!link.userId || !link.taskId) {
      showError('This address is not a complete login link: it needs userId, taskId and code.', NEW_LINK);
      return;
    }
    session = await login(link);
    if (!session) return;
    history.replaceState(history.state, '', `${location.pathname}${searchWithoutCode(location.search)}${location.hash}`);
  } else if (!session || (link.userId && link.userId !== session.userId)) {
    session = null;
    showError('You are not signed in.', 'Open the login link you were sent to see your task.');
    return;
  }
  taskId = link.taskId || session.taskId;
  showUser(session.token);
  await loadTask();
}

start();
