// The editable table of a task's rows. Each row remembers the values it was shown with, so it
// knows when it has changes; saving is left to the caller.
import { FIELDS, chooserNames, rowValues, sameValues } from './wire.js';

function element(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v);
  }
  el.append(...children);
  return el;
}

// Numbers the rows' input ids; a row keeps its number when the rows are read again.
let rowsMade = 0;

class TaskRow {
  constructor(item, lists, index, handlers) {
    this.item = item;
    this.handlers = handlers;
    this.inputs = {};
    this.idPrefix = `r${rowsMade++}`;
    const num = item.itemNum || index + 1;
    this.label = `row ${num}`;
    this.tr = element('tr', { 'data-id': item.taskItemId });
    this.tr.append(element('th', { scope: 'row', class: 'num' },
      element('span', { class: 'cell-label', text: 'Row ' }), String(num)));
    for (const f of FIELDS) this.tr.append(this.cell(f));
    this.saveButton = element('button', { type: 'button', class: 'save' }, 'Save',
      element('span', { class: 'sr-only', text: ` ${this.label}` }));
    this.revertButton = element('button', { type: 'button', class: 'revert' }, 'Undo',
      element('span', { class: 'sr-only', text: ` changes of ${this.label}` }));
    this.state = element('span', { class: 'row-state' });
    this.saveButton.addEventListener('click', () => this.handlers.save(this));
    this.revertButton.addEventListener('click', () => this.revert());
    this.tr.append(element('td', { class: 'actions' }, this.saveButton, this.revertButton, this.state));
    // The field edited last, where the focus goes back to when a disabled button lost it.
    this.lastEdited = null;
    this.tr.addEventListener('input', (e) => { this.lastEdited = e.target; this.refreshState(); });
    this.tr.addEventListener('change', (e) => { this.lastEdited = e.target; this.refreshState(); });
    this.tr.addEventListener('keydown', (e) => this.onKey(e));
    this.show(item, lists);
  }

  cell(field) {
    const id = `${this.idPrefix}-${field.key}`;
    let input;
    if (field.kind === 'choice') input = element('select', { id });
    else if (field.kind === 'long') input = element('textarea', { id, rows: 2 });
    else input = element('input', { id, type: field.kind === 'date' ? 'date' : 'text', autocomplete: 'off' });
    if (field.key === 'status') input.setAttribute('list', 'status-values');
    this.inputs[field.key] = input;
    return element('td', { 'data-field': field.key },
      element('label', { for: id, class: 'cell-label', text: field.label }), input);
  }

  // Puts a row as the server sent it into the inputs.
  show(item, lists) {
    this.item = item;
    this.original = rowValues(item);
    for (const f of FIELDS) {
      const input = this.inputs[f.key];
      if (f.kind === 'choice') {
        const names = chooserNames(lists[f.options], this.original[f.key]);
        input.replaceChildren(...names.map((n) => element('option', { value: n, text: n || '(nobody)' })));
      }
      input.value = this.original[f.key];
    }
    this.refreshState();
  }

  values() {
    const values = {};
    for (const f of FIELDS) values[f.key] = this.inputs[f.key].value;
    return values;
  }

  dirty() {
    return !sameValues(this.values(), this.original);
  }

  revert() {
    for (const f of FIELDS) this.inputs[f.key].value = this.original[f.key];
    this.refreshState();
  }

  refreshState(busy = this.handlers.busy()) {
    const dirty = this.dirty();
    this.tr.classList.toggle('dirty', dirty);
    this.saveButton.disabled = busy || !dirty;
    this.revertButton.disabled = busy || !dirty;
    if (dirty) this.state.textContent = 'Changed';
    else if (this.state.textContent === 'Changed') this.state.textContent = '';
  }

  // Enter saves the row (Ctrl+Enter in the long texts, where Enter starts a new line);
  // Escape puts its shown values back.
  onKey(e) {
    if (e.target === this.saveButton || e.target === this.revertButton) return;
    if (e.key === 'Escape' && this.dirty()) {
      e.preventDefault();
      this.revert();
    } else if (e.key === 'Enter' && (e.target.tagName !== 'TEXTAREA' || e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      if (this.dirty() && !this.handlers.busy()) this.handlers.save(this);
    }
  }
}

export class RowsView {
  constructor(headRow, tbody, statusList, handlers) {
    headRow.replaceChildren(
      element('th', { scope: 'col', text: '#' }),
      ...FIELDS.map((f) => element('th', { scope: 'col', 'data-field': f.key, text: f.label })),
      element('th', { scope: 'col' }, element('span', { class: 'sr-only', text: 'Actions' })));
    this.tbody = tbody;
    this.statusList = statusList;
    this.handlers = handlers;
    this.rows = new Map();
  }

  // Shows a GetTaskItems answer. A row with unsaved changes keeps them, except the row named
  // by fresh (the one just saved), which takes what the server stored.
  show(response, { fresh = '' } = {}) {
    const lists = {
      reportedByOptions: response.reportedByOptions ?? [],
      assignedToOptions: response.assignedToOptions ?? [],
    };
    const next = new Map();
    (response.items ?? []).forEach((item, index) => {
      let row = this.rows.get(item.taskItemId);
      if (!row) row = new TaskRow(item, lists, index, this.handlers);
      else if (!row.dirty() || item.taskItemId === fresh) row.show(item, lists);
      next.set(item.taskItemId, row);
    });
    this.rows = next;
    const trs = [...next.values()].map((r) => r.tr);
    // Moving rows would take the focus away from the one being edited: only when they change.
    const same = trs.length === this.tbody.children.length && trs.every((tr, i) => this.tbody.children[i] === tr);
    if (!same) this.tbody.replaceChildren(...trs);
    const statuses = new Set((response.items ?? []).map((i) => i.status).filter(Boolean));
    this.statusList.replaceChildren(...[...statuses].map((s) => element('option', { value: s })));
  }

  refreshState() {
    const busy = this.handlers.busy();
    for (const row of this.rows.values()) row.refreshState(busy);
  }

  anyDirty() {
    return [...this.rows.values()].some((r) => r.dirty());
  }
}
