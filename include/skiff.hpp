// skiff.hpp - a header-only C++17 layer over Skiff's C interface.
//
// Owners that free what they hold (skiff::Request, Response, Source,
// BandwidthGroup, CookieJar, Library), completions and progress as
// callables, and failures as values: nothing here throws, and a factory
// that fails returns an empty owner (its operator bool is false).  It adds
// no symbol to libskiff; every call below is a call of skiff.h.
//
// A callable that throws never unwinds through the library: the
// exception stops in the function that called the callable, is logged (a
// warning through the library's log, with its what()), and the request
// ends once.  A progress callable that threw ends its running request
// with SKIFF_ERROR_ABORTED, delivered to its completion as any failure; a
// completion that threw has already ended its request.  Every other
// request and the library go on.  The operations of Source::Custom are
// plain C functions the library calls directly: they must not throw.
// See docs/cpp.md.
//
//     skiff::Library library(SkiffUv_Register, SkiffUv_Remove);
//     skiff::Request request = skiff::Request::Create("http://127.0.0.1/");
//     request.Send([&](skiff::Response response) {
//        if (response.error()) { ... response.error().code() ... }
//        else std::cout << response.status() << " " << response.content() << "\n";
//        request = skiff::Request(); // may free its own request here
//     });
//     uv_run(loop, UV_RUN_DEFAULT);
//
// The rules of skiff.h hold unchanged: one thread; the completion runs in
// a host callback of the library's (never inside a library call) and may do anything, including destroying its
// Request or the Library; a progress callable may call anything too (what
// libcurl cannot do at once is carried out as soon as it returns), also
// destroy its own Request: the callable lives until it returns.  Skiff_Shutdown (run by ~Library) frees every request that was
// sent: a Request that outlives its Library knows and does not free again.
#ifndef SKIFF_HPP
#define SKIFF_HPP

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skiff.h"

namespace skiff {

namespace detail {

template <auto Free> struct Deleter {
   template <typename T> void operator()(T *p) const noexcept { Free(p); }
};

// Counts Skiff_Shutdown calls made through this header: a request sent
// before the last one was freed by it.
inline uint64_t shutdownEpoch = 0;

// What a callable threw, as one log line naming the callable; the request
// (NULL when it is gone or has ended) is aborted with it.
inline void ReportThrow(SkiffRequest *request, const char *callable, const char *what) noexcept
{
   char reason[384];
   std::snprintf(reason, sizeof reason, "skiff.hpp: the %s threw: %s", callable,
                 what != nullptr ? what : "");
   Skiff_AbortRequest(request, reason);
}

// The text of the exception being handled.
inline const char *CurrentExceptionText() noexcept
{
   try {
      throw;
   } catch (const std::exception &e) {
      return e.what();
   } catch (...) {
      return "an exception not derived from std::exception";
   }
}

} // namespace detail

// A library result code; true when it is a failure.
class Error {
public:
   constexpr Error(SkiffErrorCode code = SKIFF_ERROR_NONE) noexcept : code_(code) {}
   constexpr SkiffErrorCode code() const noexcept { return code_; }
   constexpr explicit operator bool() const noexcept { return code_ != SKIFF_ERROR_NONE; }
   // A constant text for the code ("could not connect", ...).
   const char *Text() const noexcept { return Skiff_ErrorText(code_); }
   constexpr bool operator==(Error o) const noexcept { return code_ == o.code_; }
   constexpr bool operator!=(Error o) const noexcept { return code_ != o.code_; }

private:
   SkiffErrorCode code_;
};

// The result of a finished request; owns its SkiffResponse.
class Response {
public:
   Response() = default;
   explicit Response(SkiffResponse *response) noexcept : response_(response) {}
   explicit operator bool() const noexcept { return response_ != nullptr; }

