/*
 * skiff_bench_soup: the libsoup 3 client of the benchmark, on its own GLib
 * main loop, with the arguments and the RESULT line of skiff_bench.
 * Bodies kept in memory come from soup_session_send_and_read_async;
 * discarded ones are read from the response stream in 64 KiB steps.
 */
#include <libsoup/soup.h>

#include <inttypes.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

/* The whole state of the run, in one static object because the GLib callbacks carry only their
   Transfer. The fields ending in 0 are the clock readings at the start; wall, user and sys become
   differences when the last request finishes. */
typedef struct {
   const char *url;
   uint64_t total, concurrency, expect, putSize;
   gboolean keepBody, put;
   GMainLoop *loop;
   SoupSession *session;
   GBytes *putBody;
   uint64_t started, finished, requests, bytes;
   double wall0, user0, sys0, wall, user, sys;
   long rssBefore;
} Bench;

typedef struct {
   uint64_t index;
   SoupMessage *message;
   GInputStream *stream;
   uint64_t bytes;
   /* Lives in the Transfer because an asynchronous read fills it after the function that started
      the read has returned; a local array would be gone by then. */
   char buffer[65536];
} Transfer;

static Bench B;

static void Fail(const char *format, ...) G_GNUC_PRINTF(1, 2) G_GNUC_NORETURN;
static void Fail(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   fputs("ERROR ", stdout);
   vfprintf(stdout, format, args);
   fputc('\n', stdout);
   fflush(stdout);
   va_end(args);
   _exit(2);
}

