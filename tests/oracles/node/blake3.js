// BLAKE3 key derivation with byte contexts by @noble/hashes (b3sum takes a
// text context only). Input: {"cases": [{"context", "material", "length"}]};
// output: {"keys": [hex]}.
'use strict';
const { blake3 } = require('@noble/hashes/blake3');
const { run, bytes, hex } = require('./io.js');

run((input) => ({
  keys: input.cases.map((c) => hex(blake3(bytes(c.material), { context: bytes(c.context), dkLen: c.length }))),
}));