   // The library result code; an empty Response reports SKIFF_ERROR_GENERIC.
   Error error() const noexcept { return response_ ? response_->errorCode : SKIFF_ERROR_GENERIC; }
   // The HTTP status of the last response, 0 if none arrived.
   int32_t status() const noexcept { return response_ ? response_->responseCode : 0; }
   // Every received byte (NULs included).
   std::string_view content() const noexcept
   {
      return response_ ? std::string_view(response_->content, response_->contentSize)
                       : std::string_view();
   }
   // What failed, in one line (libcurl's message when it gave one); empty
   // on success.
   std::string_view errorDetail() const noexcept
   {
      return response_ && response_->errorDetail ? std::string_view(response_->errorDetail)
                                                 : std::string_view();
   }
   // SKIFF_HTTP_VERSION_1_0 ... _3 of the last response, 0 if none.
   SkiffHttpVersion httpVersion() const noexcept { return response_ ? response_->httpVersion : 0; }
   // The last URL used, after redirects; empty when libcurl gave none.
   std::string_view effectiveUrl() const noexcept
   {
      return response_ && response_->effectiveURL ? std::string_view(response_->effectiveURL)
                                                  : std::string_view();
   }
   SkiffResponse *get() const noexcept { return response_.get(); }
   SkiffResponse *release() noexcept { return response_.release(); }

private:
   std::unique_ptr<SkiffResponse, detail::Deleter<Skiff_FreeResponse>> response_;
};

// A body source: the built-in memory source, or the caller's operations.
class Source {
public:
   Source() = default;
   // A copy of the bytes.
   static Source Memory(const void *data, size_t length)
   {
      return Source(Skiff_AllocMemorySource(data, length, nullptr));
   }
   static Source String(std::string_view text) { return Memory(text.data(), text.size()); }
   // The caller's operations (not copied: they must outlive the source).
   static Source Custom(const SkiffSourceOps &ops, void *privateData)
   {
      return Source(Skiff_AllocSource(&ops, privateData));
   }
   explicit operator bool() const noexcept { return source_ != nullptr; }
   bool Rewind() { return Skiff_RewindSource(source_.get()); }
   SkiffSource *get() const noexcept { return source_.get(); }

private:
   explicit Source(SkiffSource *source) noexcept : source_(source) {}
   std::unique_ptr<SkiffSource, detail::Deleter<Skiff_FreeSource>> source_;
};

// A cookie jar; free it only once no request that uses it runs.
class CookieJar {
public:
   CookieJar() = default;
   static CookieJar InMemory() { return CookieJar(Skiff_CreateCookieJar()); }
   static CookieJar File(const std::string &path) { return CookieJar(Skiff_CreateCookieFile(path.c_str())); }
   explicit operator bool() const noexcept { return jar_ != nullptr; }
   void NewSession() { Skiff_NewCookieSession(jar_.get()); }
   void SetInitialCookie(const std::string &line) { Skiff_SetInitialCookie(jar_.get(), line.c_str()); }
   SkiffCookieJar *get() const noexcept { return jar_.get(); }

private:
   explicit CookieJar(SkiffCookieJar *jar) noexcept : jar_(jar) {}
   std::unique_ptr<SkiffCookieJar, detail::Deleter<Skiff_FreeCookieJar>> jar_;
};

// Progress of one direction, as a SkiffProgressProc reports it.
struct Progress {
   std::string_view data;     // received bytes of this call (receive side only)
   uint64_t elapsed;          // microseconds since the previous report
   uint64_t transferredBytes;
   uint64_t bytesPerSecond;
};

class BandwidthGroup;

// One HTTP transfer.  Movable, not copyable; destroying it frees the
// request in whatever state it is (a running transfer ends without a
// completion).
class Request {
public:
   // Called once with the response; may destroy the Request.
   using Completion = std::function<void(Response)>;
   // Return false to pause the direction (see SkiffProgressProc).
   using ProgressFn = std::function<bool(const Progress &)>;

   Request() = default;
   // body: the text POST and PUT send ("" for none).  jar: NULL, a jar's
   // get(), or SKIFF_DEFAULT_COOKIE_JAR.  Empty when Skiff refuses.
   static Request Create(const std::string &url, SkiffMethod method = SKIFF_METHOD_GET,
                         const std::string &body = std::string(), SkiffCookieJar *jar = nullptr)
   {
      return Request(Skiff_CreateRequest(url.c_str(), method, jar, nullptr, body.c_str()));
   }
   // With a body source (which must outlive the request), SKIFF_REQUEST_*
   // flags and a CA file or directory ("" for none).
   static Request CreateEx(const std::string &url, SkiffMethod method, Source *body,
                           uint32_t requestFlags = 0, SkiffCookieJar *jar = nullptr,
                           const std::string &caFile = std::string(),
                           const std::string &caPath = std::string())
   {
      return Request(Skiff_CreateRequestEx(url.c_str(), method, requestFlags, jar, nullptr,
                                           body ? body->get() : nullptr, caFile.c_str(),
                                           caPath.c_str()));
   }

