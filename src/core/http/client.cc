#include "core/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "utils/secrets.h"

namespace vorpel::core::http {
namespace {

constexpr long kTimeoutMs = 5000;
constexpr long kMaxRedirects = 10;

// curl_global_init is not thread-safe; the agent calls us from several threads.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

std::string Escape(CURL* handle, std::string_view value) {
  char* escaped = curl_easy_escape(handle, value.data(), static_cast<int>(value.size()));
  if (escaped == nullptr) return "";
  std::string text(escaped);
  curl_free(escaped);
  return text;
}

// What the callbacks learn during one transfer.
struct Exchange {
  CURL* handle = nullptr;
  size_t max_body_bytes = 0;
  std::string body;
  bool too_large = false;          // stopped reading a body past max_body_bytes
  long last_status = 0;            // status of the last response whose headers completed
  bool refused_by_status = false;  // stopped reading a body that is not a 200 answer's
};

long ResponseCode(CURL* handle) {
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") exchange->last_status = ResponseCode(exchange->handle);
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  // Only a 200 answer's body is wanted; returning short aborts the transfer.
  if (ResponseCode(exchange->handle) != 200) {
    exchange->refused_by_status = true;
    return 0;
  }
  if (exchange->body.size() + size * count > exchange->max_body_bytes) {
    exchange->too_large = true;
    return 0;
  }
  exchange->body.append(data, size * count);
  return size * count;
}

bool IsRedirectOrInterim(long status) { return status < 200 || (status >= 300 && status < 400); }

Status StatusCodeError(long status) {
  return Status::Error(fmt::format("server api failed with status code: {}", status));
}

Status TooLargeError(size_t max_body_bytes) {
  return Status::Error(fmt::format("response body larger than {} bytes", max_body_bytes));
}

Status LogReadFailure(Status error) {
  (void)log::Log().Error(fmt::format("read response from server failed: {}.", error.message()));
  return error;
}

// The text percent-encoded as the request's query carries it: every byte
// but letters, digits and "-._~" as "%" and two hex digits.
std::string PercentEncoded(std::string_view text, bool upper_case) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string encoded;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += {'%', digits[c >> 4], digits[c & 0xf]};
    }
  }
  return encoded;
}

}  // namespace

std::string HideToken(std::string text, std::string_view token) {
  if (token.empty()) return text;
  const std::string quoted = nlohmann::json(std::string(token))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return utils::ScrubSecrets(std::move(text),
                             {std::string(token), PercentEncoded(token, true),
                              PercentEncoded(token, false), quoted.substr(1, quoted.size() - 2)});
}

std::string RedactUrl(std::string_view url) {
  std::string_view shown = url.substr(0, url.find_first_of("?#"));
  // user:password@ in front of the host is a credential as well.
  size_t scheme_end = shown.find("://");
  size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t at = shown.find('@', authority);
  size_t path = shown.find('/', authority);
  if (at != std::string_view::npos && (path == std::string_view::npos || at < path)) {
    return std::string(shown.substr(0, authority)) + std::string(shown.substr(at + 1));
  }
  return std::string(shown);
}

Result<std::string> GetConfigFromServer(std::string_view endpoint, std::string_view hostname,
                                        std::string_view user, std::string_view token,
                                        size_t max_body_bytes) {
  GlobalInitOnce();
  CurlHandle handle(curl_easy_init());
  if (!handle)
    return log::Log().Error("get config from server failed: cannot create an HTTP client.");
  CURL* curl = handle.get();

  // Values are percent-encoded so that "&", "#" or "=" in them cannot change the request.
  std::string url = fmt::format("{}{}host={}&user={}&token={}", endpoint,
                                endpoint.find('?') == std::string_view::npos ? "?" : "&",
                                Escape(curl, hostname), Escape(curl, user), Escape(curl, token));
  Exchange exchange;
  exchange.handle = curl;
  exchange.max_body_bytes = max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Neither the address nor a redirect may lead the client off HTTP.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  // A body whose Content-Length is past the bound is refused before it is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_bytes));

  CURLcode rc = curl_easy_perform(curl);
  if (exchange.refused_by_status) return LogReadFailure(StatusCodeError(ResponseCode(curl)));
  if (exchange.too_large || (rc == CURLE_FILESIZE_EXCEEDED && ResponseCode(curl) == 200)) {
    return LogReadFailure(TooLargeError(max_body_bytes));
  }
  if (rc != CURLE_OK) {
    // curl's texts name host and port, never the query; the address shown is redacted too.
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    std::string address = RedactUrl(endpoint);
    if (exchange.last_status == 200) {
      return LogReadFailure(Status::Error(fmt::format("read body of \"{}\": {}", address, detail)));
    }
    if (exchange.last_status != 0 && !IsRedirectOrInterim(exchange.last_status)) {
      return LogReadFailure(StatusCodeError(exchange.last_status));
    }
    Status error = Status::Error(fmt::format("Get \"{}\": {}", address, detail));
    (void)log::Log().Error(fmt::format("get config from server failed: {}.", error.message()));
    return error;
  }
  long status = ResponseCode(curl);
  if (status != 200) return LogReadFailure(StatusCodeError(status));
  if (exchange.body.empty()) return LogReadFailure(Status::Error("server response nothing"));
  return std::move(exchange.body);
}

}  // namespace vorpel::core::http
