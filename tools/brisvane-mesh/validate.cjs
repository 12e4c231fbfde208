// Runs the Khronos glTF validator (npm package gltf-validator) on GLB files.
// usage: NODE_PATH=<folder>/node_modules node validate.cjs FILE_OR_FOLDER...
// Prints one line per file; exits 1 when any file has an error (warnings are shown only).
'use strict';
const fs = require('fs');
const path = require('path');
const validator = require('gltf-validator');

function collect(p, out) {
  if (fs.statSync(p).isDirectory()) {
    for (const n of fs.readdirSync(p).sort()) collect(path.join(p, n), out);
  } else if (p.endsWith('.glb')) {
    out.push(p);
  }
}

(async () => {
  const files = [];
  for (const a of process.argv.slice(2)) collect(a, files);
  if (files.length === 0) {
    console.error('no GLB file to validate');
    process.exit(1);
  }
  let bad = 0;
  for (const f of files) {
    const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(f)), {
      maxIssues: 100,
      externalResourceFunction: () => Promise.reject(new Error('external resources are not used')),
    });
    const i = report.issues;
    console.log(`${path.basename(f)}: ${i.numErrors} errors, ${i.numWarnings} warnings, ${i.numInfos} infos`);
    for (const m of i.messages) {
      if (m.severity <= 1) console.log(`  ${m.severity === 0 ? 'error' : 'warning'} ${m.code} ${m.pointer || ''}: ${m.message}`);
    }
    if (i.numErrors > 0) bad++;
  }
  console.log(`${files.length - bad} passed, ${bad} failed`);
  process.exit(bad ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
