// ML-KEM-768 by @noble/post-quantum, and the FIPS 203 encapsulation-key
// check by the `mlkem` package (noble 0.4.1 checks the key by a round trip
// through Compress_12 and Decompress_12, which lets coefficients of q and
// above pass). Input: {"cases": [{"d", "z", "m", "tampered_ct"?}],
// "encapsulate": [{"ek", "m"}]}. For each case: the keys of (d, z),
// encapsulation to them with m, decapsulation of that ciphertext and of
// `tampered_ct` if given. For each "encapsulate" entry: `mlkem`'s ciphertext
// and secret, or the error an invalid key raises.
'use strict';
const { ml_kem768 } = require('@noble/post-quantum/ml-kem');
const { MlKem768 } = require('mlkem');
const { run, bytes, hex } = require('./io.js');

run(async (input) => {
  const cases = (input.cases || []).map((c) => {
    const seed = new Uint8Array([...bytes(c.d), ...bytes(c.z)]);
    const { publicKey, secretKey } = ml_kem768.keygen(seed);
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, bytes(c.m));
    const out = {
      ek: hex(publicKey),
      dk: hex(secretKey),
      ct: hex(cipherText),
      ss: hex(sharedSecret),
      decapsulated: hex(ml_kem768.decapsulate(cipherText, secretKey)),
    };
    if (c.tampered_ct) out.tampered_ss = hex(ml_kem768.decapsulate(bytes(c.tampered_ct), secretKey));
    return out;
  });
  const kem = new MlKem768();
  const encapsulate = [];
  for (const e of input.encapsulate || []) {
    try {
      const [ct, ss] = await kem.encap(bytes(e.ek), bytes(e.m));
      encapsulate.push({ ct: hex(ct), ss: hex(ss) });
    } catch (err) {
      encapsulate.push({ error: String(err.message) });
    }
  }
  return { cases, encapsulate };
});
