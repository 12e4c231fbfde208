// Screenshots of an X display (xwd) as RGB pixels, and a small PNG writer.
'use strict';
const { execFileSync } = require('node:child_process');
const zlib = require('node:zlib');

// The whole screen of display as {width, height, rgb} (3 bytes per pixel).
function grab(display) {
  const buf = execFileSync('xwd', ['-root', '-silent'], { env: { ...process.env, DISPLAY: display }, maxBuffer: 64 << 20 });
  const u32 = (i) => buf.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const width = u32(4);
  const height = u32(5);
  const byteOrder = u32(7);
  const bpp = u32(11);
  const bytesPerLine = u32(12);
  const masks = [u32(14), u32(15), u32(16)];
  const ncolors = u32(19);
  if (bpp !== 32 && bpp !== 24) throw new Error('xwd: ' + bpp + ' bits per pixel');
  const step = bpp / 8;
  const shift = (m) => { let s = 0; while (m && !(m & 1)) { m >>>= 1; s++; } return s; };
  const shifts = masks.map(shift);
  const data = headerSize + ncolors * 12;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = data + y * bytesPerLine + x * step;
      const px = byteOrder === 0 ? buf.readUIntLE(o, step) : buf.readUIntBE(o, step);
      for (let c = 0; c < 3; c++) rgb[(y * width + x) * 3 + c] = ((px & masks[c]) >>> shifts[c]) & 255;
    }
  }
  return { width, height, rgb };
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, body) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(body.length);
  const tb = Buffer.concat([Buffer.from(type, 'ascii'), body]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(tb));
  return Buffer.concat([len, tb, crc]);
}
function png({ width, height, rgb }) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) rgb.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// How many pixels of the rectangle have exactly this colour, and how many distinct colours it has.
function survey(shot, x0, y0, w, h, colour) {
  let same = 0;
  const colours = new Set();
  for (let y = y0; y < y0 + h; y++) {
    for (let x = x0; x < x0 + w; x++) {
      const o = (y * shot.width + x) * 3;
      const r = shot.rgb[o], g = shot.rgb[o + 1], b = shot.rgb[o + 2];
      if (colour && r === colour[0] && g === colour[1] && b === colour[2]) same++;
      colours.add((r << 16) | (g << 8) | b);
    }
  }
  return { same, colours: colours.size };
}

module.exports = { grab, png, survey };