   Request(Request &&o) noexcept
      : state_(std::move(o.state_)), request_(std::exchange(o.request_, nullptr)),
        sentEpoch_(std::exchange(o.sentEpoch_, 0))
   {
   }
   Request &operator=(Request &&o) noexcept
   {
      if (this != &o) {
         Reset();
         state_ = std::move(o.state_);
         request_ = std::exchange(o.request_, nullptr);
         sentEpoch_ = std::exchange(o.sentEpoch_, 0);
      }
      return *this;
   }
   ~Request() { Reset(); }

   explicit operator bool() const noexcept { return request_ != nullptr; }
   SkiffRequest *get() const noexcept { return request_; }

   // Options: recorded now, used when the request starts.
   bool AppendHeader(const std::string &line) { return Skiff_AppendRequestHeader(request_, line.c_str()); }
   bool AppendRange(int64_t start, int64_t size = 0)
   {
      return Skiff_AppendRangeRequestHeader(request_, start, size);
   }
   void SetCredentials(SkiffAuthType type, const std::string &user, const std::string &password)
   {
      Skiff_SetRequestNameAndPassword(request_, type, user.c_str(), password.c_str());
   }
   void SetUserAgent(const std::string &agent) { Skiff_SetUserAgent(request_, agent.c_str()); }
   void SetConnectTimeout(uint32_t seconds) { Skiff_SetConnectTimeout(request_, seconds); }
   void SetFreshConnection() { Skiff_SetFreshConnection(request_); }
   void ForbidReuse() { Skiff_ForbidReuse(request_); }
   void SetInactivityTimeout(SkiffRequestState state, uint32_t seconds)
   {
      Skiff_SetInactivityTimeout(request_, state, seconds);
   }
   void SetProxy(const std::string &proxy, SkiffProxyType type) { Skiff_SetProxy(request_, proxy.c_str(), type); }
   void SetSslCrlFile(const std::string &path) { Skiff_SetSslCrlFilePath(request_, path.c_str()); }
   void SetSslManualVerification(bool enable) { Skiff_SetSslManualVerification(request_, enable); }
   // Extensions (see skiff.h); the bool ones are false when Skiff refuses
   // the value and changes nothing.
   bool SetHttpVersion(SkiffHttpVersion version) { return Skiff_SetHttpVersion(request_, version); }
   void SetMultiplexWait(bool enable) { Skiff_SetMultiplexWait(request_, enable); }
   bool SetAcceptEncoding(const std::string &encodings)
   {
      return Skiff_SetAcceptEncoding(request_, encodings.c_str());
   }
   void SetTotalTimeout(uint32_t milliseconds) { Skiff_SetTotalTimeout(request_, milliseconds); }
   // The largest body accepted, counted after decoding; 0 for the defaults
   // (see Skiff_SetMaxBodySize).
   void SetMaxBodySize(uint64_t bytes) { Skiff_SetMaxBodySize(request_, bytes); }
   // "HOST:PORT:ADDRESS" pins for this request; false for any other text
   // (see Skiff_AddResolve).
   bool AddResolve(const std::string &hostPortAddress)
   {
      return Skiff_AddResolve(request_, hostPortAddress.c_str());
   }
   void ClearResolves() { Skiff_AddResolve(request_, nullptr); }
   bool SetIpVersion(SkiffIpVersion version) { return Skiff_SetIpVersion(request_, version); }
   void SetRedirects(bool follow, uint32_t maxRedirects = 30)
   {
      Skiff_SetRedirects(request_, follow, maxRedirects);
   }
   bool SetCustomMethod(const std::string &method)
   {
      return Skiff_SetCustomMethod(request_, method.c_str());
   }
   void ClearCustomMethod() { Skiff_SetCustomMethod(request_, nullptr); }

