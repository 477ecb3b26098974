// One ML-KEM-1024 step by @noble/post-quantum, the peer of the session-key tests (tests/api):
//
//   node mlkem-peer.mjs keygen                 ek=<hex> dk=<hex>
//   node mlkem-peer.mjs encapsulate EK         ct=<hex> ss=<hex>
//   node mlkem-peer.mjs decapsulate DK CT      ss=<hex>
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const [command, a, b] = process.argv.slice(2);

if (command === 'keygen') {
  const { publicKey, secretKey } = ml_kem1024.keygen();
  console.log(`ek=${hex(publicKey)} dk=${hex(secretKey)}`);
} else if (command === 'encapsulate') {
  const { cipherText, sharedSecret } = ml_kem1024.encapsulate(unhex(a));
  console.log(`ct=${hex(cipherText)} ss=${hex(sharedSecret)}`);
} else if (command === 'decapsulate') {
  console.log(`ss=${hex(ml_kem1024.decapsulate(unhex(b), unhex(a)))}`);
} else {
  console.error('usage: mlkem-peer.mjs keygen | encapsulate EK | decapsulate DK CT');
  process.exit(2);
}
