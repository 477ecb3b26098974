// ML-KEM vectors from @noble/post-quantum, an implementation independent of ours.
//
//   node mlkem-vectors.mjs generate [randomCount]   vectors on stdout: fixed seeds and messages for
//                                                   ML-KEM-512/768/1024, then randomCount random ones each
//   node mlkem-vectors.mjs check FILE               decapsulates with noble the ciphertexts that our side
//                                                   wrote into FILE and compares the shared secrets
//
// A vector line holds key=value fields in hex: set, seed (d || z), m, ek, dk, ct, ss, and ctbad/ssbad,
// a ciphertext with one flipped bit and the implicit-rejection secret that noble derives for it.
import { ml_kem512, ml_kem768, ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';

const sets = { 'ML-KEM-512': ml_kem512, 'ML-KEM-768': ml_kem768, 'ML-KEM-1024': ml_kem1024 };
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));

function vector(name, seed, m) {
  const kem = sets[name];
  const { publicKey, secretKey } = kem.keygen(seed);
  const { cipherText, sharedSecret } = kem.encapsulate(publicKey, m);
  const bad = Uint8Array.from(cipherText);
  bad[bad.length >> 1] ^= 0x01;
  const ssbad = kem.decapsulate(bad, secretKey);
  return `set=${name} seed=${hex(seed)} m=${hex(m)} ek=${hex(publicKey)} dk=${hex(secretKey)} ` +
    `ct=${hex(cipherText)} ss=${hex(sharedSecret)} ctbad=${hex(bad)} ssbad=${hex(ssbad)}`;
}

function generate(randomCount) {
  const out = ['# ML-KEM vectors generated with @noble/post-quantum 0.8.0 (tools/mlkem-vectors)'];
  let index = 0;
  for (const name of Object.keys(sets)) {
    for (let v = 0; v < 2; v++, index++) {
      const seed = Uint8Array.from({ length: 64 }, (_, j) => (index * 64 + j) & 0xff);
      const m = Uint8Array.from({ length: 32 }, (_, j) => (0x80 + index * 32 + j) & 0xff);
      if (index === 0) seed.forEach((_, j) => (seed[j] = j)); // 00..3F
      out.push(vector(name, seed, m));
    }
    for (let r = 0; r < randomCount; r++) out.push(vector(name, randomBytes(64), randomBytes(32)));
  }
  // The check value of the 768 parameter set: seed 00..3F.
  const seed = Uint8Array.from({ length: 64 }, (_, j) => j);
  out.push(vector('ML-KEM-768', seed, new Uint8Array(32)));
  process.stdout.write(out.join('\n') + '\n');
}

function check(file) {
  let count = 0;
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const f = Object.fromEntries(line.split(' ').map((kv) => kv.split('=')));
    const ss = hex(sets[f.set].decapsulate(unhex(f.ct), unhex(f.dk)));
    if (ss !== f.ss) {
      console.error(`mismatch for ${f.set}: noble ${ss}, ours ${f.ss}`);
      process.exit(1);
    }
    count++;
  }
  if (count === 0) {
    console.error('no vectors to check');
    process.exit(1);
  }
  console.log(`noble decapsulated ${count} ciphertexts of ours`);
}

const [mode, arg] = process.argv.slice(2);
if (mode === 'generate') generate(Number(arg ?? 0));
else if (mode === 'check') check(arg);
else {
  console.error('usage: mlkem-vectors.mjs generate [randomCount] | check FILE');
  process.exit(2);
}