   // Starts the request, or queues it while the cap is reached.  False
   // when Skiff refuses (see Skiff_SendRequestEx); the callables are then
   // dropped.
   bool Send(Completion done, uint32_t sendFlags = 0, ProgressFn sendProgress = {},
             ProgressFn recvProgress = {})
   {
      if (!request_ || !done) return false;
      std::shared_ptr<State> state;
      try {
         state = std::make_shared<State>();
      } catch (...) { // out of memory: refused like any other send
         return false;
      }
      state->self = state;
      state->epoch = detail::shutdownEpoch;
      state->done = std::move(done);
      state->sendProgress = std::move(sendProgress);
      state->recvProgress = std::move(recvProgress);
      // A refused send leaves the running one's callables in place; an
      // accepted one replaces those of a send that has ended.
      std::shared_ptr<State> previous = std::exchange(state_, state);
      const bool sent = Skiff_SendRequestEx(request_, sendFlags,
                                            state->sendProgress ? &OnSendProgress : nullptr,
                                            state->recvProgress ? &OnRecvProgress : nullptr,
                                            &OnDone, state.get());
      if (sent)
         sentEpoch_ = detail::shutdownEpoch + 1;
      else
         state_ = std::move(previous);
      return sent;
   }
   // Stops the request without a completion; it stays queryable.
   void Cancel() { Skiff_CancelRequest(request_); }

   bool PauseRecv(bool pause) { return Skiff_PauseRecvRequest(request_, pause); }
   bool PauseSend(bool pause) { return Skiff_PauseSendRequest(request_, pause); }
   bool KickRecv() { return Skiff_KickRecvRequest(request_); }
   bool IsRecvPaused() const
   {
      bool recv = false;
      Skiff_IsPaused(request_, &recv, nullptr);
      return recv;
   }
   bool IsSendPaused() const
   {
      bool send = false;
      Skiff_IsPaused(request_, nullptr, &send);
      return send;
   }

   SkiffRequestState GetState() const
   {
      SkiffRequestState state = SKIFF_STATE_IDLE;
      Skiff_GetState(request_, &state);
      return state;
   }
   int32_t ResponseCode() const
   {
      int32_t code = 0;
      Skiff_GetResponseCode(request_, &code);
      return code;
   }
   // Valid while the request lives.
   std::string_view EffectiveUrl() const
   {
      const char *url = nullptr;
      return Skiff_GetEffectiveURL(request_, &url) && url ? std::string_view(url) : std::string_view();
   }
   // "Name: value" lines of every response read; valid while the request lives.
   std::vector<std::string_view> ResponseHeaders() const
   {
      std::vector<std::string_view> lines;
      const uint32_t n = Skiff_GetNumResponseHeaders(request_);
      lines.reserve(n);
      for (uint32_t i = 0; i < n; i++) {
         if (const char *line = Skiff_GetResponseHeader(request_, i)) lines.emplace_back(line);
      }
      return lines;
   }
   // libcurl's times of the transfer; none for a request never started.
   std::optional<SkiffTransferTiming> Timing() const
   {
      SkiffTransferTiming timing{};
      if (!Skiff_GetTransferTiming(request_, &timing, sizeof timing)) return std::nullopt;
      return timing;
   }
   SkiffRecvContentInfo ContentInfo() const
   {
      SkiffRecvContentInfo info{-1, -1, 0, -1};
      Skiff_GetRecvContentInfo(request_, &info);
      return info;
   }

private:
   friend class BandwidthGroup;

   struct State {
      std::weak_ptr<State> self;
      Completion done;
      ProgressFn sendProgress, recvProgress;
      uint64_t epoch = 0;    // detail::shutdownEpoch at the send
      bool released = false; // the owner freed the request
   };

   explicit Request(SkiffRequest *request) noexcept : request_(request) {}

   void Reset() noexcept
   {
      // A request sent before the last shutdown was freed by it.
      if (state_) state_->released = true;
      if (request_ && (sentEpoch_ == 0 || sentEpoch_ == detail::shutdownEpoch + 1))
         Skiff_FreeRequest(request_);
      request_ = nullptr;
      state_.reset(); // after the free: no callback can reach it any more
      sentEpoch_ = 0;
   }

