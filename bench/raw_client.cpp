// The baseline: libcurl's multi socket interface driven from libuv by hand,
// as a careful user writes it.  One uv_poll_t per socket, found again
// through curl_multi_assign; one uv_timer_t for libcurl's timeout; every
// readiness passed on with its CURL_CSELECT_* bits; finished transfers
// read with curl_multi_info_read after each action.  A fresh easy handle
// per request, as for any request whose options differ from the last.
#include <sys/socket.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <uv.h>

#include "bench.h"

namespace bench {
namespace {

// Runs transfers through one multi handle whose wishes arrive as callbacks: OnSocketWish and
// OnTimerWish arm libuv handles, and OnPoll and OnTimeout report readiness and timeouts back.
// After such a report CheckFinished collects the completed transfers, and Finish checks one, frees
// it and lets LoadNext call StartOne for the next. S carries the state because StartOne takes no
// argument; it is set only while RunRaw runs. An easy handle holds its Transfer as private data,
// and Finish releases both.
struct Transfer {
   uint64_t index;
   CURL *easy;
   // The body: kept in a buffer reserved from Content-Length, or counted.
   char *data;
   size_t size, capacity;
   bool receiving;
   // A PUT's body read position.
   size_t sent;
};

// Created when libcurl first names a socket and deleted in the close callback; poll.data points
// back here.
struct Socket {
   uv_poll_t poll;
   curl_socket_t fd;
};

struct State : Load {
   uv_timer_t timer;
   CURLM *multi;
   // --raw-next-turn: finished transfers wait in `done` for the idle
   // handle, which swaps them into `batch` (both keep their capacity).
   uv_idle_t idle;
   std::vector<std::pair<CURL *, CURLcode>> done, batch;
};

State *S;

void StartOne();

void Finish(CURL *easy, CURLcode code);

void OnIdle(uv_idle_t *idle)
{
   // Takes the whole queue at once, so the loop below walks a vector that additions to done cannot
   // reallocate.
   S->batch.swap(S->done);
   for (auto &d : S->batch) {
      Finish(d.first, d.second);
   }
   S->batch.clear();
   if (S->done.empty()) {
      uv_idle_stop(idle);
   }
}

// Runs after curl_multi_socket_action has returned, since libcurl forbids removing handles from
// inside its callbacks. One action may finish several transfers, so messages are read until none
// is left.
void CheckFinished()
{
   CURLMsg *message;
   int left;
   while ((message = curl_multi_info_read(S->multi, &left)) != nullptr) {
      if (message->msg != CURLMSG_DONE) {
         continue;
      }
      CURL *easy = message->easy_handle;
      CURLcode code = message->data.result;
      curl_multi_remove_handle(S->multi, easy); // message is gone from here on
      if (S->config->rawNextTurn) {
         // As Skiff does it: handled at a later turn.
         S->done.emplace_back(easy, code);
         // An active idle handle also keeps the loop from blocking in poll, so the next turn comes
         // at once. Starting it again has no effect.
         uv_idle_start(&S->idle, OnIdle);
      } else {
         Finish(easy, code);
      }
   }
}

void Finish(CURL *easy, CURLcode code)
{
   const Config &c = *S->config;
   Transfer *t = nullptr;
   curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&t));
   LoadFinishing(S);
   long status = 0;
   curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
   if (code != CURLE_OK || status != 200) {
      Fail("request %" PRIu64 ": %s, status %ld", t->index, curl_easy_strerror(code), status);
   }
   long connects = 0;
   // Zero when the transfer reused a connection, so the sum is the number opened.
   curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
   S->result.connections += static_cast<uint64_t>(connects);
   if (c.mode == Mode::Put) {
      CheckSinkReply(t->data, t->size, c.putSize);
      S->result.bytes += c.putSize;
   } else {
      if (t->size != c.expectSize) {
         Fail("request %" PRIu64 ": %zu bytes, %" PRIu64 " expected", t->index, t->size,
              c.expectSize);
      }
      S->result.bytes += t->size;
   }
   if (t->receiving) {
      S->receiving--;
   }
   curl_easy_cleanup(easy);
   free(t->data);
   delete t;
   LoadNext(S, StartOne);
}

