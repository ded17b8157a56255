// The HTTP/2 peer of the HTTP/2 layer's interop tests, on node's built-in
// http2 module.
//
//   node server.mjs PORT [--tls CERT KEY] [--max-streams N]
//
// Prints "listening" once it accepts connections, "request METHOD AUTHORITY
// PATH" for each request, "body N" when a request body ended after N bytes,
// and "closed" when a connection closes. The path says what to do:
//   /echo          the request body comes back as the response body
//   /status/NNN    a response head with that status and no body
//   /never         no response at all
//   /reset         a 200 head, then RST_STREAM CANCEL (and no END_STREAM) on
//                  the first body bytes
import fs from 'node:fs';
import http2 from 'node:http2';

const args = process.argv.slice(2);
const port = Number(args[0]);
const options = { settings: {} };
let tls = false;
for (let i = 1; i < args.length; i++) {
  if (args[i] === '--tls') {
    tls = true;
    options.cert = fs.readFileSync(args[++i]);
    options.key = fs.readFileSync(args[++i]);
    options.ALPNProtocols = ['h2'];
  } else if (args[i] === '--max-streams') {
    options.settings.maxConcurrentStreams = Number(args[++i]);
  }
}

const server = tls ? http2.createSecureServer(options) : http2.createServer(options);
server.on('session', (session) => session.on('close', () => console.log('closed')));
server.on('stream', (stream, headers) => {
  const path = headers[':path'];
  console.log(`request ${headers[':method']} ${headers[':authority']} ${path}`);
  let received = 0;
  stream.on('data', (chunk) => { received += chunk.length; });
  stream.on('end', () => console.log(`body ${received}`));
  stream.on('error', () => {});
  const status = /^\/status\/(\d{3})$/.exec(path);
  if (path === '/echo') {
    stream.respond({ ':status': 200 });
    stream.pipe(stream);
  } else if (status) {
    stream.respond({ ':status': Number(status[1]) }, { endStream: true });
    stream.resume();
  } else if (path === '/reset') {
    // close() ends our side before it resets; waiting for trailers keeps
    // that END_STREAM back, so the peer sees the reset alone.
    stream.respond({ ':status': 200 }, { waitForTrailers: true });
    stream.once('data', () => stream.close(http2.constants.NGHTTP2_CANCEL));
  } else if (path === '/never') {
    stream.resume();
  } else {
    stream.respond({ ':status': 404 }, { endStream: true });
  }
});
server.listen(port, '127.0.0.1', () => console.log('listening'));
