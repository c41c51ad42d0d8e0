#include "options.h"

#include "client_cert.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace skiff_cli {

namespace {

const char kHelp[] =
   "Usage: skiff [options] URL...\n"
   "       skiff [options] -i FILE [URL...]\n"
   "Fetches (or sends to) every URL at once on one event loop and prints a\n"
   "summary at the end.  A URL without a scheme is taken as http://.\n"
   "\n"
   "Output\n"
   "  -o, --output FILE         write the body of the next URL to FILE (one -o per\n"
   "                            URL, in order; \"-\" is standard output)\n"
   "  -O, --remote-name         URLs without -o are saved under the last segment of\n"
   "                            their path\n"
   "      --output-dir DIR      put relative -o names and remote names in DIR\n"
   "                            (created when missing);\n"
   "                            implies -O for URLs without -o\n"
   "                            A single URL without any of these goes to standard\n"
   "                            output.  Only 2xx bodies are written; a file is\n"
   "                            created when the first byte of a 2xx body arrives.\n"
   "                            A character device (-o /dev/null) may take any\n"
   "                            number of URLs.\n"
   "                            An existing file is replaced only once its new body\n"
   "                            is complete (it is written beside it until then).\n"
   "      --no-clobber          never overwrite: write NAME.1 (NAME.2, ...) instead\n"
   "      --create-dirs         create the directories -o names need\n"
   "  -i, --input-file FILE     read more URLs from FILE (\"-\" for standard input):\n"
   "                            one URL per line, each optionally followed by\n"
   "                            indented lines of its own options:\n"
   "                              out=NAME            its output file (as -o)\n"
   "                              checksum=TYPE=HEX   its checksum (as --checksum)\n"
   "                              header=Name: value  one more header (as -H)\n"
   "                            Blank lines and lines starting with # are skipped;\n"
   "                            a bad line is a usage error naming its number.\n"
   "                            Names from the file and from URLs stay in the\n"
   "                            output directory: no absolute names, no '..', no\n"
   "                            symbolic links followed.\n"
   "\n"
   "Checks\n"
   "      --checksum TYPE=HEX   the checksum of the next URL's body (one per URL on\n"
   "                            the command line, in order), such as\n"
   "                            sha-256=9f86d0...; also sha-1, sha-224, sha-384,\n"
   "                            sha-512 and md5.  The body is hashed as it is\n"
   "                            written; a mismatch deletes the file (exit 5)\n"
   "      --keep-mismatch       keep a file that does not match its checksum\n"
   "\n"
   "Request\n"
   "  -I, --head                the same as -X HEAD\n"
   "  -X, --request METHOD      GET, POST, HEAD, DELETE or PUT (default GET, or POST\n"
   "                            with -d/--data-binary, PUT with -T); HEAD writes the\n"
   "                            response headers when the output is standard output\n"
   "  -d, --data TEXT           send TEXT as the body (POST)\n"
   "      --data-binary @FILE   send FILE as the body (POST), streamed from disk;\n"
   "                            without @ the text itself is sent\n"
   "  -T, --upload-file FILE    send FILE as the body (PUT), streamed from disk\n"
   "  -H, --header \"Name: v\"    add a request header (repeatable)\n"
   "  -A, --user-agent TEXT     User-Agent header (default skiff/VERSION)\n"
   "  -r, --range START-END     ask for bytes START to END (or START- to the end)\n"
   "      --compressed          ask for a compressed body (gzip, deflate, and br or\n"
   "                            zstd where libcurl has them) and write it decoded\n"
   "      --http1.1             HTTP/1.1 only\n"
   "      --http2               HTTP/2 where TLS negotiates it, else HTTP/1.1\n"
   "      --http2-prior-knowledge  HTTP/2 from the first byte, also on http://\n"
   "                            (h2c); a server without it fails the transfer\n"
   "  -C, --continue-at -       resume partial output files from their current size;\n"
   "                            a server without range support restarts them from 0,\n"
   "                            and an answer 416 to a complete file counts as success.\n"
   "                            A resume (and a retry) sends If-Range with the ETag or\n"
   "                            Last-Modified of the bytes written (kept in\n"
   "                            NAME.skiff-resume while NAME is partial) and starts\n"
   "                            again from 0 when the file changed on the server\n"
   "  -C, --continue-at OFFSET  ask from byte OFFSET and append to the output\n"
   "  -L, --location            accepted: redirects are always followed\n"
   "      --max-redirs N        follow at most N redirects (default 30)\n"
   "                            HTTPS asks for HTTP/2 and transfers to one server\n"
   "                            share its connections as streams\n"
   "\n"
   "Limits\n"
   "      --parallel-max N      at most N transfers at a time, the rest wait in order\n"
   "                            (default 16)\n"
   "  -Z, --parallel            accepted: transfers always run at once\n"
   "      --limit-rate RATE     download rate of all transfers together\n"
   "      --limit-rate-each RATE  download rate of each transfer on its own (with or\n"
   "                            without --limit-rate)\n"
   "      --limit-upload RATE   upload rate of all transfers together\n"
   "                            RATE in bytes per second, with k, M or G for 1024,\n"
   "                            1024^2 or 1024^3 (\"500k\", \"1.5M\"); 0 for no limit\n"
   "      --connect-timeout S   give up connecting after S seconds\n"
   "      --resolve H:P:ADDR    connect to ADDR (numeric) for host H, port P;\n"
   "                            repeatable\n"
   "  -4, --ipv4                resolve names to IPv4 addresses only\n"
   "  -6, --ipv6                resolve names to IPv6 addresses only\n"
   "  -m, --max-time S          end a transfer not done after S seconds (decimals\n"
   "                            allowed; exit 4)\n"
   "      --inactivity-timeout S  end a transfer that sends or receives nothing for\n"
   "                            S seconds (checked every 2 s); also how long a full\n"
   "                            output may block before the transfer fails (default\n"
   "                            30 s for that)\n"
   "      --retry N             try a transfer up to N more times after a transient\n"
   "                            failure: could not connect, a reset or broken\n"
   "                            transfer, a time-out, or HTTP 408, 429, 500, 502,\n"
   "                            503 or 504.  The waits double from --retry-delay,\n"
   "                            with jitter; a Retry-After of a 429 or 503 answer\n"
   "                            is waited instead.  A retry resumes from the bytes\n"
   "                            already written when the server supports ranges\n"
   "      --retry-all-errors    with --retry, retry every failure and every answer\n"
   "                            from 400 up\n"
   "      --retry-delay S       the wait before the first retry (default 1 s; a\n"
   "                            decimal number of seconds, at most 600)\n"
   "\n"
   "Credentials and TLS\n"
   "  -u, --user USER[:PASS]    server credentials; without :PASS the password is\n"
   "                            asked for (without echo) when standard input is a\n"
   "                            terminal, and is an error otherwise\n"
   "      --basic               Basic authentication (default)\n"
   "      --digest              Digest authentication\n"
   "      --ntlm                NTLM authentication\n"
   "      --anyauth             any scheme the server offers\n"
   "      --cacert FILE         trust the CA certificates in FILE (PEM)\n"
   "      --capath DIR          trust the CA certificates in DIR (hashed names)\n"
   "      --crlfile FILE        reject certificates listed in FILE (needs --cacert\n"
   "                            or --capath)\n"
   "      --cert FILE           client certificate (PEM), with its key unless --key\n"
   "      --key FILE            the client certificate's private key (PEM)\n"
   "                            Certificates are always verified: there is no option\n"
   "                            to turn verification off.\n"
   "\n"
   "Cookies\n"
   "  -b, --cookie FILE         send the cookies of FILE (Netscape cookie file); FILE\n"
   "                            itself is not changed unless -c names it too\n"
   "  -c, --cookie-jar FILE     keep the cookies of the run in FILE: read when each\n"
   "                            transfer starts, written when each one ends\n"
   "\n"
   "Proxies\n"
   "  -x, --proxy HOST:PORT     use an HTTP proxy (http://HOST:PORT also accepted)\n"
   "      --proxy-user U:P      Basic credentials for the -x proxy\n"
   "      --proxytunnel         tunnel through the HTTP proxy with CONNECT\n"
   "      --socks4 HOST:PORT    use a SOCKS4 proxy\n"
   "      --socks5 HOST:PORT    use a SOCKS5 proxy (host names resolved locally)\n"
   "      --no-proxy            ignore NORVALE_HTTPSPROXY\n"
   "                            Without -x, --socks4 or --socks5, the proxy named\n"
   "                            by the environment variable NORVALE_HTTPSPROXY\n"
   "                            (HOST:PORT or http://USER:PASS@HOST:PORT) is used\n"
   "                            for every URL.\n"
   "\n"
   "Feedback\n"
   "      --json                one JSON object per line on standard output for each\n"
   "                            transfer as it ends, and a summary object last\n"
   "                            (every body must go to a file)\n"
   "  -w, --write-out json      the same as --json\n"
   "  -w, --write-out FORMAT    print FORMAT on standard output after each transfer,\n"
   "                            with \\n, \\t and %{http_code}, %{size_download},\n"
   "                            %{time_total}, %{time_connect}, %{time_namelookup},\n"
   "                            %{time_appconnect}, %{time_starttransfer},\n"
   "                            %{time_redirect}, %{num_redirects}, %{num_connects},\n"
   "                            %{speed_download}, %{size_upload}, %{url},\n"
   "                            %{url_effective}, %{filename_effective},\n"
   "                            %{content_type}, %{http_version}, %{exitcode},\n"
   "                            %{errormsg}, %{attempts}\n"
   "  -q, --quiet               print nothing but failures\n"
   "  -s, --silent              print nothing at all on standard error\n"
   "  -S, --show-error          with -s, still print failures\n"
   "  -v, --verbose             trace mode: the library logs every libcurl exchange\n"
   "                            (credentials masked) to standard error\n"
   "  -h, --help                show this help\n"
   "  -V, --version             show the version\n"
   "  On a terminal, standard error shows one live line per running transfer and a\n"
   "  total; otherwise one line per start, end and failure.  A single body shown\n"
   "  on the terminal comes alone (failures still show).  URL passwords are\n"
   "  printed as ***.\n"
   "\n"
   "Exit status\n"
   "  0  every transfer got a 2xx answer\n"
   "  1  an HTTP answer outside 2xx (the body is not written)\n"
   "  22  the same with -f/--fail or --fail-with-body (as curl)\n"
   "  2  usage error: bad option or value, unreadable or unwritable file; nothing\n"
   "     was sent\n"
   "  3  transfer error: write failure, failed resume check, broken transfer, ...\n"
   "  4  time-out: connect, inactivity or -m time-out\n"
   "  5  a body did not match its checksum\n"
   "  6  a host name (or the proxy's) could not be resolved\n"
   "  7  could not connect\n"
   "  35  the TLS handshake failed\n"
   "  60  the server's certificate is not trusted\n"
   "  130  interrupted (SIGINT or SIGTERM)\n"
   "  When transfers end differently the weightiest code wins, in this order:\n"
   "  5, 4, 60, 35, 7, 6, 3, 22, 1.\n";

enum LongOnly {
   kOutputDir = 256,
   kDataBinary,
   kParallelMax,
   kLimitRate,
   kLimitUpload,
   kConnectTimeout,
   kInactivityTimeout,
   kBasic,
   kDigest,
   kNtlm,
   kAnyAuth,
   kCaCert,
   kCaPath,
   kCrlFile,
   kProxyUser,
   kProxyTunnel,
   kSocks4,
   kNoProxy,
   kSocks5,
   kChecksum,
   kKeepMismatch,
   kLimitRateEach,
   kRetry,
   kRetryDelay,
   kJson,
   kCompressed,
   kHttp11,
   kHttp2,
   kHttp2PriorKnowledge,
   kNoClobber,
   kCreateDirs,
   kFailWithBody,
   kMaxRedirs,
   kRetryAllErrors,
   kCert,
   kKey,
   kResolve,
   kParallel,
};

const struct option kLongOptions[] = {
   {"output", required_argument, nullptr, 'o'},
   {"remote-name", no_argument, nullptr, 'O'},
   {"output-dir", required_argument, nullptr, kOutputDir},
   {"request", required_argument, nullptr, 'X'},
   {"data", required_argument, nullptr, 'd'},
   {"data-binary", required_argument, nullptr, kDataBinary},
   {"upload-file", required_argument, nullptr, 'T'},
   {"header", required_argument, nullptr, 'H'},
   {"user-agent", required_argument, nullptr, 'A'},
   {"range", required_argument, nullptr, 'r'},
   {"continue-at", required_argument, nullptr, 'C'},
   {"parallel-max", required_argument, nullptr, kParallelMax},
   {"limit-rate", required_argument, nullptr, kLimitRate},
   {"limit-upload", required_argument, nullptr, kLimitUpload},
   {"connect-timeout", required_argument, nullptr, kConnectTimeout},
   {"inactivity-timeout", required_argument, nullptr, kInactivityTimeout},
   {"user", required_argument, nullptr, 'u'},
   {"basic", no_argument, nullptr, kBasic},
   {"digest", no_argument, nullptr, kDigest},
   {"ntlm", no_argument, nullptr, kNtlm},
   {"anyauth", no_argument, nullptr, kAnyAuth},
   {"cacert", required_argument, nullptr, kCaCert},
   {"capath", required_argument, nullptr, kCaPath},
   {"crlfile", required_argument, nullptr, kCrlFile},
   {"insecure", no_argument, nullptr, 'k'},
   {"cookie", required_argument, nullptr, 'b'},
   {"cookie-jar", required_argument, nullptr, 'c'},
   {"proxy", required_argument, nullptr, 'x'},
   {"proxy-user", required_argument, nullptr, kProxyUser},
   {"proxytunnel", no_argument, nullptr, kProxyTunnel},
   {"socks4", required_argument, nullptr, kSocks4},
   {"no-proxy", no_argument, nullptr, kNoProxy},
   {"socks5", required_argument, nullptr, kSocks5},
   {"input-file", required_argument, nullptr, 'i'},
   {"checksum", required_argument, nullptr, kChecksum},
   {"keep-mismatch", no_argument, nullptr, kKeepMismatch},
   {"limit-rate-each", required_argument, nullptr, kLimitRateEach},
   {"retry", required_argument, nullptr, kRetry},
   {"retry-delay", required_argument, nullptr, kRetryDelay},
   {"json", no_argument, nullptr, kJson},
   {"compressed", no_argument, nullptr, kCompressed},
   {"http1.1", no_argument, nullptr, kHttp11},
   {"http2", no_argument, nullptr, kHttp2},
   {"http2-prior-knowledge", no_argument, nullptr, kHttp2PriorKnowledge},
   {"write-out", required_argument, nullptr, 'w'},
   {"no-clobber", no_argument, nullptr, kNoClobber},
   {"create-dirs", no_argument, nullptr, kCreateDirs},
   {"fail", no_argument, nullptr, 'f'},
   {"fail-with-body", no_argument, nullptr, kFailWithBody},
   {"location", no_argument, nullptr, 'L'},
   {"max-redirs", required_argument, nullptr, kMaxRedirs},
   {"max-time", required_argument, nullptr, 'm'},
   {"head", no_argument, nullptr, 'I'},
   {"retry-all-errors", no_argument, nullptr, kRetryAllErrors},
   {"cert", required_argument, nullptr, kCert},
   {"key", required_argument, nullptr, kKey},
   {"resolve", required_argument, nullptr, kResolve},
   {"ipv4", no_argument, nullptr, '4'},
   {"ipv6", no_argument, nullptr, '6'},
   {"parallel", no_argument, nullptr, 'Z'},
   {"silent", no_argument, nullptr, 's'},
   {"show-error", no_argument, nullptr, 'S'},
   {"quiet", no_argument, nullptr, 'q'},
   {"verbose", no_argument, nullptr, 'v'},
   {"help", no_argument, nullptr, 'h'},
   {"version", no_argument, nullptr, 'V'},
   {nullptr, 0, nullptr, 0},
};

const char kShortOptions[] = ":o:OX:d:T:H:A:r:C:u:kb:c:x:i:w:qvhVfLm:Is46ZS";

bool hasLineBreak(const std::string &text)
{
   return text.find_first_of("\r\n") != std::string::npos;
}

// The option as the user wrote it, for messages: "-o" or "--output".
std::string optionName(int code, int longIndex)
{
   if (longIndex >= 0) return std::string("--") + kLongOptions[longIndex].name;
   return std::string("-") + static_cast<char>(code);
}

// The option getopt_long has just refused, as the user wrote it.
std::string givenOption(char **argv)
{
   // For a long option getopt_long leaves in optopt its code, which is no
   // letter for the long-only ones: the argument itself names it then.
   const char *arg = argv[optind - 1];
   bool longGiven = arg != nullptr && strncmp(arg, "--", 2) == 0;
   if (optopt > 0 && optopt < 128 && isalnum(optopt) && !longGiven) {
      return std::string("-") + static_cast<char>(optopt);
   }
   std::string given = arg != nullptr ? arg : "";
   size_t eq = given.find('=');
   if (eq != std::string::npos) given.resize(eq);
   return given;
}

// -w FORMAT: every %{name} must be one that is offered.
void checkWriteOut(const std::string &format)
{
   static const std::set<std::string> names =
      {"http_code",       "response_code", "size_download",      "size_upload",
       "speed_download",  "time_total",    "time_namelookup",    "time_connect",
       "time_appconnect", "time_redirect", "time_starttransfer", "num_redirects",
       "num_connects",    "url",           "url_effective",      "filename_effective",
       "content_type",    "http_version",  "exitcode",           "errormsg",
       "attempts"};
   for (size_t at = format.find("%{"); at != std::string::npos; at = format.find("%{", at + 2)) {
      size_t end = format.find('}', at);
      std::string name = format.substr(at + 2, end == std::string::npos ? end : end - at - 2);
      if (end == std::string::npos || names.count(name) == 0) {
         throw UsageError("-w: unknown variable %{" + name + "} (see skiff --help)");
      }
   }
}

// Options whose value is free text that may well begin with '-'.
bool takesText(int code)
{
   return code == 'd' || code == kDataBinary || code == 'A' || code == 'H' || code == 'w';
}

bool isHeaderLine(const std::string &text)
{
   size_t colon = text.find(':');
   return colon != std::string::npos && colon != 0 && text.find_first_of(" \t") >= colon &&
          !hasLineBreak(text);
}

bool parseUnsigned(const std::string &text, uint64_t max, uint64_t *value)
{
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
   errno = 0;
   unsigned long long v = strtoull(text.c_str(), nullptr, 10);
   if (errno != 0 || v > max) return false;
   *value = v;
   return true;
}

// A whole number from min to max (at most UINT32_MAX); otherwise the usage
// error "<need>, not '<text>'".
uint32_t parseCount(const std::string &text, uint64_t min, uint64_t max, const std::string &need)
{
   uint64_t v = 0;
   if (!parseUnsigned(text, max, &v) || v < min) throw UsageError(need + ", not '" + text + "'");
   return static_cast<uint32_t>(v);
}

uint32_t parseSeconds(const std::string &name, const std::string &text)
{
   return parseCount(text, 1, 4000000, name + " needs a whole number of seconds from 1 up");
}

void parseRange(const std::string &text, Options &options)
{
   size_t dash = text.find('-');
   uint64_t start = 0;
   uint64_t end = 0;
   const uint64_t max = INT64_MAX / 2;
   if (dash == std::string::npos || !parseUnsigned(text.substr(0, dash), max, &start)) {
      throw UsageError("-r needs START-END or START- (byte offsets), not '" + text + "'");
   }
   std::string last = text.substr(dash + 1);
   options.range = true;
   options.rangeStart = static_cast<int64_t>(start);
   options.rangeEnd = -1;
   if (!last.empty()) {
      if (!parseUnsigned(last, max, &end) || end < start) {
         throw UsageError("-r needs START-END with END at or after START, not '" + text + "'");
      }
      options.rangeEnd = static_cast<int64_t>(end);
   }
}

SkiffMethod parseMethod(const std::string &text)
{
   static const char *const names[] = {"GET", "POST", "HEAD", "DELETE", "PUT"};
   for (SkiffMethod m = 0; m < 5; m++) {
      if (strcasecmp(text.c_str(), names[m]) == 0) return m;
   }
   throw UsageError("-X " + text + ": the methods offered are GET, POST, HEAD, DELETE and PUT");
}

// "host:port" or "scheme://host:port" with one accepted scheme.
std::string parseProxy(const std::string &name, const std::string &text, const char *scheme)
{
   std::string value = text;
   size_t sep = value.find("://");
   if (sep != std::string::npos) {
      if (strcasecmp(value.substr(0, sep).c_str(), scheme) != 0) {
         throw UsageError(name + " " + text + ": only " + scheme +
                          ":// or HOST:PORT is accepted here");
      }
      if (std::string(scheme) != "http") value = value.substr(sep + 3);
   }
   if (value.empty() || hasLineBreak(value) || value.find(' ') != std::string::npos) {
      throw UsageError(name + " needs HOST:PORT, not '" + text + "'");
   }
   return value;
}

void splitCredentials(const std::string &name, const std::string &text, std::string *user,
                      std::string *password, bool *hasPassword)
{
   size_t colon = text.find(':');
   *user = text.substr(0, colon);
   *hasPassword = colon != std::string::npos;
   *password = *hasPassword ? text.substr(colon + 1) : std::string();
   if (user->empty()) throw UsageError(name + " needs a user name before the ':'");
   if (hasLineBreak(text)) throw UsageError(name + ": credentials must not contain line breaks");
}

bool startsWithScheme(const std::string &url, const char *scheme)
{
   size_t n = strlen(scheme);
   return url.size() > n && strncasecmp(url.c_str(), scheme, n) == 0;
}

std::string normalizeUrl(const std::string &url)
{
   if (url.empty() || url.find_first_of(" \t\r\n") != std::string::npos) {
      throw UsageError("bad URL '" + url + "' (empty or with white space)");
   }
   std::string full = url;
   if (url.find("://") == std::string::npos) {
      full = "http://" + url;
   } else if (!startsWithScheme(url, "http://") && !startsWithScheme(url, "https://")) {
      throw UsageError("URL " + url + ": only http:// and https:// are supported");
   }
   size_t host = full.find("://") + 3;
   if (host >= full.size() || full[host] == '/' || full[host] == '?' || full[host] == '#') {
      throw UsageError("URL " + url + " has no host");
   }
   return full;
}

std::string errnoText(const std::string &what, const std::string &path)
{
   return what + " " + path + ": " + strerror(errno);
}

void requireReadableFile(const std::string &option, const std::string &path)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) throw UsageError(option + ": " + errnoText("cannot read", path));
   struct stat st;
   bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
   close(fd);
   if (!regular) throw UsageError(option + ": " + path + " is not a regular file");
}

