// Ciphers of node:crypto (OpenSSL 3). Input: {"cases": [{"cipher", "key",
// "iv", "data", "decrypt"?}]} with OpenSSL cipher names ("camellia-128-cfb1",
// "aes-256-ofb", "rc4", "bf-cfb", ...; an empty iv for none); output:
// {"out": [hex]}. RC4, Blowfish and CAST need --openssl-legacy-provider.
'use strict';
const crypto = require('node:crypto');
const { run, bytes, hex } = require('./io.js');

run((input) => ({
  out: input.cases.map((c) => {
    const iv = c.iv ? bytes(c.iv) : null;
    const make = c.decrypt ? crypto.createDecipheriv : crypto.createCipheriv;
    const cipher = make(c.cipher, bytes(c.key), iv);
    cipher.setAutoPadding(false);
    return hex(Buffer.concat([cipher.update(bytes(c.data)), cipher.final()]));
  }),
}));
