#include "transfers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "client_cert.h"
#include "file_source.h"

namespace skiff_cli {

namespace {

// How long a full output may block a transfer when no inactivity limit
// is given.
const uint32_t kDefaultOutputStall = 30;

// Seconds on libuv's monotonic clock. The zero point is arbitrary, so a value means something only
// when subtracted from another; a change of the system time does not disturb durations or rates.
double now()
{
   return static_cast<double>(uv_hrtime()) / 1e9;
}

// A path that ends in "/" gives "", and the constructor then falls back to the URL for its label.
std::string baseName(const std::string &path)
{
   size_t slash = path.find_last_of('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isSuccess(int32_t status)
{
   return status >= 200 && status <= 299;
}

// The longest wait between two attempts, and the longest Retry-After that
// is waited for (a longer one ends the transfer).
const double kMaxRetryWait = 600;

// Answers worth asking again: the server or something on the way was
// busy or broken for a moment.
bool isTransientStatus(int32_t status)
{
   return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
          status == 504;
}

bool isTransientError(SkiffErrorCode code)
{
   return code == SKIFF_ERROR_COULDNT_CONNECT || code == SKIFF_ERROR_OPERATION_TIMEDOUT ||
          code == SKIFF_ERROR_INACTIVITY_TIMEOUT || code == SKIFF_ERROR_TRANSFER ||
          code == SKIFF_ERROR_GENERIC || code == SKIFF_ERROR_EMPTY_REPLY;
}

// The value of the last response header `name` (with its colon, lower
// case), or "" when there is none.
std::string responseHeader(SkiffRequest *request, const char *name)
{
   std::string value;
   size_t length = strlen(name);
   uint32_t count = Skiff_GetNumResponseHeaders(request);
   for (uint32_t i = 0; i < count; i++) {
      const char *line = Skiff_GetResponseHeader(request, i);
      // The colon in `name` is part of the comparison, so a longer header name that starts the
      // same way does not match.
      if (line != nullptr && strncasecmp(line, name, length) == 0) {
         value = line + length;
         size_t first = value.find_first_not_of(" \t");
         size_t last = value.find_last_not_of(" \t\r\n");
         // A value of nothing but blanks has no first character to cut from, and substr() would
         // throw on npos, hence the test.
         value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
      }
   }
   return value;
}

// Seconds to wait by a Retry-After value: delay-seconds or an HTTP date.
// -1 when there is none or it cannot be read.
double retryAfterSeconds(const std::string &value)
{
   if (value.empty()) return -1;
   // Digits alone are delay-seconds. "-5" or "1.5" fails this test, is tried as a date below and
   // comes out as -1.
   if (value.find_first_not_of("0123456789") == std::string::npos) {
      // Ten digits or more are not converted but taken as 1e9 seconds, which is far above
      // kMaxRetryWait, so retryWanted() gives up instead of waiting.
      return value.size() > 9 ? 1e9 : static_cast<double>(strtoull(value.c_str(), nullptr, 10));
   }
   struct tm when {};
   const char *end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
   // The whole value has to be used up by the format; text left after "GMT" makes it unreadable.
   if (end == nullptr || *end != '\0') return -1;
   // The date is in GMT, so timegm() is needed: mktime() would shift it by the local time zone. A
   // date already past gives 0, which means retry at once.
   double seconds = difftime(timegm(&when), time(nullptr));
   return seconds > 0 ? seconds : 0;
}

// Why a transfer failed: the tool's reason, or the library's result with
// libcurl's own words on it ("could not connect: Connection refused").
std::string failureText(const Transfer &t)
{
   // A reason set by the tool itself comes first, because the library's error code may then be
   // SKIFF_ERROR_NONE or merely a result of the tool stopping the transfer.
   if (!t.failure.empty()) return t.failure;
   std::string text = errorText(t.error);
   // The detail is left out when it repeats either the short text or the library's own text for
   // the code, so no message says the same thing twice.
   if (!t.detail.empty() && t.detail != text && t.detail != Skiff_ErrorText(t.error)) {
      text += ": " + t.detail;
   }
   return text;
}

// Whether text is valid UTF-8 (JSON strings can carry nothing else).
bool isUtf8(const std::string &text)
{
   size_t i = 0;
   while (i < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      size_t extra = 0;
      if (c >= 0xc2 && c <= 0xdf) {
         extra = 1;
      } else if (c >= 0xe0 && c <= 0xef) {
         extra = 2;
      } else if (c >= 0xf0 && c <= 0xf4) {
         extra = 3;
      } else if (c >= 0x80) {
         return false;
      }
      for (size_t k = 1; k <= extra; k++) {
         if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
            return false;
         }
      }
      i += extra + 1;
   }
   return true;
}

std::string hexOf(const std::string &bytes)
{
   std::string hex;
   for (unsigned char c : bytes) hex += strprintf("%02x", c);
   return hex;
}

// "HTTP/2" and so on, or null when no answer came.
nlohmann::ordered_json httpVersionName(uint32_t version)
{
   switch (version) {
   case SKIFF_HTTP_VERSION_1_0:
      return "HTTP/1.0";
   case SKIFF_HTTP_VERSION_1_1:
      return "HTTP/1.1";
   case SKIFF_HTTP_VERSION_2:
      return "HTTP/2";
   case SKIFF_HTTP_VERSION_3:
      return "HTTP/3";
   default:
      return nullptr;
   }
}

const char *outcomeName(Outcome outcome)
{
   switch (outcome) {
   case Outcome::Ok:
      return "ok";
   case Outcome::HttpError:
      return "http_error";
   case Outcome::TimedOut:
      return "timed_out";
   case Outcome::ChecksumMismatch:
      return "checksum_mismatch";
   case Outcome::Interrupted:
      return "interrupted";
   case Outcome::Pending:
      return "pending";
   default:
      return "failed";
   }
}

void writeLine(FILE *file, const std::string &line)
{
   // Flushed after each line, so that a program reading from a pipe gets a result when its
   // transfer ends and not when the stdio buffer fills up.
   fwrite(line.data(), 1, line.size(), file);
   fputc('\n', file);
   fflush(file);
}

// The total after the "/" of a "Content-Range: bytes */N" line, -1 if none.
int64_t unsatisfiedRangeTotal(SkiffRequest *request)
{
   int64_t total = -1;
   uint32_t count = Skiff_GetNumResponseHeaders(request);
   for (uint32_t i = 0; i < count; i++) {
      const char *line = Skiff_GetResponseHeader(request, i);
      long long value = 0;
      if (line != nullptr && strncasecmp(line, "content-range:", 14) == 0 &&
          sscanf(line + 14, " bytes */%lld", &value) == 1) {
         total = value;
      }
   }
   return total;
}

// What identifies the version of a body, for If-Range: a strong ETag, or
// else the Last-Modified date; "" when the answer has neither (a weak
// ETag cannot be used for a range).
std::string responseValidator(SkiffRequest *request)
{
   std::string etag = responseHeader(request, "etag:");
   if (!etag.empty() && etag.compare(0, 2, "W/") != 0) return etag;
   return responseHeader(request, "last-modified:");
}

// Beside a partial output file: the validator of its bytes, so that a
// later run with -C - asks for the rest only if the file is unchanged.
std::string sidecarPath(const std::string &output)
{
   return output + ".skiff-resume";
}

std::string readSidecar(const std::string &output)
{
   FILE *file = fopen(sidecarPath(output).c_str(), "r");
   if (file == nullptr) return "";
   char line[1024];
   std::string value;
   if (fgets(line, sizeof line, file) != nullptr) value = line;
   fclose(file);
   while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
   if (value.find_first_of("\r\n") != std::string::npos) return "";
   return value;
}

void writeSidecar(const std::string &output, const std::string &validator)
{
   int fd = open(sidecarPath(output).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                 0666);
   if (fd < 0) return; // only a later -C - is less sure then
   std::string line = validator + "\n";
   ssize_t n = write(fd, line.data(), line.size());
   (void)n;
   close(fd);
}

void removeSidecar(const std::string &output)
{
   unlink(sidecarPath(output).c_str());
}

// The C callbacks get back the Transfer pointer that send() passed as client data, and reach the
// manager through it. The constructor allocates each Transfer on its own, so the address holds
// even when the vector of owners grows.
bool SKIFF_CALL receiveProc(SkiffRequest *, uint32_t dataSize, const void *data, uint64_t, uint64_t,
                            uint64_t, void *clientData)
{
   Transfer *t = static_cast<Transfer *>(clientData);
   return t->manager->onReceive(*t, static_cast<const char *>(data), dataSize);
}

bool SKIFF_CALL sendProc(SkiffRequest *, uint32_t, const void *, uint64_t, uint64_t transferred,
                         uint64_t, void *clientData)
{
   Transfer *t = static_cast<Transfer *>(clientData);
   return t->manager->onSend(*t, transferred);
}

// onComplete() takes over the response and frees it.
void SKIFF_CALL sentProc(SkiffRequest *, SkiffResponse *response, void *clientData)
{
   Transfer *t = static_cast<Transfer *>(clientData);
   t->manager->onComplete(*t, response);
}

// libuv goes on using a handle until its close callback has run, so the memory is released there
// and not right after uv_close(). The handle must come from malloc or calloc, and callers drop
// their pointer at once so it is not closed twice.
void closeAndFree(uv_handle_t *handle)
{
   uv_close(handle, [](uv_handle_t *h) { free(h); });
}

// The client certificate of --cert/--key, loaded into each TLS context.
void SKIFF_CALL clientCertProc(SkiffRequest *, void *sslContext, void *clientData)
{
   const Transfer *t = static_cast<const Transfer *>(clientData);
   loadClientCertificate(sslContext, t->manager->clientCert(), t->manager->clientKey(), nullptr);
}

} // namespace

const char *errorText(SkiffErrorCode code)
{
   switch (code) {
   case SKIFF_ERROR_NONE:
      return "ok";
   case SKIFF_ERROR_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol";
   case SKIFF_ERROR_URL_MALFORMAT:
      return "malformed URL";
   case SKIFF_ERROR_COULDNT_RESOLVE_PROXY:
      return "could not resolve proxy";
   case SKIFF_ERROR_COULDNT_RESOLVE_HOST:
      return "could not resolve host";
   case SKIFF_ERROR_COULDNT_CONNECT:
      return "could not connect";
   case SKIFF_ERROR_HTTP_RETURNED_ERROR:
      return "HTTP error";
   case SKIFF_ERROR_OPERATION_TIMEDOUT:
      return "time-out (connect or -m)";
   case SKIFF_ERROR_SSL_CONNECT_ERROR:
      return "TLS handshake failed";
   case SKIFF_ERROR_TOO_MANY_REDIRECTS:
      return "too many redirects";
   case SKIFF_ERROR_TRANSFER:
      return "transfer failed (send, receive or body)";
   case SKIFF_ERROR_SSL_SECURITY:
      return "TLS certificate not trusted";
   case SKIFF_ERROR_INACTIVITY_TIMEOUT:
      return "inactivity time-out";
   case SKIFF_ERROR_PROXY_AUTH_REQUIRED:
      return "proxy needs credentials (407)";
   case SKIFF_ERROR_GENERIC:
      return "transfer failed";
   default:
      // The library's own text for the codes without a shorter one here.
      return Skiff_ErrorText(code);
   }
}

Manager::Manager(uv_loop_t *loop, const Options &options, const std::vector<Job> &jobs,
                 Display &display, SkiffCookieJar *jar, SkiffBandwidthGroup *group)
    : loop_(loop), options_(options), display_(display), jar_(jar), group_(group),
      chatty_(jobs.size() <= kChattyRun || options.verbose), random_(std::random_device{}())
{
   for (size_t i = 0; i < jobs.size(); i++) {
      auto t = std::make_unique<Transfer>();
      t->manager = this;
      t->number = i + 1;
      t->job = jobs[i];
      t->shownUrl = maskUrl(t->job.url);
      if (t->job.checksum.set()) t->digest = std::make_unique<Digest>(t->job.checksum.algorithm);
      std::string name =
         t->job.output.empty() ? remoteFileName(t->job.url) : baseName(t->job.output);
      if (name.empty()) name = t->job.url;
      t->label = strprintf("[%zu] %s", t->number, name.c_str());
      transfers_.push_back(std::move(t));
   }
   uv_timer_init(loop_, &tick_);
   uv_timer_init(loop_, &cancel_);
   tick_.data = this;
   cancel_.data = this;
}

Manager::~Manager()
{
   closeHandles();
}

// May be called several times: by start(), by finish() after the last transfer and by the
// destructor. The flag matters because libuv aborts when a handle is closed twice. No close
// callback is given, as the timers are members and there is no memory to free.
void Manager::closeHandles()
{
   if (handlesClosed_) return;
   handlesClosed_ = true;
   uv_close(reinterpret_cast<uv_handle_t *>(&tick_), nullptr);
   uv_close(reinterpret_cast<uv_handle_t *>(&cancel_), nullptr);
}

void Manager::start()
{
   runStart_ = now();
   if (display_.mode() == Display::Mode::Live) {
      uv_timer_start(&tick_, onTick, 100, 100);
      // The library's registrations keep the loop running, not the display.
      uv_unref(reinterpret_cast<uv_handle_t *>(&tick_));
   }
   // A transfer whose send() fails is already finished when the loop goes on. The others queue in
   // job order, which promote() relies on.
   for (auto &t : transfers_) send(*t);
   promote();
   // If the last transfers failed inside send(), finish() has closed the handles already and this
   // call does nothing.
   if (finished()) {
      closeHandles();
   }
}

void Manager::send(Transfer &t)
{
   const Options &o = options_;
   t.attempts++;
   if (o.body == BodyKind::File) {
      std::string error;
      t.body = openFileSource(o.bodyFile, &error);
      if (t.body == nullptr) {
         fail(t, Outcome::Failed, error);
         finish(t);
         return;
      }
   } else if (o.body == BodyKind::Text || o.method == SKIFF_METHOD_POST ||
              o.method == SKIFF_METHOD_PUT) {
      t.body = Skiff_AllocStringSource(o.bodyText.c_str());
   }
   if (t.body != nullptr) t.bodyLength = t.body->ops->length(t.body->privateData);

   uint32_t flags = o.proxyTunnel ? SKIFF_REQUEST_PROXY_TUNNEL : 0;
   t.request = Skiff_CreateRequestEx(t.job.url.c_str(), o.method, flags, jar_, nullptr, t.body,
                                     o.caFile.empty() ? nullptr : o.caFile.c_str(),
                                     o.caPath.empty() ? nullptr : o.caPath.c_str());
   if (t.request == nullptr) {
      fail(t, Outcome::Failed, "the library refused to make the request");
      finish(t);
      return;
   }
   for (const std::string &header : o.headers) Skiff_AppendRequestHeader(t.request, header.c_str());
   for (const std::string &header : t.job.headers) {
      Skiff_AppendRequestHeader(t.request, header.c_str());
   }
   std::string agent = o.userAgent.empty() ? strprintf("skiff/%d.%d.%d", SKIFF_VERSION_MAJOR,
                                                       SKIFF_VERSION_MINOR, SKIFF_VERSION_PATCH)
                                           : o.userAgent;
   Skiff_SetUserAgent(t.request, agent.c_str());
   if (o.resume && t.attempts == 1) {
      struct stat st;
      if (o.resumeOffset >= 0) {
         t.have = static_cast<uint64_t>(o.resumeOffset);
      } else if (stat(t.job.output.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
         t.have = static_cast<uint64_t>(st.st_size);
         // Without the validator an earlier run left, only the size is known.
         t.validator = readSidecar(t.job.output);
      }
   }
   if (t.have > 0 && t.unvalidated) {
      // What an earlier attempt wrote cannot be told apart from another
      // version of the file: fetch it all again.
      t.have = 0;
      t.note = "no ETag or Last-Modified to resume by: downloaded again from byte 0";
   }
   // Ask for what the output does not hold yet: after a partial file (-C -)
   // or the bytes an earlier attempt wrote.
   uint64_t rangeStart = o.range ? static_cast<uint64_t>(o.rangeStart) : 0;
   if (o.range && o.rangeEnd >= 0 && rangeStart + t.have > static_cast<uint64_t>(o.rangeEnd)) {
      t.have = 0; // the whole range came and yet failed: ask for all of it again
   }
   if (o.compressed) t.have = 0; // a range of the encoded body cannot be appended
   t.resumeFrom = t.have;
   t.resumeAt = rangeStart + t.have;
   if (o.range || t.have > 0) {
      int64_t size = o.rangeEnd < 0 ? 0 : o.rangeEnd - static_cast<int64_t>(t.resumeAt) + 1;
      Skiff_AppendRangeRequestHeader(t.request, static_cast<int64_t>(t.resumeAt), size);
   }
   if (t.have > 0 && !t.validator.empty()) {
      // The rest only if the file is still the one written so far; the
      // whole of the new one (200) otherwise.
      Skiff_AppendRequestHeader(t.request, ("If-Range: " + t.validator).c_str());
   }
   if (o.credentials) {
      Skiff_SetRequestNameAndPassword(t.request, o.authType, o.user.c_str(), o.password.c_str());
   }
   if (o.connectTimeout > 0) Skiff_SetConnectTimeout(t.request, o.connectTimeout);
   if (o.maxTimeMs > 0) Skiff_SetTotalTimeout(t.request, o.maxTimeMs);
   for (const std::string &pin : o.resolves) Skiff_AddResolve(t.request, pin.c_str());
   if (o.ipVersion != SKIFF_IP_VERSION_ANY) Skiff_SetIpVersion(t.request, o.ipVersion);
   if (o.maxRedirectsGiven) Skiff_SetRedirects(t.request, true, o.maxRedirects);
   if (!o.clientCert.empty()) Skiff_SetSslCtxProc(t.request, clientCertProc);
   if (o.inactivityTimeout > 0) {
      for (uint32_t state : {SKIFF_STATE_SENDING, SKIFF_STATE_WAITING, SKIFF_STATE_RECEIVING}) {
         Skiff_SetInactivityTimeout(t.request, state, o.inactivityTimeout);
      }
   }
   if (!o.crlFile.empty()) Skiff_SetSslCrlFilePath(t.request, o.crlFile.c_str());
   if (o.compressed) Skiff_SetAcceptEncoding(t.request, "");
   // HTTPS asks for HTTP/2 and waits for a connection being set up to the
   // host rather than opening one more, so that many transfers to one
   // server share a connection as streams.  h2c with prior knowledge
   // shares one where the library's libcurl can (it says when it cannot).
   bool https = strncasecmp(t.job.url.c_str(), "https://", 8) == 0;
   SkiffHttpVersion version = o.httpVersion;
   if (version == SKIFF_HTTP_VERSION_DEFAULT && https) version = SKIFF_HTTP_VERSION_2;
   if (version != SKIFF_HTTP_VERSION_DEFAULT) Skiff_SetHttpVersion(t.request, version);
   if (https && version == SKIFF_HTTP_VERSION_2) Skiff_SetMultiplexWait(t.request, true);
   if (o.proxyType == SKIFF_PROXY_HTTP && o.proxyCredentials) {
      Skiff_SetProxyEx(t.request, o.proxy.c_str(), SKIFF_PROXY_HTTP, SKIFF_AUTH_BASIC,
                       o.proxyUser.c_str(), o.proxyPassword.c_str());
   } else if (o.proxyType != SKIFF_PROXY_NONE) {
      Skiff_SetProxy(t.request, o.proxy.c_str(), o.proxyType);
   } else if (o.noProxy) {
      Skiff_SetProxy(t.request, "", SKIFF_PROXY_NONE);
   }
   if (group_ != nullptr) {
      Skiff_AddRequestToBandwidthGroup(group_, t.request);
   } else if (o.limitRateEach > 0) {
      // Without a shared limit the library holds each transfer to its own.
      t.ownGroup = Skiff_CreateBandwidthGroup(0, o.limitRateEach);
      Skiff_AddRequestToBandwidthGroup(t.ownGroup, t.request);
   }

   if (!Skiff_SendRequestEx(t.request, SKIFF_SEND_NO_RECV_BUFFER, sendProc, receiveProc, sentProc,
                            &t)) {
      fail(t, Outcome::Failed, "the library could not start the request");
      finish(t);
      return;
   }
   waiting_.push_back(&t);
}

void Manager::markRunning(Transfer &t)
{
   if (t.phase != Transfer::Phase::Waiting) return;
   t.phase = Transfer::Phase::Running;
   if (t.startTime == 0) t.startTime = now(); // the first attempt's start
   running_++;
   if (display_.mode() == Display::Mode::Plain && chatty_) {
      std::string where = t.job.output.empty() ? "standard output" : t.job.output;
      display_.event(
         strprintf("start  [%zu] %s -> %s", t.number, t.shownUrl.c_str(), where.c_str()));
   }
}

// The library starts queued requests in the order they were sent, one for
// each request freed: mirror that to know when each one began.
void Manager::promote()
{
   // With parallelMax 2 and three requests, two are marked now and the third when endAttempt()
   // lowers running_ and promote() is called again. After an interrupt nothing more is marked.
   while (!interrupted_ && running_ < options_.parallelMax && !waiting_.empty()) {
      Transfer *t = waiting_.front();
      waiting_.pop_front();
      markRunning(*t);
   }
}

const std::string &Manager::writePath(const Transfer &t) const
{
   return t.tempPath.empty() ? t.job.output : t.tempPath;
}

bool Manager::openOutput(Transfer &t, bool append)
{
   if (t.job.output.empty()) {
      t.fd = STDOUT_FILENO;
      return true;
   }
   // A name from an input file or a URL is never followed through a link.
   int nofollow = t.job.fromList ? O_NOFOLLOW : 0;
   int flags = O_WRONLY | O_CLOEXEC | nofollow;
   struct stat st;
   if (append || t.job.device) {
      t.fd = open(writePath(t).c_str(), flags | O_CREAT | O_APPEND, 0666);
   } else if (t.claimed || !t.tempPath.empty()) {
      t.fd = open(writePath(t).c_str(), flags | O_TRUNC); // made by an earlier attempt
   } else if (options_.noClobber) {
      // Never over an existing file: the first free NAME, NAME.1, NAME.2, ...
      std::string name = t.job.output;
      for (unsigned n = 1; n <= 10000; n++) {
         t.fd = open(name.c_str(), flags | O_CREAT | O_EXCL, 0666);
         if (t.fd >= 0 || errno != EEXIST) break;
         name = t.job.output + "." + std::to_string(n);
      }
      if (t.fd >= 0) {
         t.claimed = true;
         if (name != t.job.output) {
            t.note = t.job.output + " exists: saved as " + name;
            t.job.output = name;
         }
      }
   } else if (lstat(t.job.output.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // An existing file is replaced only by a complete body: until then
      // the body goes to a hidden file beside it, renamed over it at the end.
      std::string dir = t.job.output;
      size_t slash = dir.find_last_of('/');
      dir = slash == std::string::npos ? "" : dir.substr(0, slash + 1);
      std::string pattern = dir + "." + baseName(t.job.output) + ".skiff-XXXXXX";
      std::vector<char> name(pattern.begin(), pattern.end());
      name.push_back('\0');
      t.fd = mkostemp(name.data(), O_CLOEXEC);
      if (t.fd >= 0) {
         t.tempPath = name.data();
         fchmod(t.fd, st.st_mode & 07777);
      }
   } else {
      t.fd = open(t.job.output.c_str(), flags | O_CREAT | O_TRUNC, 0666);
   }
   if (t.fd < 0) {
      fail(t, Outcome::Failed,
           strprintf("cannot write %s: %s", t.job.output.c_str(), strerror(errno)));
      return false;
   }
   return true;
}

// The end of a transfer for its output: a complete body replaces the file
// it was kept apart from; a body that will not be kept is removed.  A
// partial file written in place stays, with its validator, for -C -.
void Manager::settleOutput(Transfer &t)
{
   if (t.job.output.empty() || t.job.device) return;
   bool complete = t.outcome == Outcome::Ok;
   if (t.tempPath.empty()) {
      struct stat st;
      if (complete || lstat(t.job.output.c_str(), &st) != 0) removeSidecar(t.job.output);
      return;
   }
   bool keep = complete || (t.outcome == Outcome::ChecksumMismatch && options_.keepMismatch) ||
               (t.outcome == Outcome::HttpError && options_.failWithBody);
   if (keep && rename(t.tempPath.c_str(), t.job.output.c_str()) != 0) {
      if (t.outcome == Outcome::Ok) t.outcome = Outcome::Failed;
      t.failure =
         strprintf("cannot put the body in place of %s: %s", t.job.output.c_str(), strerror(errno));
      keep = false;
   }
   if (!keep) unlink(t.tempPath.c_str());
   if (keep) removeSidecar(t.job.output);
   t.tempPath.clear();
}

// Looks at the answer once, at its first body byte or at its end: where
// its body goes, and whether a resumed download may be appended.
bool Manager::decide(Transfer &t)
{
   t.decided = true;
   int32_t code = 0;
   Skiff_GetResponseCode(t.request, &code);
   t.status = code;
   bool success = isSuccess(code);
   if (!success && !options_.failWithBody) {
      t.discard = true;
      return true;
   }
   SkiffRecvContentInfo info{};
   Skiff_GetRecvContentInfo(t.request, &info);
   t.contentLength = info.contentLength;
   bool append = false;
   bool stream = t.job.output.empty() || t.job.device;
   std::string validator = success ? responseValidator(t.request) : "";
   if (t.resumeFrom > 0 && success) {
      std::string where = stream ? "the output" : t.job.output;
      if (code == 206 && !t.validator.empty() && validator != t.validator) {
         // A server that ignored If-Range and sent part of another version.
         if (!stream && t.restarts < 3) t.restart = true;
         fail(t, Outcome::Failed,
              strprintf("the file changed on the server (%s, was %s)",
                        validator.empty() ? "no validator now" : validator.c_str(),
                        t.validator.c_str()));
         return false;
      }
      if (code == 206) {
         if (info.rangeStart != static_cast<int64_t>(t.resumeAt)) {
            fail(t, Outcome::Failed,
                 strprintf("the server resumed at byte %" PRId64 ", not at %" PRIu64
                           " (the size of %s); the file is left as it was",
                           info.rangeStart, t.resumeAt, where.c_str()));
            return false;
         }
         append = true;
         t.note = "resumed at " + formatBytes(t.resumeFrom);
      } else if (stream) {
         fail(t, Outcome::Failed,
              strprintf("the server does not resume, and %" PRIu64 " bytes went to %s already",
                        t.resumeFrom, t.job.output.empty() ? "standard output" : where.c_str()));
         return false;
      } else {
         bool changed = !t.validator.empty() && validator != t.validator;
         t.note = changed ? "changed on the server: downloaded again from byte 0"
                          : "no range support: downloaded again from byte 0";
         display_.event(
            strprintf("note   [%zu] %s; %s starts over from 0", t.number,
                      changed ? "the file changed on the server" : "the server ignored the range",
                      t.job.output.c_str()));
      }
   }
   if (success) {
      t.validator = validator;
      t.unvalidated = validator.empty();
   }
   if (!append) t.have = 0;
   t.appended = append;
   if (t.digest != nullptr && t.digest->bytes() != t.have) {
      // The digest covers the output from its first byte.
      std::string why;
      t.digest->reset();
      if (t.have > 0 && !t.digest->updateFromFile(writePath(t), t.have, &why)) {
         fail(t, Outcome::Failed, why);
         return false;
      }
   }
   if (info.contentLength >= 0) t.total = static_cast<int64_t>(t.have) + info.contentLength;
   if (!openOutput(t, append)) return false;
   if (!stream && t.tempPath.empty() && success) {
      if (t.validator.empty()) {
         removeSidecar(t.job.output);
      } else {
         writeSidecar(t.job.output, t.validator);
      }
   }
   return true;
}

// Writes one delivery to the output. It returns false when the transfer is ending, or when the
// delivery is refused for now; in the second case t.skip says how much of it to pass over when it
// comes again.
bool Manager::onReceive(Transfer &t, const char *data, size_t size)
{
   markRunning(t);
   // After fail() the cancel still waits for its timer, and data may arrive until then. None of it
   // may reach the output.
   if (t.outcome != Outcome::Pending) return false;
   if (!t.decided && !decide(t)) return false;
   if (t.discard) {
      t.received += size;
      return true;
   }
   // A delivery refused before comes again from its start.
   size_t offset = static_cast<size_t>(std::min<uint64_t>(t.skip, size));
   // Example: of 16384 bytes 6000 were written before the output was full. The same data comes
   // again, 6000 are skipped and 10384 written. If it comes in smaller pieces, the rest of the
   // skip carries over to the next one.
   t.skip -= offset;
   size_t written = 0;
   while (offset < size) {
      ssize_t n = write(t.fd, data + offset, size - offset);
      if (n > 0) {
         // The digest takes exactly the bytes write() accepted, so it matches the output after a
         // short write too. A retry depends on this when it continues the digest.
         if (t.digest != nullptr) t.digest->update(data + offset, static_cast<size_t>(n));
         offset += static_cast<size_t>(n);
         written += static_cast<size_t>(n);
         t.received += static_cast<uint64_t>(n);
         t.have += static_cast<uint64_t>(n);
         continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
         // The output is full.  The library offers this data again once the
         // receive side is resumed: remember how much of it is written.
         t.skip = offset;
         waitForOutput(t);
         return false;
      }
      // A write of 0 bytes is treated as an error as well; going on would repeat the loop without
      // end.
      std::string where = t.job.output.empty() ? "standard output" : t.job.output;
      fail(t, Outcome::Failed,
           strprintf("write to %s failed: %s", where.c_str(),
                     n < 0 ? strerror(errno) : "wrote nothing"));
      return false;
   }
   return !holdToOwnRate(t, written, size);
}

// With a shared limit the library throttles the group; the rate of each
// transfer is then kept here: a transfer ahead of its rate refuses the
// delivery it has just written (the library offers it again, and it is
// skipped) and is resumed when its time has caught up.
bool Manager::holdToOwnRate(Transfer &t, size_t written, size_t size)
{
   // Nothing is written when a delivery consists wholly of skipped bytes. It has been paid for
   // already, so it is let through.
   if (options_.limitRateEach == 0 || t.ownGroup != nullptr || written == 0) return false;
   double at = now();
   if (t.limitStart == 0) t.limitStart = at;
   t.limitBytes += written;
   // The time the bytes should have taken less the time that has passed. At a limit of 100000
   // bytes per second, 50000 bytes in 0.2 s are 0.5 - 0.2 = 0.3 s ahead, and the transfer pauses
   // for 300 ms.
   double ahead = static_cast<double>(t.limitBytes) / static_cast<double>(options_.limitRateEach) -
                  (at - t.limitStart);
   // Less than 5 ms is not worth a pause; the lead stays in limitBytes and counts at the next
   // delivery.
   if (ahead < 0.005) return false;
   if (t.limitTimer == nullptr) {
      t.limitTimer = static_cast<uv_timer_t *>(calloc(1, sizeof(uv_timer_t)));
      uv_timer_init(loop_, t.limitTimer);
      t.limitTimer->data = &t;
   }
   // The whole delivery is in the output by now, so all of it must be skipped when it is offered
   // again, or it would be written twice.
   t.skip = size;
   uv_timer_start(t.limitTimer, onLimitTimer, static_cast<uint64_t>(std::ceil(ahead * 1000)), 0);
   return true;
}

void Manager::onLimitTimer(uv_timer_t *timer)
{
   Transfer &t = *static_cast<Transfer *>(timer->data);
   // A transfer that has failed meanwhile is waiting to be cancelled and must not be set going
   // again.
   if (t.request != nullptr && t.outcome == Outcome::Pending)
      Skiff_PauseRecvRequest(t.request, false);
}

bool Manager::onSend(Transfer &t, uint64_t transferred)
{
   markRunning(t);
   // The larger of the library's count and the position reached in the body file, so the figure
   // shown does not fall back to the smaller one.
   t.sent = std::max(transferred, fileSourcePosition(t.body));
   return t.outcome == Outcome::Pending;
}

// Waits until the output can take data, but not for ever: a poll and a timer are started together,
// and the one that fires first stops the other. Both are created at the first need and reused
// until stopWaiting() closes them.
void Manager::waitForOutput(Transfer &t)
{
   if (t.outputWait == nullptr) {
      t.outputWait = static_cast<uv_poll_t *>(calloc(1, sizeof(uv_poll_t)));
      if (uv_poll_init(loop_, t.outputWait, t.fd) != 0) {
         // The handle was never set up, so it is freed directly; uv_close() is for initialised
         // handles.
         free(t.outputWait);
         t.outputWait = nullptr;
         fail(t, Outcome::Failed, "the output cannot keep up and cannot be waited for");
         return;
      }
      t.outputWait->data = &t;
      t.outputStall = static_cast<uv_timer_t *>(calloc(1, sizeof(uv_timer_t)));
      uv_timer_init(loop_, t.outputStall);
      t.outputStall->data = &t;
   }
   uint32_t limit =
      options_.inactivityTimeout > 0 ? options_.inactivityTimeout : kDefaultOutputStall;
   uv_poll_start(t.outputWait, UV_WRITABLE, onOutputWritable);
   uv_timer_start(t.outputStall, onOutputStall, static_cast<uint64_t>(limit) * 1000, 0);
}

void Manager::stopWaiting(Transfer &t)
{
   // waitForOutput() creates the two handles together, so testing one is enough.
   if (t.outputWait == nullptr) return;
   closeAndFree(reinterpret_cast<uv_handle_t *>(t.outputWait));
   closeAndFree(reinterpret_cast<uv_handle_t *>(t.outputStall));
   t.outputWait = nullptr;
   t.outputStall = nullptr;
}

void Manager::onOutputWritable(uv_poll_t *poll, int status, int)
{
   Transfer &t = *static_cast<Transfer *>(poll->data);
   // Polling reports the output for as long as it is writable, so without the stop this callback
   // would run over and over.
   uv_poll_stop(poll);
   uv_timer_stop(t.outputStall);
   if (status < 0) {
      t.manager->fail(t, Outcome::Failed,
                      strprintf("waiting for the output failed: %s", uv_strerror(status)));
      return;
   }
   // The library now offers the refused data again, and t.skip takes onReceive() past the part
   // already written.
   Skiff_PauseRecvRequest(t.request, false);
}

void Manager::onOutputStall(uv_timer_t *timer)
{
   Transfer &t = *static_cast<Transfer *>(timer->data);
   // Stops the poll, so that an output that becomes writable late does not resume a transfer that
   // has failed.
   uv_poll_stop(t.outputWait);
   uint32_t limit = t.manager->options_.inactivityTimeout > 0
                       ? t.manager->options_.inactivityTimeout
                       : kDefaultOutputStall;
   t.manager->fail(t, Outcome::Failed,
                   strprintf("the output cannot keep up (not writable for %u s)", limit));
}

// Ends a transfer for a reason of the tool's own.  Progress procedures may
// not change their request, so the cancel waits for a timer of its own.
void Manager::fail(Transfer &t, Outcome outcome, const std::string &text)
{
   // The first reason wins: an interrupt that comes after a failed write does not hide the write
   // error.
   if (t.outcome != Outcome::Pending) return;
   t.outcome = outcome;
   t.failure = text;
   // Without a request there is nothing to cancel; this is the case in send() before the request
   // exists, and between two attempts. The caller then has to call finish() itself.
   if (t.request != nullptr && t.phase != Transfer::Phase::Done) {
      toCancel_.push_back(&t);
      // A delay of 0 runs the callback from the loop, outside the library's procedures. Starting
      // the timer again for another transfer does no harm, since toCancel_ holds them all.
      uv_timer_start(&cancel_, onCancelTimer, 0, 0);
   }
}

void Manager::onCancelTimer(uv_timer_t *timer)
{
   Manager *m = static_cast<Manager *>(timer->data);
   std::vector<Transfer *> list;
   list.swap(m->toCancel_);
   for (Transfer *t : list) {
      if (t->phase == Transfer::Phase::Done) continue;
      Skiff_CancelRequest(t->request);
      if (t->restart && !m->interrupted_) {
         m->restartFromZero(*t, "the file changed on the server");
      } else {
         m->finish(*t);
      }
   }
}

void Manager::onComplete(Transfer &t, SkiffResponse *response)
{
   t.status = response->responseCode;
   t.error = response->errorCode;
   t.httpVersion = response->httpVersion;
   t.detail = response->errorDetail != nullptr ? response->errorDetail : "";
   Skiff_FreeResponse(response);
   markRunning(t);
   if (t.outcome == Outcome::Pending) {
      if (t.resumeFrom > 0 && t.status == 416) {
         // Nothing is left to fetch when the partial file already has every
         // byte the server has.
         int64_t remote = unsatisfiedRangeTotal(t.request);
         if (options_.range) {
            t.outcome = Outcome::HttpError; // the rest of a range is never "complete"
         } else if (remote < 0 || remote == static_cast<int64_t>(t.resumeFrom)) {
            t.outcome = Outcome::Ok;
            t.note = "already complete";
            t.decided = true;
            std::string why;
            if (t.digest != nullptr && t.digest->bytes() != t.have) {
               t.digest->reset();
               if (!t.digest->updateFromFile(writePath(t), t.have, &why)) {
                  t.outcome = Outcome::Failed;
                  t.failure = why;
               }
            }
         } else {
            t.outcome = Outcome::Failed;
            t.failure =
               strprintf("the partial file has %" PRIu64 " bytes, the server's only %" PRId64,
                         t.resumeFrom, remote);
         }
      } else if (t.error == SKIFF_ERROR_INACTIVITY_TIMEOUT ||
                 t.error == SKIFF_ERROR_OPERATION_TIMEDOUT) {
         t.outcome = Outcome::TimedOut;
      } else if (t.error != SKIFF_ERROR_NONE) {
         t.outcome = Outcome::Failed;
      } else if (!isSuccess(t.status)) {
         t.outcome = Outcome::HttpError;
      } else if (!t.decided && options_.method != SKIFF_METHOD_HEAD && !decide(t)) {
         // An empty 2xx body still makes its (empty) output file; decide()
         // noted why it could not.
      } else {
         t.outcome = Outcome::Ok;
         if (options_.method == SKIFF_METHOD_HEAD && t.job.output.empty()) writeHeadersToStdout(t);
      }
   }
   if (t.outcome == Outcome::Ok && t.appended && t.digest != nullptr && !t.job.device &&
       !t.job.output.empty() && t.restarts < 3 && t.digest->hex() != t.job.checksum.hex) {
      // A resumed body that does not match may be the head of another
      // version: the whole body once more decides.
      t.note.clear();
      restartFromZero(t, "the resumed file does not match its checksum");
      return;
   }
   double delay = 0;
   std::string why;
   if (retryWanted(t, &delay, &why)) {
      retryLater(t, delay, why);
      return;
   }
   finish(t);
}

// Whether the attempt that just ended is tried again, and after how long.
bool Manager::retryWanted(Transfer &t, double *delay, std::string *why)
{
   if (interrupted_ || t.attempts - t.restarts > options_.retries) return false;
   bool all = options_.retryAllErrors;
   bool statusRetry =
      t.outcome == Outcome::HttpError && (all ? t.status >= 400 : isTransientStatus(t.status));
   bool errorRetry = (t.outcome == Outcome::Failed || t.outcome == Outcome::TimedOut) &&
                     t.failure.empty() && (all || isTransientError(t.error));
   if (!statusRetry && !errorRetry) return false;
   if (options_.compressed && t.have > 0 && (t.job.output.empty() || t.job.device)) {
      // The decoded body cannot be resumed, nor written again where it went.
      t.note = "not retried: part of the body went out already";
      return false;
   }
   *why = statusRetry ? strprintf("HTTP %d", t.status) : failureText(t);
   if (statusRetry && (t.status == 429 || t.status == 503)) {
      double asked = retryAfterSeconds(responseHeader(t.request, "retry-after:"));
      if (asked > kMaxRetryWait) {
         t.note = strprintf("the server asks to wait %.0f s: not retried", asked);
         return false;
      }
      if (asked >= 0) {
         *delay = asked;
         *why += strprintf(", Retry-After %.0f s", asked);
         return true;
      }
   }
   // Exponential back-off with jitter: between half and all of the doubled
   // delay, so that many transfers failing together do not come back together.
   double full = options_.retryDelay * std::pow(2.0, static_cast<double>(t.attempts - 1));
   full = std::min(full, kMaxRetryWait);
   *delay = std::uniform_real_distribution<double>(full / 2, full)(random_);
   return true;
}

void Manager::retryLater(Transfer &t, double delay, const std::string &why)
{
   endAttempt(t);
   t.phase = Transfer::Phase::Retrying;
   t.outcome = Outcome::Pending; // what ends it now is what happens next
   display_.event(strprintf("retry  [%zu] %s: %s; attempt %u of %u in %s", t.number,
                            t.shownUrl.c_str(), why.c_str(), t.attempts - t.restarts + 1,
                            options_.retries + 1, formatDuration(delay).c_str()));
   if (t.retryTimer == nullptr) {
      t.retryTimer = static_cast<uv_timer_t *>(calloc(1, sizeof(uv_timer_t)));
      uv_timer_init(loop_, t.retryTimer);
      t.retryTimer->data = &t;
   }
   uv_timer_start(t.retryTimer, onRetryTimer, static_cast<uint64_t>(std::ceil(delay * 1000)), 0);
   promote();
}

void Manager::onRetryTimer(uv_timer_t *timer)
{
   Transfer &t = *static_cast<Transfer *>(timer->data);
   Manager *m = t.manager;
   if (t.phase != Transfer::Phase::Retrying) return;
   t.phase = Transfer::Phase::Waiting;
   m->resetAttempt(t);
   m->send(t);
   m->promote();
}

// What one attempt found out, forgotten before the next one.
void Manager::resetAttempt(Transfer &t)
{
   t.decided = false;
   t.discard = false;
   t.skip = 0;
   t.total = -1;
   t.status = 0;
   t.error = SKIFF_ERROR_NONE;
   t.note.clear();
   t.limitStart = 0;
   t.limitBytes = 0;
   t.meter.reset();
}

// The server sent part of another version of the file than the one
// written so far, or a resumed body does not match its checksum: the
// transfer starts again from byte 0 at once (not counted as a retry).
void Manager::restartFromZero(Transfer &t, const char *why)
{
   endAttempt(t);
   t.phase = Transfer::Phase::Waiting;
   t.restarts++;
   t.restart = false;
   t.outcome = Outcome::Pending;
   t.failure.clear();
   resetAttempt(t);
   t.have = 0;
   t.validator.clear();
   t.unvalidated = false;
   display_.event(
      strprintf("note   [%zu] %s; %s starts over from 0", t.number, why, t.job.output.c_str()));
   send(t);
   if (t.phase != Transfer::Phase::Done)
      t.note = std::string(why) + ": downloaded again from byte 0";
   promote();
}

void Manager::writeHeadersToStdout(Transfer &t)
{
   std::string text;
   uint32_t count = Skiff_GetNumResponseHeaders(t.request);
   for (uint32_t i = 0; i < count; i++) {
      const char *line = Skiff_GetResponseHeader(t.request, i);
      if (line != nullptr) text += std::string(line) + "\n";
   }
   size_t done = 0;
   // write() may take just a part of the text, so the loop goes on from what was accepted. An
   // interrupted call is repeated.
   while (done < text.size()) {
      ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
   }
}

// Ends the current request of a transfer: its output is closed, the
// request and its body freed.
void Manager::endAttempt(Transfer &t)
{
   if (t.phase == Transfer::Phase::Waiting) {
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), &t), waiting_.end());
   }
   if (t.phase == Transfer::Phase::Running) running_--;
   stopWaiting(t);
   if (t.limitTimer != nullptr) {
      closeAndFree(reinterpret_cast<uv_handle_t *>(t.limitTimer));
      t.limitTimer = nullptr;
   }
   if (t.fd >= 0 && t.fd != STDOUT_FILENO && close(t.fd) != 0 && t.outcome == Outcome::Ok) {
      t.outcome = Outcome::Failed;
      t.failure = strprintf("closing %s failed: %s", t.job.output.c_str(), strerror(errno));
   }
   t.fd = -1;
   t.sent = std::max(t.sent, fileSourcePosition(t.body));
   if (t.outcome == Outcome::Ok && t.bodyLength > 0 && fileSourcePosition(t.body) == 0) {
      t.sent = t.bodyLength; // a text body, all of it sent
   }
   if (t.request != nullptr) {
      SkiffTransferTiming timing{};
      if (Skiff_GetTransferTiming(t.request, &timing, sizeof timing)) {
         t.timing = timing;
         t.connections += timing.newConnections;
      }
      const char *url = nullptr;
      if (Skiff_GetEffectiveURL(t.request, &url) && url != nullptr) t.effectiveUrl = url;
      t.contentType = responseHeader(t.request, "content-type:");
   }
   // Freeing writes the cookie file and makes room for a queued request.
   Skiff_FreeRequest(t.request);
   t.request = nullptr;
   Skiff_FreeSource(t.body);
   t.body = nullptr;
   Skiff_DeleteBandwidthGroup(t.ownGroup);
   t.ownGroup = nullptr;
}

// Compares the digest of the complete output with its checksum; a file
// that does not match is deleted unless --keep-mismatch says otherwise.
void Manager::verifyChecksum(Transfer &t)
{
   if (t.digest == nullptr || t.outcome != Outcome::Ok) return;
   t.actualChecksum = t.digest->hex();
   if (t.actualChecksum == t.job.checksum.hex) return;
   t.outcome = Outcome::ChecksumMismatch;
   std::string fate;
   if (t.job.output.empty() || t.job.device) {
      fate = "";
   } else if (options_.keepMismatch) {
      fate = "; kept";
   } else if (!t.tempPath.empty()) {
      fate = "; deleted, " + t.job.output + " left as it was"; // settleOutput removes it
   } else if (unlink(t.job.output.c_str()) == 0) {
      fate = "; deleted";
   } else {
      fate = strprintf("; could not delete it: %s", strerror(errno));
   }
   t.failure =
      strprintf("checksum mismatch: %s %s, expected %s%s", t.job.checksum.algorithm.c_str(),
                t.actualChecksum.c_str(), t.job.checksum.hex.c_str(), fate.c_str());
}

void Manager::finish(Transfer &t)
{
   if (t.phase == Transfer::Phase::Done) return;
   endAttempt(t);
   if (t.retryTimer != nullptr) {
      closeAndFree(reinterpret_cast<uv_handle_t *>(t.retryTimer));
      t.retryTimer = nullptr;
   }
   verifyChecksum(t);
   settleOutput(t);
   t.phase = Transfer::Phase::Done;
   t.endTime = now();
   if (t.startTime == 0) t.startTime = t.endTime;
   done_++;
   if (options_.json) printJson(t);
   if (options_.writeOut.set) printWriteOut(t);

   std::string line = describeEnd(t);
   if (t.outcome == Outcome::Ok) {
      if (chatty_) display_.event(line);
   } else if (t.outcome != Outcome::Interrupted) {
      display_.failure(line);
   }
   promote();
   if (finished()) {
      display_.clear();
      closeHandles();
      uv_stop(loop_);
   }
}

std::string Manager::describeEnd(const Transfer &t) const
{
   double seconds = t.endTime - t.startTime;
   std::string where = t.job.output.empty() ? "" : " -> " + t.job.output;
   switch (t.outcome) {
   case Outcome::Ok:
      return strprintf("done   [%zu] %d, %s in %s (%s)%s%s", t.number, t.status,
                       formatBytes(t.received).c_str(), formatDuration(seconds).c_str(),
                       formatRate(seconds > 0 ? static_cast<double>(t.received) / seconds : 0)
                          .c_str(),
                       where.c_str(), t.note.empty() ? "" : (", " + t.note).c_str());
   case Outcome::HttpError:
      return strprintf("failed [%zu] %s: HTTP %d", t.number, t.shownUrl.c_str(), t.status);
   default: {
      std::string why = failureText(t);
      return strprintf("failed [%zu] %s: %s", t.number, t.shownUrl.c_str(), why.c_str());
   }
   }
}

uint64_t Manager::shownBytes(const Transfer &t) const
{
   // A discarded error body is never added to t.have. Otherwise t.have is the better figure, as it
   // includes the part kept from before and the bar starts where the download resumed.
   return t.discard ? t.received : t.have;
}

void Manager::onTick(uv_timer_t *timer)
{
   static_cast<Manager *>(timer->data)->redraw();
}

void Manager::redraw()
{
   double at = now();
   size_t width = display_.width();
   struct winsize size {};
   size_t rows = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 ? size.ws_row : 24;
   // A terminal of 24 rows gives room 22: at most 21 transfer lines, one line for the rest and the
   // total, 23 in all. With 3 rows or fewer, room is 1 and no single transfer is shown.
   size_t room = rows > 3 ? rows - 2 : 1;

   std::vector<std::string> lines;
   uint64_t allBytes = 0;
   uint64_t allTotal = 0;
   // The size of a queued transfer is not known yet, so there is no overall total while any is
   // waiting.
   bool totalKnown = waiting_.empty();
   double allRate = 0;
   size_t shown = 0;
   for (auto &owned : transfers_) {
      Transfer &t = *owned;
      // A transfer counts as uploading while it has a body that is not fully sent and no answer
      // has been looked at. After that its line shows the download.
      bool uploading = t.bodyLength > 0 && t.received == 0 && !t.decided &&
                       std::max(t.sent, fileSourcePosition(t.body)) < t.bodyLength;
      if (t.phase == Transfer::Phase::Done) {
         allBytes += shownBytes(t);
         // The same figure goes into both sums, so a transfer that ended short does not keep the
         // overall bar below 100 %.
         allTotal += shownBytes(t);
         continue;
      }
      if (t.phase != Transfer::Phase::Running) continue;
      ProgressLine line;
      line.label = t.label;
      line.upload = uploading;
      line.bytes = uploading ? std::max(t.sent, fileSourcePosition(t.body)) : shownBytes(t);
      line.total = uploading ? static_cast<int64_t>(t.bodyLength) : t.total;
      // Sampled even when the line is not shown, because the rate goes into the total.
      t.meter.sample(at, line.bytes);
      line.rate = t.meter.rate();
      allRate += line.rate;
      allBytes += line.bytes;
      if (line.total >= 0) {
         allTotal += static_cast<uint64_t>(line.total);
      } else {
         totalKnown = false;
      }
      if (++shown < room) lines.push_back(formatProgressLine(line, width));
   }
   // With room 22 and 30 running, 21 have a line and 30 - 22 + 1 = 9 are counted here.
   if (shown >= room) lines.push_back(strprintf("  ... and %zu more running", shown - room + 1));
   ProgressLine sum;
   sum.label = strprintf("total %zu/%zu done", done_, transfers_.size());
   if (!waiting_.empty()) sum.extra = strprintf("%zu queued", waiting_.size());
   sum.bytes = allBytes;
   sum.total = totalKnown ? static_cast<int64_t>(allTotal) : -1;
   sum.rate = allRate;
   lines.push_back(formatProgressLine(sum, width));
   display_.render(lines);
}

void Manager::interrupt()
{
   // Set first: promote() then starts nothing and retryWanted() refuses every retry while the
   // transfers are being ended.
   interrupted_ = true;
   // Queued requests go first, so no freed slot starts one of them.
   for (auto it = transfers_.rbegin(); it != transfers_.rend(); ++it) {
      Transfer &t = **it;
      if (t.phase == Transfer::Phase::Waiting) {
         fail(t, Outcome::Interrupted, "interrupted");
         finish(t);
      }
   }
   // Ends what is running or waiting for a retry. finish() is called directly instead of through
   // the cancel timer, so interrupt() must not be called from a library callback. Transfers
   // already Done keep their result.
   for (auto &t : transfers_) {
      if (t->phase != Transfer::Phase::Done) {
         fail(*t, Outcome::Interrupted, "interrupted");
         finish(*t);
      }
   }
}

// Ends whatever is left as failed once the loop has nothing more to do. interrupted_ is not set,
// so the exit code comes from the outcomes.
void Manager::abandon()
{
   for (auto &t : transfers_) {
      if (t->phase != Transfer::Phase::Done) {
         fail(*t, Outcome::Failed, "stalled: nothing left to wait for");
         finish(*t);
      }
   }
}

int Manager::exitCodeOf(const Transfer &t) const
{
   switch (t.outcome) {
   case Outcome::Ok:
      return kExitOk;
   case Outcome::HttpError:
      return options_.failOnError ? kExitFail : kExitHttpError;
   case Outcome::TimedOut:
      return kExitTimeout;
   case Outcome::ChecksumMismatch:
      return kExitChecksum;
   case Outcome::Interrupted:
      return kExitInterrupted;
   default:
      break;
   }
   if (!t.failure.empty()) return kExitTransfer; // the tool's own reason
   switch (t.error) {
   case SKIFF_ERROR_COULDNT_RESOLVE_HOST:
   case SKIFF_ERROR_COULDNT_RESOLVE_PROXY:
      return kExitResolve;
   case SKIFF_ERROR_COULDNT_CONNECT:
      return kExitConnect;
   case SKIFF_ERROR_SSL_CONNECT_ERROR:
      return kExitTls;
   case SKIFF_ERROR_SSL_SECURITY:
      return kExitCertificate;
   default:
      return kExitTransfer;
   }
}

int Manager::exitCode() const
{
   if (interrupted_) return kExitInterrupted;
   int code = kExitOk;
   for (const auto &t : transfers_) {
      int c = exitCodeOf(*t);
      if (exitCodeRank(c) > exitCodeRank(code)) code = c;
   }
   return code;
}

uint64_t Manager::connections() const
{
   uint64_t n = 0;
   for (const auto &t : transfers_) n += t->connections;
   return n;
}

void Manager::printSummary() const
{
   size_t counts[7] = {};
   uint64_t bytes = 0;
   // A row for each transfer of a short run; of a long one only for those
   // that did not succeed (--json lists them all).
   bool allRows = transfers_.size() <= kChattyRun;
   std::string rows;
   for (const auto &owned : transfers_) {
      const Transfer &t = *owned;
      counts[static_cast<size_t>(t.outcome)]++;
      bytes += t.received;
      if (!allRows && t.outcome == Outcome::Ok) continue;
      double seconds = t.endTime - t.startTime;
      std::string result;
      switch (t.outcome) {
      case Outcome::Ok:
         result = "ok";
         break;
      case Outcome::HttpError:
         result = strprintf("HTTP %d", t.status);
         break;
      default:
         result = failureText(t);
         break;
      }
      if (!t.note.empty()) result += " (" + t.note + ")";
      if (t.bodyLength > 0) result += " (sent " + formatBytes(t.sent) + ")";
      if (t.attempts > 1) result += strprintf(" (%u attempts)", t.attempts);
      std::string status = t.status > 0 ? std::to_string(t.status) : "-";
      std::string rate = seconds > 0 && t.received > 0
                            ? formatRate(static_cast<double>(t.received) / seconds)
                            : "-";
      std::string where = t.job.output.empty() ? "" : " -> " + t.job.output;
      rows +=
         strprintf("  %-5s %-6s %11s %9s %12s  %-22s %s%s\n", strprintf("[%zu]", t.number).c_str(),
                   status.c_str(), formatBytes(t.received).c_str(), formatDuration(seconds).c_str(),
                   rate.c_str(), result.c_str(), t.shownUrl.c_str(), where.c_str());
   }
   std::string text = "Summary:\n";
   if (!rows.empty()) {
      text += strprintf("  %-5s %-6s %11s %9s %12s  %-22s %s\n", "#", "status", "bytes", "time",
                        "rate", "result", "URL");
      text += rows;
   }
   size_t ok = counts[static_cast<size_t>(Outcome::Ok)];
   size_t http = counts[static_cast<size_t>(Outcome::HttpError)];
   // The same kinds as the summary object of --json.
   std::string more;
   struct {
      Outcome outcome;
      const char *one;
      const char *many;
   } const kinds[] = {{Outcome::TimedOut, "timed out", "timed out"},
                      {Outcome::ChecksumMismatch, "checksum mismatch", "checksum mismatches"},
                      {Outcome::Interrupted, "interrupted", "interrupted"}};
   for (const auto &kind : kinds) {
      size_t n = counts[static_cast<size_t>(kind.outcome)];
      if (n > 0) more += strprintf(", %zu %s", n, n == 1 ? kind.one : kind.many);
   }
   double seconds = now() - runStart_;
   uint64_t opened = connections();
   text += strprintf("%zu transfer%s: %zu ok, %zu HTTP error%s, %zu failed%s; %s in %s (%s); "
                     "%llu connection%s opened%s\n",
                     transfers_.size(), transfers_.size() == 1 ? "" : "s", ok, http,
                     http == 1 ? "" : "s", counts[static_cast<size_t>(Outcome::Failed)],
                     more.c_str(), formatBytes(bytes).c_str(), formatDuration(seconds).c_str(),
                     formatRate(seconds > 0 ? static_cast<double>(bytes) / seconds : 0).c_str(),
                     static_cast<unsigned long long>(opened), opened == 1 ? "" : "s",
                     interrupted_ ? ", interrupted" : "");
   display_.message(text);
}

void Manager::printJson(const Transfer &t) const
{
   using json = nlohmann::ordered_json;
   double seconds = t.endTime - t.startTime;
   json line = {
      {"type", "transfer"},
      {"number", t.number},
      {"url", t.shownUrl},
      {"output", t.job.output.empty() ? json(nullptr) : json(t.job.output)},
      {"result", outcomeName(t.outcome)},
      {"status", t.status > 0 ? json(t.status) : json(nullptr)},
      {"bytes", t.received},
      {"content_length", t.contentLength >= 0 ? json(t.contentLength) : json(nullptr)},
      {"size", t.discard ? json(nullptr) : json(t.have)},
      {"seconds", std::round(seconds * 1e6) / 1e6},
      {"bytes_per_second",
       seconds > 0 ? std::round(static_cast<double>(t.received) / seconds) : 0.0},
      {"attempts", t.attempts},
      {"http_version", httpVersionName(t.httpVersion)},
      {"connections", t.connections},
      {"exit_code", exitCodeOf(t)},
   };
   if (t.outcome != Outcome::Ok && t.outcome != Outcome::HttpError) {
      line["error"] = failureText(t);
   }
   if (!t.note.empty()) line["note"] = t.note;
   // A name that is no UTF-8 is shown with U+FFFD in "output"; its bytes
   // are given exactly here.
   if (!isUtf8(t.job.output)) line["output_hex"] = hexOf(t.job.output);
   if (t.job.checksum.set()) {
      line["checksum"] = {{"type", t.job.checksum.algorithm},
                          {"expected", t.job.checksum.hex},
                          {"actual",
                           t.actualChecksum.empty() ? json(nullptr) : json(t.actualChecksum)},
                          {"match", t.actualChecksum.empty()
                                       ? json(nullptr)
                                       : json(t.actualChecksum == t.job.checksum.hex)}};
   }
   writeLine(stdout, line.dump(-1, ' ', false, json::error_handler_t::replace));
}

// -w: the format with its %{name} variables and \\ escapes filled in for
// one transfer, written to standard output when the transfer ends.
void Manager::printWriteOut(const Transfer &t) const
{
   const std::string &f = options_.writeOut.format;
   auto secs = [](uint64_t us) { return strprintf("%.6f", static_cast<double>(us) / 1e6); };
   double seconds = t.endTime - t.startTime;
   std::string out;
   for (size_t i = 0; i < f.size(); i++) {
      if (f[i] == '\\' && i + 1 < f.size()) {
         char c = f[++i];
         out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
         continue;
      }
      size_t end = f.compare(i, 2, "%{") == 0 ? f.find('}', i) : std::string::npos;
      if (end == std::string::npos) {
         out += f[i];
         continue;
      }
      std::string name = f.substr(i + 2, end - i - 2);
      i = end;
      if (name == "http_code" || name == "response_code") {
         out += strprintf("%03d", t.status);
      } else if (name == "size_download") {
         out += std::to_string(t.received);
      } else if (name == "size_upload") {
         out += std::to_string(t.sent);
      } else if (name == "speed_download") {
         out += strprintf("%.0f", seconds > 0 ? static_cast<double>(t.received) / seconds : 0.0);
      } else if (name == "time_total") {
         out += strprintf("%.6f", seconds);
      } else if (name == "time_namelookup") {
         out += secs(t.timing.nameLookup);
      } else if (name == "time_connect") {
         out += secs(t.timing.connect);
      } else if (name == "time_appconnect") {
         out += secs(t.timing.tlsHandshake);
      } else if (name == "time_starttransfer") {
         out += secs(t.timing.firstByte);
      } else if (name == "time_redirect") {
         out += secs(t.timing.redirect);
      } else if (name == "num_redirects") {
         out += std::to_string(t.timing.redirectCount);
      } else if (name == "num_connects") {
         out += std::to_string(t.connections);
      } else if (name == "url") {
         out += t.shownUrl;
      } else if (name == "url_effective") {
         out += t.effectiveUrl.empty() ? t.shownUrl : maskUrl(t.effectiveUrl);
      } else if (name == "filename_effective") {
         out += t.job.output;
      } else if (name == "content_type") {
         out += t.contentType;
      } else if (name == "http_version") {
         nlohmann::ordered_json v = httpVersionName(t.httpVersion);
         out += v.is_string() ? v.get<std::string>().substr(5) : "0";
      } else if (name == "exitcode") {
         out += std::to_string(exitCodeOf(t));
      } else if (name == "errormsg") {
         if (t.outcome != Outcome::Ok && t.outcome != Outcome::HttpError) out += failureText(t);
      } else if (name == "attempts") {
         out += std::to_string(t.attempts);
      } else {
         out += "%{" + name + "}"; // refused when the options were read
      }
   }
   fwrite(out.data(), 1, out.size(), stdout);
   fflush(stdout);
}

void Manager::printJsonSummary() const
{
   using json = nlohmann::ordered_json;
   size_t counts[7] = {};
   uint64_t bytes = 0;
   for (const auto &t : transfers_) {
      counts[static_cast<size_t>(t->outcome)]++;
      bytes += t->received;
   }
   double seconds = now() - runStart_;
   json summary = {
      {"type", "summary"},
      {"transfers", transfers_.size()},
      {"ok", counts[static_cast<size_t>(Outcome::Ok)]},
      {"http_error", counts[static_cast<size_t>(Outcome::HttpError)]},
      {"failed", counts[static_cast<size_t>(Outcome::Failed)]},
      {"timed_out", counts[static_cast<size_t>(Outcome::TimedOut)]},
      {"checksum_mismatch", counts[static_cast<size_t>(Outcome::ChecksumMismatch)]},
      {"interrupted", counts[static_cast<size_t>(Outcome::Interrupted)]},
      {"bytes", bytes},
      {"connections", connections()},
      {"seconds", std::round(seconds * 1e6) / 1e6},
      {"exit_code", exitCode()},
   };
   writeLine(stdout, summary.dump(-1, ' ', false, json::error_handler_t::replace));
}

} // namespace skiff_cli
