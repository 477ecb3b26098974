// Parses an MRZ (lines as arguments) with the npm "mrz" package and prints the fields as one JSON line.
// The package folder comes from TESSEL_MRZ_PEER (where install-mrz-peer.sh put it).
import { pathToFileURL } from 'node:url';

const dir = process.env.TESSEL_MRZ_PEER;
const { parse } = await import(pathToFileURL(`${dir}/node_modules/mrz/lib/index.js`).href);
const result = parse(process.argv.slice(2));
const raw = (field) => {
  const d = result.details.find((x) => x.field === field);
  return d && d.ranges && d.ranges.length ? d.ranges[0].raw : null;
};
const f = result.fields;
const sex = f.sex === 'male' ? 'M' : f.sex === 'female' ? 'F' : '<';
console.log(JSON.stringify({
  format: result.format,
  documentCode: raw('documentCode'),
  issuingState: raw('issuingState'),
  nationality: raw('nationality'),
  documentNumber: f.documentNumber,
  documentNumberCheckDigit: f.documentNumberCheckDigit,
  birthDate: f.birthDate,
  birthDateCheckDigit: f.birthDateCheckDigit,
  sex,
  expirationDate: f.expirationDate,
  expirationDateCheckDigit: f.expirationDateCheckDigit,
  lastName: f.lastName,
  firstName: f.firstName,
}));
