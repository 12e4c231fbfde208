/*
 * Reads what is published and downloads one file of it, checked against a release key. Fetch()
 * gets the manifest, FileFor() picks the entry for a kind, and Download() takes that entry with
 * its version and leaves the file beside the executable as ".new". Download() calls
 * VerifySignature() itself, so callers need not do so first. Failures come back as a Result with a
 * short code such as nofile, signature or digest.
 */
#include "update/update.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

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

// Built on first use, then shared by Fetch() and Download().
net::Client& client() {
  static net::Client c(kTimeout);
  return c;
}

using support::lower;

Result<std::string> sha256Hex(std::string_view data) {
  auto digest = crypto::sha256(data);
  if (!digest) return std::unexpected(digest.error());
  return support::hexEncode(*digest);
}

bool ed25519Verify(const std::string& key, const std::string& sig, const std::string& msg) {
  return crypto::ed25519Verify(key, sig, msg);
}

}  // namespace

std::string_view releaseKey() { return support::kReleaseKey; }

Json toJson(const File& f) { return support::encodeRecord(f); }
void fromJson(const Json& j, File& f) { support::decodeRecord(j, f); }
Json toJson(const Manifest& m) { return support::encodeRecord(m); }
void fromJson(const Json& j, Manifest& m) { support::decodeRecord(j, m); }

Result<File> FileFor(const Manifest& m, std::string_view kind) {
  auto it = m.files.find(std::string(kind));
  if (it == m.files.end()) return fail("aucun fichier publié pour " + std::string(kind), "nofile");
  return it->second;
}

std::string ManifestURL(const std::string& serverURL) {
  // Trailing slashes are all stripped, so host, host/ and host// give the same address.
  std::string s = serverURL;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + std::string(kManifestPath);
}

Result<Manifest> Fetch(const Token& tok, const std::string& address) {
  net::Request req;
  req.url = address;
  req.headers.emplace_back("Accept", "application/json");
  req.maxBody = kMaxManifest;
  auto r = client().Do(tok, req);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return fail(format("manifeste : HTTP %ld", r->status), "http");
  return readManifest(r->body);
}

Result<Manifest> readManifest(std::string_view body) {
  auto j = support::parseJson(body);
  if (!j) return std::unexpected(j.error());
  // Valid JSON such as [] or 3 gets past the parser, so the type is checked before decoding.
  if (!j->is_object()) return fail(format("json: cannot unmarshal %s into manifest", j->type_name()), "json");
  Manifest m;
  try {
    // A field of the wrong type makes the decoder throw; catching it here turns that into an
    // ordinary json error.
    fromJson(*j, m);
  } catch (const support::JsonTypeError& e) {
    return fail(e.what(), "json");
  }
  return m;
}

std::string SignedMessage(std::string_view version, std::string_view kind, const File& file) {
  // Must match byte for byte what was signed: version 1.2, kind k, name a.bin and digest AB give
  // brisvane-release|1.2|k|a.bin|ab. Lower-casing keeps the digest's case in the manifest from
  // affecting the signature.
  std::string msg = "brisvane-release|";
  msg.append(version).append("|").append(kind).append("|").append(file.name).append("|");
  msg += lower(file.sha256);
  return msg;
}

Result<> VerifySignature(std::string_view version, std::string_view kind, const File& file, std::string_view key) {
  auto pub = support::base64Decode(key);
  if (!pub || pub->size() != 32) return fail("clé publique invalide", "key");
  auto sig = support::base64Decode(file.sig);
  if (!sig || !ed25519Verify(*pub, *sig, SignedMessage(version, kind, file)))
    return fail("signature invalide : fichier refusé", "signature");
  return {};
}

Result<std::filesystem::path> Download(const Token& tok, std::string_view version, std::string_view kind,
                                       const std::filesystem::path& executable, const File& file,
                                       std::string_view key) {
  std::filesystem::path out = executable;
  out += ".new";
  // Whatever fails leaves no ".new" file behind, not even one from an earlier attempt.
  auto refuse = [&](Error e) -> Result<std::filesystem::path> {
    (void)support::removeFile(out);
    return std::unexpected(std::move(e));
  };
  // Runs before the request, so a refused entry costs no download.
  if (auto v = VerifySignature(version, kind, file, key); !v) return refuse(v.error());
  // Must precede the cast below: a negative size would turn into a huge std::size_t.
  if (file.size < 1 || file.size > kMaxFileSize) return refuse(Error{"taille annoncée invalide", "size"});

  net::Request req;
  req.url = file.url;
  // One byte more than announced is enough to tell that the file is too long.
  const auto expected = static_cast<std::size_t>(file.size);
  req.maxBody = expected + 1;
  auto r = client().Do(tok, req);
  std::string body;
  if (!r) {
    // This becomes the same size error as a body one byte too long: with 1000 announced, both
    // report 1001 received.
    if (r.error().code != "toolarge") return refuse(r.error());
    // Longer than announced: only the first size + 1 bytes count.
    return refuse(Error{format("taille reçue %lld, attendue %lld", static_cast<long long>(expected + 1),
                               static_cast<long long>(file.size)),
                        "size"});
  }
  if (r->status != 200) return refuse(Error{format("téléchargement : HTTP %ld", r->status), "http"});
  body = std::move(r->body);
  if (body.size() > expected + 1) body.resize(expected + 1);

  // From here on the new file may be on disk, so each later failure has to leave through refuse,
  // which deletes it.
  if (auto w = support::writeExecutable(out, body); !w) return refuse(w.error());
  if (body.size() != expected)
    return refuse(Error{format("taille reçue %lld, attendue %lld", static_cast<long long>(body.size()),
                               static_cast<long long>(file.size)),
                        "size"});
  auto digest = sha256Hex(body);
  if (!digest) return refuse(digest.error());
  // The signature covers this digest, so a match ties the received bytes to the signed version,
  // kind and name.
  if (*digest != lower(file.sha256)) return refuse(Error{"empreinte différente : fichier refusé", "digest"});
  return out;
}

}  // namespace brisvane::update
