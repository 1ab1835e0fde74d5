/*
 * Runs every outgoing HTTP exchange through libcurl's easy interface, and provides the
 * percent-encoding helpers that build query strings. A process-wide CurlGlobal, created on first
 * use, holds a share handle so that DNS answers, open connections and TLS sessions are reused
 * across threads, with one mutex per curl lock kind. perform() builds a fresh easy handle for each
 * call and points it at a Transfer on its own stack. libcurl's header and write callbacks then
 * fill the HttpResponse, or stream the body to the caller's on_data. A non-OK curl code is mapped
 * to an ErrorKind and thrown as HttpError, while any received HTTP status, including error
 * statuses, is returned.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

namespace marlo::net {
namespace {

// Process-wide libcurl state, built once through global() so that curl_global_init runs before the
// first easy handle is made.
struct CurlGlobal {
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data value, indexed directly by the value curl passes to the lock and
  // unlock callbacks.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  CurlGlobal() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlGlobal::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // The shared/exclusive access mode is ignored, so every lock is taken exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlGlobal*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<CurlGlobal*>(self)->locks[data].unlock(); }
};

CurlGlobal& global() {
  // As a function-local static, the pointer is initialised exactly once, even when several threads
  // call global() at the same moment.
  static CurlGlobal* g = new CurlGlobal();  // lives for the process: workers may still run at exit
  return *g;
}

// Per-call state that both callbacks reach through their user pointer. It points at the caller's
// request and at the response on perform()'s stack, so it must not outlive that call.
struct Transfer {
  const HttpRequest* req;
  HttpResponse* resp;
  bool headers_delivered = false;
  bool aborted = false;
  bool got_body = false;

  // Fires on_headers at most once per call: either the first body piece triggers it, or the
  // successful end does when the answer had no body.
  void deliver_headers() {
    if (headers_delivered) return;
    headers_delivered = true;
    if (req->on_headers) req->on_headers(resp->status, resp->headers);
  }
};

// Called once for each header line, the status line included. Every line is accepted by returning
// size*n, since any other return value would make curl fail the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (redirects, 100 Continue): start over.
    t->resp->headers = Headers();
    size_t sp = line.find(' ');
    // Takes the three characters after the first space, so "HTTP/1.1 302 Found" gives 302. On
    // success this value is later replaced by CURLINFO_RESPONSE_CODE.
    if (sp != std::string_view::npos) t->resp->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  // Lines without a colon, such as the blank line that ends the header block, add nothing.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->resp->headers.add(name, value);
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->deliver_headers();
  t->got_body = true;
  std::string_view chunk(data, size * n);
  if (t->req->on_data) {
    // Returning 0, which is less than size*n, makes curl stop with CURLE_WRITE_ERROR. The aborted
    // flag then lets perform() report this as ErrorKind::aborted.
    if (!t->req->on_data(chunk)) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->resp->body.append(chunk);
  }
  return size * n;
}

}  // namespace

// Fixed names for use in log lines; ErrorKind::other and any value not listed fall to
// "RequestException".
const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connect: return "ConnectionError";
    case ErrorKind::timeout: return "ReadTimeout";
    case ErrorKind::partial: return "ChunkedEncodingError";
    case ErrorKind::aborted: return "Aborted";
    default: return "RequestException";
  }
}

HttpResponse perform(const HttpRequest& req) {
  CurlGlobal& g = global();
  CURL* curl = curl_easy_init();
  if (!curl) throw HttpError(ErrorKind::other, "curl_easy_init failed");
  HttpResponse resp;
  Transfer t{&req, &resp};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* header_list = nullptr;

  // Every handle joins the shared cache, so a connection opened during one call can be reused by
  // the next call, even one on another thread.
  curl_easy_setopt(curl, CURLOPT_SHARE, g.share);
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals, for example during DNS time-outs, which is required when
  // handles run on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a system proxy
  // A NOPROXY of "*" bypasses any proxy for every host, including proxies named in environment
  // variables.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Only web addresses, also after redirects: a URL from the cloud or the
  // model must never make the client read local files or speak other protocols.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.total_timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  if (req.read_timeout.count() > 0) {
    // Rounded up to whole seconds because curl's low-speed check counts in seconds, so 1500 ms
    // gives 2 s. A rate below 1 byte/s for that long ends the transfer with a time-out.
    long secs = static_cast<long>((req.read_timeout.count() + 999) / 1000);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, secs);
  }
  if (req.follow_redirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  }
  if (req.accept_gzip) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");

  const std::string& m = req.method;
  // HEAD asks for no body, and a plain GET without a body stays a GET. Any other method, or a GET
  // told to send a body, gets a custom verb. When there is content, or the method is POST, the
  // body is also sent as POST fields with an exact size, so embedded zero bytes are kept.
  if (m == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || !req.body.empty() || req.send_body) {
    if (m != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!req.body.empty() || req.send_body || m == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // POSTFIELDS does not copy the data, so req.body must stay untouched until curl_easy_perform
      // returns.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    std::string line = name + ": " + value;
    if (value.empty()) line = name + ";";  // curl's way to send an empty value
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // An empty "Expect:" header stops curl from adding "Expect: 100-continue" to larger bodies and
  // then waiting for the server's go-ahead.
  header_list = curl_slist_append(header_list, "Expect:");
  // A JSON content type is added only for a POST or PUT that has a body and no Content-Type set by
  // the caller.
  if (!has_content_type && (m == "POST" || m == "PUT") && !req.body.empty()) {
    header_list = curl_slist_append(header_list, "Content-Type: application/json");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);

  CURLcode rc = curl_easy_perform(curl);
  long request_bytes = 0;  // > 0 once the request went out on a connection (new or reused)
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_bytes);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header list is freed only after the transfer, because curl reads it while the request is
  // in progress.
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);

  if (rc == CURLE_OK) {
    resp.status = static_cast<int>(status);
    // Makes on_headers fire even for answers that delivered no body piece.
    t.deliver_headers();
    return resp;
  }
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw HttpError(ErrorKind::connect, text);
    case CURLE_OPERATION_TIMEDOUT:
      // A time-out before any request bytes went out means the connect phase stalled, so it counts
      // as a connect failure. A time-out after that is a read stall.
      throw HttpError(request_bytes == 0 ? ErrorKind::connect : ErrorKind::timeout, text);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      throw HttpError(ErrorKind::partial, text);
    case CURLE_GOT_NOTHING:
      throw HttpError(ErrorKind::partial, text);
    case CURLE_WRITE_ERROR:
      // A write error counts as an abort only when on_data refused a piece; any other write error
      // is reported as other.
      if (t.aborted) throw HttpError(ErrorKind::aborted, "aborted by caller");
      throw HttpError(ErrorKind::other, text);
    default:
      throw HttpError(ErrorKind::other, text);
  }
}

// Keeps only RFC 3986 unreserved characters and turns every other byte, each UTF-8 byte included,
// into an uppercase %XX escape. For example, a space becomes %20.
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Broken or cut-short escapes are kept as they are, so "%zz" passes through unchanged. A '+' is
// not turned into a space.
std::string percent_decode(std::string_view text) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The check i + 2 < size makes sure both hex digits exist before they are read.
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hexval(text[i + 1]);
      int l = hexval(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string build_query(const Query& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += percent_encode(k);
    out += '=';
    out += percent_encode(v);
  }
  return out;
}

std::string with_query(const std::string& url, const Query& query) {
  if (query.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + build_query(query);
}

}  // namespace marlo::net
