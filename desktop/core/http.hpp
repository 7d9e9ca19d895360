// HTTP(S) requests, the one way the program talks to the network: the web service's calls, the
// crash reports and the model downloads all go through here. A request runs on the calling
// thread (libcurl's easy interface) with the system's certificate store and the proxy
// variables of the environment.
//
// Only https addresses are reached, and plain http only on this computer's loopback
// addresses (tests and local stand-ins). Redirects are followed here, not by libcurl, so the
// same rule holds for every hop; a hop to another origin drops the sensitive headers.
// Header values never appear in an error text or a log line.
//
// Threads: any; requests share nothing, so several may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace http {

using mivona::Error;
using mivona::Json;
using mivona::Result;
using mivona::Status;

// The settings an operation builds its client with. Zero durations mean "no limit".
struct Client {
  std::string user_agent;                 // empty: no User-Agent header
  // From the start of connecting until the reply's body has been read to its end, redirects
  // included.
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // A transfer that moves fewer than `stall_bytes_per_second` for `stall_after` is abandoned.
  long stall_bytes_per_second = 0;
  std::chrono::seconds stall_after{0};
};

struct Header {
  std::string name;
  std::string value;
  // A credential: dropped when a redirect leads to another origin.
  bool sensitive = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as it stands
  uint64_t range_from = 0;          // "Range: bytes={range_from}-" when not 0
};

// Sets the body to the compact JSON text and the content type to application/json.
void set_json_body(Request& request, const Json& body);

// What a streamed request reports to its caller.
struct Stream {
  // Called once when the final reply's status is known, before any body chunk.
  std::function<Status(long status)> on_start;
  // Called for each body chunk as it arrives; a failure ends the transfer with that error.
  std::function<Status(std::span<const uint8_t> chunk)> on_data;
  // Polled between chunks and while waiting for data; true ends the transfer with "cancelled".
  std::function<bool()> cancelled;
  // A status of 400 or above ends the transfer at once: on_start is not called, the body is
  // not read, and the status is returned as the result.
  bool skip_error_bodies = false;
};

// What a transport failure was, for callers that word some of them themselves. It rides on
// the error (`Error::detail<http::Failure>()`).
struct Failure {
  enum class Kind { refused, transport, timed_out, cancelled, callback };
  Kind kind = Kind::transport;
  bool connected = false;  // the connection was made before the failure
  long status = 0;         // the reply's status when its head had arrived, else 0
};

// The text of a cancelled transfer.
inline constexpr std::string_view kCancelled = "cancelled";

// Sends the request, following up to 10 redirects, and streams the final reply's body.
// Returns its status. Transport failures, time-outs, refused addresses, cancellation and the
// callbacks' failures are errors carrying a Failure.
Result<long> perform(const Client& client, const Request& request, const Stream& stream);

// A reply read into memory.
struct Response {
  long status = 0;
  std::string body;
  // The body ended before its end (the connection broke, the time limit struck): the
  // transport's error. `body` holds what came.
  std::optional<Error> cut_short;
};

// Sends the request and reads the whole reply. A failure before the reply's status arrived
// is an error; one after it is the reply's `cut_short`.
Result<Response> send(const Client& client, const Request& request);

// Whether the program may reach this address: https anywhere, http only on loopback
// ("localhost", 127.0.0.0/8, [::1]). The refusal names the rule, not the address.
Status check_address(std::string_view url);
bool is_loopback_http(std::string_view url);

// The address without user name, password, query or fragment, for a log line.
std::string redacted(std::string_view url);

// The standard reason phrase of a status code ("Service Unavailable"), empty when the code has
// none.
std::string_view reason_phrase(long status);

}  // namespace http