void requireDirectory(const std::string &option, const std::string &path)
{
   struct stat st;
   if (stat(path.c_str(), &st) != 0)
      throw UsageError(option + ": " + errnoText("cannot open", path));
   if (!S_ISDIR(st.st_mode)) throw UsageError(option + ": " + path + " is not a directory");
   if (access(path.c_str(), R_OK | X_OK) != 0) {
      throw UsageError(option + ": " + errnoText("cannot read", path));
   }
}

std::string parentOf(const std::string &path)
{
   size_t slash = path.find_last_of('/');
   if (slash == std::string::npos) return ".";
   if (slash == 0) return "/";
   return path.substr(0, slash);
}

// The file can be created or written (it is not opened: that happens when
// its first byte arrives).
void requireWritableFile(const std::string &what, const std::string &path)
{
   struct stat st;
   if (stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) throw UsageError(what + " " + path + " is a directory");
      if (access(path.c_str(), W_OK) != 0)
         throw UsageError(errnoText("cannot write " + what, path));
      return;
   }
   std::string parent = parentOf(path);
   if (access(parent.c_str(), W_OK | X_OK) != 0) {
      throw UsageError(errnoText("cannot create " + what + " " + path + ": directory", parent));
   }
}

void makeDirectories(const std::string &option, const std::string &path)
{
   std::string partial;
   size_t pos = 0;
   while (pos != std::string::npos) {
      pos = path.find('/', pos + 1);
      partial = path.substr(0, pos);
      if (partial.empty()) continue;
      if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
         throw UsageError(option + ": " + errnoText("cannot create", partial));
      }
   }
   requireDirectory(option, path);
}

