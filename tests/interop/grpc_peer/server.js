// The peers of the gRPC and xhttp layers' interop tests.
//
//   node server.js PORT grpc [SERVICE]      @grpc/grpc-js serving gun.proto's
//                                           GunService/Tun, also under
//                                           /SERVICE/Tun when given (h2c)
//   node server.js PORT grpc-raw            node's http2: on /GunService/Tun a
//                                           message "ok", then half a message,
//                                           then the end of the body
//   node server.js PORT xhttp PATH MIN MAX  node's http2: checks the xhttp
//                                           request (path PATH, content-type,
//                                           Referer padding of MIN..MAX "X"),
//                                           answers 200 and echoes, or 400
//   node server.js PORT never               node's http2: never answers
//
// Prints "listening" once it accepts connections, "call PATH" for each gRPC
// call, "request PATH" for each HTTP/2 request, "refused REASON" when an
// xhttp check fails, and "body N" when a request body ended after N bytes.
//
// The gRPC echo ends the call with a status on command: a message whose
// bytes are "status CODE MESSAGE" ends it with that code and message.
'use strict';
const http2 = require('node:http2');
const path = require('node:path');
const { createRequire } = require('node:module');

// The npm packages come from tests/oracles/node (scripts/setup installs them).
const oracles = createRequire(path.resolve(__dirname, '../../oracles/node/package.json'));

const [port, mode, ...rest] = process.argv.slice(2);

function grpcServer(custom) {
  const grpc = oracles('@grpc/grpc-js');
  const loader = oracles('@grpc/proto-loader');
  const def = loader.loadSync(path.join(__dirname, 'gun.proto'), { keepCase: true });
  const gun = grpc.loadPackageDefinition(def).GunService.service;
  const tun = (call) => {
    console.log(`call ${call.getPath()}`);
    let received = 0;
    call.on('data', (hunk) => {
      received += hunk.data.length;
      const command = /^status (\d+) (.*)$/s.exec(hunk.data.toString('utf8'));
      if (command) {
        call.emit('error', { code: Number(command[1]), details: command[2] });
        return;
      }
      call.write(hunk);
    });
    call.on('end', () => {
      console.log(`body ${received}`);
      call.end();
    });
    call.on('error', () => {});
  };
  const server = new grpc.Server();
  server.addService(gun, { Tun: tun });
  if (custom) {
    // The same method under another service name: a copy of the loaded
    // definition with its path changed.
    const renamed = { Tun: { ...gun.Tun, path: `/${custom}/Tun` } };
    server.addService(renamed, { Tun: tun });
  }
  server.bindAsync(`127.0.0.1:${port}`, grpc.ServerCredentials.createInsecure(), (err) => {
    if (err) throw err;
    console.log('listening');
  });
}

function http2Server(onStream) {
  const server = http2.createServer();
  server.on('stream', (stream, headers) => {
    console.log(`request ${headers[':path']}`);
    let received = 0;
    stream.on('data', (chunk) => { received += chunk.length; });
    stream.on('end', () => console.log(`body ${received}`));
    stream.on('error', () => {});
    onStream(stream, headers);
  });
  server.listen(Number(port), '127.0.0.1', () => console.log('listening'));
}

function message(bytes) {
  const head = Buffer.from([0, 0, 0, 0, 0, 0x0a, bytes.length]);
  head.writeUInt32BE(bytes.length + 2, 1);
  return Buffer.concat([head, bytes]);
}

if (mode === 'grpc') {
  grpcServer(rest[0]);
} else if (mode === 'grpc-raw') {
  http2Server((stream) => {
    stream.respond({ ':status': 200, 'content-type': 'application/grpc' });
    stream.write(message(Buffer.from('ok')));
    stream.end(message(Buffer.from('cut short')).subarray(0, 8));
  });
} else if (mode === 'xhttp') {
  const [want, min, max] = [rest[0], Number(rest[1]), Number(rest[2])];
  http2Server((stream, headers) => {
    const base = want.split('?')[0];
    const padding = new RegExp(`^http://${headers[':authority']}${base.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\?x_padding=(X*)$`);
    const referer = padding.exec(headers.referer || '');
    let reason = null;
    if (headers[':method'] !== 'POST') reason = `method ${headers[':method']}`;
    else if (headers[':path'] !== want) reason = `path ${headers[':path']}`;
    else if (headers['content-type'] !== 'application/grpc') reason = `content-type ${headers['content-type']}`;
    else if (!referer) reason = `referer ${headers.referer}`;
    else if (referer[1].length < min || referer[1].length > max) reason = `padding ${referer[1].length}`;
    if (reason) {
      console.log(`refused ${reason}`);
      stream.respond({ ':status': 400 }, { endStream: true });
      return;
    }
    stream.respond({ ':status': 200 });
    stream.pipe(stream);
  });
} else if (mode === 'never') {
  http2Server((stream) => stream.resume());
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