// On a negative status libuv passes no events, so libcurl gets the error bit alone.
void OnPoll(uv_poll_t *poll, int status, int events)
{
   Socket *s = static_cast<Socket *>(poll->data);
   int flags = 0;
   if (status < 0) {
      flags = CURL_CSELECT_ERR;
   }
   if (events & UV_READABLE) {
      flags |= CURL_CSELECT_IN;
   }
   if (events & UV_WRITABLE) {
      flags |= CURL_CSELECT_OUT;
   }
   S->result.events++;
   int running;
   curl_multi_socket_action(S->multi, s->fd, flags, &running);
   CheckFinished();
}

// CURL_SOCKET_TIMEOUT in place of a descriptor tells libcurl that its timer ran out. This too can
// finish transfers, hence the check.
void OnTimeout(uv_timer_t *)
{
   int running;
   curl_multi_socket_action(S->multi, CURL_SOCKET_TIMEOUT, 0, &running);
   CheckFinished();
}

// A negative value means no timer. Zero fires from the loop rather than calling libcurl here,
// inside its own callback. The repeat of 0 makes it a single shot, and a new start replaces the
// old deadline.
int OnTimerWish(CURLM *, long timeoutMs, void *)
{
   if (timeoutMs < 0) {
      uv_timer_stop(&S->timer);
   } else {
      uv_timer_start(&S->timer, OnTimeout, static_cast<uint64_t>(timeoutMs), 0);
   }
   return 0;
}

// socketp is what curl_multi_assign stored for the socket, null until a first call has made the
// Socket. what is a bit set: CURL_POLL_INOUT is IN and OUT together and yields both libuv bits.
int OnSocketWish(CURL *, curl_socket_t fd, int what, void *, void *socketp)
{
   Socket *s = static_cast<Socket *>(socketp);
   if (what == CURL_POLL_REMOVE) {
      if (s != nullptr) {
         curl_multi_assign(S->multi, fd, nullptr);
         uv_poll_stop(&s->poll);
         // libuv uses the handle until its close callback runs, so the memory is freed there and
         // not here.
         uv_close(reinterpret_cast<uv_handle_t *>(&s->poll),
                  [](uv_handle_t *h) { delete static_cast<Socket *>(h->data); });
      }
      return 0;
   }
   if (s == nullptr) {
      s = new Socket;
      s->fd = fd;
      uv_poll_init_socket(&S->loop, &s->poll, fd);
      s->poll.data = s;
      curl_multi_assign(S->multi, fd, s);
   }
   int events = 0;
   if (what & CURL_POLL_IN) {
      events |= UV_READABLE;
   }
   if (what & CURL_POLL_OUT) {
      events |= UV_WRITABLE;
   }
   uv_poll_start(&s->poll, events, OnPoll);
   return 0;
}

// Returns the full count, because a smaller one makes libcurl fail the transfer.
size_t OnHeader(char *, size_t size, size_t nmemb, void *)
{
   return size * nmemb;
}

// Doubles the capacity, from at least 16384, or takes the need if that is larger: from 16384, a
// need of 20000 gives 32768; from 0, a need of 1000000 gives exactly that. If realloc fails, t
// keeps its old buffer.
bool Reserve(Transfer *t, size_t need)
{
   if (need <= t->capacity) {
      return true;
   }
   size_t capacity = t->capacity < 16384 ? 16384 : t->capacity * 2;
   if (capacity < need) {
      capacity = need;
   }
   char *p = static_cast<char *>(realloc(t->data, capacity));
   if (p == nullptr) {
      return false;
   }
   t->data = p;
   t->capacity = capacity;
   return true;
}

// Returning less than n makes libcurl end the transfer with a write error, which Finish turns into
// Fail.
size_t OnWrite(char *data, size_t size, size_t nmemb, void *userdata)
{
   Transfer *t = static_cast<Transfer *>(userdata);
   size_t n = size * nmemb;
   if (!t->receiving) {
      t->receiving = true;
      S->receiving++;
      if (S->config->keepBody) {
         curl_off_t length = -1;
         curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
         // The length is -1 when the server sent none; the buffer then grows by doubling as data
         // arrives.
         if (length > 0 && !Reserve(t, static_cast<size_t>(length))) {
            return 0;
         }
      }
   }
   if (S->config->keepBody || S->config->mode == Mode::Put) {
      if (!Reserve(t, t->size + n)) {
         return 0;
      }
      memcpy(t->data + t->size, data, n);
   }
   t->size += n;
   return n;
}

