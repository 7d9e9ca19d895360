/*
 * Puts together the application's context from built-in constants and the build's inputs. build()
 * leads: it takes the window list from windows(), checks the update settings, parses the version
 * and lists every window label in the capability. The first check that fails ends it with an error
 * instead of a partly filled context. The other functions check or parse what they are given and
 * share no state.
 */
#include "config/config.hpp"
#include "config/window_icon.hpp"

#include <glib.h>

#include <cctype>
#include <charconv>
#include <memory>

namespace config {
namespace {

using mivona::err;
using mivona::Error;

bool is_numeric(std::string_view s) {
  if (s.empty()) return false;
  // The cast matters because std::isdigit is undefined for negative values, which a plain char
  // past ASCII can have.
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

mivona::Result<uint64_t> number(std::string_view part, std::string_view what) {
  if (!is_numeric(part)) return err("{} version number `{}` is not a number", what, part);
  if (part.size() > 1 && part[0] == '0') return err("{} version number `{}` has a leading zero", what, part);
  uint64_t v = 0;
  // Text made only of digits can still be too large: 18446744073709551616 is one past the 64-bit
  // range and is reported through ec.
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || p != part.data() + part.size()) return err("{} version number `{}` is too large", what, part);
  return v;
}

// Checks a dotted list such as `rc.1`. numeric_rules is set for the pre-release part, where `01`
// is refused, and off for build metadata, where it is allowed.
mivona::Status identifiers(std::string_view s, bool numeric_rules, std::string_view what) {
  if (s.empty()) return err("empty {}", what);
  size_t pos = 0;
  // Runs once more when pos equals the size, which happens after a trailing dot: `rc.` then yields
  // an empty identifier and fails. After a normal last identifier, pos is one past the size and
  // the loop ends.
  while (pos <= s.size()) {
    size_t dot = s.find('.', pos);
    if (dot == std::string_view::npos) dot = s.size();
    std::string_view id = s.substr(pos, dot - pos);
    if (id.empty()) return err("empty identifier in {}", what);
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return err("invalid character `{}` in {}", c, what);
    }
    if (numeric_rules && is_numeric(id) && id.size() > 1 && id[0] == '0') {
      return err("numeric identifier `{}` in {} has a leading zero", id, what);
    }
    pos = dot + 1;
  }
  return {};
}

// A window pattern: a label, or a glob over labels. Labels here are plain names.
bool valid_window_pattern(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '/' && c != ':' && c != '*') {
      return false;
    }
  }
  return true;
}

// The update key is the Base64 text of a minisign public-key file: a comment line and the
// key line ("Ed", an 8-byte key id and a 32-byte Ed25519 key, in Base64), each ending "\n".
mivona::Status check_pubkey(const std::string& key) {
  // An empty key passes, and build() hands it on as it is.
  if (key.empty()) return {};
  if (key.size() != 152) return err("the update key has {} characters instead of 152", key.size());
  // Checked before decoding because g_base64_decode skips characters outside its alphabet instead
  // of failing.
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') {
      return Error("the update key is not Base64 text");
    }
  }
  gsize len = 0;
  std::unique_ptr<guchar, decltype(&g_free)> raw(g_base64_decode(key.c_str(), &len), g_free);
  std::string_view text(reinterpret_cast<const char*>(raw.get()), len);
  const Error bad("the update key is not a minisign public key");
  size_t nl = text.find('\n');
  // The search for a newline comes first, so the text isn't empty when back() is called.
  if (nl == std::string_view::npos || text.substr(0, 19) != "untrusted comment: " || text.back() != '\n') return bad;
  // The key line without its final newline. If the only newline is the last character, the count
  // wraps to a huge value, but substr then starts at the end and gives an empty line, which the
  // length check refuses.
  std::string line(text.substr(nl + 1, text.size() - nl - 2));
  if (line.size() != 56) return bad;  // Base64 of 42 bytes
  gsize key_len = 0;
  std::unique_ptr<guchar, decltype(&g_free)> packed(g_base64_decode(line.c_str(), &key_len), g_free);
  // The length is tested first, so that bytes 0 and 1 are there to read.
  if (key_len != 42 || packed.get()[0] != 'E' || packed.get()[1] != 'd') return bad;
  return {};
}

// The feeds live under the base, so it must be an https address with a host of its own.
mivona::Status check_update_base(std::string_view base) {
  if (base.empty()) return {};
  constexpr std::string_view scheme = "https://";
  // The search starts behind the scheme so that its own slashes don't end the host. The view keeps
  // the scheme in front, so a length equal to the scheme's means that no host was given.
  std::string_view host = base.substr(0, base.find_first_of("/?#", scheme.size()));
  if (!base.starts_with(scheme) || host.size() == scheme.size() || base.find_first_of("?# ") != std::string_view::npos)
    return err("the update download base `{}` is not an https address", base);
  return {};
}

}  // namespace

mivona::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Build metadata is cut off first because it may hold dashes of its own: `1.2.3+a-b` has no
  // pre-release part.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    MIVONA_TRY_CTX(identifiers(v.build, false, "build metadata"), fmt::format("invalid version `{}`", text));
    rest = rest.substr(0, plus);
  }
  // Only the first dash splits, so `1.0.0-rc-1` has the pre-release part `rc-1`.
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    MIVONA_TRY_CTX(identifiers(v.pre, true, "pre-release part"), fmt::format("invalid version `{}`", text));
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> parts;
  // Empty parts are kept: `1..3` gives three parts, and number() then refuses the middle one.
  for (size_t pos = 0;;) {
    size_t dot = rest.find('.', pos);
    parts.push_back(rest.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() != 3) return err("invalid version `{}`: expected major.minor.patch", text);
  const char* names[3] = {"major", "minor", "patch"};
  uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto r = number(parts[i], names[i]);
    if (!r) return std::move(r).error().context(fmt::format("invalid version `{}`", text));
    *fields[i] = *r;
  }
  return v;
}

