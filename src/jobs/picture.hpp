#pragma once
// What can be told of a user's picture before it goes to ComfyUI: whether it is a picture
// at all (a known image signature), and whether its header declares a size that the
// decoders here accept. A picture failing either fails on every worker: its job says so
// without retry instead of bouncing from lender to lender.
#include <optional>
#include <string_view>

#include "jobs/stream.hpp"

namespace brisvane::jobs {

// Formats told apart by their signature. PNG and JPEG are decoded here; the others only by
// ComfyUI (they go there as they are).
enum class PictureFormat { PNG, JPEG, GIF, BMP, WebP, TIFF, ICO, HEIF, JXL, PSD, QOI, PNM };

struct PictureHeader {
  PictureFormat format = PictureFormat::PNG;
  // The declared size, when the header tells it (always for PNG, JPEG, GIF, BMP, WebP).
  std::optional<int> width, height;
};

// The format from the signature and, where the header gives it, the declared size; nothing
// for bytes with no known image signature. Reads only the first bytes, never fails.
std::optional<PictureHeader> sniffPicture(std::string_view bytes);

// The user's picture checked before any upload, each failure a job error without retry:
// "l'entrée n'est pas une image" (no known signature), "image illisible : " and the reader's
// error (a PNG or JPEG header that cannot be read), "image trop grande" (a declared side of
// 0 or above 16384, or more than 64 Mi pixels).
Result<> checkPicture(std::string_view bytes);

}  // namespace brisvane::jobs
