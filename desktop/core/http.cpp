/*
 * Makes HTTP requests through libcurl, following redirects itself so that each new address passes
 * the same check as the first. perform copies the request, sets up one easy handle afresh for each
 * hop, and run_hop drives the transfer while the callbacks pass the reply to the caller's Stream.
 * The callbacks share a Transfer, whose flags and stored error perform reads once the hop is over
 * to tell a cancel, a callback's refusal and a network failure apart. send builds on perform and
 * gathers the reply in memory. Errors made here carry a Failure with kind, connection state and
 * status, which send uses to keep a partial reply.
 */
#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/quitting.hpp"

namespace http {
namespace {

constexpr int kMaxRedirects = 10;
// Replies read into memory are the service's JSON: far below this.
constexpr size_t kMaxInMemoryBody = size_t{32} << 20;

void global_init() {
  // curl_global_init isn't thread-safe in every libcurl build, so simultaneous first requests must
  // not both run it. perform calls this before it creates its handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURLcode(CURL_GLOBAL_DEFAULT)); });
}

// These deleters let unique_ptr own libcurl's objects, so every early return frees them.
// unique_ptr skips the deleter for a null pointer.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The parts of an address that decide where a request goes.
struct Address {
  std::string scheme, host, port;
};

// A part that is absent and a part that can't be read both come back as an empty string. libcurl
// allocates the text, so it is copied and then released with curl_free.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

Result<Address> parse(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error("couldn't parse the address");
  // The view may not end in a null byte, which libcurl needs, hence the copy. With no flags set,
  // an address without a scheme fails instead of having one guessed.
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc));
  }
  Address a;
  a.scheme = url_part(u.get(), CURLUPART_SCHEME);
  // Scheme and host are lowercased because allowed, is_loopback_host and same_origin compare them
  // byte for byte.
  std::transform(a.scheme.begin(), a.scheme.end(), a.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  a.host = url_part(u.get(), CURLUPART_HOST);
  std::transform(a.host.begin(), a.host.end(), a.host.begin(), [](unsigned char c) { return std::tolower(c); });
  // The default port is filled in when the address names none: https without a port gives "443",
  // so it counts as the same origin as https with :443 written out.
  a.port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return a;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// perform applies this rule to the first address and again to every redirect target before
// connecting to it.
Status allowed(const Address& a) {
  if (a.scheme == "https") return mivona::ok();
  if (a.scheme == "http" && is_loopback_host(a.host)) return mivona::ok();
  return Error("only https addresses (or http on this computer) may be reached");
}

auto logger() {
  static auto l = mivona::log::target("http");
  return l;
}

// What a failed transfer means to the person waiting for it; the transfer library's own text
// goes to the log.
std::string plain_words(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "this computer is offline";
    case CURLE_COULDNT_CONNECT: return "the server didn't answer";
    // libcurl reports the total limit, the connect limit and the low-speed limit with this one
    // code, so a stalled download gets these words too.
    case CURLE_OPERATION_TIMEDOUT: return "the server didn't answer in time";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return "the secure connection to the server failed";
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return "the connection broke off";
    default: return "the connection failed";
  }
}

// The attached record is what callers can act on: status stays 0 when no reply head arrived, and
// connected tells whether a connection had been made.
Error failure(std::string message, Failure::Kind kind, bool connected = false, long status = 0) {
  return Error(std::move(message)).attach(Failure{kind, connected, status});
}

// One hop of a request: the state the callbacks share.
struct Transfer {
  // Borrowed, like curl below: both must outlive the hop. A new Transfer is made for each hop, so
  // no flag carries over a redirect.
  const Stream* stream = nullptr;
  CURL* curl = nullptr;
  bool started = false;  // on_start has been called
  bool cancelled = false;
  bool location = false;  // the reply's head has a Location header
  std::optional<Error> failure;  // a callback's own error
};

// The caller's cancel, and the program's end: no transfer outlives the quit.
bool poll_cancel(Transfer& t) {
  // The flag latches: once set, neither source is asked again, and perform sees the cancel even if
  // the caller's function would later return false. A missing cancelled function means that only
  // the program's end can cancel.
  if (!t.cancelled && (mivona::quitting::begun() || (t.stream->cancelled && t.stream->cancelled()))) t.cancelled = true;
  return t.cancelled;
}

