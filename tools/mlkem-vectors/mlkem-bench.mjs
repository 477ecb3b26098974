// Cost of ML-KEM-1024 key generation, encapsulation and decapsulation in @noble/post-quantum, printed
// as "<operation> <microseconds per operation>" lines for the crypto benchmark to show beside ours.
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';

function measure(fn, minMs = 300) {
  for (let i = 0; i < 5; i++) fn();
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < minMs * 1e6) {
    fn();
    n++;
    elapsed = Number(process.hrtime.bigint() - start);
  }
  return elapsed / 1e3 / n;
}

const seed = new Uint8Array(64).fill(7);
const { publicKey, secretKey } = ml_kem1024.keygen(seed);
const { cipherText } = ml_kem1024.encapsulate(publicKey);
console.log(`keygen ${measure(() => ml_kem1024.keygen(seed)).toFixed(1)}`);
console.log(`encapsulate ${measure(() => ml_kem1024.encapsulate(publicKey)).toFixed(1)}`);
console.log(`decapsulate ${measure(() => ml_kem1024.decapsulate(cipherText, secretKey)).toFixed(1)}`);
