// Oracle scripts read one JSON document on stdin and write one on stdout;
// byte strings travel as lower-case hex. The answer may be a promise.
'use strict';

function run(answer) {
  const chunks = [];
  process.stdin.on('data', (c) => chunks.push(c));
  process.stdin.on('end', () => {
    const input = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    Promise.resolve(answer(input)).then(
      (output) => process.stdout.write(JSON.stringify(output)),
      (err) => {
        process.stderr.write(String(err && err.stack ? err.stack : err));
        process.exitCode = 1;
      });
  });
}

const bytes = (hex) => new Uint8Array(Buffer.from(hex, 'hex'));
const hex = (b) => Buffer.from(b).toString('hex');

module.exports = { run, bytes, hex };
