/*
 * Runs one whole picture per call through libpng or libjpeg-turbo, from memory to memory. The PNG
 * functions hand libpng small callbacks that read from or append to a std::string, while the JPEG
 * one lets the library grow its own buffer and copies it out at the end. The order of the setup
 * calls matters, since later calls work from the state that earlier ones left.
 */
#pragma once
// libpng and libjpeg-turbo called directly, with the settings the worker's own codecs use:
// the floor the benchmarks hold the worker's time to.
#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "imgx/imgx.hpp"

namespace brisvane::bench {

// Decodes a PNG file to RGBA rows into the buffer that buffer(size) gives.
template <class Buffer>
void bareDecodePNG(const std::string& f, Buffer&& buffer) {
  struct Reader {
    const std::string* f;
    std::size_t at;
  } r{&f, 0};
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_read_fn(p, &r, [](png_structp p, png_bytep out, std::size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(p));
    std::memcpy(out, r->f->data() + r->at, n);
    r->at += n;
  });
  png_read_info(p, info);
  if (!(png_get_color_type(p, info) & PNG_COLOR_MASK_ALPHA)) png_set_add_alpha(p, 0xff, PNG_FILLER_AFTER);
  // Must come before png_get_rowbytes, so that the stride counts the added alpha: an 8-bit RGB row
  // of 2048 pixels is then 8192 bytes, not 6144.
  png_read_update_info(p, info);
  const std::size_t stride = png_get_rowbytes(p, info), h = png_get_image_height(p, info);
  // Called once with the full size; the memory must stay valid until png_read_end, as libpng
  // writes the rows straight into it.
  std::uint8_t* pixels = buffer(stride * h);
  std::vector<png_bytep> rows(h);
  for (std::size_t y = 0; y < h; ++y) rows[y] = pixels + y * stride;
  png_read_image(p, rows.data());
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
}

// PNG at the fastest compression with the SUB filter; opaque drops the alpha channel.
inline std::string bareEncodePNG(const imgx::Image& img, bool opaque = true) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // The empty flush callback keeps libpng from its default one, which would treat the string
  // pointer as a stdio FILE.
  png_set_write_fn(
      p, &out,
      [](png_structp p, png_bytep d, std::size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
      },
      [](png_structp) {});
  png_set_IHDR(p, info, png_uint_32(img.width()), png_uint_32(img.height()), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p, 1);
  png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(p, info);
  // The header says RGB but the rows stay 4 bytes per pixel; on writing, this drops each fourth
  // byte, and the filler value 0 is not used.
  if (opaque) png_set_filler(p, 0, PNG_FILLER_AFTER);
  std::vector<png_bytep> rows(std::size_t(img.height()));
  for (int y = 0; y < img.height(); ++y) rows[std::size_t(y)] = const_cast<png_bytep>(img.rowRel(y));
  png_write_image(p, rows.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

// Baseline JPEG of the picture's colour at this quality.
inline std::string bareEncodeJPEG(const imgx::Image& img, int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 the library allocates the memory itself; buf and size are final
  // only after jpeg_finish_compress, and the caller frees buf.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = JDIMENSION(img.width());
  c.image_height = JDIMENSION(img.height());
  c.input_components = 4;
  // Four bytes per pixel with the fourth ignored; set before jpeg_set_defaults, which chooses the
  // file's colour space from it.
  c.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.rowRel(int(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

}  // namespace brisvane::bench
