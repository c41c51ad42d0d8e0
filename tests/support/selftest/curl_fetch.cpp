/*
 * Turns a FetchOptions into libcurl easy-handle settings, performs the transfer and collects the
 * outcome in a FetchResult. Client owns the handle and the lists it refers to; its run() sets the
 * options, blocks until the transfer ends and reads the figures back. During the transfer libcurl
 * calls the static callbacks, which append to the result or read from the upload cursor. fetch()
 * uses a new Client for its URL, while fetchAll() keeps one for its whole list.
 */
#include "curl_fetch.h"

#include <chrono>
#include <cstring>
#include <memory>

namespace skiff_test {

namespace {

// Read position in a body owned by someone else; the string must outlive the transfer.
struct Upload {
   const std::string *data;
   std::size_t offset = 0;
};

// Must return the full byte count, because libcurl takes a smaller one as an error and aborts the
// transfer. writeCalls shows in how many pieces the body arrived.
size_t onWrite(char *ptr, size_t size, size_t nmemb, void *userdata)
{
   auto *r = static_cast<FetchResult *>(userdata);
   r->body.append(ptr, size * nmemb);
   ++r->writeCalls;
   return size * nmemb;
}

// Gets status lines and the blank lines between responses too, which header() relies on to find
// the last response.
size_t onHeader(char *ptr, size_t size, size_t nmemb, void *userdata)
{
   auto *r = static_cast<FetchResult *>(userdata);
   r->headers.append(ptr, size * nmemb);
   return size * nmemb;
}

// Hands out the next piece and returns 0 at the end, which libcurl takes as end of data. A
// 100-byte body with a 64-byte buffer gives 64, 36, then 0.
size_t onRead(char *buffer, size_t size, size_t nitems, void *userdata)
{
   auto *u = static_cast<Upload *>(userdata);
   std::size_t n = std::min(size * nitems, u->data->size() - u->offset);
   std::memcpy(buffer, u->data->data() + u->offset, n);
   u->offset += n;
   return n;
}

struct CurlGlobal {
   CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
   ~CurlGlobal() { curl_global_cleanup(); }
};

// The local static is initialized once, even with several threads calling, and cleaned up at
// process exit.
void ensureGlobal()
{
   static CurlGlobal global;
}

struct HandleDeleter {
   void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
   void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

class Client {
public:
   explicit Client(const FetchOptions &o) : options_(o), curl_(curl_easy_init())
   {
      ensureGlobal();
      // curl_slist_append returns the head of the list, usually the same pointer as before.
      // release() must come first, or reset() would free the list it was just given.
      for (const auto &h : o.headers)
         headers_.reset(curl_slist_append(headers_.release(), h.c_str()));
      for (const auto &r : o.resolve)
         resolve_.reset(curl_slist_append(resolve_.release(), r.c_str()));
   }