// Runs one hop as curl_easy_perform would, waiting on the transfer's sockets and on the
// program's end together, so that a quit ends a transfer that is waiting for a peer at once.
CURLcode run_hop(CURL* c, Transfer& t) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // Only one transfer was added, so a count of zero means it has ended and its message holds the
    // result. This comes before the cancel check, so a transfer that has just completed isn't
    // turned into a cancelled one here.
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
      result = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (poll_cancel(t)) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // A negative descriptor means there is nothing extra to wait on. The poll then still returns
    // within 1000 ms, which also bounds how long a caller's cancel can go unnoticed while the
    // sockets are idle.
    curl_waitfd quit{mivona::quitting::descriptor(), CURL_WAIT_POLLIN, 0};
    const unsigned extra = quit.fd >= 0 ? 1 : 0;
    if (curl_multi_poll(multi.get(), extra ? &quit : nullptr, extra, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // The easy handle belongs to perform and is used again for the next hop, so it must leave the
  // multi handle before that is destroyed on return. Its transfer information stays readable
  // afterwards.
  curl_multi_remove_handle(multi.get(), c);
  return result;
}

bool is_redirect(CURL* c, long status) {
  if (status < 300 || status >= 400) return false;
  char* location = nullptr;
  // With automatic following off, libcurl still works out the absolute target and reports it here.
  // It is null when the reply had no Location, so a plain 304 counts as a final answer.
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  return location != nullptr;
}

// Notes a Location header; the redirect address itself comes from libcurl after the transfer.
size_t on_header(char* data, size_t, size_t size, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  constexpr std::string_view kLocation = "location:";
  // The header line isn't null-terminated, so its length is checked before the bytes are compared.
  // The return value must equal size, or libcurl aborts the transfer.
  if (size >= kLocation.size()) {
    bool match = true;
    for (size_t i = 0; i < kLocation.size() && match; ++i)
      match = std::tolower(static_cast<unsigned char>(data[i])) == kLocation[i];
    if (match) t.location = true;
  }
  return size;
}

size_t on_write(char* data, size_t, size_t size, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // Returning size discards the body without ending the transfer, and on_start stays uncalled, so
  // the caller hears only of the final reply. A 3xx without Location falls through and is
  // delivered like any other reply.
  if (status >= 300 && status < 400 && t.location) return size;  // the body of a redirect about to be followed
  if (poll_cancel(t)) return 0;                   // the chunk is not passed on
  if (!t.started) {
    t.started = true;
    if (t.stream->on_start) {
      if (Status s = t.stream->on_start(status); !s) {
        // Returning fewer bytes than given makes libcurl stop with a general write error. The
        // callback's own error is kept here so that perform can return it instead.
        t.failure = std::move(s).error();
        return 0;
      }
    }
  }
  // libcurl may report an empty body as a chunk of size 0. Returning 0 then means success, and
  // on_start has already run above.
  if (size == 0 || !t.stream->on_data) return size;
  if (Status s = t.stream->on_data({reinterpret_cast<const uint8_t*>(data), size}); !s) {
    t.failure = std::move(s).error();
    return 0;
  }
  return size;
}

// Called often during a transfer and about once a second while nothing moves, connection
// set-up included, so a cancel never waits for the next chunk.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return poll_cancel(*static_cast<Transfer*>(user)) ? 1 : 0;
}