static double Now(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Counts all threads of the process, including any that GLib runs. */
static void Cpu(double *user, double *sys)
{
   struct rusage ru;
   getrusage(RUSAGE_SELF, &ru);
   *user = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6;
   *sys = (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec * 1e-6;
}

/* Resident pages times the page size in KiB, or -1 if statm cannot be read. */
static long RssKb(void)
{
   long size = 0, resident = 0;
   FILE *f = fopen("/proc/self/statm", "r");
   if (f == NULL) return -1;
   int n = fscanf(f, "%ld %ld", &size, &resident);
   fclose(f);
   return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

static void StartOne(void);

/* Both ways of reading end here: OnRead passes the whole body, OnChunk only the byte count. The
   body is borrowed for the length of the call, while t is freed here, so callers must not use t
   afterwards. */
static void Finish(Transfer *t, uint64_t size, const char *body)
{
   /* The clocks stop before the last response is checked; finished is raised only further down,
      hence the + 1. */
   if (B.finished + 1 == B.total) {
      B.wall = Now() - B.wall0;
      double user, sys;
      Cpu(&user, &sys);
      B.user = user - B.user0;
      B.sys = sys - B.sys0;
   }
   guint status = soup_message_get_status(t->message);
   if (status != 200) Fail("request %" PRIu64 ": status %u", t->index, status);
   if (B.put) {
      char text[64];
      unsigned long long read = 0;
      /* Room is kept for the NUL that sscanf needs, so a reply has at most 63 bytes. */
      if (size == 0 || size >= sizeof(text)) Fail("sink reply of %" PRIu64 " bytes", size);
      memcpy(text, body, size);
      text[size] = '\0';
      /* The sink reports the length of the request as it read it, headers included: for a body of
         1000 bytes anything from 1000 to 66536 passes. */
      if (sscanf(text, "ok %llu", &read) != 1 || read < B.putSize || read > B.putSize + 65536)
         Fail("sink reply \"%s\"", text);
      B.bytes += B.putSize;
   } else {
      if (size != B.expect)
         Fail("request %" PRIu64 ": %" PRIu64 " bytes, %" PRIu64 " expected", t->index, size,
              B.expect);
      B.bytes += size;
   }
   g_object_unref(t->message);
   g_free(t);
   B.requests++;
   /* Each completion starts at most one request, which holds the number in flight at the
      concurrency. With 5 in total and 2 at once, completions 1 to 3 start one each, the 4th starts
      none and the 5th quits the loop. */
   if (++B.finished == B.total)
      g_main_loop_quit(B.loop);
   else if (B.started < B.total)
      StartOne();
}

static void OnRead(GObject *source, GAsyncResult *res, gpointer data)
{
   Transfer *t = data;
   GError *error = NULL;
   GBytes *body = soup_session_send_and_read_finish(SOUP_SESSION(source), res, &error);
   if (body == NULL) Fail("request %" PRIu64 ": %s", t->index, error->message);
   gsize size = 0;
   const char *bytes = g_bytes_get_data(body, &size);
   Finish(t, size, bytes);
   /* Released only after Finish, which may still read the bytes. Finish may already have started
      the next request by then. */
   g_bytes_unref(body);
}

static void OnChunk(GObject *source, GAsyncResult *res, gpointer data)
{
   Transfer *t = data;
   GError *error = NULL;
   gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, &error);
   if (n < 0) Fail("request %" PRIu64 ": %s", t->index, error->message);
   /* A positive count may be less than the buffer holds, so only 0 means the end of the body. A
      body of 150000 bytes takes at least three reads (65536, 65536 and 18928) and then the empty
      one. Each read overwrites the last, since only the count is kept. */
   if (n > 0) {
      t->bytes += (uint64_t)n;
      g_input_stream_read_async(t->stream, t->buffer, sizeof(t->buffer), G_PRIORITY_DEFAULT, NULL,
                                OnChunk, t);
      return;
   }
   /* The stream is closed and released first, because Finish frees the Transfer that points to it. */
   g_input_stream_close(t->stream, NULL, NULL);
   g_object_unref(t->stream);
   Finish(t, t->bytes, NULL);
}

static void OnSent(GObject *source, GAsyncResult *res, gpointer data)
{
   Transfer *t = data;
   GError *error = NULL;
   /* At this point the response has begun but its body is unread. The status is left to Finish, so
      an error response is read to its end before the run fails. */
   t->stream = soup_session_send_finish(SOUP_SESSION(source), res, &error);
   if (t->stream == NULL) Fail("request %" PRIu64 ": %s", t->index, error->message);
   g_input_stream_read_async(t->stream, t->buffer, sizeof(t->buffer), G_PRIORITY_DEFAULT, NULL,
                             OnChunk, t);
}

static void StartOne(void)
{
   /* Zeroed memory, so the byte count starts at 0 and the stream at NULL. */
   Transfer *t = g_new0(Transfer, 1);
   t->index = B.started++;
   t->message = soup_message_new(B.put ? "PUT" : "GET", B.url);
   /* libsoup returns NULL for a URL it cannot parse. */
   if (t->message == NULL) Fail("bad URL %s", B.url);
   if (B.put)
      soup_message_set_request_body_from_bytes(t->message, "application/octet-stream", B.putBody);
   if (B.keepBody)
      soup_session_send_and_read_async(B.session, t->message, G_PRIORITY_DEFAULT, NULL, OnRead, t);
   else
      soup_session_send_async(B.session, t->message, G_PRIORITY_DEFAULT, NULL, OnSent, t);
}

static void OnAlarm(int signal)
{
   /* Only write and _exit are used, as stdio must not be entered from a signal handler. */
   static const char text[] = "ERROR the run did not finish in time\n";
   ssize_t ignored = write(STDOUT_FILENO, text, sizeof(text) - 1);
   (void)ignored;
   (void)signal;
   _exit(3);
}

static uint64_t Number(const char *text)
{
   char *end = NULL;
   unsigned long long value = strtoull(text, &end, 10);
   if (end == text || *end != '\0') Fail("not a number: \"%s\"", text);
   return value;
}

int main(int argc, char **argv)
{
   unsigned timeout = 600;
   B.total = B.concurrency = 1;
   B.keepBody = TRUE;
   for (int i = 1; i < argc; i++) {
      const char *arg = argv[i];
      if (strcmp(arg, "--discard") == 0) {
         B.keepBody = FALSE;
         continue;
      }
      /* Every option except --discard takes a value. --client is accepted and ignored, so the
         command line of skiff_bench can be passed unchanged in that respect. */
      if (i + 1 >= argc) Fail("%s wants a value", arg);
      const char *value = argv[++i];
      if (strcmp(arg, "--url") == 0)
         B.url = value;
      else if (strcmp(arg, "--total") == 0)
         B.total = Number(value);
      else if (strcmp(arg, "--concurrency") == 0)
         B.concurrency = Number(value);
      else if (strcmp(arg, "--expect") == 0)
         B.expect = Number(value);
      else if (strcmp(arg, "--put") == 0) {
         B.put = TRUE;
         B.putSize = Number(value);
      } else if (strcmp(arg, "--timeout") == 0)
         timeout = (unsigned)Number(value);
      else if (strcmp(arg, "--client") == 0)
         continue;
      else
         Fail("unknown argument \"%s\"", arg);
   }
   if (B.url == NULL || B.total == 0 || B.concurrency == 0)
      Fail("usage: skiff_bench_soup --url URL [options]");
   signal(SIGALRM, OnAlarm);
   /* A timeout of 0 sets no alarm, and the run may then take as long as it likes. */
   alarm(timeout);

   char *putData = NULL;
   if (B.put) {
      putData = malloc(B.putSize + 1);
      if (putData == NULL) Fail("out of memory");
      for (uint64_t i = 0; i < B.putSize; i++) putData[i] = (char)('a' + i % 26);
      /* The GBytes neither copies nor frees the data, so putData has to outlive it. One body
         serves all requests. */
      B.putBody = g_bytes_new_static(putData, B.putSize);
   }
   B.loop = g_main_loop_new(NULL, FALSE);
   /* Both limits are set to the concurrency because the session would otherwise hold requests back
      at its own, lower defaults, and fewer would run at once than asked for. */
   B.session = soup_session_new_with_options("max-conns", (int)B.concurrency, "max-conns-per-host",
                                             (int)B.concurrency, "timeout", 300, NULL);
   B.rssBefore = RssKb();
   /* The RSS is read before the clocks start, so its file access is not measured. */
   B.wall0 = Now();
   Cpu(&B.user0, &B.sys0);
   /* With fewer requests than the concurrency, only the total is started: 10 rather than 64. */
   uint64_t first = B.concurrency < B.total ? B.concurrency : B.total;
   for (uint64_t i = 0; i < first; i++) StartOne();
   g_main_loop_run(B.loop);
   if (B.requests != B.total)
      Fail("%" PRIu64 " of %" PRIu64 " requests checked", B.requests, B.total);
   struct rusage ru;
   getrusage(RUSAGE_SELF, &ru);
   /* The keys match those of skiff_bench; socket events and the RSS in flight are not measured
      here, so they carry the same values that stand for "not measured" there. */
   printf("RESULT client=soup requests=%" PRIu64 " bytes=%" PRIu64 " wall=%.6f user=%.6f sys=%.6f "
          "events=0 rss_before_kb=%ld rss_inflight_kb=-1 inflight=0 maxrss_kb=%ld\n",
          B.requests, B.bytes, B.wall, B.user, B.sys, B.rssBefore, ru.ru_maxrss);
   fflush(stdout);
   g_object_unref(B.session);
   g_main_loop_unref(B.loop);
   if (B.putBody != NULL) g_bytes_unref(B.putBody);
   /* Freed last, after the GBytes that points into it; for GETs it is NULL and free does nothing. */
   free(putData);
   return 0;
}