// A name from an input file (out=) or from a URL stays below the output
// directory (or the current one): relative, without "..", and without a
// symbolic link on the way or at its end, which could lead anywhere.
void checkConfinedName(const std::string &where, const std::string &base, const std::string &name)
{
   if (name[0] == '/') {
      throw UsageError(where + "the file name " + name +
                       " is absolute: names from an input file stay in the output directory");
   }
   size_t start = 0;
   std::string path = base.empty() ? "" : base + "/";
   while (start <= name.size()) {
      size_t slash = name.find('/', start);
      std::string part =
         name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (part == "..") {
         std::string message = where;
         message += "the file name " + name;
         message += " has a '..': names from an input file stay in the output directory";
         throw UsageError(message);
      }
      if (!part.empty() && part != ".") {
         path += part;
         struct stat st;
         if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            throw UsageError(where + path + " is a symbolic link: not followed for a name from " +
                             "an input file or a URL");
         }
         path += "/";
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
   }
}

void checkCombinations(Options &o)
{
   if (o.body != BodyKind::None && !o.methodGiven) {
      o.method = o.uploadFile ? SKIFF_METHOD_PUT : SKIFF_METHOD_POST;
   }
   if (o.body != BodyKind::None && o.method != SKIFF_METHOD_POST && o.method != SKIFF_METHOD_PUT) {
      throw UsageError("a body (-d, --data-binary, -T) is sent with POST or PUT only");
   }
   if (o.resume && o.range) throw UsageError("-C - and -r cannot be combined");
   if (o.resume && o.noClobber) throw UsageError("-C and --no-clobber cannot be combined");
   if (!o.clientKey.empty() && o.clientCert.empty()) throw UsageError("--key needs --cert");
   if (o.silent && o.verbose) throw UsageError("-s and -v cannot be combined");
   // Ranges count the bytes of the encoded body, which is not what is written.
   if (o.compressed && o.resume) throw UsageError("-C - and --compressed cannot be combined");
   if (o.compressed && o.range) throw UsageError("-r and --compressed cannot be combined");
   if (o.resume && o.method != SKIFF_METHOD_GET) throw UsageError("-C - works with GET only");
   if (o.range && o.method != SKIFF_METHOD_GET) throw UsageError("-r works with GET only");
   if (!o.crlFile.empty() && o.caFile.empty() && o.caPath.empty()) {
      throw UsageError("--crlfile needs --cacert or --capath");
   }
   if (o.proxyCredentials && o.proxyType != SKIFF_PROXY_HTTP) {
      throw UsageError("--proxy-user works with -x only");
   }
   if (o.noProxy && o.proxyType != SKIFF_PROXY_NONE) {
      throw UsageError("--no-proxy cannot be combined with -x, --socks4 or --socks5");
   }
   if (o.method == SKIFF_METHOD_HEAD) {
      for (const UrlEntry &entry : o.entries) {
         if (entry.checksum.set()) throw UsageError("a checksum needs a body: not with HEAD");
      }
   }
}

} // namespace

