#include "core/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

namespace download {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Stream* stream = nullptr;
  CURL* curl = nullptr;
  bool started = false;
  bool cancelled = false;
  std::optional<Error> failure;  // a callback's own error
};

bool poll_cancel(Transfer& t) {
  if (!t.cancelled && t.stream->cancelled && t.stream->cancelled()) t.cancelled = true;
  return t.cancelled;
}

size_t on_write(char* data, size_t, size_t size, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400) return size;  // the body of a redirect being followed
  if (poll_cancel(t)) return 0;                    // the chunk is not passed on
  if (!t.started) {
    t.started = true;
    if (t.stream->on_start) {
      if (Status s = t.stream->on_start(status); !s) {
        t.failure = std::move(s).error();
        return 0;
      }
    }
  }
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

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

uint64_t size_limit(uint64_t size) { return size + std::max<uint64_t>(size / 100, uint64_t{64} << 10); }

std::string status_error(long status, std::string_view url) {
  return fmt::format("HTTP status {} for url ({})", status, url);
}

Result<long> get(const std::string& url, uint64_t range_from, const Options& options, const Stream& stream) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return Error("couldn't start an HTTP transfer");
  CURL* c = handle.get();
  Transfer t;
  t.stream = &stream;
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string range = fmt::format("{}-", range_from);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Mivona");
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.stall_bytes_per_second);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_after.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (range_from != 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  if (t.cancelled) return Error(std::string(kCancelled));
  if (t.failure) return std::move(*t.failure);
  if (rc == CURLE_HTTP_RETURNED_ERROR) return status;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected_us = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_us);
    if (connected_us > 0) {
      const auto secs = options.stall_after.count();
      return mivona::err("the download stalled: less than {} bytes per second for {} second{}",
                         options.stall_bytes_per_second, secs, secs == 1 ? "" : "s");
    }
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return mivona::err("couldn't download {}: {}", url, why);
  }
  // An empty body calls no write callback: the caller still learns that the response began.
  if (!t.started && status >= 200 && status < 300) {
    t.started = true;
    if (stream.on_start) {
      if (Status s = stream.on_start(status); !s) return std::move(s).error();
    }
  }
  return status;
}

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size_t{n} * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::span<const uint8_t> bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return hex(d, n);
}

Result<std::string> sha256_file(const std::filesystem::path& path, const std::function<bool()>& cancelled) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, fmt::format("couldn't read {}", path.string()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("couldn't start a SHA-256 digest");
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  for (;;) {
    if (cancelled && cancelled()) return Error(std::string(kCancelled));
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno, fmt::format("couldn't read {}", path.string()));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx.get(), d, &n);
  return hex(d, n);
}

}  // namespace download
