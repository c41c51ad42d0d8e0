// Command-line options of skiff: parsing, checks made before anything is
// sent, and the plan of transfers (one URL, one output).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "checksum.h"
#include "skiff.h"

namespace skiff_cli {

// Exit statuses.  When transfers end differently the highest code wins,
// except that an interrupted run always exits with 130.
enum ExitCode {
   kExitOk = 0,           // every transfer got a 2xx answer
   kExitHttpError = 1,    // an answer outside 2xx
   kExitUsage = 2,        // bad options or unusable files; nothing was sent
   kExitTransfer = 3,     // a transfer failed (write, resume check, reset, ...)
   kExitTimeout = 4,      // a connect, inactivity or total time-out
   kExitChecksum = 5,     // a body did not match its checksum
   kExitResolve = 6,      // a host name did not resolve (as curl)
   kExitConnect = 7,      // no connection could be made (as curl)
   kExitFail = 22,        // an answer outside 2xx with -f/--fail (as curl)
   kExitTls = 35,         // the TLS handshake failed (as curl)
   kExitCertificate = 60, // the server's certificate is not trusted (as curl)
   kExitInterrupted = 130 // SIGINT or SIGTERM
};

// How much an exit code weighs when transfers end differently: the
// heaviest one is the run's.
int exitCodeRank(int code);

// A problem with the command line or a file it names: one line of text.
class UsageError : public std::runtime_error {
public:
   using std::runtime_error::runtime_error;
};

enum class BodyKind { None, Text, File };

// A URL with what was said for it alone: on the command line (its -o and
// --checksum, in order) or in an input file (out=, checksum=, header=).
struct UrlEntry {
   std::string url;
   bool hasOutput = false;
   std::string output; // "-" for standard output
   Checksum checksum;
   std::vector<std::string> headers; // after the -H headers
   std::string origin;               // "list.txt, line 7"; empty on the command line
};

// Where -w sends its text, and what that text is.
struct WriteOut {
   bool set = false;
   std::string format; // with %{name} variables and \n-style escapes
};

struct Options {
   std::vector<std::string> urls;      // on the command line
   std::vector<std::string> outputs;   // -o, in the order given
   std::vector<std::string> checksums; // --checksum, in the order given
   std::string inputFile;              // -i ("-" for standard input)
   std::vector<UrlEntry> entries;      // every URL of the run, command line first
   bool keepMismatch = false;          // --keep-mismatch
   bool remoteName = false;            // -O
   std::string outputDir;

   SkiffMethod method = SKIFF_METHOD_GET;
   bool methodGiven = false;
   BodyKind body = BodyKind::None;
   bool uploadFile = false;          // the body came from -T (PUT by default)
   std::string bodyText;             // -d
   std::string bodyFile;             // --data-binary @FILE, -T FILE
   std::vector<std::string> headers; // -H
   std::string userAgent;

   bool compressed = false; // --compressed
   SkiffHttpVersion httpVersion = SKIFF_HTTP_VERSION_DEFAULT;
   std::string httpVersionOption; // the option that chose it, for messages

   bool range = false; // -r
   int64_t rangeStart = 0;
   int64_t rangeEnd = -1;     // -1: to the end
   bool resume = false;       // -C - (or -C OFFSET)
   int64_t resumeOffset = -1; // -C OFFSET; -1 for -C -
   bool noClobber = false;    // --no-clobber: never overwrite, write NAME.1, ...
   bool createDirs = false;   // --create-dirs
   bool failOnError = false;  // -f/--fail or --fail-with-body: exit 22
   bool failWithBody = false; // --fail-with-body: the body of an error is written
   uint32_t maxRedirects = 30;
   bool maxRedirectsGiven = false;
   uint32_t maxTimeMs = 0;                          // -m, 0 for none
   std::vector<std::string> resolves;               // --resolve HOST:PORT:ADDR, each checked
   SkiffIpVersion ipVersion = SKIFF_IP_VERSION_ANY; // -4, -6
   bool retryAllErrors = false;
   std::string clientCert; // --cert (PEM)
   std::string clientKey;  // --key (PEM), the certificate's file when empty

   uint32_t parallelMax = 16;
   uint64_t limitRate = 0; // bytes per second, 0 = none
   uint64_t limitUpload = 0;
   uint64_t limitRateEach = 0;  // download rate of each transfer
   uint32_t retries = 0;        // --retry
   double retryDelay = 1.0;     // seconds before the first retry, doubled after
   uint32_t connectTimeout = 0; // seconds, 0 = libcurl's default
   uint32_t inactivityTimeout = 0;

   bool credentials = false;
   bool askPassword = false; // -u USER without ":PASS"
   std::string user;
   std::string password;
   SkiffAuthType authType = SKIFF_AUTH_BASIC;

   std::string caFile;
   std::string caPath;
   std::string crlFile;

   std::string cookieRead;  // -b
   std::string cookieWrite; // -c

   SkiffProxyType proxyType = SKIFF_PROXY_NONE;
   std::string proxy;
   bool proxyCredentials = false;
   std::string proxyUser;
   std::string proxyPassword;
   bool proxyTunnel = false;
   bool noProxy = false;

   bool json = false;      // --json: JSON lines on standard output
   WriteOut writeOut;      // -w FORMAT
   bool silent = false;    // -s: nothing at all on standard error
   bool showError = false; // -S: failures still shown with -s
   bool quiet = false;
   bool verbose = false;
   bool help = false;
   bool version = false;
};

// One transfer of the run.
struct Job {
   std::string url;
   std::string output;  // path of the output file; empty for standard output
   bool device = false; // the output is a character device (/dev/null, ...)
   Checksum checksum;
   std::vector<std::string> headers; // headers of this URL alone
   bool fromList = false;            // the name came from an input file or the URL, not from -o
};

// Parses argv.  Throws UsageError.  A password left out of -u is not
// asked for here (see completeCredentials).
Options parseOptions(int argc, char **argv);

// Asks for the password of "-u USER" without echo when standard input is
// a terminal; throws UsageError otherwise.
void completeCredentials(Options &options);

// Reads the URLs and their options from an input file (`-` for standard
// input) and appends them to options.entries.  Throws UsageError naming the
// line of a bad one.
void readInputFile(Options &options, const std::string &path);

// Pairs URLs with outputs and checks that every file the run reads can be
// read and every output can be written.  Throws UsageError.
std::vector<Job> planJobs(const Options &options);

// "100", "512k", "1.5M", "2G" (powers of 1024) in bytes per second.
// False for anything else.
bool parseRate(const std::string &text, uint64_t *bytesPerSecond);

// The last path segment of an http(s) URL, or "" when it has none that is
// usable as a file name.
std::string remoteFileName(const std::string &url);

const char *helpText();

// url with the password of its user information ("user:PASS@") replaced by
// "***", for everything the tool prints.
std::string maskUrl(const std::string &url);

// printf into a std::string, of any length.
std::string strprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace skiff_cli
