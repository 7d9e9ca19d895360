/*
 * Answers a page request with an embedded file plus the headers' values, and turns a dropped URI
 * list into local paths. For a request, serve() settles which entry is sent, then mime_type() and
 * content_security_policy() work from that entry's path and bytes, the latter calling mime_type()
 * again to decide whether there are inline styles to hash. Drops take a separate route:
 * dropped_paths() splits the text into lines and file_uri_path() accepts or rejects each one. The
 * functions keep no state between calls.
 */
#include "platform/app/protocol.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/log.hpp"

namespace platform::protocol {
namespace {

// Changes byte for byte, so the result has the input's length; inline_styles() relies on that to
// use offsets from the lowered copy in the original.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The directory part is cut off first so that a dot in a folder name doesn't count: "/v1.2/page"
// gives "", while "/a/Logo.PNG" gives "png".
std::string extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : lower(name.substr(dot + 1));
}

// The prefix must be given in lower case, since only the body's bytes are lowered. Leading white
// space in the body is skipped.
bool starts_with_ci(const Bytes& body, std::string_view prefix) {
  size_t i = 0;
  while (i < body.size() && std::isspace(body[i])) ++i;
  // i never passes body.size(), so the subtraction can't wrap around, and the loop below stays
  // within the body.
  if (body.size() - i < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    if (std::tolower(body[i + k]) != prefix[k]) return false;
  }
  return true;
}

bool is_html(std::string_view path, const Bytes& body) { return mime_type(path, body) == "text/html"; }

std::string sha256_base64(std::string_view text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  std::array<guint8, 32> digest{};
  // In and out: the buffer's size going in, the number of digest bytes written coming out.
  gsize len = digest.size();
  g_checksum_get_digest(sum, digest.data(), &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest.data(), len);
  std::string out(b64);
  g_free(b64);
  return out;
}

// The text of every inline <style> element, as the browser hashes it.
std::vector<std::string_view> inline_styles(std::string_view html) {
  std::vector<std::string_view> out;
  // Only the search uses the lowered copy. The views returned point into html, because a hash of
  // lowered text wouldn't match; they are valid only as long as html's bytes are.
  std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<style", pos)) != std::string::npos) {
    char after = pos + 6 < low.size() ? low[pos + 6] : '\0';
    // The name must end here, so "<styles>" is passed over while "<style>" and "<style media=...>"
    // count. At the end of the text the '\0' fails the test too.
    if (after != '>' && !std::isspace(static_cast<unsigned char>(after))) {
      pos += 6;
      continue;
    }
    size_t open_end = low.find('>', pos);
    if (open_end == std::string::npos) break;
    size_t close = low.find("</style", open_end);
    if (close == std::string::npos) break;
    // For "<style>a{}</style>", open_end is 6 and close is 10, so 3 characters from offset 7 are
    // taken: "a{}". White space inside the element is kept, as it is part of what gets hashed.
    out.push_back(html.substr(open_end + 1, close - open_end - 1));
    pos = close;
  }
  return out;
}

// Leaves mime and csp empty; serve() fills them once it has settled on an entry.
std::optional<Reply> lookup(const AssetProvider& assets, const std::string& path) {
  auto bytes = assets.get(path);
  if (!bytes) return std::nullopt;
  return Reply{path, std::move(*bytes), {}, {}};
}

}  // namespace

std::string mime_type(std::string_view path, const Bytes& body) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},          {"htm", "text/html"},
      {"js", "text/javascript"},      {"mjs", "text/javascript"},
      {"css", "text/css"},            {"json", "application/json"},
      {"map", "application/json"},    {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},       {"png", "image/png"},
      {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},           {"webp", "image/webp"},
      {"ico", "image/x-icon"},        {"woff2", "font/woff2"},
      {"woff", "font/woff"},          {"ttf", "font/ttf"},
      {"otf", "font/otf"},            {"txt", "text/plain"},
      {"wav", "audio/wav"},           {"mp3", "audio/mpeg"},
      {"onnx", "application/octet-stream"},
  };
  std::string ext = extension(path);
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  // No telling extension: look at the content.
  if (starts_with_ci(body, "<!doctype html") || starts_with_ci(body, "<html")) return "text/html";
  // Binary signatures are tested before the text check below, which would only tell text from
  // other bytes.
  if (body.size() >= 4 && body[0] == 0 && body[1] == 'a' && body[2] == 's' && body[3] == 'm') return "application/wasm";
  if (body.size() >= 8 && body[0] == 0x89 && body[1] == 'P' && body[2] == 'N' && body[3] == 'G') return "image/png";
  if (body.size() >= 4 && body[0] == 'w' && body[1] == 'O' && body[2] == 'F' && body[3] == '2') return "font/woff2";
  bool text = g_utf8_validate(reinterpret_cast<const gchar*>(body.data()), static_cast<gssize>(body.size()), nullptr);
  // Control characters are valid UTF-8, so they need this second test; tab, line feed and carriage
  // return are let through.
  for (uint8_t c : body) text = text && (c >= 0x20 || c == '\n' || c == '\r' || c == '\t');
  return text ? "text/plain" : "application/octet-stream";
}