std::string strprintf(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   va_list copy;
   va_copy(copy, args);
   int n = vsnprintf(nullptr, 0, format, copy);
   va_end(copy);
   std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
   if (n > 0) {
      vsnprintf(&text[0], text.size() + 1, format, args);
   }
   va_end(args);
   return text;
}

const char *helpText()
{
   return kHelp;
}

int exitCodeRank(int code)
{
   static const int order[] = {kExitOk,      kExitHttpError, kExitFail,        kExitTransfer,
                               kExitResolve, kExitConnect,   kExitTls,         kExitCertificate,
                               kExitTimeout, kExitChecksum,  kExitInterrupted, kExitUsage};
   for (size_t i = 0; i < sizeof order / sizeof order[0]; i++) {
      if (order[i] == code) return static_cast<int>(i);
   }
   return 0;
}

std::string maskUrl(const std::string &url)
{
   size_t scheme = url.find("://");
   size_t start = scheme == std::string::npos ? 0 : scheme + 3;
   size_t end = url.find_first_of("/?#", start);
   std::string authority =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
   size_t at = authority.rfind('@');
   if (at == std::string::npos) return url;
   size_t colon = authority.find(':');
   if (colon == std::string::npos || colon > at) return url;
   return url.substr(0, start + colon + 1) + "***" + url.substr(start + at);
}