// All uploads share putData, each with its own read position. For 100000 bytes and a 65536-byte
// buffer, the calls give 65536, then 34464; after that 0 marks the end.
size_t OnRead(char *buffer, size_t size, size_t nmemb, void *userdata)
{
   Transfer *t = static_cast<Transfer *>(userdata);
   size_t n = size * nmemb;
   size_t left = S->config->putSize - t->sent;
   if (n > left) {
      n = left;
   }
   memcpy(buffer, S->putData + t->sent, n);
   t->sent += n;
   return n;
}

int OnSocketOptions(void *, curl_socket_t fd, curlsocktype)
{
   int size = S->config->sendBuffer;
   if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
      return CURL_SOCKOPT_ERROR;
   }
   return CURL_SOCKOPT_OK;
}

void StartOne()
{
   const Config &c = *S->config;
   Transfer *t = new Transfer{S->started++, curl_easy_init(), nullptr, 0, 0, false, 0};
   if (t->easy == nullptr) {
      Fail("curl_easy_init failed");
   }
   CURL *easy = t->easy;
   curl_easy_setopt(easy, CURLOPT_URL, c.url.c_str());
   curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
   // Keeps libcurl from using signals of its own; SIGALRM serves the run's deadline.
   curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
   curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
   curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
   if (!c.caFile.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, c.caFile.c_str());
   }
   if (c.rawPipeWait) {
      curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
   }
   if (c.mode == Mode::Put) {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(c.putSize));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, t);
   }
   if (c.sendBuffer > 0) {
      curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocketOptions);
   }
   if (c.rawLibraryOptions) {
      // The libcurl work Skiff asks for on every request of its own: its
      // User-Agent, a private cookie engine, redirects, the protocol lists,
      // no proxy from libcurl's environment variables, and a header
      // callback (one that takes the lines and keeps nothing); with
      // --raw-no-cookie-engine all of it but the cookie engine.
      curl_easy_setopt(easy, CURLOPT_USERAGENT, "Norvale-client");
      if (!c.rawNoCookieEngine) {
         curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
      }
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 30L);
      curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301));
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 0L);
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
   }
   // Adding only makes libcurl ask for a timeout through OnTimerWish; the transfer begins when the
   // loop runs.
   if (curl_multi_add_handle(S->multi, easy) != CURLM_OK) {
      Fail("curl_multi_add_handle failed");
   }
}

} // namespace

Result RunRaw(const Config &config)
{
   State state;
   S = &state;
   curl_global_init(CURL_GLOBAL_DEFAULT);
   LoadOpen(&state, config);
   uv_timer_init(&state.loop, &state.timer);
   uv_idle_init(&state.loop, &state.idle);
   state.multi = curl_multi_init();
   curl_multi_setopt(state.multi, CURLMOPT_SOCKETFUNCTION, OnSocketWish);
   curl_multi_setopt(state.multi, CURLMOPT_TIMERFUNCTION, OnTimerWish);
   if (config.rawHostLimit > 0) {
      curl_multi_setopt(state.multi, CURLMOPT_MAX_HOST_CONNECTIONS, config.rawHostLimit);
   }
   LoadRun(&state, StartOne);
   // Closes the cached connections, which makes libcurl call OnSocketWish to remove their sockets.
   // It therefore needs S and must precede LoadClose, whose loop run completes those closes.
   curl_multi_cleanup(state.multi);
   uv_close(reinterpret_cast<uv_handle_t *>(&state.timer), nullptr);
   uv_close(reinterpret_cast<uv_handle_t *>(&state.idle), nullptr);
   LoadClose(&state);
   curl_global_cleanup();
   S = nullptr;
   return state.result;
}

} // namespace bench