// Decides whether sensitive headers may follow a redirect. Both sides must come from parse, which
// lowercases names and fills in default ports.
bool same_origin(const Address& a, const Address& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool named(const Header& h, std::string_view name) {
  if (h.name.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(h.name[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

}  // namespace

void set_json_body(Request& request, const Json& body) {
  request.body = body.dump();
  // Header names ignore case, so an earlier "content-type" is removed as well; otherwise two such
  // headers would be sent.
  std::erase_if(request.headers, [](const Header& h) { return named(h, "Content-Type"); });
  request.headers.push_back({"Content-Type", "application/json"});
}

Status check_address(std::string_view url) {
  auto a = parse(url);
  if (!a) return std::move(a).error();
  return allowed(*a);
}

// An address that doesn't parse gives false, and so does https to a loopback host.
bool is_loopback_http(std::string_view url) {
  auto a = parse(url);
  return a && a->scheme == "http" && is_loopback_host(a->host);
}

// Gives an address fit for messages and logs: login, options, query and fragment are removed,
// while scheme, host, port and path stay. Setting a part to null clears it. Text that doesn't
// parse is replaced whole, not echoed.
std::string redacted(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "(an unusable address)";
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return url_part(u.get(), CURLUPART_URL);
}

// Returns the status of the last hop, and a 404 or 500 is a success here; an error means that no
// complete reply was obtained or a callback refused it. Runs on the calling thread until the
// request ends.
Result<long> perform(const Client& client, const Request& first, const Stream& stream) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return failure("couldn't start an HTTP transfer", Failure::Kind::transport);
  CURL* c = handle.get();

  // A redirect may change the method, body, headers and address, so the work is done on a copy.
  Request request = first;
  auto address = parse(request.url);
  if (!address) return failure(address.error().full(), Failure::Kind::refused);
  if (Status ok = allowed(*address); !ok) return failure(ok.error().full(), Failure::Kind::refused);

  curl_off_t spent_us = 0;  // of the total time limit, by the hops before this one
  for (int hop = 0;; ++hop) {
    Transfer t;
    t.stream = &stream;
    t.curl = c;
    // The handle keeps pointers to this buffer, to t and to the header list, so they must live
    // until run_hop returns.
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string range = fmt::format("{}-", request.range_from);

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& h : request.headers) {
      // "Name;" is libcurl's form for a header sent with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      // On failure the append returns null and leaves the old list alone, so ownership moves only
      // after success. Giving up the list earlier would leak it, and resetting without release
      // would free the list just extended.
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (!next) return failure("couldn't prepare the request headers", Failure::Kind::transport);
      (void)headers.release();
      headers.reset(next);
    }

    // Clears the previous hop's options, including its body and its pointers to a Transfer, buffer
    // and header list that no longer exist.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy can't reach this computer's loopback addresses.
    if (address->scheme == "http") curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (!client.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, client.user_agent.c_str());
    if (!client.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, client.ca_file.c_str());
    if (client.total_timeout.count() > 0) {
      // The total limit covers all hops together. With 30000 ms allowed and 1250900 µs spent,
      // 30000 - 1250 = 28750 ms remain. Zero must not reach libcurl, which reads it as no limit;
      // it can only occur after an earlier hop, so the failure is marked as connected.
      const curl_off_t left_ms = client.total_timeout.count() - spent_us / 1000;
      if (left_ms <= 0) return failure("the request timed out", Failure::Kind::timed_out, true);
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left_ms));
    }
    if (client.connect_timeout.count() > 0)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
    if (client.stall_bytes_per_second > 0 && client.stall_after.count() > 0) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, client.stall_bytes_per_second);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.stall_after.count()));
    }
    // A status of 400 or more then ends the transfer with CURLE_HTTP_RETURNED_ERROR, and perform
    // returns that status without calling on_start or on_data.
    if (stream.skip_error_bodies) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // An open-ended range: with range_from 1000 the value is "1000-", from byte 1000 to the end.
    if (request.range_from != 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    if (request.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      // Tells libcurl not to wait for a body, which a reply to HEAD never has even when it states
      // a length.
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      // This changes only the verb; the body, if there is one, comes from the options below.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
      // The explicit size lets the body contain null bytes. libcurl doesn't copy the data, so
      // request.body must stay unchanged until the hop is over.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    }

    CURLcode rc = run_hop(c, t);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t hop_us = 0;
    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &hop_us);
    spent_us += hop_us;
    curl_off_t connected_us = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_us);

    // Cancel and callback errors are tested before rc, because both also surface as libcurl errors
    // and would otherwise be reported as a broken connection.
    if (t.cancelled) return failure(std::string(kCancelled), Failure::Kind::cancelled, connected_us > 0, status);
    if (t.failure) return std::move(*t.failure).attach(Failure{Failure::Kind::callback, true, status});
    if (rc == CURLE_HTTP_RETURNED_ERROR) return status;
    if (rc != CURLE_OK) {
      const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // Only scheme, host and port of the address are written, since path and query can hold
      // private data.
      logger()->warn("{} {}://{}{} failed: {}", request.method, address->scheme, address->host,
                     address->port.empty() ? std::string() : ":" + address->port, why);
      auto kind = rc == CURLE_OPERATION_TIMEDOUT ? Failure::Kind::timed_out : Failure::Kind::transport;
      return failure(plain_words(rc), kind, connected_us > 0, status);
    }

    if (is_redirect(c, status)) {
      char* location = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      // hop starts at 0, so ten redirects are followed and the eleventh fails (10 + 1 > 10): at
      // most eleven requests are sent.
      if (hop + 1 > kMaxRedirects)
        return failure(fmt::format("more than {} redirects", kMaxRedirects), Failure::Kind::transport, true, status);
      auto next = parse(location);
      if (!next) return failure(fmt::format("unusable redirect: {}", next.error().full()), Failure::Kind::refused, true);
      if (Status ok = allowed(*next); !ok)
        return failure(fmt::format("refused a redirect: {}", ok.error().full()), Failure::Kind::refused, true);
      // As browsers do: 303 turns any method into GET, 301 and 302 turn a POST into a GET.
      if ((status == 303 && request.method != "HEAD") ||
          ((status == 301 || status == 302) && request.method == "POST")) {
        // The body and its type go together with the method. Other cases, such as 307 and 308 or a
        // 301 answer to DELETE, repeat the request unchanged.
        request.method = "GET";
        request.body.reset();
        std::erase_if(request.headers, [](const Header& h) { return named(h, "Content-Type"); });
      }
      // The headers are removed from the working copy for good: on a path from A to B and back to
      // A, the last request goes without them too.
      if (!same_origin(*address, *next)) std::erase_if(request.headers, [](const Header& h) { return h.sensitive; });
      // location points into the handle's memory, so it is copied before the next round resets the
      // handle.
      request.url = location;
      address = std::move(next);
      continue;
    }

    // An empty body calls no write callback: the caller still learns that the reply began.
    if (!t.started && stream.on_start) {
      // This covers replies such as 204 or the answer to HEAD. If on_start refuses, its error is
      // returned just as one raised during the transfer would be.
      t.started = true;
      if (Status s = stream.on_start(status); !s) return std::move(s).error().attach(Failure{Failure::Kind::callback, true, status});
    }
    return status;
  }
}

