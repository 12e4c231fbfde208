/*
 * Gets a release manifest over HTTP, picks the file for one build kind and downloads it beside the
 * executable. Data goes from ManifestURL to Fetch, then readManifest and FileFor, and the chosen
 * entry goes to Download. Download checks the entry's signature before any request, then compares
 * the size and SHA-256 of what arrived with the entry. The functions share no mutable state, and
 * failures come back as a Result carrying a message and a short code.
 */
#include "update/update.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "crypto/crypto.hpp"
#include "net/http.hpp"
#include "support/base64.hpp"
#include "support/build_info.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"

namespace brisvane::update {

using support::Error;
using support::fail;
using support::format;
using support::Json;

namespace {

using support::lower;

bool ed25519Verify(const std::string& key, const std::string& sig, const std::string& msg) {
  return crypto::ed25519Verify(key, sig, msg);
}

}  // namespace

std::string_view releaseKey() { return support::kReleaseKey; }

Json toJson(const File& f) { return support::encodeRecord(f); }
void fromJson(const Json& j, File& f) { support::decodeRecord(j, f); }
Json toJson(const Manifest& m) { return support::encodeRecord(m); }
void fromJson(const Json& j, Manifest& m) { support::decodeRecord(j, m); }

// The build kind must match a key of the manifest exactly, case included. The entry is given by
// value, so it may outlive the manifest.
Result<File> FileFor(const Manifest& m, std::string_view buildKind) {
  auto it = m.files.find(std::string(buildKind));
  if (it == m.files.end()) return fail("aucun fichier publié pour " + std::string(buildKind), "nofile");
  return it->second;
}

// Strips all trailing slashes before the path is appended: a server URL ending in "//" loses both,
// and an empty one gives the bare path.
std::string ManifestURL(const std::string& serverURL) {
  std::string s = serverURL;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + std::string(kManifestPath);
}

Result<Manifest> Fetch(const Token& tok, const std::string& address) {
  net::Request req;
  req.url = address;
  req.headers.emplace_back("Accept", "application/json");
  req.maxBody = kMaxManifest;
  auto r = net::KeptClient(kTimeout).Do(tok, req);
  if (!r) return std::unexpected(r.error());
  // Any other status is refused before parsing, even another 2xx, so an error page is never read
  // as a manifest.
  if (r->status != 200) return fail(format("manifeste : HTTP %ld", r->status), "http");
  return readManifest(r->body);
}

Result<Manifest> readManifest(std::string_view body) {
  auto j = support::parseJson(body);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return fail(format("json: cannot unmarshal %s into manifest", j->type_name()), "json");
  Manifest m;
  // The decoder reports a field of the wrong type by throwing; it becomes an ordinary error here,
  // as callers expect a Result.
  try {
    fromJson(*j, m);
  } catch (const support::JsonTypeError& e) {
    return fail(e.what(), "json");
  }
  return m;
}

// Version "1.2.0", kind "k", name "a" and digest "AB12" give "brisvane-release|1.2.0|k|a|ab12".
// Signer and verifier must build the same bytes, so a change to the order, separators or case
// invalidates existing signatures. The size and address stay outside; the digest is what ties the
// signature to the content.
std::string SignedMessage(std::string_view version, std::string_view buildKind, const File& file) {
  std::string msg = "brisvane-release|";
  msg.append(version).append("|").append(buildKind).append("|").append(file.name).append("|");
  msg += lower(file.sha256);
  return msg;
}

Result<> VerifySignature(std::string_view version, std::string_view buildKind, const File& file, std::string_view key) {
  auto pub = support::base64Decode(key);
  // A raw Ed25519 public key is 32 bytes; a bad key gets its own error code, apart from a bad
  // signature.
  if (!pub || pub->size() != 32) return fail("clé publique invalide", "key");
  auto sig = support::base64Decode(file.sig);
  if (!sig || !ed25519Verify(*pub, *sig, SignedMessage(version, buildKind, file)))
    return fail("signature invalide : fichier refusé", "signature");
  return {};
}

Result<std::filesystem::path> Download(const Token& tok, std::string_view version, std::string_view buildKind,
                                       const std::filesystem::path& executable, const File& file,
                                       std::string_view key) {
  std::filesystem::path out = executable;
  out += ".new";
  // Whatever fails leaves no ".new" file behind, not even one from an earlier attempt.
  auto refuse = [&](Error e) -> Result<std::filesystem::path> {
    (void)support::removeFile(out);
    return std::unexpected(std::move(e));
  };
  if (auto v = VerifySignature(version, buildKind, file, key); !v) return refuse(v.error());
  // The lower bound also keeps a negative size from turning into a huge one in the cast to size_t
  // below.
  if (file.size < 1 || file.size > kMaxFileSize) return refuse(Error{"taille annoncée invalide", "size"});

  // Written to ".new" as it arrives, and hashed on the way: the file is never held whole.
  std::optional<support::ProgramWriter> writer;
  if (auto w = support::ProgramWriter::create(out); w) writer.emplace(std::move(*w));
  else return refuse(w.error());
  auto drop = [&](Error e) {
    writer.reset();  // closed before it is removed
    return refuse(std::move(e));
  };
  crypto::Sha256 hash;
  const auto expected = static_cast<std::size_t>(file.size);
  std::size_t received = 0;
  // Starts as success, so a reply without any data passes the write check and is refused by the
  // size comparison instead.
  Result<> written;
  // With 10 bytes expected and 8 received, a piece of 5 is cut to 3: received becomes 11 and the
  // result is false. The count never passes expected + 1, so the subtraction cannot wrap.
  const std::function<bool(std::string_view)> onData = [&](std::string_view piece) {
    // One byte more than announced is enough to tell that the file is too long.
    piece = piece.substr(0, expected + 1 - received);
    received += piece.size();
    hash.update(piece);
    written = writer->write(piece);
    return written && received <= expected;
  };

  net::Request req;
  req.url = file.url;
  // The address may send the download on to a content network: it is not signed, the
  // digest is.
  req.maxRedirects = kMaxRedirects;
  req.maxBody = 64u << 10;  // of an answer other than 2xx, read for nothing but its status
  std::string errBody;
  auto status = net::KeptClient(kTimeout).Receive(tok, req, onData, &errBody);
  if (!status) return drop(status.error());
  if (*status != 200) return drop(Error{format("téléchargement : HTTP %ld", *status), "http"});
  if (!written) return drop(written.error());
  // Finishing can fail too, so it is checked before the file is accepted.
  if (auto f = writer->finish(); !f) return drop(f.error());
  writer.reset();
  if (received != expected)
    return drop(Error{format("taille reçue %lld, attendue %lld", static_cast<long long>(received),
                             static_cast<long long>(file.size)),
                      "size"});
  auto digest = hash.finish();
  if (!digest) return drop(digest.error());
  // The published digest is lower-cased as in SignedMessage, so its letter case affects neither
  // check.
  if (support::hexEncode(*digest) != lower(file.sha256))
    return drop(Error{"empreinte différente : fichier refusé", "digest"});
  return out;
}

}  // namespace brisvane::update
