// JPEG decoding and encoding through libjpeg-turbo. Errors leave the library by longjmp,
// so the functions that call it keep only plain data between setjmp and the library.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "imgx/codec.hpp"

namespace brisvane::imgx::detail {

namespace {

// Coefficient buffers of progressive pictures are the decoder's big allocation: a
// 64 Mi pixel CMYK picture needs 512 MiB; anything asking more is refused.
constexpr long kJpegMemory = 768L << 20;
// Every scan of a progressive stream walks the whole picture, and a scan coded as long
// end-of-band runs costs only a few bytes; real files have a dozen scans or so.
constexpr int kMaxScans = 100;
constexpr long kMaxWarnings = 1000;

struct JpegErr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char msg[JMSG_LENGTH_MAX + 32];
};

[[noreturn]] void jpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  std::longjmp(e->jump, 1);
}

[[noreturn]] void jpegFail(j_common_ptr c, const char* msg) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  std::snprintf(e->msg, sizeof e->msg, "%s", msg);
  std::longjmp(e->jump, 1);
}

// Warnings that mean the picture data is cut short or broken are errors here: the
// library would otherwise fill the rest of the picture with grey and carry on. A
// progression that refines coefficients never sent is refused too: it lets a tiny file
// make the decoder work through a huge picture.
void jpegEmit(j_common_ptr c, int level) {
  if (level >= 0) return;
  const int code = c->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE ||
      code == JWRN_BOGUS_PROGRESSION)
    jpegErrorExit(c);
  if (++c->err->num_warnings > kMaxWarnings) jpegFail(c, "too many corrupt-data warnings");
}

void jpegProgress(j_common_ptr c) {
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxScans)
    jpegFail(c, "too many scans");
}

void jpegQuietEmit(j_common_ptr, int) {}

void initErr(JpegErr& err, jpeg_error_mgr* (*std)(jpeg_error_mgr*)) {
  std(&err.pub);
  err.pub.error_exit = jpegErrorExit;
  err.pub.emit_message = jpegEmit;
  err.msg[0] = 0;
}

inline std::uint8_t mul255(unsigned a, unsigned b) { return std::uint8_t((a * b + 127) / 255); }

// Decodes at 1 ÷ denom of the size (1, 2, 4 or 8; the codec scales in its transform): the
// output is ceil(width ÷ denom) × ceil(height ÷ denom), which w × h must be.
bool decodeJpeg(JpegErr& err, const unsigned char* data, std::size_t size, int w, int h, int denom,
                std::uint8_t* first, std::ptrdiff_t stride, std::uint8_t* scratch) {
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr prog;
  initErr(err, jpeg_std_error);
  cinfo.err = &err.pub;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  prog.progress_monitor = jpegProgress;
  cinfo.progress = &prog;
  cinfo.mem->max_memory_to_use = kJpegMemory;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if ((int(cinfo.image_width) + denom - 1) / denom != w || (int(cinfo.image_height) + denom - 1) / denom != h)
    jpegFail(reinterpret_cast<j_common_ptr>(&cinfo), "invalid format: conflicting sizes");
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(denom);
  bool cmyk = false;
  switch (cinfo.num_components) {
    case 1:
    case 3:
      cinfo.out_color_space = JCS_EXT_RGBA;
      break;
    case 4:
      cinfo.out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      jpegFail(reinterpret_cast<j_common_ptr>(&cinfo), "unsupported JPEG feature: number of components");
  }
  // Adobe CMYK files store their ink values inverted.
  const bool inverted = cinfo.saw_Adobe_marker;
  jpeg_start_decompress(&cinfo);
  if (int(cinfo.output_width) != w || int(cinfo.output_height) != h)
    jpegFail(reinterpret_cast<j_common_ptr>(&cinfo), "unsupported JPEG feature: scaled output");
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* dst = first + std::ptrdiff_t(cinfo.output_scanline) * stride;
    JSAMPROW row = cmyk ? scratch : dst;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
      jpegFail(reinterpret_cast<j_common_ptr>(&cinfo), "unexpected EOF");
    if (cmyk) {
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* s = scratch + 4 * x;
        std::uint8_t* d = dst + 4 * x;
        unsigned c = s[0], m = s[1], y = s[2], k = s[3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        d[0] = mul255(c, k);
        d[1] = mul255(m, k);
        d[2] = mul255(y, k);
        d[3] = 255;
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Encodes rows of RGBA pixels (the alpha byte ignored); rowsOf(y) gives row y.
bool encodeJpeg(JpegErr& err, const Image& img, int quality, std::uint8_t* scratch,
                unsigned char** buf, unsigned long* size) {
  jpeg_compress_struct cinfo;
  initErr(err, jpeg_std_error);
  err.pub.emit_message = jpegQuietEmit;
  cinfo.err = &err.pub;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = JDIMENSION(img.width());
  cinfo.image_height = JDIMENSION(img.height());
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const int w = img.width();
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t* src = img.rowRel(int(cinfo.next_scanline));
    JSAMPROW row = const_cast<JSAMPROW>(src);
    if (!rowOpaque(src, w)) {
      // Paint the row over white.
      std::memcpy(scratch, src, std::size_t(w) * 4);
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = scratch + 4 * x;
        const unsigned a = p[3];
        if (a == 255) continue;
        const unsigned white = 255 * (255 - a);
        for (int c = 0; c < 3; ++c) p[c] = std::uint8_t((p[c] * a + white + 127) / 255);
      }
      row = scratch;
    }
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

support::Result<Image> decodeJPEG(std::string_view data, const Header& hdr, int denom) {
  denom = denom == 2 || denom == 4 || denom == 8 ? denom : 1;
  const int w = (hdr.width + denom - 1) / denom, h = (hdr.height + denom - 1) / denom;
  Image img = Image::uninitialized(w, h);
  std::vector<std::uint8_t> scratch(std::size_t(w) * 4);
  JpegErr err;
  if (!decodeJpeg(err, reinterpret_cast<const unsigned char*>(data.data()), data.size(), w, h, denom,
                  img.rowRel(0), img.stride(), scratch.data()))
    return support::fail(std::string("jpeg: ") + err.msg);
  return img;
}

std::string encodeJPEG(const Image& img, int quality) {
  std::string out;
  if (img.empty()) return out;
  quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
  std::vector<std::uint8_t> scratch(std::size_t(img.width()) * 4);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  JpegErr err;
  encodeJpeg(err, img, quality, scratch.data(), &buf, &size);
  if (buf) {
    out.assign(reinterpret_cast<const char*>(buf), size);
    std::free(buf);
  }
  return out;
}

}  // namespace brisvane::imgx::detail
