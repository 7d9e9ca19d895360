// The application protocol's rules, free of any web view: how a request path finds an
// embedded file (with the fallbacks that let "/" and "/debug" work), the MIME type of the
// reply, and the content-security policy sent with it. The GTK back end's scheme handler
// calls serve() on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/app_config.hpp"

namespace platform::protocol {

struct Reply {
  std::string path;  // the entry served, with its leading "/"
  Bytes body;
  std::string mime;
  std::string csp;  // Content-Security-Policy header value
};

struct Policy {
  // Pages (paths with the leading "/") that compile WebAssembly.
  std::vector<std::string> wasm_pages;
  // Pages that show images and audio from https addresses (a note's pictures and recording);
  // every other page loads media from its own origin only.
  std::vector<std::string> remote_media_pages;
};

// Resolves a request path: a trailing "/" and the leading "/" are removed and an empty
// path means "index.html"; then the path itself, the path + ".html", the path +
// "/index.html" and finally "/index.html" are tried. Nothing when even that is missing.
std::optional<Reply> serve(const AssetProvider& assets, std::string_view request_path, const Policy& policy);

// From the extension, and from the content when the extension says nothing.
std::string mime_type(std::string_view path, const Bytes& body);

// Own origin only. Scripts: files of the own origin, no inline script, no eval; WebAssembly
// compilation only on the pages listed in the policy. Styles: own files plus the page's own
// inline <style> elements, admitted by their SHA-256 hashes.
std::string content_security_policy(std::string_view path, const Bytes& body, const Policy& policy);

// The file-system paths of a drop's "text/uri-list": one URI per line (CR LF or LF), lines
// starting with "#" are comments. Only file URIs of this computer (no host, or "localhost")
// count, percent-decoded; other URIs, relative or malformed ones and paths holding a NUL are
// left out. In the list's order.
std::vector<std::string> dropped_paths(std::string_view uri_list);

}  // namespace platform::protocol
