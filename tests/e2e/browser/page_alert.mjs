// Opens pages in headless Chromium, one after another, and reports for each,
// as one JSON line on standard output, the texts of the JavaScript dialogs
// it showed and the text of its body once it has loaded:
//   node --experimental-websocket page_alert.mjs CHROMIUM URL...
// Speaks the browser's DevTools protocol over its own WebSocket; needs no
// package beyond Node itself.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [chromium, ...urls] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), 'vgd-chromium-'));
const browser = spawn(chromium, [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--remote-debugging-port=0', `--user-data-dir=${profile}`, 'about:blank',
], { stdio: ['ignore', 'ignore', 'pipe'] });

const finish = (result, code) => {
  if (result) process.stdout.write(JSON.stringify(result) + '\n');
  browser.kill('SIGKILL');
  rmSync(profile, { recursive: true, force: true });
  process.exit(code);
};
setTimeout(() => finish({ error: 'timed out' }, 2), 60000);

const endpoint = await new Promise((resolve) => {
  let text = '';
  browser.stderr.on('data', (chunk) => {
    text += chunk;
    const found = text.match(/DevTools listening on (ws:\/\/\S+)/);
    if (found) resolve(found[1]);
  });
});

const socket = new WebSocket(endpoint);
await new Promise((resolve) => socket.addEventListener('open', resolve));
let nextId = 1;
const pending = new Map();
const listeners = [];
socket.addEventListener('message', (event) => {
  const message = JSON.parse(event.data);
  if (message.id && pending.has(message.id)) {
    pending.get(message.id)(message.result ?? {});
    pending.delete(message.id);
  } else {
    for (const listener of listeners) listener(message);
  }
});
const send = (method, params = {}, sessionId) => new Promise((resolve) => {
  const id = nextId++;
  pending.set(id, resolve);
  socket.send(JSON.stringify({ id, method, params, sessionId }));
});

for (const url of urls) {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  const dialogs = [];
  let loaded;
  const load = new Promise((resolve) => { loaded = resolve; });
  listeners.length = 0;
  listeners.push((message) => {
    if (message.sessionId !== sessionId) return;
    if (message.method === 'Page.javascriptDialogOpening') {
      dialogs.push(message.params.message);
      send('Page.handleJavaScriptDialog', { accept: true }, sessionId);
    } else if (message.method === 'Page.loadEventFired') {
      loaded();
    }
  });
  await send('Page.enable', {}, sessionId);
  await send('Page.navigate', { url }, sessionId);
  await load;
  const { result } = await send('Runtime.evaluate', {
    expression: 'document.body ? document.body.innerText : ""', returnByValue: true,
  }, sessionId);
  process.stdout.write(JSON.stringify({ dialogs, body: result.value }) + '\n');
  await send('Target.closeTarget', { targetId });
}
finish(null, 0);