   FetchResult run(const std::string &url)
   {
      FetchResult r;
      char error[CURL_ERROR_SIZE] = {0};
      CURL *c = curl_.get();
      // A new cursor per run, so a reused handle sends the body from its start again.
      Upload upload{&options_.body};
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
      curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.timeoutMs);
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
      if (headers_) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
      if (resolve_) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_.get());
      // Replaces only the method word in the request; whether a body is sent still depends on the
      // settings below.
      if (!options_.method.empty())
         curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, options_.method.c_str());
      // An upload takes precedence over hasBody. Leaving the size unset is what makes libcurl use
      // chunked encoding on HTTP/1.1.
      if (options_.upload) {
         curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
         curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
         curl_easy_setopt(c, CURLOPT_READDATA, &upload);
         if (!options_.chunked) {
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                             static_cast<curl_off_t>(options_.body.size()));
         }
      } else if (options_.hasBody) {
         // libcurl keeps this pointer without copying, so it must point into options_, which lives
         // as long as the handle. The explicit size allows zero bytes in the body.
         curl_easy_setopt(c, CURLOPT_POSTFIELDS, options_.body.data());
         curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(options_.body.size()));
      }
      if (options_.follow) {
         curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
         curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.maxRedirects);
         // Without this, libcurl turns a POST into a GET when it follows a 301, 302 or 303.
         curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
      }
      if (!options_.userPassword.empty()) {
         curl_easy_setopt(c, CURLOPT_USERPWD, options_.userPassword.c_str());
         curl_easy_setopt(c, CURLOPT_HTTPAUTH, options_.httpAuth);
      }
      if (options_.noCaFile) {
         // Null removes the built-in default bundle, whereas not setting the option keeps it.
         curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      } else if (!options_.caFile.empty()) {
         curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
      }
      if (!options_.caPath.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, options_.caPath.c_str());
      if (!options_.crlFile.empty()) curl_easy_setopt(c, CURLOPT_CRLFILE, options_.crlFile.c_str());
      if (!options_.clientCert.empty())
         curl_easy_setopt(c, CURLOPT_SSLCERT, options_.clientCert.c_str());
      if (!options_.clientKey.empty())
         curl_easy_setopt(c, CURLOPT_SSLKEY, options_.clientKey.c_str());
      if (!options_.keyPassword.empty()) {
         curl_easy_setopt(c, CURLOPT_KEYPASSWD, options_.keyPassword.c_str());
      }
      if (!options_.proxy.empty()) {
         curl_easy_setopt(c, CURLOPT_PROXY, options_.proxy.c_str());
         if (options_.tunnel) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
         if (!options_.proxyUserPassword.empty()) {
            curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, options_.proxyUserPassword.c_str());
         }
      } else {
         // An empty string switches proxies off, including those from environment variables such
         // as http_proxy, which would otherwise redirect loopback requests.
         curl_easy_setopt(c, CURLOPT_PROXY, "");
      }
      if (!options_.range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, options_.range.c_str());
      // An empty string offers each encoding this libcurl was built with and turns on decoding.
      if (options_.acceptAnyEncoding) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
      if (options_.http2) {
         // Asks for HTTP/2 over TLS only; plain http URLs stay on HTTP/1.1.
         curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      }

      auto start = std::chrono::steady_clock::now();
      r.code = curl_easy_perform(c);
      r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Copied while the buffer still exists; it stays empty if libcurl wrote no message.
      r.error = error;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
      curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &r.connectCode);
      curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &r.redirects);
      curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.httpVersion);
      curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &r.uploaded);
      // The buffer is local to this call but the handle lives on, so libcurl must forget the
      // pointer before the return.
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
      return r;
   }

private:
   FetchOptions options_;
   std::unique_ptr<CURL, HandleDeleter> curl_;
   std::unique_ptr<curl_slist, ListDeleter> headers_;
   std::unique_ptr<curl_slist, ListDeleter> resolve_;
};

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string lowerCase(std::string s)
{
   for (char &ch : s) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
   }
   return s;
}

} // namespace

std::string FetchResult::header(const std::string &name) const
{
   // The last response starts after the last status line.
   std::size_t start = headers.rfind("\r\n\r\nHTTP/");
   // Skips the four line-end bytes so that the block begins at "HTTP/". After a 302 followed by a
   // 200, only the headers of the 200 are searched.
   std::string block = start == std::string::npos ? headers : headers.substr(start + 4);
   // With the colon included, "Content" can't match "Content-Length".
   std::string want = lowerCase(name) + ":";
   std::size_t pos = 0;
   while (pos < block.size()) {
      std::size_t end = block.find("\r\n", pos);
      if (end == std::string::npos) end = block.size();
      std::string line = block.substr(pos, end - pos);
      if (lowerCase(line.substr(0, want.size())) == want) {
         std::string value = line.substr(want.size());
         std::size_t b = value.find_first_not_of(' ');
         // Only leading spaces are dropped. A header with an empty value gives the same result as
         // an absent one.
         return b == std::string::npos ? std::string() : value.substr(b);
      }
      pos = end + 2;
   }
   return std::string();
}

FetchResult fetch(const std::string &url, const FetchOptions &options)
{
   Client client(options);
   return client.run(url);
}

std::vector<FetchResult> fetchAll(const std::vector<std::string> &urls, const FetchOptions &options)
{
   // The shared handle keeps its connection open between runs. A failed URL doesn't stop the rest,
   // so results match the URLs by index.
   Client client(options);
   std::vector<FetchResult> out;
   for (const auto &u : urls) out.push_back(client.run(u));
   return out;
}

} // namespace skiff_test