bool parseRate(const std::string &text, uint64_t *bytesPerSecond)
{
   if (text.empty() || !(isdigit(static_cast<unsigned char>(text[0])))) return false;
   char *end = nullptr;
   errno = 0;
   double value = strtod(text.c_str(), &end);
   if (errno != 0 || end == text.c_str()) return false;
   std::string suffix(end);
   double unit = 1;
   if (suffix == "k" || suffix == "K") {
      unit = 1024.0;
   } else if (suffix == "m" || suffix == "M") {
      unit = 1024.0 * 1024.0;
   } else if (suffix == "g" || suffix == "G") {
      unit = 1024.0 * 1024.0 * 1024.0;
   } else if (!suffix.empty()) {
      return false;
   }
   double bytes = std::floor(value * unit);
   if (!std::isfinite(bytes) || bytes < 0 || bytes > 1e15) return false;
   if (value > 0 && bytes < 1) return false;
   *bytesPerSecond = static_cast<uint64_t>(bytes);
   return true;
}

std::string remoteFileName(const std::string &url)
{
   size_t start = url.find("://");
   start = start == std::string::npos ? 0 : start + 3;
   size_t pathStart = url.find('/', start);
   if (pathStart == std::string::npos) return "";
   size_t pathEnd = url.find_first_of("?#", pathStart);
   std::string path =
      url.substr(pathStart, pathEnd == std::string::npos ? std::string::npos : pathEnd - pathStart);
   std::string name = path.substr(path.find_last_of('/') + 1);
   if (name.empty() || name == "." || name == "..") return "";
   return name;
}

namespace {

std::string trimmed(const std::string &text)
{
   size_t first = text.find_first_not_of(" \t");
   if (first == std::string::npos) return "";
   size_t last = text.find_last_not_of(" \t");
   return text.substr(first, last - first + 1);
}

// One option line of an input file ("out=NAME") for the entry before it.
void applyEntryOption(UrlEntry &entry, const std::string &line, const std::string &where)
{
   std::string text = trimmed(line);
   size_t eq = text.find('=');
   std::string key = eq == std::string::npos ? text : text.substr(0, eq);
   std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
   if (eq == std::string::npos) {
      throw UsageError(where + ": '" + text + "' is not an option (out=, checksum= or header=)");
   }
   if (key == "out") {
      if (value.empty()) throw UsageError(where + ": out= needs a file name");
      if (entry.hasOutput) throw UsageError(where + ": a second out= for " + entry.url);
      entry.hasOutput = true;
      entry.output = value;
   } else if (key == "checksum") {
      std::string why;
      if (entry.checksum.set()) throw UsageError(where + ": a second checksum= for " + entry.url);
      if (!parseChecksum(value, &entry.checksum, &why)) throw UsageError(where + ": " + why);
   } else if (key == "header") {
      if (!isHeaderLine(value)) {
         throw UsageError(where + ": header= needs \"Name: value\", not '" + value + "'");
      }
      entry.headers.push_back(value);
   } else {
      throw UsageError(where + ": unknown option '" + key + "' (out=, checksum= or header=)");
   }
}

} // namespace

void readInputFile(Options &options, const std::string &path)
{
   bool standardInput = path == "-";
   std::string name = standardInput ? "standard input" : path;
   FILE *file = standardInput ? stdin : fopen(path.c_str(), "r");
   if (file == nullptr) throw UsageError("-i: " + errnoText("cannot read", path));
   if (!standardInput) {
      struct stat st;
      if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
         fclose(file);
         throw UsageError("-i: " + path + " is a directory");
      }
   }
   std::vector<UrlEntry> entries;
   std::string line;
   size_t number = 0;
   bool failed = false;
   std::string error;
   for (;;) {
      line.clear();
      int ch = 0;
      while ((ch = fgetc(file)) != EOF && ch != '\n') line.push_back(static_cast<char>(ch));
      if (ch == EOF && ferror(file)) {
         failed = true;
         error = strerror(errno);
         break;
      }
      if (ch == EOF && line.empty()) break;
      number++;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string where = name + ", line " + std::to_string(number);
      std::string text = trimmed(line);
      if (text.empty() || text[0] == '#') continue;
      try {
         if (line[0] == ' ' || line[0] == '\t') {
            if (entries.empty()) throw UsageError(where + ": an option line before the first URL");
            applyEntryOption(entries.back(), line, where);
         } else {
            if (line.find_first_of(" \t") != std::string::npos ||
                line.find('\0') != std::string::npos) {
               throw UsageError(where +
                                ": one URL per line, with its options on indented lines below");
            }
            UrlEntry entry;
            entry.origin = where;
            try {
               entry.url = normalizeUrl(text);
            } catch (const UsageError &e) {
               throw UsageError(where + ": " + e.what());
            }
            entries.push_back(entry);
         }
      } catch (...) {
         if (!standardInput) fclose(file);
         throw;
      }
      if (ch == EOF) break;
   }
   if (!standardInput) fclose(file);
   if (failed) throw UsageError("-i: cannot read " + name + ": " + error);
   options.entries.insert(options.entries.end(), entries.begin(), entries.end());
}

