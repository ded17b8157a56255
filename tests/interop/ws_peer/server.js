// Test peer for the WebSocket and HTTP upgrade layers, on 127.0.0.1.
//   node server.js WS_PORT UPGRADE_PORT
// WebSocket (ws package): echoes Binary messages. The query of the request
// picks what else it does:
//   ed=NAME     early data comes in header NAME (default Sec-WebSocket-Protocol);
//               it is decoded (base64url) and echoed first
//   proto=echo|wrong|none   the subprotocol answered (default echo)
//   send=ping|text|close    sent right after the upgrade
// HTTP upgrade: answers 101, then echoes raw bytes; ?after=TEXT puts TEXT
// right after the head.
'use strict';
const http = require('http');
const { WebSocketServer } = require('ws');

const [wsPort, upgradePort] = process.argv.slice(2).map(Number);

function query(req) {
  return new URL(req.url, 'http://x').searchParams;
}

const wss = new WebSocketServer({
  port: wsPort,
  host: '127.0.0.1',
  handleProtocols: (protocols, req) => {
    const mode = query(req).get('proto') || 'echo';
    if (mode === 'none') return false;
    if (mode === 'wrong') return 'wrong-protocol';
    return protocols.values().next().value;
  },
});
wss.on('connection', (ws, req) => {
  const q = query(req);
  const name = (q.get('ed') || 'sec-websocket-protocol').toLowerCase();
  const early = req.headers[name];
  if (early) ws.send(Buffer.from(early.split(',')[0].trim(), 'base64url'));
  const send = q.get('send');
  if (send === 'ping') ws.ping(Buffer.from('pp'));
  if (send === 'text') ws.send('text', { binary: false });
  if (send === 'close') ws.close();
  ws.on('message', (data, isBinary) => {
    if (isBinary) ws.send(data, { binary: true });
  });
  ws.on('error', () => {});
});

const upgrade = http.createServer((req, res) => {
  res.writeHead(400);
  res.end();
});
upgrade.on('upgrade', (req, socket, head) => {
  const after = query(req).get('after') || '';
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: ' + (req.headers.upgrade || '') +
               '\r\nConnection: Upgrade\r\n\r\n' + after);
  if (head.length) socket.write(head);
  socket.pipe(socket);
  socket.on('error', () => {});
});
upgrade.listen(upgradePort, '127.0.0.1');

let ready = 0;
function listening() {
  if (++ready === 2) console.log('listening');
}
wss.on('listening', listening);
upgrade.on('listening', listening);