   // The trampolines: the library calls these, and nothing they call may
   // unwind into it.
   static void SKIFF_CALL OnDone(SkiffRequest *, SkiffResponse *response, void *data) noexcept
   {
      Response owned(response);
      auto *state = static_cast<State *>(data);
      std::shared_ptr<State> hold = state->self.lock(); // lives through the call
      try {
         Completion done = std::move(state->done); // the callable may destroy the Request
         if (done) done(std::move(owned));
      } catch (...) { // the request has ended: only the log tells
         detail::ReportThrow(nullptr, "completion", detail::CurrentExceptionText());
      }
   }
   static bool Progressed(ProgressFn State::*which, const char *callable, SkiffRequest *request,
                          uint32_t size, const void *data, uint64_t elapsed,
                          uint64_t transferred, uint64_t rate, void *state) noexcept
   {
      auto *s = static_cast<State *>(state);
      std::shared_ptr<State> hold = s->self.lock();
      try {
         const ProgressFn &fn = s->*which;
         Progress p{std::string_view(static_cast<const char *>(data), data ? size : 0), elapsed,
                    transferred, rate};
         return fn ? fn(p) : true;
      } catch (...) {
         // A request its owner freed, or a shutdown freed, is not named.
         const bool gone = s->released || s->epoch != detail::shutdownEpoch;
         detail::ReportThrow(gone ? nullptr : request, callable, detail::CurrentExceptionText());
      }
      return false; // the aborted transfer takes nothing more
   }
   static bool SKIFF_CALL OnSendProgress(SkiffRequest *request, uint32_t size, const void *data,
                                         uint64_t elapsed, uint64_t transferred, uint64_t rate,
                                         void *state) noexcept
   {
      return Progressed(&State::sendProgress, "send progress callable", request, size, data,
                        elapsed, transferred, rate, state);
   }
   static bool SKIFF_CALL OnRecvProgress(SkiffRequest *request, uint32_t size, const void *data,
                                         uint64_t elapsed, uint64_t transferred, uint64_t rate,
                                         void *state) noexcept
   {
      return Progressed(&State::recvProgress, "receive progress callable", request, size, data,
                        elapsed, transferred, rate, state);
   }

   std::shared_ptr<State> state_;
   SkiffRequest *request_ = nullptr;
   uint64_t sentEpoch_ = 0; // 0: never sent; else the shutdown epoch + 1 at the send
};

// A bandwidth group (limits in bytes per second, 0 = none).
class BandwidthGroup {
public:
   BandwidthGroup(uint64_t uploadLimit, uint64_t downloadLimit)
      : group_(Skiff_CreateBandwidthGroup(uploadLimit, downloadLimit))
   {
   }
   void Change(uint64_t uploadLimit, uint64_t downloadLimit)
   {
      Skiff_ChangeBandwidthGroup(group_.get(), uploadLimit, downloadLimit);
   }
   bool Add(Request &request) { return Skiff_AddRequestToBandwidthGroup(group_.get(), request.get()); }
   void Remove(Request &request) { Skiff_RemoveRequestFromBandwidthGroup(group_.get(), request.get()); }
   SkiffBandwidthGroup *get() const noexcept { return group_.get(); }

private:
   std::unique_ptr<SkiffBandwidthGroup, detail::Deleter<Skiff_DeleteBandwidthGroup>> group_;
};

// The library on the host's poll loop, from construction to destruction.
class Library {
public:
   Library(SkiffPollCallbackProc registerProc, SkiffPollCallbackRemoveProc removeProc,
           uint32_t maxOutstandingRequests = UINT32_MAX)
      : inited_(Skiff_InitEx(registerProc, removeProc, maxOutstandingRequests))
   {
   }
   Library(const Library &) = delete;
   Library &operator=(const Library &) = delete;
   ~Library() { Shutdown(); }
   // False when Skiff_InitEx failed (or the library was already initialised).
   explicit operator bool() const noexcept { return inited_; }
   // The most connections to one host at once, 0 for no limit (see
   // Skiff_SetMaxHostConnections).
   bool SetMaxHostConnections(uint32_t maxConnections)
   {
      return inited_ && Skiff_SetMaxHostConnections(maxConnections);
   }
   // The most requests at once to one HTTP/1.x origin, 0 for no limit
   // (see Skiff_SetMaxOriginConnections; default 6).
   bool SetMaxOriginConnections(uint32_t maxConnections)
   {
      return inited_ && Skiff_SetMaxOriginConnections(maxConnections);
   }
   // Frees every request sent so far; their Request owners become empty shells.
   void Shutdown()
   {
      if (!inited_) return;
      inited_ = false;
      Skiff_Shutdown();
      detail::shutdownEpoch++;
   }

private:
   bool inited_;
};

} // namespace skiff

#endif // SKIFF_HPP
