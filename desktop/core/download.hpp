// Downloads and SHA-256 digests, shared by the recogniser's model files and the speaker
// models. A transfer goes through the program's one request layer (core/http.hpp: the calling
// thread, redirects, proxies, certificates, https or loopback only) and ends on its own when
// the peer stalls. Safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/http.hpp"

namespace download {

using mivona::Error;
using mivona::Result;
using mivona::Status;

struct Options {
  // Only the connection has a deadline: a slow link may take as long as it needs...
  std::chrono::milliseconds connect_timeout{30'000};
  // ...but a transfer that moves fewer than `stall_bytes_per_second` for `stall_after` is
  // abandoned, so a dead peer never holds a download (and every retry) forever.
  long stall_bytes_per_second = 1'000;
  std::chrono::seconds stall_after{60};
  std::string ca_file;  // tests only (http::Client::ca_file)
};

// What a streamed GET reports to its caller (its `skip_error_bodies` is set by `get`).
using Stream = http::Stream;

// Sends a GET for url, with "Range: bytes={range_from}-" when range_from is not 0.
// Returns the final HTTP status. A status of 400 or above is returned as a value, not an
// error, and its body is not passed on; transport failures, stalls, cancellation and
// failures of the callbacks are errors.
Result<long> get(const std::string& url, uint64_t range_from, const Options& options, const Stream& stream);

// The most bytes a file whose table gives `size` may have. Table sizes may be round figures
// (the published table's worst is vocab.txt: 94,000 for a file of up to 94,499 bytes), and a
// mirror's table may round small files more coarsely still, so a file may pass its figure by
// 1 %, or by 64 KiB when that is more. A body that goes further is not the file: it is stopped
// there rather than written on until its digest is checked.
uint64_t size_limit(uint64_t size);

// "the server couldn't send the file (status {status})": the text of a refused request; the
// address goes to the log.
std::string status_error(long status, std::string_view url);

// The text of a cancelled transfer.
inline constexpr std::string_view kCancelled = http::kCancelled;

// SHA-256 digests as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::span<const uint8_t> bytes);
// Reads the file in chunks of 1 MiB; `cancelled` is polled between chunks.
Result<std::string> sha256_file(const std::filesystem::path& path,
                                const std::function<bool()>& cancelled = {});

}  // namespace download
