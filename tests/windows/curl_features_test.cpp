// curl_features_test - the features of the static libcurl that skiff.dll
// is linked with, as curl_version_info reports them at run time.
//
//   curl_features_test.exe FEATURE...
//
// FEATURE... is the list the build states (curl's configuration's names:
// HTTP2 libz brotli zstd SSL ...).  Each must be on, and no feature may be
// on that the list leaves out: the list is the whole truth about the
// library.  What the features do through skiff.dll (decoding, HTTP/2) is
// checked by skiff_wintest against a server.
//
// One line per check, then "N passed, M failed"; the exit status is 1 when
// anything failed.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int passed = 0;
int failed = 0;

void Check(bool ok, const std::string &name, const std::string &detail = "")
{
   (ok ? passed : failed)++;
   std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), ok || detail.empty() ? "" : ": ",
               ok ? "" : detail.c_str());
   std::fflush(stdout);
}

struct Feature {
   const char *name;
   int bit;
};

// The names curl's configuration prints for the bits of
// curl_version_info_data.features.
const Feature kFeatures[] = {
   {"IPv6", CURL_VERSION_IPV6},
   {"SSL", CURL_VERSION_SSL},
   {"libz", CURL_VERSION_LIBZ},
   {"NTLM", CURL_VERSION_NTLM},
   {"AsynchDNS", CURL_VERSION_ASYNCHDNS},
   {"SPNEGO", CURL_VERSION_SPNEGO},
   {"Largefile", CURL_VERSION_LARGEFILE},
   {"IDN", CURL_VERSION_IDN},
   {"SSPI", CURL_VERSION_SSPI},
   {"TLS-SRP", CURL_VERSION_TLSAUTH_SRP},
   {"NTLM_WB", CURL_VERSION_NTLM_WB},
   {"HTTP2", CURL_VERSION_HTTP2},
   {"GSS-API", CURL_VERSION_GSSAPI},
   {"Kerberos", CURL_VERSION_KERBEROS5},
   {"unixsockets", CURL_VERSION_UNIX_SOCKETS},
   {"PSL", CURL_VERSION_PSL},
   {"HTTPS-proxy", CURL_VERSION_HTTPS_PROXY},
   {"MultiSSL", CURL_VERSION_MULTI_SSL},
   {"brotli", CURL_VERSION_BROTLI},
   {"alt-svc", CURL_VERSION_ALTSVC},
   {"HTTP3", CURL_VERSION_HTTP3},
   {"zstd", CURL_VERSION_ZSTD},
   {"unicode", CURL_VERSION_UNICODE},
   {"HSTS", CURL_VERSION_HSTS},
   {"gsasl", CURL_VERSION_GSASL},
   {"threadsafe", CURL_VERSION_THREADSAFE},
};

bool Stated(const std::vector<std::string> &stated, const char *name)
{
   for (const std::string &s : stated) {
      if (s == name) {
         return true;
      }
   }
   return false;
}

} // namespace

int main(int argc, char **argv)
{
   std::vector<std::string> stated(argv + 1, argv + argc);
   if (stated.empty()) {
      std::fprintf(stderr, "usage: %s FEATURE...\n", argv[0]);
      return 2;
   }
   const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
   std::printf("     libcurl %s, %s, nghttp2 %s, libz %s, brotli %s, zstd %s\n", info->version,
               info->ssl_version != nullptr ? info->ssl_version : "no TLS",
               info->nghttp2_version != nullptr ? info->nghttp2_version : "none",
               info->libz_version != nullptr ? info->libz_version : "none",
               info->brotli_version != nullptr ? info->brotli_version : "none",
               info->zstd_version != nullptr ? info->zstd_version : "none");

   for (const std::string &name : stated) {
      const Feature *known = nullptr;
      for (const Feature &f : kFeatures) {
         known = name == f.name ? &f : known;
      }
      Check(known != nullptr && (info->features & known->bit) != 0, "libcurl feature " + name,
            known == nullptr ? "not a feature name this program knows" : "off");
   }
   std::string unstated;
   for (const Feature &f : kFeatures) {
      if ((info->features & f.bit) != 0 && !Stated(stated, f.name)) {
         unstated += std::string(unstated.empty() ? "" : " ") + f.name;
      }
   }
   Check(unstated.empty(), "libcurl has no feature the build does not state", unstated);

   // HTTP/2 as a transfer option: refused by a libcurl without it.
   CURL *easy = curl_easy_init();
   bool h2 = easy != nullptr &&
             curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS) == CURLE_OK;
   curl_easy_cleanup(easy);
   Check(h2 == Stated(stated, "HTTP2"), "HTTP/2 over TLS can be asked for exactly with HTTP2");

   std::printf("%d passed, %d failed\n", passed, failed);
   return failed == 0 ? 0 : 1;
}