// What to fetch and send: outputs, method, body, headers, range, resume.
// False for an option of another group.
static bool applyRequestOption(int c, const std::string &arg, const std::string &name, Options &o)
{
   switch (c) {
   case 'o':
      if (arg.empty()) throw UsageError("-o needs a file name");
      o.outputs.push_back(arg);
      return true;
   case 'O':
      o.remoteName = true;
      return true;
   case kOutputDir:
      if (arg.empty()) throw UsageError("--output-dir needs a directory");
      o.outputDir = arg;
      return true;
   case 'X':
      o.method = parseMethod(arg);
      o.methodGiven = true;
      return true;
   case 'd':
   case kDataBinary:
   case 'T':
      if (o.body != BodyKind::None) {
         throw UsageError("give only one body: -d, --data-binary or -T");
      }
      if (c == 'T' || (c == kDataBinary && !arg.empty() && arg[0] == '@')) {
         o.body = BodyKind::File;
         o.bodyFile = c == 'T' ? arg : arg.substr(1);
         o.uploadFile = c == 'T';
         if (o.bodyFile.empty()) throw UsageError(name + " needs a file name");
      } else {
         o.body = BodyKind::Text;
         o.bodyText = arg;
      }
      return true;
   case 'H':
      if (!isHeaderLine(arg)) {
         throw UsageError("-H needs one header line \"Name: value\", not '" + arg + "'");
      }
      o.headers.push_back(arg);
      return true;
   case 'A':
      if (hasLineBreak(arg)) throw UsageError("-A: the user agent must not contain line breaks");
      o.userAgent = arg;
      return true;
   case 'r':
      parseRange(arg, o);
      return true;
   case 'C': {
      uint64_t offset = 0;
      if (arg != "-" && !parseUnsigned(arg, INT64_MAX / 2, &offset)) {
         throw UsageError("-C takes '-' (resume from the size of the output file) or a byte "
                          "offset, not '" +
                          arg + "'");
      }
      o.resume = true;
      o.resumeOffset = arg == "-" ? -1 : static_cast<int64_t>(offset);
      return true;
   }
   case 'I':
      o.method = SKIFF_METHOD_HEAD;
      o.methodGiven = true;
      return true;
   case kNoClobber:
      o.noClobber = true;
      return true;
   case kCreateDirs:
      o.createDirs = true;
      return true;
   default:
      return false;
   }
}

// How transfers run: parallel cap, rates, retries, checksums, inputs,
// output format, protocol versions, time limits.
static bool applyTransferOption(int c, const std::string &arg, const std::string &name, Options &o)
{
   switch (c) {
   case kParallelMax:
      o.parallelMax = parseCount(arg, 1, 100000, "--parallel-max needs a number from 1 to 100000");
      return true;
   case kLimitRate:
   case kLimitUpload:
   case kLimitRateEach:
      if (!parseRate(arg, c == kLimitRate     ? &o.limitRate
                          : c == kLimitUpload ? &o.limitUpload
                                              : &o.limitRateEach)) {
         throw UsageError(name + " needs a rate such as 500k, 2M or 1048576, not '" + arg + "'");
      }
      return true;
   case kRetry:
      o.retries = parseCount(arg, 0, 1000, "--retry needs a number of retries from 0 to 1000");
      return true;
   case kRetryDelay: {
      char *end = nullptr;
      errno = 0;
      double seconds = arg.empty() || !isdigit(static_cast<unsigned char>(arg[0]))
                          ? -1
                          : strtod(arg.c_str(), &end);
      if (errno != 0 || end == nullptr || *end != '\0' || !(seconds >= 0 && seconds <= 600)) {
         throw UsageError("--retry-delay needs seconds from 0 to 600 (such as 2 or 0.5), not '" +
                          arg + "'");
      }
      o.retryDelay = seconds;
      return true;
   }
   case kChecksum: {
      Checksum checksum;
      std::string why;
      if (!parseChecksum(arg, &checksum, &why)) throw UsageError("--checksum: " + why);
      o.checksums.push_back(arg);
      return true;
   }
   case kKeepMismatch:
      o.keepMismatch = true;
      return true;
   case 'i':
      if (arg.empty()) throw UsageError("-i needs a file name (or - for standard input)");
      if (!o.inputFile.empty()) throw UsageError("give only one -i");
      o.inputFile = arg;
      return true;
   case kJson:
      o.json = true;
      return true;
   case kCompressed:
      o.compressed = true;
      return true;
   case kHttp11:
   case kHttp2:
   case kHttp2PriorKnowledge:
      if (!o.httpVersionOption.empty() && o.httpVersionOption != name) {
         throw UsageError("give only one of --http1.1, --http2 and --http2-prior-knowledge");
      }
      o.httpVersionOption = name;
      o.httpVersion = c == kHttp11  ? SKIFF_HTTP_VERSION_1_1
                      : c == kHttp2 ? SKIFF_HTTP_VERSION_2
                                    : SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
      return true;
   case 'w':
      if (arg == "json") {
         o.json = true;
      } else {
         if (arg.empty()) throw UsageError("-w needs a format, such as '%{http_code}\\n'");
         checkWriteOut(arg);
         o.writeOut.set = true;
         o.writeOut.format = arg;
      }
      return true;
   case 'f':
      o.failOnError = true;
      return true;
   case kFailWithBody:
      o.failOnError = true;
      o.failWithBody = true;
      return true;
   case 'L':
   case 'Z':
   case kParallel:
      return true; // redirects are followed and transfers run at once anyway
   case kMaxRedirs:
      o.maxRedirects = parseCount(arg, 0, 1000, "--max-redirs needs a number from 0 to 1000");
      o.maxRedirectsGiven = true;
      return true;
   case 'm': {
      char *end = nullptr;
      errno = 0;
      double seconds = arg.empty() || !isdigit(static_cast<unsigned char>(arg[0]))
                          ? -1
                          : strtod(arg.c_str(), &end);
      if (errno != 0 || end == nullptr || *end != '\0' || !(seconds > 0 && seconds <= 4000000)) {
         throw UsageError("-m needs a number of seconds above 0 (such as 30 or 2.5), not '" + arg +
                          "'");
      }
      o.maxTimeMs = static_cast<uint32_t>(std::max(1.0, std::ceil(seconds * 1000)));
      return true;
   }
   case kRetryAllErrors:
      o.retryAllErrors = true;
      return true;
   case kResolve: {
      // The library's own check, on a request made only for it, quietly.
      Skiff_SetLogProc([](int, const char *, void *) {}, nullptr);
      SkiffRequest *probe =
         Skiff_CreateRequest("http://localhost/", SKIFF_METHOD_GET, nullptr, nullptr, nullptr);
      const bool ok = probe != nullptr && Skiff_AddResolve(probe, arg.c_str());
      Skiff_FreeRequest(probe);
      Skiff_SetLogProc(nullptr, nullptr);
      if (!ok) {
         throw UsageError(name + " needs HOST:PORT:ADDRESS with a port 1-65535 and a numeric "
                                 "IPv4 or IPv6 address (such as example.test:443:127.0.0.1)");
      }
      o.resolves.push_back(arg);
      return true;
   }
   case '4':
   case '6': {
      const SkiffIpVersion version = c == '4' ? SKIFF_IP_VERSION_4 : SKIFF_IP_VERSION_6;
      if (o.ipVersion != SKIFF_IP_VERSION_ANY && o.ipVersion != version) {
         throw UsageError("-4 and -6 exclude each other");
      }
      o.ipVersion = version;
      return true;
   }
   case kConnectTimeout:
      o.connectTimeout = parseSeconds(name, arg);
      return true;
   case kInactivityTimeout:
      o.inactivityTimeout = parseSeconds(name, arg);
      return true;
   default:
      return false;
   }
}