std::string content_security_policy(std::string_view path, const Bytes& body, const Policy& policy) {
  std::string script = "'self'";
  // The whole path is compared, so a page listed as "/debug.html" isn't matched by "/debug".
  if (std::find(policy.wasm_pages.begin(), policy.wasm_pages.end(), path) != policy.wasm_pages.end()) {
    script += " 'wasm-unsafe-eval'";
  }
  const bool remote_media = std::find(policy.remote_media_pages.begin(), policy.remote_media_pages.end(), path) !=
                            policy.remote_media_pages.end();
  std::string style = "'self'";
  if (is_html(path, body)) {
    std::string_view html(reinterpret_cast<const char*>(body.data()), body.size());
    for (std::string_view css : inline_styles(html)) style += " 'sha256-" + sha256_base64(css) + "'";
  }
  return fmt::format(
      "default-src 'self'; script-src {}; style-src {}; img-src 'self' data: blob:{}; font-src 'self' data:; "
      "connect-src 'self'; media-src 'self' blob:{}; worker-src 'self' blob:; object-src 'none'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      script, style, remote_media ? " https:" : "", remote_media ? " https:" : "");
}

std::optional<Reply> serve(const AssetProvider& assets, std::string_view request_path, const Policy& policy) {
  auto log = mivona::log::target("protocol");
  std::string_view p = request_path;
  // The trailing slash goes first; for "/" that leaves nothing, and the check on the next line
  // keeps front() off an empty view.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string path = p.empty() ? "index.html" : std::string(p);

  // "/debug/" has become "debug" here, so the tries are "/debug", "/debug.html",
  // "/debug/index.html" and "/index.html". The first hit wins.
  auto reply = lookup(assets, "/" + path);
  if (!reply) {
    log->debug("Asset `{}` not found; fallback to {}.html", path, path);
    reply = lookup(assets, "/" + path + ".html");
  }
  if (!reply) {
    log->debug("Asset `{}` not found; fallback to {}/index.html", path, path);
    reply = lookup(assets, "/" + path + "/index.html");
  }
  if (!reply) {
    log->debug("Asset `{}` not found; fallback to index.html", path);
    reply = lookup(assets, "/index.html");
  }
  if (!reply) return std::nullopt;
  reply->mime = mime_type(reply->path, reply->body);
  // Uses the path of the entry found, not the one requested: a request for "/debug" answered by
  // "/debug.html" is looked up in the policy's lists as "/debug.html".
  reply->csp = content_security_policy(reply->path, reply->body, policy);
  return reply;
}

namespace {

std::optional<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return std::nullopt;
  uri.remove_prefix(scheme.size());
  size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  // The slash stays, so the path starts with "/".
  uri.remove_prefix(slash);
  // A query or a fragment names no file ("?" and "#" in a file name come percent-encoded).
  if (uri.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  for (size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == '%') {
      // An escape cut short by the end of the text yields -1 and rejects the whole URI, as does a
      // digit that isn't hexadecimal.
      int hi = i + 1 < uri.size() ? hex(uri[i + 1]) : -1;
      int lo = i + 2 < uri.size() ? hex(uri[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, "A". Decoding comes after the search for "?" and "#", so
      // "%23" can still put a "#" in a file name.
      c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return std::nullopt;
      // Skips the two digits; the loop's own step skips the "%".
      i += 2;
    }
    path += c;
  }
  return path;
}

}  // namespace

std::vector<std::string> dropped_paths(std::string_view uri_list) {
  std::vector<std::string> out;
  while (!uri_list.empty()) {
    size_t nl = uri_list.find('\n');
    std::string_view line = uri_list.substr(0, nl);
    // A last line without a line feed takes all that remains, which ends the loop.
    uri_list.remove_prefix(nl == std::string_view::npos ? uri_list.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = file_uri_path(line)) out.push_back(std::move(*path));
  }
  return out;
}

}  // namespace platform::protocol
