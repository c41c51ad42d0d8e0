/*
 * fetch_glib.c - GET each URL on the command line at once on a GLib main
 * loop and print status, size and result.
 *
 *     fetch_glib http://127.0.0.1:8080/ http://127.0.0.1:8080/missing
 */
#include <stdio.h>

#include <skiff.h>
#include <skiff_glib.h>

static int failures = 0;
static int pending = 0;
static GMainLoop *loop = NULL;

static void SKIFF_CALL on_sent(SkiffRequest *request, SkiffResponse *response, void *url)
{
   printf("%s: %s, HTTP %d, %llu bytes\n", (const char *)url,
          response->errorCode == SKIFF_ERROR_NONE ? "ok" : "failed",
          (int)response->responseCode, (unsigned long long)response->contentSize);
   if (response->errorCode != SKIFF_ERROR_NONE || response->responseCode / 100 != 2) {
      failures++;
   }
   Skiff_FreeResponse(response);
   Skiff_FreeRequest(request);
   if (--pending == 0) {
      g_main_loop_quit(loop); /* the application's own end of the loop */
   }
}

int main(int argc, char **argv)
{
   GMainContext *context = g_main_context_default();
   loop = g_main_loop_new(context, FALSE);
   if (!SkiffGlib_Attach(context) || !Skiff_Init(SkiffGlib_Register, SkiffGlib_Remove)) {
      fprintf(stderr, "fetch_glib: cannot initialise\n");
      return 2;
   }
   for (int i = 1; i < argc; i++) {
      SkiffRequest *request = Skiff_CreateRequest(argv[i], SKIFF_METHOD_GET, NULL, NULL, "");
      if (request != NULL && Skiff_SendRequest(request, on_sent, argv[i])) {
         pending++;
      } else {
         Skiff_FreeRequest(request);
         failures++;
      }
   }
   if (pending > 0) {
      g_main_loop_run(loop);
   }
   Skiff_Shutdown();
   SkiffGlib_Detach();
   g_main_loop_unref(loop);
   return failures == 0 ? 0 : 1;
}