// Credentials, TLS trust, cookies and proxies.
static bool applyAccessOption(int c, const std::string &arg, const std::string &name, Options &o)
{
   switch (c) {
   case 'u': {
      bool hasPassword = false;
      splitCredentials("-u", arg, &o.user, &o.password, &hasPassword);
      o.credentials = true;
      o.askPassword = !hasPassword;
      return true;
   }
   case kBasic:
      o.authType = SKIFF_AUTH_BASIC;
      return true;
   case kDigest:
      o.authType = SKIFF_AUTH_DIGEST;
      return true;
   case kNtlm:
      o.authType = SKIFF_AUTH_NTLM;
      return true;
   case kAnyAuth:
      o.authType = SKIFF_AUTH_ANY;
      return true;
   case kCaCert:
      o.caFile = arg;
      return true;
   case kCaPath:
      o.caPath = arg;
      return true;
   case kCrlFile:
      o.crlFile = arg;
      return true;
   case 'k':
      throw UsageError("-k/--insecure is not offered: certificates are always verified "
                       "(use --cacert FILE to trust a private CA)");
   case kCert:
      if (arg.empty()) throw UsageError("--cert needs a certificate file (PEM)");
      o.clientCert = arg;
      return true;
   case kKey:
      if (arg.empty()) throw UsageError("--key needs a key file (PEM)");
      o.clientKey = arg;
      return true;
   case 'b':
      if (arg.empty()) throw UsageError("-b needs a cookie file");
      o.cookieRead = arg;
      return true;
   case 'c':
      if (arg.empty()) throw UsageError("-c needs a cookie file");
      o.cookieWrite = arg;
      return true;
   case 'x':
   case kSocks4:
   case kSocks5:
      if (o.proxyType != SKIFF_PROXY_NONE) {
         throw UsageError("give only one of -x, --socks4 and --socks5");
      }
      o.proxyType = c == 'x'       ? SKIFF_PROXY_HTTP
                    : c == kSocks4 ? SKIFF_PROXY_SOCKS4
                                   : SKIFF_PROXY_SOCKS5;
      o.proxy = parseProxy(name, arg, c == 'x' ? "http" : c == kSocks4 ? "socks4" : "socks5");
      return true;
   case kProxyUser: {
      bool hasPassword = false;
      splitCredentials("--proxy-user", arg, &o.proxyUser, &o.proxyPassword, &hasPassword);
      if (!hasPassword) throw UsageError("--proxy-user needs USER:PASS");
      o.proxyCredentials = true;
      return true;
   }
   case kProxyTunnel:
      o.proxyTunnel = true;
      return true;
   case kNoProxy:
      o.noProxy = true;
      return true;
   default:
      return false;
   }
}

// What is shown: quiet, verbose, help, version.
static bool applyReportOption(int c, Options &o)
{
   switch (c) {
   case 'q':
      o.quiet = true;
      return true;
   case 's':
      o.silent = true;
      return true;
   case 'S':
      o.showError = true;
      return true;
   case 'v':
      o.verbose = true;
      return true;
   case 'h':
      o.help = true;
      return true;
   case 'V':
      o.version = true;
      return true;
   default:
      return false;
   }
}

Options parseOptions(int argc, char **argv)
{
   Options o;
   opterr = 0;
   optind = 1;
   for (;;) {
      int longIndex = -1;
      int c = getopt_long(argc, argv, kShortOptions, kLongOptions, &longIndex);
      if (c == -1) break;
      std::string arg = optarg != nullptr ? optarg : "";
      std::string name = optionName(c, longIndex);
      // "-c -O": a value that is an option was most likely meant as one.
      if (optarg != nullptr && arg.size() > 1 && arg[0] == '-' && !takesText(c) &&
          !(c == 'C' && arg.find_first_not_of("0123456789", 1) == std::string::npos)) {
         std::string message = name;
         message += " needs a value, and '" + arg;
         message += "' looks like an option (for a file of that name, write ./" + arg + ")";
         throw UsageError(message);
      }
      if (applyRequestOption(c, arg, name, o) || applyTransferOption(c, arg, name, o) ||
          applyAccessOption(c, arg, name, o) || applyReportOption(c, o)) {
         continue;
      }
      switch (c) {
      case ':':
         throw UsageError("option " + givenOption(argv) + " needs a value (see skiff --help)");
      default:
         throw UsageError("unknown option " + givenOption(argv) + " (see skiff --help)");
      }
   }
   for (int i = optind; i < argc; i++) o.urls.push_back(argv[i]);
   if (o.help || o.version) return o;
   for (std::string &url : o.urls) url = normalizeUrl(url);
   if (o.outputs.size() > o.urls.size()) {
      throw UsageError(strprintf("%zu -o options for %zu URLs on the command line",
                                 o.outputs.size(), o.urls.size()));
   }
   if (o.checksums.size() > o.urls.size()) {
      throw UsageError(strprintf("%zu --checksum options for %zu URLs on the command line",
                                 o.checksums.size(), o.urls.size()));
   }
   for (size_t i = 0; i < o.urls.size(); i++) {
      UrlEntry entry;
      entry.url = o.urls[i];
      if (i < o.outputs.size()) {
         entry.hasOutput = true;
         entry.output = o.outputs[i];
      }
      std::string why;
      if (i < o.checksums.size()) parseChecksum(o.checksums[i], &entry.checksum, &why);
      o.entries.push_back(entry);
   }
   if (!o.inputFile.empty()) readInputFile(o, o.inputFile);
   if (o.entries.empty()) {
      throw UsageError(o.inputFile.empty() ? "no URL given (see skiff --help)"
                                           : "no URL given, and none in " + o.inputFile);
   }
   checkCombinations(o);
   return o;
}

