#pragma once
// The signed update manifest that the site publishes, and the verified download of the
// new executable. A download only ever produces a checked file beside the executable;
// nothing here runs or installs it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/fields.hpp"
#include "support/json_fwd.hpp"
#include "update/version.hpp"

namespace brisvane::update {

using support::Result;
using support::Token;

// One published build.
struct File {
  std::string name;    // published file name
  std::string url;     // full address to download it from
  std::string sha256;  // 64 hexadecimal digits, either case
  std::int64_t size = 0;
  std::string sig;     // Ed25519 signature (64 bytes) in standard base64
  bool operator==(const File&) const = default;
  using Self = File;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(name), BRISVANE_FIELD(url), BRISVANE_FIELD(sha256), BRISVANE_FIELD(size),
      BRISVANE_FIELD(sig)};
};

struct Manifest {
  std::string latest;
  std::string min;        // omitted when empty
  std::string published;  // as the site writes it
  std::map<std::string, File> files;  // by build kind
  bool operator==(const Manifest&) const = default;
  using Self = Manifest;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(latest), BRISVANE_FIELD(min, Empty), BRISVANE_FIELD(published), BRISVANE_FIELD(files)};
};

support::Json toJson(const File& f);
void fromJson(const support::Json& j, File& f);
support::Json toJson(const Manifest& m);
void fromJson(const support::Json& j, Manifest& m);

// The manifest's entry for a build kind, or "aucun fichier publié pour <build kind>".
Result<File> FileFor(const Manifest& m, std::string_view buildKind);

// Where the site publishes the manifest.
inline constexpr std::string_view kManifestPath = "/telechargements/versions.json";
std::string ManifestURL(const std::string& serverURL);

// Every exchange of the update client is limited to 600 s; callers add their own limits.
inline constexpr std::chrono::seconds kTimeout{600};
inline constexpr std::size_t kMaxManifest = 1u << 20;
inline constexpr std::int64_t kMaxFileSize = 200ll << 20;
// Redirects followed by a download (the site may send it on to a content network).
inline constexpr int kMaxRedirects = 5;

// The release signer's public key (standard base64 of 32 bytes), set at build time.
std::string_view releaseKey();

// Reads the manifest at address.
Result<Manifest> Fetch(const Token& tok, const std::string& address);
// Fetch's reading of the answer's body.
Result<Manifest> readManifest(std::string_view body);

// The text that the release key signs for one file of a version and build kind.
std::string SignedMessage(std::string_view version, std::string_view buildKind, const File& file);

// Checks the file entry's signature with the release key (key: standard base64).
Result<> VerifySignature(std::string_view version, std::string_view buildKind, const File& file, std::string_view key);
inline Result<> VerifySignature(std::string_view version, std::string_view buildKind, const File& file) {
  return VerifySignature(version, buildKind, file, releaseKey());
}

// Downloads the file beside the executable (its path + ".new", mode 0755, written and hashed
// as it arrives, following up to kMaxRedirects redirects) and gives that path once the
// signature, the size and the SHA-256 digest all match. Nothing is
// downloaded when the signature or the announced size is refused; on any failure no
// ".new" file is left and the executable is untouched.
Result<std::filesystem::path> Download(const Token& tok, std::string_view version, std::string_view buildKind,
                                       const std::filesystem::path& executable, const File& file,
                                       std::string_view key);
inline Result<std::filesystem::path> Download(const Token& tok, std::string_view version, std::string_view buildKind,
                                              const std::filesystem::path& executable, const File& file) {
  return Download(tok, version, buildKind, executable, file, releaseKey());
}

}  // namespace brisvane::update
