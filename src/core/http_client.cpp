/*
 * Sends one request per call through a fresh libcurl easy handle. The body is collected or
 * streamed through on_write, and headers are gathered through on_header. The handle is freed
 * before the transport result is judged.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "core/utf8.h"

namespace velmor::core {
namespace {

// Body bytes go into body, or to on_chunk when that holds a callable. aborted tells a callback's
// refusal apart from a real write failure.
struct Sink {
  std::string* body;
  const BodyChunk* on_chunk;
  bool aborted = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (sink->on_chunk && *sink->on_chunk) {
    if (!(*sink->on_chunk)(std::string_view(data, len))) {
      sink->aborted = true;
      // Returning a count other than len makes curl stop with CURLE_WRITE_ERROR, which http_send
      // treats as success because aborted is set.
      return 0;
    }
  } else {
    sink->body->append(data, len);
  }
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * n);
  // The status line and the blank line that ends the headers have no colon, and only the status
  // line resets the list.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    headers->emplace_back(to_lower_ascii(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  } else if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a 100 Continue) starts over
  }
  return size * n;
}

void global_init() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once across all callers.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<HttpResponse> http_send(const HttpRequest& request, const BodyChunk& on_chunk) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return fail(Error::other("could not start an HTTP client"));
  HttpResponse response;
  Sink sink{&response.body, &on_chunk};
  curl_slist* header_list = nullptr;
  // libcurl drops a header written "Name:" with nothing after it; "Name;"
  // is its way to send one with an empty value.
  for (const auto& [k, v] : request.headers)
    header_list = curl_slist_append(header_list, (v.empty() ? k + ";" : k + ": " + v).c_str());
  // libcurl adds "Expect: 100-continue" to large bodies; servers need not
  // handle it and some fakes do not.
  header_list = curl_slist_append(header_list, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  // NOSIGNAL keeps curl from using signals for timeouts, which matters when several threads call
  // at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  // An empty string offers every encoding curl supports and has curl decode the body.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // GET and POST are curl's defaults here. PUT, PATCH, DELETE and others are named explicitly, so
  // PUT sends the body set above under the method PUT.
  if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.aborted))
    return fail(Error::other(curl_easy_strerror(code)));
  return response;
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Every other byte becomes %XX in upper-case hex: a space (0x20) gives "%20", and "é" in
      // UTF-8 gives "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += url_encode(k) + "=" + url_encode(v);
  }
  return out;
}

}  // namespace velmor::core