namespace {

struct termios savedTerminal;

void restoreTerminalAndExit(int)
{
   tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
   const char newline = '\n';
   ssize_t ignored = write(STDERR_FILENO, &newline, 1);
   (void)ignored;
   _exit(kExitInterrupted);
}

} // namespace

void completeCredentials(Options &options)
{
   if (!options.credentials || !options.askPassword) return;
   if (!isatty(STDIN_FILENO)) {
      throw UsageError("-u " + options.user +
                       " has no password: give -u USER:PASS, or run on a terminal to be asked");
   }
   if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
      throw UsageError(std::string("cannot ask for the password: ") + strerror(errno));
   }
   struct termios quiet = savedTerminal;
   quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
   quiet.c_lflag |= ECHONL;
   struct sigaction action {};
   struct sigaction oldInt {};
   struct sigaction oldTerm {};
   action.sa_handler = restoreTerminalAndExit;
   sigaction(SIGINT, &action, &oldInt);
   sigaction(SIGTERM, &action, &oldTerm);
   // Echo goes off before the prompt shows, so that a password typed or
   // pasted ahead of it is neither shown nor lost: TCSANOW keeps what is
   // already in the input queue (TCSAFLUSH would throw it away and leave
   // read() waiting for a line that was already typed).
   if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      int error = errno;
      sigaction(SIGINT, &oldInt, nullptr);
      sigaction(SIGTERM, &oldTerm, nullptr);
      throw UsageError(std::string("cannot turn off echo to ask for the password: ") +
                       strerror(error));
   }
   fprintf(stderr, "Enter password for user '%s': ", options.user.c_str());
   fflush(stderr);
   std::string password;
   char ch = 0;
   ssize_t n = 0;
   for (;;) {
      n = read(STDIN_FILENO, &ch, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || ch == '\n') break;
      password.push_back(ch);
   }
   tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
   sigaction(SIGINT, &oldInt, nullptr);
   sigaction(SIGTERM, &oldTerm, nullptr);
   if (n != 1 && password.empty()) throw UsageError("no password read from the terminal");
   if (!password.empty() && password.back() == '\r') password.pop_back();
   options.password = password;
   options.askPassword = false;
}

std::vector<Job> planJobs(const Options &o)
{
   // Inputs first: the output directory is made only when they are fine.
   if (o.body == BodyKind::File) {
      requireReadableFile(o.uploadFile ? "-T" : "--data-binary", o.bodyFile);
   }
   if (!o.caFile.empty()) requireReadableFile("--cacert", o.caFile);
   if (!o.caPath.empty()) requireDirectory("--capath", o.caPath);
   if (!o.crlFile.empty()) requireReadableFile("--crlfile", o.crlFile);
   if (!o.cookieRead.empty()) requireReadableFile("-b", o.cookieRead);
   if (!o.cookieWrite.empty()) requireWritableFile("cookie file", o.cookieWrite);
   if (!o.cookieWrite.empty()) {
      struct stat st;
      if (lstat(o.cookieWrite.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
         throw UsageError("cookie file " + o.cookieWrite +
                          " is a symbolic link: name the file itself");
      }
   }
   if (!o.clientCert.empty()) requireReadableFile("--cert", o.clientCert);
   if (!o.clientKey.empty()) requireReadableFile("--key", o.clientKey);
   if (!o.clientCert.empty()) {
      std::string why;
      if (!loadClientCertificate(nullptr, o.clientCert,
                                 o.clientKey.empty() ? o.clientCert : o.clientKey, &why)) {
         throw UsageError(why);
      }
   }
   if (!o.outputDir.empty()) makeDirectories("--output-dir", o.outputDir);
   bool remote = o.remoteName || !o.outputDir.empty();
   std::vector<Job> jobs;
   std::set<std::string> seen;
   size_t toStdout = 0;
   for (const UrlEntry &entry : o.entries) {
      // Messages about a URL of the input file say where it was.
      std::string where = entry.origin.empty() ? "" : entry.origin + ": ";
      Job job;
      job.url = entry.url;
      job.checksum = entry.checksum;
      job.headers = entry.headers;
      if (entry.hasOutput) {
         job.output = entry.output == "-" ? "" : entry.output;
         job.fromList = !entry.origin.empty() && !job.output.empty();
      } else if (remote) {
         job.fromList = true;
         job.output = remoteFileName(job.url);
         if (job.output.empty()) {
            throw UsageError(where + "cannot take a file name from " + job.url +
                             (entry.origin.empty() ? ": give it an -o" : ": give it an out="));
         }
      } else if (o.entries.size() > 1) {
         throw UsageError(where + "several URLs need -o FILE, -O or --output-dir (only one can go "
                                  "to standard output)");
      }
      if (job.fromList) checkConfinedName(where, o.outputDir, job.output);
      if (!job.output.empty() && !o.outputDir.empty() && job.output[0] != '/') {
         job.output = o.outputDir + "/" + job.output;
      }
      if (o.createDirs && !job.output.empty() && job.output.find('/') != std::string::npos) {
         makeDirectories("--create-dirs", parentOf(job.output));
      }
      struct stat st;
      job.device = !job.output.empty() && stat(job.output.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
      if (job.output.empty()) {
         if (++toStdout > 1) throw UsageError(where + "only one URL can write to standard output");
         if (o.resume) throw UsageError("-C - needs an output file, not standard output");
         if (o.json) {
            throw UsageError(where + "--json writes to standard output: give every URL an output "
                                     "file (-o, -O, --output-dir, or -o /dev/null)");
         }
      } else if (!job.device) {
         // A character device such as /dev/null may take any number of bodies.
         if (!seen.insert(job.output).second) {
            throw UsageError(where + "two URLs would write to the same file " + job.output);
         }
         if (o.noClobber) {
            // An existing file is left alone: a new name beside it is made.
            std::string parent = parentOf(job.output);
            if (access(parent.c_str(), W_OK | X_OK) != 0) {
               throw UsageError(
                  errnoText("cannot create output file " + job.output + ": directory", parent));
            }
         } else {
            requireWritableFile("output file", job.output);
         }
      } else if (access(job.output.c_str(), W_OK) != 0) {
         throw UsageError(where + errnoText("cannot write output", job.output));
      }
      jobs.push_back(job);
   }
   return jobs;
}

} // namespace skiff_cli
