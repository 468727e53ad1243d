/*
 * Supplies the control page's script as one string, sent to the browser as it stands. When the
 * document is ready it attaches the listeners, loads devices, status, settings and transcript in
 * turn, then opens the control channel and asks for the status every two seconds. Two shared
 * variables hold the last answers: config feeds the forms and is what edits are compared with, and
 * status feeds the facts and the caption addresses. Edits do not alter config directly: they go to
 * the back end, and the settings are then loaded again, so the forms show what was stored.
 */
#include "control_page/page_assets.h"

namespace qm::control_page {

// The page's behaviour. It uses only the public routes and /ws/control. Text from the back
// end is always put in with textContent, never parsed as markup. Stored secrets are never
// written into the page: their fields stay empty and only a typed value is sent.
std::string_view script() {
    // The raw string passes backslashes through untouched, so '\n' below is an escape for
    // JavaScript and not for C++. The loading order matters: loadDevices empties and refills the
    // two device selects, so it has to finish before loadConfig selects the stored values, or the
    // selection would be lost. It also marks the microphone select as type "device", which makes
    // the choice "3" read as the number 3 while "default" stays text. A stored device missing from
    // the list is added as an option by fillField, so that saving the section does not switch it
    // to another.
    return R"JS('use strict';
const $ = (id) => document.getElementById(id);
let config = {};
let status = {};

function getPath(tree, path) {
  return path.split('.').reduce((o, k) => (o && typeof o === 'object' ? o[k] : undefined), tree);
}

// What the program uses when a key is missing, so a field shows what applies.
const DEFAULTS = {
  'user.name': 'User', 'audio.input_device': 'default', 'remote.mode': 'local',
  'transcription.model': 'base.en', 'transcription.language': 'en', 'transcription.compute_type': 'default',
  'transcription.device': 'auto',
  'display.font_source': 'System Font', 'display.font_family': 'Arial', 'display.websafe_font': 'Arial',
  'display.google_font': 'Roboto', 'display.font_size': 16, 'display.user_color': '#4CAF50',
  'display.text_color': '#FFFFFF', 'display.background_color': '#000000B3', 'display.fade_after_seconds': 10,
  'display.max_lines': 50, 'display.show_timestamps': true,
  'obs.captions': false, 'obs.url': 'ws://127.0.0.1:4455', 'obs.send_previews': false, 'obs.lines': 2,
  'obs.clear_after': 8, 'obs.follow_stream': false, 'vocabulary.filter': 'off', 'translation.provider': 'off',
  'translation.previews': false, 'captions.save_files': false,
};

function effective(key) {
  const stored = getPath(config, key);
  return stored === undefined ? DEFAULTS[key] : stored;
}

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  try {
    const response = await fetch(path, init);
    const text = await response.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch { data = { detail: text }; }
    return { ok: response.ok, status: response.status, data };
  } catch (e) {
    return { ok: false, status: 0, data: { detail: 'The back end cannot be reached' } };
  }
}

function detailText(detail) {
  if (detail === undefined || detail === null) return '';
  if (typeof detail === 'string') return detail;
  if (Array.isArray(detail)) {
    return detail.map((d) => (d && d.msg ? [...(d.loc || []), ''].join(' ').trim() + ': ' + d.msg : JSON.stringify(d))).join('; ');
  }
  return JSON.stringify(detail);
}

function say(el, text, isError) {
  el.textContent = text;
  el.classList.toggle('error', !!isError);
}

// Fields: their value in the settings' own form, and back.
function hex2(n) { return Math.round(n).toString(16).padStart(2, '0'); }

function readField(el) {
  const type = el.dataset.type;
  if (el.type === 'checkbox') return el.checked;
  const raw = el.value;
  switch (type) {
    case 'int': return raw.trim() === '' ? undefined : Number.parseInt(raw, 10);
    case 'number': return raw.trim() === '' ? undefined : Number(raw);
    case 'color': return raw.toUpperCase();
    case 'color-alpha': {
      const alpha = document.querySelector(`[data-alpha-for="${el.id}"]`);
      return (raw + hex2((Number(alpha.value) / 100) * 255)).toUpperCase();
    }
    case 'lines': return raw.split('\n').map((s) => s.trim()).filter((s) => s);
    case 'list': return raw.split(',').map((s) => s.trim()).filter((s) => s);
    case 'replacements':
      return raw.split('\n').map((s) => s.trim()).filter((s) => s).map((line) => {
        const at = line.indexOf('=>');
        return at < 0 ? { find: line, replace: '' }
                      : { find: line.slice(0, at).trim(), replace: line.slice(at + 2).trim() };
      });
    case 'device': return raw === 'default' ? 'default' : Number.parseInt(raw, 10);
    default: return raw;
  }
}

function fillField(el, value) {
  if (el.dataset.secret !== undefined) {
    el.value = '';
    el.placeholder = value ? 'Stored (type a new one to replace it)' : 'Not set';
    return;
  }
  const type = el.dataset.type;
  if (el.type === 'checkbox') { el.checked = value === true; return; }
  if (value === undefined || value === null) { if (el.tagName !== 'SELECT') el.value = ''; return; }
  switch (type) {
    case 'color': el.value = String(value).slice(0, 7).toLowerCase(); break;
    case 'color-alpha': {
      const text = String(value);
      el.value = text.slice(0, 7).toLowerCase();
      const alpha = document.querySelector(`[data-alpha-for="${el.id}"]`);
      alpha.value = text.length >= 9 ? Math.round((Number.parseInt(text.slice(7, 9), 16) / 255) * 100) : 100;
      break;
    }
    case 'lines': case 'list': el.value = Array.isArray(value) ? value.join(type === 'list' ? ', ' : '\n') : ''; break;
    case 'replacements':
      el.value = Array.isArray(value) ? value.map((r) => (r.replace ? `${r.find} => ${r.replace}` : `${r.find} =>`)).join('\n') : '';
      break;
    default:
      if (el.tagName === 'SELECT' && ![...el.options].some((o) => o.value === String(value))) {
        el.add(new Option(String(value), String(value)));
      }
      el.value = String(value);
  }
}

function sameValue(a, b) {
  if (typeof a === 'string' && typeof b === 'string') return a.toUpperCase() === b.toUpperCase();
  return JSON.stringify(a) === JSON.stringify(b);
}

function fillForms() {
  for (const el of document.querySelectorAll('[data-key]')) {
    fillField(el, el.dataset.secret !== undefined ? getPath(config, el.dataset.key) : effective(el.dataset.key));
  }
  showMode();
  showUrls();
}

// What a section's fields hold that differs from the stored settings, as one nested update.
function changes(form) {
  const update = {};
  let count = 0;
  for (const el of form.querySelectorAll('[data-key]')) {
    const value = readField(el);
    if (value === undefined || (typeof value === 'number' && Number.isNaN(value))) continue;
    if (el.dataset.secret !== undefined && value === '') continue;
    const stored = effective(el.dataset.key);
    if (stored === undefined && (value === '' || value === false || (Array.isArray(value) && !value.length))) continue;
    if (sameValue(value, stored)) continue;
    const parts = el.dataset.key.split('.');
    let at = update;
    for (const part of parts.slice(0, -1)) at = at[part] = at[part] || {};
    at[parts[parts.length - 1]] = value;
    count += 1;
  }
  return count ? update : null;
}

function clearErrors(form) {
  for (const el of form.querySelectorAll('.field-error')) el.remove();
  for (const el of form.querySelectorAll('[aria-invalid]')) el.removeAttribute('aria-invalid');
}

// A refusal names the setting it is about: show it beside that field.
function showRefusal(form, detail) {
  const text = detailText(detail);
  const fields = [...form.querySelectorAll('[data-key]')];
  const named = fields.filter((el) => text.includes(el.dataset.key))
    .sort((a, b) => b.dataset.key.length - a.dataset.key.length)[0];
  if (named) {
    const note = document.createElement('span');
    note.className = 'field-error';
    note.setAttribute('role', 'alert');
    note.id = named.id + '-error';
    note.textContent = text;
    named.setAttribute('aria-invalid', 'true');
    named.setAttribute('aria-describedby', note.id);
    named.closest('.field').append(note);
  }
  return text;
}

async function saveSection(form, quiet) {
  const result = form.querySelector('.section-result');
  const update = changes(form);
  if (!update) { if (!quiet) say(result, 'Nothing changed.'); return; }
  clearErrors(form);
  const answer = await api('PUT', '/api/config', { settings: update });
  if (!answer.ok) {
    say(result, showRefusal(form, answer.data && answer.data.detail) || `Refused (${answer.status})`, true);
    return;
  }
  say(result, answer.data.message || 'Saved.');
  await loadConfig();
  if (form.dataset.section === 'look') reloadPreview();
}

async function loadConfig() {
  const answer = await api('GET', '/api/config');
  if (answer.ok && answer.data) { config = answer.data; fillForms(); }
}

function reloadPreview() {
  const frame = $('page-preview');
  try { frame.contentWindow.location.reload(); } catch { frame.src = '/obs/'; }
}

function showMode() {
  const mode = $('f-mode').value || 'local';
  for (const el of document.querySelectorAll('.mode-local, .mode-byok, .mode-managed')) {
    el.classList.toggle('hidden', !el.classList.contains('mode-' + mode));
  }
}

function pageUrl() {
  const server = status.web_server;
  return server && server.url ? server.url + '/' : '';
}

function showUrls() {
  $('page-url').value = pageUrl();
  const list = $('lang-urls');
  list.replaceChildren();
  const targets = getPath(config, 'translation.targets');
  if (!pageUrl() || !Array.isArray(targets)) return;
  for (const target of targets) {
    const item = document.createElement('li');
    const code = document.createElement('code');
    code.textContent = `${pageUrl()}?lang=${encodeURIComponent(target)}`;
    item.append(`${target}: `, code);
    list.append(item);
  }
}

function describeLocal(local) {
  if (!local || typeof local !== 'object') return '-';
  const parts = [local.model, local.compute_type];
  if (local.threads) parts.push(`${local.threads} threads`);
  const rtf = local.real_time_factor ?? local.rtf;
  if (typeof rtf === 'number') parts.push(`real-time factor ${rtf.toFixed(2)}`);
  return parts.filter((p) => p !== undefined && p !== null && p !== '').join(', ') || '-';
}

function showState(state, message) {
  const badge = $('state-name');
  badge.textContent = state;
  badge.className = 'badge ' + state;
  if (message !== undefined) $('state-message').textContent = message;
  $('start').disabled = state === 'transcribing';
  $('stop').disabled = state !== 'transcribing';
}

async function loadStatus() {
  const answer = await api('GET', '/api/status');
  if (!answer.ok || !answer.data) return;
  status = answer.data;
  $('fact-recogniser').textContent = status.recogniser ?? '-';
  $('fact-engine').textContent = status.engine_device ?? '-';
  $('fact-local').textContent = describeLocal(status.local_recogniser);
  $('fact-obs').textContent = status.obs ?? '-';
  $('fact-translation').textContent = status.translation ?? '-';
  const badge = $('state-name');
  if (badge.textContent !== status.state) showState(status.state);
  showUrls();
}

async function loadDevices() {
  const mics = await api('GET', '/api/audio-devices');
  const mic = $('f-mic');
  mic.replaceChildren(new Option('System default', 'default'));
  mic.dataset.type = 'device';
  if (mics.ok && mics.data && Array.isArray(mics.data.devices)) {
    for (const d of mics.data.devices) mic.add(new Option(`${d.name} (${d.index})`, String(d.index)));
  }
  const devices = await api('GET', '/api/compute-devices');
  const device = $('f-device');
  device.replaceChildren();
  if (devices.ok && devices.data && Array.isArray(devices.data.devices)) {
    for (const d of devices.data.devices) device.add(new Option(d.name, d.id));
  }
}

// The transcript: finals as they come, the pending preview in italics after them.
function captionLine(item, preview) {
  const line = document.createElement('p');
  if (preview) line.className = 'preview';
  if (item.timestamp) {
    const stamp = document.createElement('span');
    stamp.className = 'stamp';
    stamp.textContent = item.timestamp;
    line.append(stamp);
  }
  line.append((item.user_name ? item.user_name + ': ' : '') + item.text);
  return line;
}

function addCaption(item, preview) {
  const box = $('transcript');
  const follow = box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
  box.querySelector('.preview')?.remove();
  box.append(captionLine(item, preview));
  if (follow) box.scrollTop = box.scrollHeight;
}

async function loadTranscript() {
  const answer = await api('GET', '/api/transcriptions');
  if (!answer.ok || !answer.data) return;
  $('transcript').replaceChildren(...answer.data.items.map((item) => captionLine(item, false)));
}

// The control channel, kept open: back-off 1, 2, 5, then every 5 s.
let channelTries = 0;
function openChannel() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const ws = new WebSocket(scheme + location.host + '/ws/control');
  ws.onopen = () => {
    channelTries = 0;
    $('fact-channel').textContent = 'connected';
    loadStatus(); loadConfig(); loadTranscript();
  };
  ws.onmessage = (event) => {
    let m;
    try { m = JSON.parse(event.data); } catch { return; }
    switch (m.type) {
      case 'state_changed':
        // The greeting carries no state message of its own.
        showState(m.state, m.message === 'Connected' && $('state-message').dataset.known ? undefined : m.message);
        if (m.message !== 'Connected') $('state-message').dataset.known = '1';
        loadStatus();
        break;
      case 'transcription': addCaption(m, false); break;
      case 'preview': addCaption(m, true); break;
      case 'error': say($('action-result'), m.message, true); break;
      case 'credits_low': say($('action-result'), `Credits are running low: ${m.seconds_remaining} s left.`, true); break;
      case 'obs_state': $('fact-obs').textContent = m.state; break;
      case 'translation_state': $('fact-translation').textContent = m.state; break;
      default: break;
    }
  };
  ws.onclose = () => {
    $('fact-channel').textContent = 'reconnecting';
    const wait = [1000, 2000, 5000][channelTries] ?? 5000;
    channelTries += 1;
    setTimeout(openChannel, wait);
  };
}

