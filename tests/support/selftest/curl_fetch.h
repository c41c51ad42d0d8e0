// A libcurl easy-API client for the fixtures' own tests.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace skiff_test {

struct FetchOptions {
   std::string method;   // custom request method, "" = GET/POST by body
   bool hasBody = false; // POST `body` (or upload with `upload`)
   std::string body;
   bool upload = false;  // PUT `body` through a read callback
   bool chunked = false; // with upload: no length, chunked encoding
   std::vector<std::string> headers;
   bool follow = false;
   long maxRedirects = 20;
   std::string userPassword; // "user:password"
   long httpAuth = CURLAUTH_BASIC;
   std::string caFile;    // "" = libcurl's default
   bool noCaFile = false; // no CA file at all (for CAPATH tests)
   std::string caPath;
   std::string crlFile;
   std::string clientCert;
   std::string clientKey;
   std::string keyPassword;
   std::vector<std::string> resolve; // CURLOPT_RESOLVE entries
   std::string proxy;
   std::string proxyUserPassword;
   bool tunnel = false;
   std::string range;
   std::string acceptEncoding; // set to enable decoding; "" = off
   bool acceptAnyEncoding = false;
   bool http2 = false;
   long timeoutMs = 15000;
};

struct FetchResult {
   CURLcode code = CURLE_OK;
   long status = 0;
   long connectCode = 0; // proxy CONNECT status
   std::string body;
   std::string headers; // raw header lines of every response
   std::string error;   // CURLOPT_ERRORBUFFER
   long redirects = 0;
   long httpVersion = 0;
   curl_off_t uploaded = 0;
   std::size_t writeCalls = 0;
   double seconds = 0; // wall clock of the transfer

   // Value of the first header `name` in the last response ("" if absent).
   std::string header(const std::string &name) const;
};

FetchResult fetch(const std::string &url, const FetchOptions &options = FetchOptions());

// Several GETs on one easy handle (so the connection can be reused).
std::vector<FetchResult> fetchAll(const std::vector<std::string> &urls,
                                  const FetchOptions &options = FetchOptions());

} // namespace skiff_test
