/*
 * Fetches a URL through the shared HTTP layer and computes SHA-256 digests of memory or of files.
 * A transfer hands the body to the caller's callbacks as it arrives, and its outcome is sorted
 * into a status, a stall message or the original error. Digests are a separate step that the
 * caller runs; a transfer does not check one. Apart from the logger, calls share no state here.
 */
#include "core/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/files.hpp"
#include "base/log.hpp"

namespace download {

// The 64 KiB floor applies up to a size of 6,553,600, where 1 % is the same amount: 94,000 gives
// 159,536, while 100,000,000 gives 101,000,000.
uint64_t size_limit(uint64_t size) { return size + std::max<uint64_t>(size / 100, uint64_t{64} << 10); }

namespace {
auto logger() {
  static auto l = mivona::log::target("download");
  return l;
}
}  // namespace

std::string status_error(long status, std::string_view url) {
  logger()->warn("HTTP status {} for {}", status, url);
  return fmt::format("the server couldn't send the file (status {})", status);
}

Result<long> get(const std::string& url, uint64_t range_from, const Options& options, const Stream& stream) {
  http::Client client;
  client.user_agent = "Mivona";
  client.connect_timeout = options.connect_timeout;
  client.stall_bytes_per_second = options.stall_bytes_per_second;
  client.stall_after = options.stall_after;
  client.ca_file = options.ca_file;
  http::Request request;
  request.url = url;
  request.range_from = range_from;
  http::Stream streamed = stream;
  streamed.skip_error_bodies = true;

  auto status = http::perform(client, request, streamed);
  if (status) return status;
  const http::Failure* f = status.error().detail<http::Failure>();
  // Cancellations and callback failures began on the caller's side, so they go back unchanged and
  // without a log line.
  if (!f || f->kind == http::Failure::Kind::cancelled || f->kind == http::Failure::Kind::callback) return status;
  // A timeout after connecting means the transfer fell below the minimum rate. One before
  // connecting falls through and keeps its own error.
  if (f->kind == http::Failure::Kind::timed_out && f->connected) {
    const auto secs = options.stall_after.count();
    return mivona::err("the download stalled: less than {} bytes per second for {} second{}",
                       options.stall_bytes_per_second, secs, secs == 1 ? "" : "s");
  }
  logger()->warn("couldn't download {}: {}", url, status.error().full());
  return std::move(status).error();
}

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size_t{n} * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    // High half of the byte first: 0xa7 becomes "a7".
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
  auto opened = mivona::files::open_regular(path, O_RDONLY);
  if (!opened) {
    if (auto e = opened.error().os_error()) return Error::from_errno(*e, fmt::format("couldn't read {}", path.string()));
    return std::move(opened).error().context(fmt::format("couldn't read {}", path.string()));
  }
  int fd = *opened;
  // Closes the descriptor on every return below, including cancellation and read errors.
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
    // Polled before the first read too, so a call that is already cancelled reads nothing.
    if (cancelled && cancelled()) return Error(std::string(kCancelled));
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; going round again also polls for
      // cancellation.
      if (errno == EINTR) continue;
      return Error::from_errno(errno, fmt::format("couldn't read {}", path.string()));
    }
    // Only 0 means end of file; a short read just adds its n bytes to the digest.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx.get(), d, &n);
  return hex(d, n);
}

}  // namespace download