async function action(path) {
  const answer = await api('POST', path);
  const text = answer.ok ? answer.data.message || 'Done.' : detailText(answer.data && answer.data.detail);
  say($('action-result'), text, !answer.ok);
  loadStatus();
  return answer;
}

function wire() {
  $('start').addEventListener('click', () => action('/api/start'));
  $('stop').addEventListener('click', () => action('/api/stop'));
  $('clear').addEventListener('click', async () => {
    if ((await action('/api/clear')).ok) $('transcript').replaceChildren();
  });
  $('save-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const transcript = await api('GET', '/api/transcriptions');
    const body = { path: $('save-path').value, text: transcript.ok ? transcript.data.text : '', format: $('save-format').value };
    const answer = await api('POST', '/api/save-file', body);
    say($('save-error'), answer.ok ? 'Saved.' : detailText(answer.data && answer.data.detail), !answer.ok);
  });
  $('copy-url').addEventListener('click', async () => {
    $('page-url').select();
    try { await navigator.clipboard.writeText($('page-url').value); } catch { document.execCommand('copy'); }
  });
  $('f-mode').addEventListener('change', showMode);
  for (const form of document.querySelectorAll('form.settings[data-section]')) {
    form.addEventListener('submit', (event) => { event.preventDefault(); saveSection(form, false); });
    if (form.dataset.live !== undefined) {
      let timer;
      const later = () => { clearTimeout(timer); timer = setTimeout(() => saveSection(form, true), 300); };
      form.addEventListener('input', later);
      form.addEventListener('change', later);
    }
  }
  $('login-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const form = $('login-form');
    const answer = await api('POST', '/api/login', {
      email: $('login-email').value, password: $('login-password').value, server_url: $('login-server').value });
    $('login-password').value = '';
    say(form.querySelector('.section-result'), answer.ok ? 'Logged in.' : detailText(answer.data && answer.data.detail), !answer.ok);
    if (answer.ok) loadConfig();
  });
  $('check-update').addEventListener('click', async () => {
    const answer = await api('GET', '/api/check-update');
    const d = answer.data || {};
    let text;
    if (!answer.ok) text = detailText(d.detail);
    else if (d.error) text = d.error;
    else if (d.available) text = `Version ${d.version} is available.`;
    else text = `This is the newest version (${d.current_version || 'unknown'}).`;
    say($('update-result'), text, !answer.ok || !!d.error);
  });
}

document.addEventListener('DOMContentLoaded', async () => {
  wire();
  await loadDevices();
  await loadStatus();
  await loadConfig();
  await loadTranscript();
  openChannel();
  setInterval(loadStatus, 2000);
});
)JS";
}

}  // namespace qm::control_page
