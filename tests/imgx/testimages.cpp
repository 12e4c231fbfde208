/*
 * Builds PNG and JPEG files in memory by driving libpng and libjpeg directly, and makes a bare PNG
 * header and a generated picture for comparisons. Each full-file writer is split in two: the outer
 * function owns the output and the row data, and the inner one runs the codec and turns its
 * longjmp errors into a false result. The outer function aborts on false, so input that the codec
 * rejects ends the test program instead of yielding a partial file.
 */
#include "testimages.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace brisvane::imgx::testing {

namespace {

void appendBytes(png_structp p, png_bytep data, std::size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
}
void noFlush(png_structp) {}

bool writePngInto(const PngSpec& s, std::string* out, png_bytep* rows) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return false;
  }
  png_set_write_fn(p, out, appendBytes, noFlush);
  png_set_IHDR(p, info, png_uint_32(s.width), png_uint_32(s.height), s.bitDepth, s.colorType,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> pal;
  if (!s.palette.empty()) {
    // Stops at the last whole triple: 7 bytes give two colours and the odd byte is dropped.
    for (std::size_t i = 0; i + 2 < s.palette.size(); i += 3)
      pal.push_back(png_color{s.palette[i], s.palette[i + 1], s.palette[i + 2]});
    png_set_PLTE(p, info, pal.data(), int(pal.size()));
  }
  if (!s.trns.empty()) {
    if (s.colorType == 3) {
      png_set_tRNS(p, info, s.trns.data(), int(s.trns.size()), nullptr);
    } else {
      png_color_16 key{};
      // Key samples are 16 bits wide, high byte first, so the bytes 1 and 2 give 258. At least two
      // bytes must be present.
      key.gray = png_uint_16(s.trns[0] << 8 | s.trns[1]);
      if (s.trns.size() >= 6) {
        key.red = png_uint_16(s.trns[0] << 8 | s.trns[1]);
        key.green = png_uint_16(s.trns[2] << 8 | s.trns[3]);
        key.blue = png_uint_16(s.trns[4] << 8 | s.trns[5]);
      }
      png_set_tRNS(p, info, nullptr, 0, &key);
    }
  }
  png_write_info(p, info);
  // The caller's rows stay full and in plain order; libpng picks the pixels of each Adam7 pass out
  // of them.
  if (s.interlaced) png_set_interlace_handling(p);
  png_write_image(p, rows);
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return true;
}

// pub must stay the first member: libjpeg passes back a pointer to it alone, and jumpOut casts
// that to the whole struct.
struct JpegJump {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void jumpOut(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegJump*>(c->err)->jump, 1); }

bool writeJpegInto(int w, int h, int comps, const std::uint8_t* data, bool progressive, int quality,
                   unsigned char** buf, unsigned long* size) {
  jpeg_compress_struct c;
  JpegJump err;
  c.err = jpeg_std_error(&err.pub);
  // The default error_exit ends the process. The replacement and its jump target are set before
  // jpeg_create_compress because that call can already raise an error.
  err.pub.error_exit = jumpOut;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, buf, size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = comps;
  // Must come before jpeg_set_defaults, which derives the file's colour space from it. Counts
  // other than 1 and 3 are taken as CMYK.
  c.in_color_space = comps == 1 ? JCS_GRAYSCALE : comps == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(data + std::size_t(c.next_scanline) * w * comps);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

std::string writePng(const PngSpec& s) {
  std::string out;
  // Derived from the data, so bit depth and channel count need no handling here: 32 bytes over 2
  // rows give 16 per row. The height must not be zero.
  const std::size_t rowBytes = s.rows.size() / std::size_t(s.height);
  std::vector<png_bytep> rows;
  for (int y = 0; y < s.height; ++y) rows.push_back(const_cast<png_bytep>(s.rows.data() + y * rowBytes));
  if (!writePngInto(s, &out, rows.data())) std::abort();
  return out;
}

std::string writeJpeg(int w, int h, int comps, const std::vector<std::uint8_t>& data, bool progressive,
                      int quality) {
  // A null buffer and a zero size make jpeg_mem_dest allocate with malloc, hence the free() once
  // the bytes are copied.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (!writeJpegInto(w, h, comps, data.data(), progressive, quality, &buf, &size)) std::abort();
  std::string out(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

std::string pngHeaderOnly(std::uint32_t w, std::uint32_t h) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  unsigned char chunk[4 + 4 + 13] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  auto put = [](unsigned char* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 8), p[3] = std::uint8_t(v);
  };
  put(chunk + 8, w);
  put(chunk + 12, h);
  chunk[16] = 8;  // depth
  chunk[17] = 6;  // RGBA
  out.append(reinterpret_cast<const char*>(chunk), sizeof chunk);
  unsigned char crc[4];
  // The checksum covers the type and the 13 data bytes, 17 in all, but not the length field.
  put(crc, std::uint32_t(crc32(crc32(0, nullptr, 0), chunk + 4, 17)));
  out.append(reinterpret_cast<const char*>(crc), 4);
  return out;
}

Image pattern(int w, int h) {
  Image img(w, h);
  // Red and green run from 0 to 255 across the picture: a width of 5 gives 0, 63, 127, 191, 255.
  // The max() avoids dividing by zero when a side is 1.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.set(x, y, RGBA{std::uint8_t(x * 255 / std::max(w - 1, 1)), std::uint8_t(y * 255 / std::max(h - 1, 1)),
                         std::uint8_t((x * 7 + y * 3) & 255), 255});
  return img;
}

bool samePixels(const Image& a, const Image& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (int y = 0; y < a.height(); ++y)
    if (!std::equal(a.rowRel(y), a.rowRel(y) + 4 * a.width(), b.rowRel(y))) return false;
  return true;
}

}  // namespace brisvane::imgx::testing