std::vector<platform::WindowConfig> windows() {
  using platform::WindowConfig;
  // Each label must pass valid_window_pattern, since build() lists them all in the capability.
  // Fields that aren't set here keep the defaults of WindowConfig.
  std::vector<WindowConfig> out;

  WindowConfig main;
  main.label = "main";
  // build() names this page again in remote_media_pages, with a leading slash; a new name has to
  // go to both places.
  main.url = "index.html";
  main.title = "Mivona";
  main.width = 1120;
  main.height = 740;
  main.min_width = 860;
  main.min_height = 520;
  main.center = true;
  main.resizable = true;
  main.decorations = true;
  main.shadow = true;
  main.focusable = true;
  main.accept_first_mouse = true;
  out.push_back(main);

  WindowConfig indicator;
  indicator.label = "indicator";
  indicator.url = "indicator.html";
  indicator.title = "Mivona Indicator";
  indicator.width = 200;
  indicator.height = 40;
  indicator.resizable = false;
  indicator.decorations = false;
  indicator.transparent = true;
  indicator.shadow = false;
  // It stays on top on every workspace, so it must not take the keyboard from the window in use.
  indicator.focusable = false;
  indicator.always_on_top = true;
  indicator.visible_on_all_workspaces = true;
  indicator.skip_taskbar = true;
  indicator.accept_first_mouse = true;
  out.push_back(indicator);

  WindowConfig engine;
  engine.label = "engine";
  // Named again in wasm_pages in build(), so the two have to change together.
  engine.url = "engine.html";
  engine.title = "Mivona Engine";
  engine.width = 100;
  engine.height = 100;
  engine.resizable = true;
  engine.decorations = true;
  engine.focusable = false;
  engine.skip_taskbar = true;
  engine.offscreen = true;
  out.push_back(engine);

  WindowConfig debug;
  debug.label = "debug";
  debug.url = "debug.html";
  debug.title = "Mivona Debug";
  debug.width = 520;
  debug.height = 640;
  debug.resizable = true;
  debug.decorations = true;
  debug.focusable = true;
  debug.always_on_top = true;
  debug.visible_on_all_workspaces = true;
  out.push_back(debug);

  WindowConfig prompt;
  prompt.label = "meeting-prompt";
  prompt.url = "meeting-prompt.html";
  prompt.title = "Meeting detected";
  prompt.width = 380;
  prompt.height = 64;
  prompt.resizable = false;
  prompt.decorations = false;
  prompt.transparent = true;
  prompt.shadow = false;
  prompt.focusable = true;  // shown inactive (meeting::show_prompt): the call keeps the keyboard
  prompt.always_on_top = true;
  prompt.visible_on_all_workspaces = true;
  prompt.skip_taskbar = true;
  prompt.accept_first_mouse = true;
  out.push_back(prompt);

  return out;
}

mivona::Result<Context> build(const Inputs& inputs) {
  Context ctx;
  ctx.app.product_name = std::string(kProductName);
  ctx.app.identifier = std::string(kIdentifier);
  ctx.app.windows = windows();
  ctx.app.window_icon = kWindowIcon;
  ctx.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

  // Both update settings may be empty, but one that is filled in and malformed stops the build
  // here.
  MIVONA_TRY_CTX(check_pubkey(inputs.update_pubkey), "invalid updater settings");
  MIVONA_TRY_CTX(check_update_base(inputs.update_base), "invalid updater settings");
  ctx.update_base = inputs.update_base;
  ctx.update_ca_file = inputs.update_ca_file;
  ctx.plugins = mivona::Json::object();
  // The endpoints start out empty, and the key goes in as the text it came as, not decoded.
  ctx.plugins["updater"] = mivona::Json{
      {"endpoints", mivona::Json::array()}, {"pubkey", inputs.update_pubkey}, {"requireSignedVersion", true}};

  // Copying a Table copies only its pointers, so the entries and slots behind them must outlive
  // the context.
  ctx.app.assets = std::make_shared<config::assets::EmbeddedAssets>(inputs.assets);
  ctx.app.wasm_pages = {"/engine.html"};
  // The main window shows the account's notes, whose pictures and audio live at the service.
  ctx.app.remote_media_pages = {"/index.html"};

  auto version = parse_semver(inputs.version_text);
  if (!version) return std::move(version).error();
  // The app keeps the version as written, while the package below gets the parsed form.
  ctx.app.version = std::string(inputs.version_text);
  ctx.package = PackageInfo{std::string(kProductName), *version, "", std::string(kDescription),
                            std::string(kPackageName)};

  // The capability: every declared window, named exactly.
  for (const auto& w : ctx.app.windows) {
    // The check would let `*` through, but the labels declared in windows() hold none, so each
    // entry stands for one window.
    if (!valid_window_pattern(w.label)) return err("invalid window pattern `{}` in the capability", w.label);
    ctx.app.capability_windows.push_back(w.label);
  }
  return ctx;
}

}  // namespace config