// Success doesn't mean the body is whole: callers must look at cut_short. It is set when the
// transfer failed after a status had arrived, with the bytes received so far left in body.
Result<Response> send(const Client& client, const Request& request) {
  Response response;
  Stream stream;
  stream.on_start = [&](long status) {
    response.status = status;
    return mivona::ok();
  };
  stream.on_data = [&](std::span<const uint8_t> chunk) -> Status {
    // The check comes before the append, so the body never exceeds 32 MiB (33554432 bytes). The
    // error stops the transfer, and the reply is then returned as cut short.
    if (response.body.size() + chunk.size() > kMaxInMemoryBody) return Error("the reply is too large");
    response.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return mivona::ok();
  };
  auto status = perform(client, request, stream);
  if (status) {
    response.status = *status;
    return response;
  }
  const Failure* f = status.error().detail<Failure>();
  // For example, a connection lost after a 200 and 4 KB of data gives status 200, those 4 KB and
  // the error in cut_short. Cancelled and refused requests stay plain errors even when a status is
  // known.
  if (f && f->status > 0 && f->kind != Failure::Kind::cancelled && f->kind != Failure::Kind::refused) {
    response.status = f->status;
    response.cut_short = std::move(status).error();
    return response;
  }
  return std::move(status).error();
}

// The texts are literals, so the returned view stays valid for the whole run. An unlisted code
// gives an empty view, which callers must expect.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace http
