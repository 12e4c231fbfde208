// PNG decoding and encoding through libpng. libpng reports errors by longjmp, so every
// function that calls it keeps only plain data in the frames between setjmp and the
// library (no objects with destructors are skipped).
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "imgx/codec.hpp"

namespace brisvane::imgx::detail {

namespace {

// State behind the read callbacks: pngRead walks data through pos, which stays at or below size,
// and pngReadError fills err. The object lives in decodePNG's frame, so the message outlasts the
// longjmp out of libpng.
struct PngIn {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
  char err[200];
};

// libpng requires that an error handler does not return. The text is cut to 199 characters plus
// the terminator, then control jumps to the setjmp in decodePng.
void pngReadError(png_structp p, png_const_charp msg) {
  auto* in = static_cast<PngIn*>(png_get_error_ptr(p));
  std::snprintf(in->err, sizeof in->err, "%s", msg ? msg : "error");
  png_longjmp(p, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Comparing n with the remainder avoids a sum that could wrap, and png_error does not return, so
// the memcpy stays inside data.
void pngRead(png_structp p, png_bytep out, std::size_t n) {
  auto* in = static_cast<PngIn*>(png_get_io_ptr(p));
  if (in->size - in->pos < n) png_error(p, "unexpected EOF");
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
}

// Chunks that never change the pixels: skipped unread (beyond their CRC), so that text,
// profile and other compressed side data cost nothing.
const png_byte kIgnored[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0"
    "sTER\0tEXt\0tIME\0zTXt\0";

// Decodes into rows (w × h RGBA, checked against the header); false with in.err set on
// failure.
bool decodePng(PngIn& in, int w, int h, png_bytep* rows) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, pngReadError, pngWarning);
  if (!p) {
    std::snprintf(in.err, sizeof in.err, "out of memory");
    return false;
  }
  // No setjmp is armed yet, so a null result is handled by hand here.
  png_infop info = png_create_info_struct(p);
  if (!info) {
    png_destroy_read_struct(&p, nullptr, nullptr);
    std::snprintf(in.err, sizeof in.err, "out of memory");
    return false;
  }
  // A png_error raised further down lands here. p and info got their values before setjmp and do
  // not change until they are destroyed, so both can still be released.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  png_set_read_fn(p, &in, pngRead);
  png_set_user_limits(p, png_uint_32(kMaxSide), png_uint_32(kMaxSide));
  png_set_chunk_cache_max(p, 128);
  png_set_chunk_malloc_max(p, 8u << 20);
  png_set_keep_unknown_chunks(p, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  // Each name takes five bytes with its terminator: 18 names and the literal's own final zero make
  // 91 bytes, and 91 / 5 gives 18 again.
  png_set_keep_unknown_chunks(p, PNG_HANDLE_CHUNK_NEVER, kIgnored, int(sizeof kIgnored / 5));
  png_read_info(p, info);
  // The rows were allocated from the size pngHeader read; a larger one here would make libpng
  // write past the picture.
  if (int(png_get_image_width(p, info)) != w || int(png_get_image_height(p, info)) != h)
    png_error(p, "invalid format: header changed");
  const int color = png_get_color_type(p, info);
  const int depth = png_get_bit_depth(p, info);
  // The transforms from here to png_read_update_info bring the colour types to 8-bit RGBA:
  // palettes and small greys are expanded, 16-bit samples lose their low byte, grey is tripled.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(p);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(p);
  const bool trns = png_get_valid(p, info, PNG_INFO_tRNS) != 0;
  if (trns) png_set_tRNS_to_alpha(p);
  if (depth == 16) png_set_strip_16(p);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(p);
  // Alpha comes from the file's own channel, from tRNS, or from this constant 255; adding it on
  // top of either of the others would give a fifth channel.
  if (!(color & PNG_COLOR_MASK_ALPHA) && !trns) png_set_add_alpha(p, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(p);
  png_read_update_info(p, info);
  if (png_get_rowbytes(p, info) != std::size_t(w) * 4) png_error(p, "unsupported pixel layout");
  png_read_image(p, rows);
  // Reading on to the end chunk makes a file cut off after its last pixel fail too.
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

struct PngOut {
  std::string* out;
};

void pngWrite(png_structp p, png_bytep data, std::size_t n) {
  static_cast<PngOut*>(png_get_io_ptr(p))->out->append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}
void pngWriteError(png_structp p, png_const_charp) { png_longjmp(p, 1); }

bool encodePng(PngOut& o, int w, int h, bool opaque, int level, int filters, png_bytep* rows) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &o, pngWriteError, pngWarning);
  if (!p) return false;
  png_infop info = png_create_info_struct(p);
  if (!info) {
    png_destroy_write_struct(&p, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return false;
  }
  png_set_write_fn(p, &o, pngWrite, pngFlush);
  png_set_IHDR(p, info, png_uint_32(w), png_uint_32(h), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p, level);
  png_set_filter(p, PNG_FILTER_TYPE_BASE, filters);
  png_write_info(p, info);
  // Has to follow png_write_info, which gives p the colour type this setting applies to. The rows
  // keep four bytes per pixel either way.
  if (opaque) png_set_filler(p, 0, PNG_FILLER_AFTER);  // drop the alpha byte
  png_write_image(p, rows);
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return true;
}

}  // namespace

// The row pointers aim straight into img, so libpng writes the pixels in place; on failure the
// partly filled picture is dropped.
support::Result<Image> decodePNG(std::string_view data, const Header& hdr) {
  Image img = Image::uninitialized(hdr.width, hdr.height);
  std::vector<png_bytep> rows(std::size_t(hdr.height));
  for (int y = 0; y < hdr.height; ++y) rows[std::size_t(y)] = img.rowRel(y);
  PngIn in{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0, {}};
  if (!decodePng(in, hdr.width, hdr.height, rows.data())) return support::fail(std::string("png: ") + in.err);
  return img;
}

std::string encodePNG(const Image& img, bool best) {
  std::string out;
  if (img.empty()) return out;
  bool opaque = true;
  // Stops at the first row with any transparency; only a fully opaque picture is written as RGB.
  for (int y = 0; y < img.height() && opaque; ++y) opaque = rowOpaque(img.rowRel(y), img.width());
  std::vector<png_bytep> rows(std::size_t(img.height()));
  for (int y = 0; y < img.height(); ++y) rows[std::size_t(y)] = const_cast<png_bytep>(img.rowRel(y));
  // One byte per pixel is a guess that saves regrowth, not a limit.
  out.reserve(std::size_t(img.width()) * std::size_t(img.height()) + 1024);
  PngOut o{&out};
  // The quick setting tries one filter at the lowest compression level; the best one lets libpng
  // choose among all filters for each row.
  const int level = best ? 9 : 1;
  const int filters = best ? PNG_ALL_FILTERS : PNG_FILTER_SUB;
  encodePng(o, img.width(), img.height(), opaque, level, filters, rows.data());
  return out;
}

}  // namespace brisvane::imgx::detail
